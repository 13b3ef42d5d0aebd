// ctest-label: termkit.app
// End-to-end runs of the framework on real terminals: the demo application
// in tmux (what a person sees, through a real terminal emulator), and an
// application on a pseudo-terminal that must sleep while idle.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove_cli/termkit/app.hpp"
#include "kestrove_cli/termkit/log_view.hpp"
#include "kestrove_cli/termkit/widgets.hpp"

namespace kestrove::termkit {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Columns before the first occurrence of what in line (cells, not bytes).
int column_of(const std::string& line, const std::string& what) {
  const auto at = line.find(what);
  if (at == std::string::npos) return -1;
  int col = 0;
  for (std::size_t i = 0; i < at; ++i)
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++col;
  return col;
}

class Tmux {
 public:
  Tmux() : sock_("termkit-app-" + std::to_string(::getpid())) {}
  ~Tmux() { run("kill-server"); }
  int run(const std::string& args) {
    return std::system(("env -u TMUX tmux -L " + sock_ + " " + args + " >/dev/null 2>&1").c_str());
  }
  std::string capture() {
    std::string out;
    FILE* p = ::popen(("env -u TMUX tmux -L " + sock_ + " capture-pane -p -t demo").c_str(), "r");
    char buf[4096];
    std::size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) ::pclose(p);
    return out;
  }
  // The screen once it shows text (or the last capture after a time-out).
  std::string wait_for(const std::string& text, bool present = true) {
    std::string screen;
    for (int i = 0; i < 200; ++i) {
      screen = capture();
      if ((screen.find(text) != std::string::npos) == present) return screen;
      std::this_thread::sleep_for(25ms);
    }
    return screen;
  }
  void keys(const std::string& k) { run("send-keys -t demo " + k); }

 private:
  std::string sock_;
};

TEST(AppDemoInTmux, HeaderFooterDialogAndScrollingView) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  Tmux t;
  ASSERT_EQ(t.run("-f /dev/null new-session -d -s demo -x 80 -y 24 '" + std::string(TERMKIT_APP_DEMO_PATH) +
                  " --lines 100'"),
            0);
  std::string screen = t.wait_for("line 100");
  auto rows = split_lines(screen);
  ASSERT_GE(rows.size(), 24u) << screen;
  // A docked header at the top, a docked footer at the bottom.
  EXPECT_NE(rows[0].find("termkit app demo — a docked header and footer"), std::string::npos) << screen;
  EXPECT_NE(rows[23].find("^q Quit"), std::string::npos) << screen;
  EXPECT_NE(rows[23].find("^d Dialog"), std::string::npos) << screen;
  // The transcript follows its end; the composer sits above the footer.
  EXPECT_NE(screen.find("line 100"), std::string::npos);
  EXPECT_EQ(screen.find("line 80\n"), std::string::npos);
  EXPECT_NE(rows[21].find("Type and press Enter"), std::string::npos) << screen;
  EXPECT_EQ(rows[19], " ready") << screen;

  t.keys("hello Enter");
  screen = t.wait_for("> hello");
  EXPECT_NE(screen.find("> hello"), std::string::npos) << screen;

  // PageUp scrolls the transcript although the composer has the focus.
  t.keys("PageUp");
  screen = t.wait_for("> hello", false);
  EXPECT_EQ(screen.find("> hello"), std::string::npos) << screen;
  EXPECT_NE(screen.find("line 70\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("line 90\n"), std::string::npos) << screen;

  // A centred dialog over everything; its answer comes back.
  t.keys("C-d");
  screen = t.wait_for("Proceed with the demo?");
  rows = split_lines(screen);
  int top = -1;
  for (std::size_t y = 0; y < rows.size(); ++y)
    if (rows[y].find("┏") != std::string::npos) top = static_cast<int>(y);
  ASSERT_GE(top, 0) << screen;
  const int left = column_of(rows[top], "┏");
  const int right = 80 - (column_of(rows[top], "┓") + 1);
  EXPECT_EQ(left, right) << screen;  // 40 wide on 80 columns
  int bottom = -1;
  for (std::size_t y = 0; y < rows.size(); ++y)
    if (rows[y].find("┗") != std::string::npos) bottom = static_cast<int>(y);
  EXPECT_LE(std::abs(top - (23 - bottom)), 1) << screen;  // and in the middle
  EXPECT_NE(rows[23].find("y Yes"), std::string::npos) << screen;
  t.keys("y");
  screen = t.wait_for("Proceed with the demo?", false);
  t.keys("C-End");
  screen = t.wait_for("dialog answered: yes");
  EXPECT_NE(screen.find("dialog answered: yes"), std::string::npos) << screen;

  // An answer streamed from a worker thread, chunk by chunk.
  t.keys("C-s");
  screen = t.wait_for("stream done");
  EXPECT_NE(screen.find("chunk 1 chunk 2"), std::string::npos) << screen;
  EXPECT_NE(screen.find("chunk 20"), std::string::npos) << screen;

  t.keys("C-q");
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       t.run("has-session -t demo") == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(t.run("has-session -t demo"), 0) << "the demo did not quit";
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class IdleApp : public App {
 public:
  LogView* log = nullptr;
  void on_mount() override {
    auto v = std::make_unique<View>();
    v->emplace<Header>();
    v->emplace<Footer>();
    log = &v->emplace<LogView>();
    for (int i = 0; i < 1000; ++i) log->emplace<TextItem>(StyledText("line " + std::to_string(i)));
    set_view(std::move(v));
    bind("q", [this] { exit(7); }, "Quit");
  }
};

TEST(AppOnATerminal, SleepsWhileIdleAndReadsKeysFromTheDevice) {
  int master = -1, slave = -1;
  char name[128];
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, &ws), 0);
  IdleApp app;
  TerminalOptions o;
  o.device = name;
  o.handle_signals = false;
  std::atomic<int> code{-1};
  std::thread ui([&] { code = app.run_terminal(o); });
  // Drain what the application draws so that its writes never block.
  std::atomic<bool> stop{false};
  std::string drawn;
  std::mutex mu;
  std::thread reader([&] {
    char buf[4096];
    while (!stop) {
      pollfd pfd{master, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu);
      drawn.append(buf, static_cast<std::size_t>(n));
    }
  });
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu);
      if (drawn.find("line 999") != std::string::npos) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  const double before = cpu_seconds();
  std::this_thread::sleep_for(500ms);
  const double used = cpu_seconds() - before;
  EXPECT_LT(used, 0.02) << "CPU seconds while idle: " << used;
  // A key typed on the terminal reaches the application's binding.
  ASSERT_EQ(::write(master, "q", 1), 1);
  ui.join();
  EXPECT_EQ(code.load(), 7);
  stop = true;
  reader.join();
  ::close(slave);
  ::close(master);
  std::lock_guard lock(mu);
  EXPECT_NE(drawn.find("line 999"), std::string::npos);
  // The terminal's modes were put back (alternate screen left).
  EXPECT_NE(drawn.find("\x1b[?1049l"), std::string::npos);
}

// An application that records how it leaves on a pipe.
class SignalledApp : public App {
 public:
  explicit SignalledApp(int fd) : fd_(fd) {}
  void note(const std::string& s) { [[maybe_unused]] ssize_t n = ::write(fd_, (s + ";").data(), s.size() + 1); }
  void on_mount() override {
    auto v = std::make_unique<View>();
    v->emplace<Header>();
    set_view(std::move(v));
    set_title("signalled");
    push_view(std::make_unique<ModalView<bool>>("dialog"),
              [this](std::optional<bool> r) { note(r ? "dialog:answer" : "dialog:none"); });
  }
  void on_unmount() override { note("unmount"); }
  void on_stopped() override { note("stopped"); }

 private:
  int fd_;
};

TEST(AppOnATerminal, SigtermAndSighupLeaveThroughTheNormalExitPath) {
  for (int sig : {SIGTERM, SIGHUP}) {
    int master = -1, slave = -1;
    char name[128];
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, &ws), 0);
    int notes[2];
    ASSERT_EQ(::pipe(notes), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(master);
      ::close(notes[0]);
      ::setsid();
      SignalledApp app(notes[1]);
      TerminalOptions o;
      o.device = name;
      o.graceful_signals = true;
      const int code = app.run_terminal(o);
      app.note("code:" + std::to_string(code));
      ::_exit(code);
    }
    ::close(notes[1]);
    ::close(slave);
    std::string drawn;
    auto drain = [&](int ms) {
      char buf[4096];
      pollfd pfd{master, POLLIN, 0};
      while (::poll(&pfd, 1, ms) > 0) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        drawn.append(buf, static_cast<std::size_t>(n));
      }
    };
    for (int i = 0; i < 100 && drawn.find("signalled") == std::string::npos; ++i) drain(20);
    ASSERT_NE(drawn.find("signalled"), std::string::npos);
    const std::size_t ready = drawn.size();
    ::kill(pid, sig);
    int status = 0;
    pid_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (done == 0 && std::chrono::steady_clock::now() < deadline) {
      drain(20);
      done = ::waitpid(pid, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(10ms);
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the application did not leave after signal " << sig;
    }
    drain(50);
    std::string log;
    char buf[256];
    ssize_t n;
    while ((n = ::read(notes[0], buf, sizeof buf)) > 0) log.append(buf, static_cast<std::size_t>(n));
    ::close(notes[0]);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << "signal " << sig << " status " << status;
    // The dialog answered "no result", then unmount, then the stop after
    // the loop, and only then the terminal was restored.
    EXPECT_EQ(log, "dialog:none;unmount;stopped;code:" + std::to_string(128 + sig) + ";") << sig;
    EXPECT_NE(drawn.find("\x1b[?1049l", ready), std::string::npos) << sig;
  }
}

}  // namespace
}  // namespace kestrove::termkit
