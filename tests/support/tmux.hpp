#pragma once
// A private tmux server for end-to-end tests of the full-screen program: one
// session "k", keys sent as a person types them, the pane read back as text
// (or with its colours). The server is killed when the object goes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "tests/support/test_env.hpp"

namespace kestrove::testing {

class Tmux {
 public:
  /// A server of its own, named after tag and this process.
  explicit Tmux(const std::string& tag = "kestrove")
      : sock_(tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(next_serial())) {}
  ~Tmux() { run("kill-server"); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  /// Whether tmux is installed.
  static bool available() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }
  /// Runs a tmux command (its output dropped); answers its status.
  int run(const std::string& args) {
    return std::system(("env -u TMUX tmux -L " + sock_ + " " + args + " >/dev/null 2>&1").c_str());
  }
  /// The pane's text; with escapes, its colours and attributes too; with
  /// scrollback, the lines scrolled off the top as well.
  std::string capture(bool escapes = false, bool scrollback = false) {
    std::string out;
    FILE* p = ::popen(("env -u TMUX tmux -L " + sock_ + " capture-pane -p " + (escapes ? "-e " : "") +
                       (scrollback ? "-S - " : "") + "-t k")
                          .c_str(),
                      "r");
    char buf[4096];
    std::size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) ::pclose(p);
    return out;
  }
  /// Waits up to ms for text to show (or, present false, to go); answers
  /// the last pane read.
  std::string wait_for(const std::string& text, bool present = true, int ms = 15000) {
    std::string screen;
    for (int i = 0; i < ms / 25; ++i) {
      screen = capture();
      if ((screen.find(text) != std::string::npos) == present) return screen;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return screen;
  }
  /// A tmux format expanded for the pane ("#{mouse_any_flag}").
  std::string display(const std::string& format) {
    std::string out;
    FILE* p = ::popen(("env -u TMUX tmux -L " + sock_ + " display-message -p -t k '" + format + "'").c_str(), "r");
    char buf[256];
    std::size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  /// Opens the session "k", cols by rows, running the shell line (tmux's
  /// options, such as "-u", go before the command); answers tmux's status.
  int start(const std::string& line, int cols, int rows, const std::string& options = "") {
    return run((options.empty() ? "" : options + " ") + "-f /dev/null new-session -d -s k -x " +
               std::to_string(cols) + " -y " + std::to_string(rows) + " " + shell_quote("sh -c " + shell_quote(line)));
  }
  /// send-keys with tmux's key names ("'text' Enter", "C-r").
  void keys(const std::string& k) { run("send-keys -t k " + k); }

 private:
  static int next_serial() {
    static int n = 0;
    return ++n;
  }
  std::string sock_;
};

}  // namespace kestrove::testing
