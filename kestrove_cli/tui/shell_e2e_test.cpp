// ctest-label: tui.shell
// The real program's full-screen application as a person meets it: in tmux
// (type, read the screen, quit, check the terminal is restored) and on a
// raw pseudo-terminal whose bytes show the modes being popped. The model is
// the local stand-in service; HOME is the test's own folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/fake_service.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/pty_run.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/tmux.hpp"

namespace kestrove::tui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeService;
using testing::home;
using testing::Tmux;
using testing::make_dir;
using testing::write_text;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Quotes a word for /bin/sh.
std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ShellE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v node >/dev/null 2>&1") != 0) return;
    service_ = new FakeService();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    if (!service_) GTEST_SKIP() << "node is not installed";
    service_->reset();
    kestrove::testing::sign_in_for_tests();
  }
  // The environment of a run, as shell assignments.
  std::string env() const {
    return "HOME=" + q(home().string()) + " KESTROVE_API_BASE=" + q(service_->base_url()) +
           " KESTROVE_TWI_ISSUER=" + q(service_->base_url()) +
           " KESTROVE_BROWSER=off KESTROVE_DEVICE_NAME=e2e KESTROVE_DISABLE_AUTOUPDATE=1 TERM=xterm-256color";
  }
  static FakeService* service_;
  fs::path project_ = make_dir("project");
};

FakeService* ShellE2E::service_ = nullptr;

bool wait_file(const fs::path& p, int ms = 15000) {
  for (int i = 0; i < ms / 25; ++i) {
    if (fs::exists(p) && !read_file(p).empty()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

TEST_F(ShellE2E, InTmuxFromStartToQuit) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  write_text(home() / ".kestrove" / ".update_staged", "0.9.99\n");
  // A slow stream, and a long one to interrupt.
  service_->set_script(common::Json::parse(R"([
    {"text": "Streaming slowly from the stand-in service, piece by piece.", "delay_ms": 250},
    {"text": "This answer is long and slow; it will be interrupted before it ends. More words here.", "delay_ms": 400}
  ])"));
  const fs::path dir = make_dir("run");
  const std::string script = "cd " + q(project_.string()) + "; stty -g > " + q((dir / "before").string()) +
                             "; echo $$ > " + q((dir / "pid").string()) + "; env " + env() + " " +
                             q(KESTROVE_PROGRAM) + "; echo $? > " + q((dir / "code").string()) + "; stty -g > " +
                             q((dir / "after").string()) + "; sleep 60";
  Tmux t("kestrove-tui");
  ASSERT_EQ(t.run("-f /dev/null new-session -d -s k -x 120 -y 32 " + q("sh -c " + q(script))), 0);
  std::string screen = t.wait_for("⏵⏵ auto mode on · shift+tab to cycle");
  EXPECT_NE(screen.find("Kestrove CLI v0.9.53 — kimi-k3 (fireworks) · " + fs::canonical(project_).string() +
                        " · auto"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Ask Kestrove…   Enter to send"), std::string::npos) << screen;
  EXPECT_NE(screen.find("⬆ Kestrove v0.9.99 downloaded — quit (Ctrl+Q) and relaunch to use it. You're on v0.9.53."),
            std::string::npos)
      << screen;

  // Shift+Tab cycles the mode.
  t.keys("BTab");
  screen = t.wait_for("⏵⏵ default mode on");
  EXPECT_NE(screen.find("⏵⏵ default mode on · shift+tab to cycle"), std::string::npos) << screen;
  t.keys("BTab");
  screen = t.wait_for("⏵⏵ accept edits mode on");
  EXPECT_NE(screen.find(" · acceptEdits"), std::string::npos) << screen;

  // A slow scripted stream: the busy line, then the answer and "✓ done".
  t.keys("'hello there' Enter");
  screen = t.wait_for("esc to interrupt");
  EXPECT_NE(screen.find("esc to interrupt"), std::string::npos) << screen;
  EXPECT_NE(screen.find("… ("), std::string::npos) << screen;
  screen = t.wait_for("✓ done", true, 30000);
  EXPECT_NE(screen.find("Streaming slowly from the stand-in service, piece by piece."), std::string::npos) << screen;
  screen = t.wait_for("⏵⏵ accept edits mode on");
  EXPECT_EQ(screen.find("esc to interrupt"), std::string::npos) << screen;

  // Esc interrupts a run.
  t.keys("'go on' Enter");
  t.wait_for("esc to interrupt");
  t.keys("Escape");
  screen = t.wait_for("stopped", true, 30000);
  EXPECT_NE(screen.find("stopped"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("More words here."), std::string::npos) << screen;

  t.keys("C-q");
  ASSERT_TRUE(wait_file(dir / "after")) << t.capture();
  EXPECT_EQ(read_file(dir / "code"), "0");
  EXPECT_EQ(read_file(dir / "before"), read_file(dir / "after")) << "terminal settings not restored";
  screen = t.capture();
  EXPECT_EQ(screen.find("Kestrove CLI"), std::string::npos) << "the alternate screen was not left\n" << screen;
}

// Esc and Ctrl+C on a "!" command: the command's process group ends at
// once, so what it would have done afterwards never happens, and what it
// printed until then is shown.
TEST_F(ShellE2E, InTmuxAStoppedShellCommandEndsAndShowsItsOutput) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  const fs::path dir = make_dir("run");
  const std::string script = "cd " + q(project_.string()) + "; env " + env() + " " + q(KESTROVE_PROGRAM) +
                             "; echo $? > " + q((dir / "code").string()) + "; sleep 60";
  Tmux t("kestrove-tui");
  ASSERT_EQ(t.run("-f /dev/null new-session -d -s k -x 120 -y 32 " + q("sh -c " + q(script))), 0);
  t.wait_for("⏵⏵ auto mode on");
  for (const std::string key : {"Escape", "C-c"}) {
    SCOPED_TRACE(key);
    const std::string tag = key == "Escape" ? "esc" : "ctrlc";
    const fs::path pid_file = project_ / ("pid-" + tag), after = project_ / ("after-" + tag);
    // The command's shell writes its pid, prints, then waits before its side
    // effect.
    t.keys(q("!echo printed-before-" + tag + "; echo $$ > pid-" + tag + "; sleep 30; touch after-" + tag) + " Enter");
    ASSERT_TRUE(wait_file(pid_file)) << t.capture();
    const pid_t shell = std::stoi(read_file(pid_file));
    t.keys(key);
    // This command's own line: the one before it is still on the screen.
    std::string screen = t.wait_for("ERROR: command interrupted: echo printed-before-" + tag);
    EXPECT_NE(screen.find("ERROR: command interrupted: echo printed-before-" + tag), std::string::npos) << screen;
    screen = t.wait_for("  printed-before-" + tag + "\n");
    EXPECT_NE(screen.find("stdout:\n  printed-before-" + tag + "\n"), std::string::npos) << screen;
    // The shell is gone, so its "touch" can never run.
    bool gone = false;
    for (int i = 0; i < 400 && !gone; ++i) {
      gone = ::kill(shell, 0) != 0;
      if (!gone) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(gone) << "the command's shell still runs";
    EXPECT_FALSE(fs::exists(after));
    screen = t.wait_for("esc to interrupt", false);
    EXPECT_EQ(screen.find("esc to interrupt"), std::string::npos) << screen;
  }
  t.keys("C-q");
  ASSERT_TRUE(wait_file(dir / "code")) << t.capture();
  EXPECT_EQ(read_file(dir / "code"), "0");
}

TEST_F(ShellE2E, InTmuxSigtermLeavesThroughTheExitPath) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  const fs::path dir = make_dir("run");
  const std::string script = "cd " + q(project_.string()) + "; stty -g > " + q((dir / "before").string()) + "; env " +
                             env() + " " + q(KESTROVE_PROGRAM) + " & echo $! > " + q((dir / "pid").string()) +
                             "; wait $!; echo $? > " + q((dir / "code").string()) + "; stty -g > " +
                             q((dir / "after").string()) + "; sleep 60";
  Tmux t("kestrove-tui");
  ASSERT_EQ(t.run("-f /dev/null new-session -d -s k -x 120 -y 32 " + q("sh -c " + q(script))), 0);
  std::string screen = t.wait_for("⏵⏵ auto mode on");
  ASSERT_NE(screen.find("⏵⏵ auto mode on"), std::string::npos) << screen;
  ASSERT_TRUE(wait_file(dir / "pid"));
  ::kill(std::stoi(read_file(dir / "pid")), SIGTERM);
  ASSERT_TRUE(wait_file(dir / "after")) << t.capture();
  EXPECT_EQ(read_file(dir / "code"), "143");
  EXPECT_EQ(read_file(dir / "before"), read_file(dir / "after")) << "terminal settings not restored";
}

// The program on a pseudo-terminal of its own, its output kept byte for byte.
struct PtyRun {
  std::string bytes;
  int status = -1;
  bool modes_restored = false;
};

PtyRun run_on_pty(const std::string& cwd, const std::vector<std::pair<std::string, std::string>>& env,
                  const std::function<void(pid_t, int)>& drive, std::string& drawn_until_ready) {
  PtyRun r;
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return r;
  termios before{};
  ::tcgetattr(slave, &before);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl(KESTROVE_PROGRAM, KESTROVE_PROGRAM, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto drain = [&](int ms) {
    char buf[4096];
    pollfd pfd{master, POLLIN, 0};
    while (::poll(&pfd, 1, ms) > 0) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      r.bytes.append(buf, static_cast<std::size_t>(n));
    }
  };
  for (int i = 0; i < 300 && r.bytes.find("shift+tab to cycle") == std::string::npos; ++i) drain(50);
  drawn_until_ready = r.bytes;
  drive(pid, master);
  pid_t done = 0;
  for (int i = 0; i < 300 && done == 0; ++i) {
    drain(20);
    done = ::waitpid(pid, &r.status, WNOHANG);
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &r.status, 0);
  }
  drain(50);
  termios after{};
  ::tcgetattr(slave, &after);
  r.modes_restored = before.c_lflag == after.c_lflag && before.c_iflag == after.c_iflag &&
                     before.c_oflag == after.c_oflag;
  ::close(slave);
  ::close(master);
  return r;
}

TEST_F(ShellE2E, OnARawTerminalEveryModeIsPopped) {
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home().string()},          {"KESTROVE_API_BASE", service_->base_url()},
      {"KESTROVE_BROWSER", "off"},        {"KESTROVE_DEVICE_NAME", "e2e"},
      {"KESTROVE_DISABLE_AUTOUPDATE", "1"}, {"TERM", "xterm-256color"}};
  for (bool by_signal : {false, true}) {
    std::string ready;
    PtyRun r = run_on_pty(
        project_.string(), env,
        [&](pid_t pid, int master) {
          if (by_signal) ::kill(pid, SIGTERM);
          else ASSERT_EQ(::write(master, "\x11", 1), 1);  // Ctrl+Q
        },
        ready);
    ASSERT_NE(ready.find("shift+tab to cycle"), std::string::npos) << "did not draw";
    // Pushed at start: alternate screen, mouse reporting, kitty flags.
    EXPECT_NE(ready.find("\x1b[?1049h"), std::string::npos);
    EXPECT_NE(ready.find("\x1b[?1006h"), std::string::npos);
    EXPECT_NE(ready.find("\x1b[>"), std::string::npos);
    const std::string tail = r.bytes.substr(ready.size());
    for (const char* pop : {"\x1b[<u", "\x1b[?1006l", "\x1b[?1002l", "\x1b[?1000l", "\x1b[?2004l", "\x1b[?25h",
                            "\x1b[?1049l"})
      EXPECT_NE(tail.find(pop), std::string::npos) << (by_signal ? "sigterm: " : "ctrl+q: ") << ::testing::PrintToString(pop);
    EXPECT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), by_signal ? 143 : 0);
    EXPECT_TRUE(r.modes_restored);
  }
}

// The SGR parameter lists written (the text between "ESC [" and "m").
std::vector<std::string> sgr_params(const std::string& bytes) {
  std::vector<std::string> out;
  for (std::size_t at = bytes.find("\x1b["); at != std::string::npos; at = bytes.find("\x1b[", at + 2)) {
    std::size_t end = at + 2;
    while (end < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[end])) || bytes[end] == ';')) ++end;
    if (end < bytes.size() && bytes[end] == 'm') out.push_back(bytes.substr(at + 2, end - at - 2));
  }
  return out;
}

// Whether an SGR parameter list sets a colour of any kind (8, 16, 256 or
// 24-bit, foreground or background, the defaults included).
bool sets_colour(const std::string& params) {
  std::size_t start = 0;
  while (start <= params.size()) {
    const std::size_t end = std::min(params.find(';', start), params.size());
    const std::string p = params.substr(start, end - start);
    if (!p.empty()) {
      const int n = std::stoi(p);
      if ((n >= 30 && n <= 49) || (n >= 90 && n <= 107)) return true;
    }
    start = end + 1;
  }
  return false;
}

// With NO_COLOR set, no frame carries a colour, and the highlighted row of
// a picker is shown in reverse video; the same run without it (the
// control) draws in colour, the highlight by its background.
TEST_F(ShellE2E, NoColorDrawsWithoutColourAndHighlightsByAttributes) {
  for (bool no_color : {true, false}) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", home().string()},          {"KESTROVE_API_BASE", service_->base_url()},
        {"KESTROVE_BROWSER", "off"},        {"KESTROVE_DEVICE_NAME", "e2e"},
        {"KESTROVE_DISABLE_AUTOUPDATE", "1"}, {"TERM", "xterm-256color"}};
    if (no_color) env.emplace_back("NO_COLOR", "1");
    std::string ready, picker;
    // Reads the terminal into picker until text shows (or 15 s pass).
    auto read_until = [&](int master, const std::string& text) {
      char buf[4096];
      pollfd pfd{master, POLLIN, 0};
      for (int i = 0; i < 300 && picker.find(text) == std::string::npos; ++i) {
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        picker.append(buf, static_cast<std::size_t>(n));
      }
    };
    PtyRun r = run_on_pty(
        project_.string(), env,
        [&](pid_t pid, int master) {
          // The model picker, its current model highlighted; then SIGTERM.
          ASSERT_EQ(::write(master, "/model", 6), 6);
          read_until(master, "/model");
          ASSERT_EQ(::write(master, "\r", 1), 1);
          read_until(master, " ● kimi-k3");
          ::kill(pid, SIGTERM);
        },
        ready);
    const char* label = no_color ? "NO_COLOR=1: " : "control: ";
    ASSERT_NE(ready.find("shift+tab to cycle"), std::string::npos) << label << "did not draw";
    const auto row = picker.find(" ● kimi-k3");
    ASSERT_NE(row, std::string::npos) << label << "no picker";
    const std::vector<std::string> before_row = sgr_params(picker.substr(0, row));
    ASSERT_FALSE(before_row.empty());
    const std::string& highlight = before_row.back();
    std::size_t colours = 0;
    for (const auto& p : sgr_params(r.bytes + picker)) colours += sets_colour(p);
    if (no_color) {
      EXPECT_EQ(colours, 0u) << label << ::testing::PrintToString(ready);
      EXPECT_NE((";" + highlight + ";").find(";7;"), std::string::npos) << label << highlight;
    } else {
      EXPECT_NE(ready.find("38;2;"), std::string::npos) << label;
      EXPECT_GT(colours, 10u) << label;
      EXPECT_NE(highlight.find("48;2;"), std::string::npos) << label << highlight;
    }
    EXPECT_TRUE(WIFEXITED(r.status)) << label << r.status;
  }
}

// A terminal that cannot address the cursor (TERM=dumb) gets the inline
// front end, reading its lines itself: not one escape sequence is written,
// through a prompt and its answer. The control, the same run on an xterm,
// starts the full screen.
TEST_F(ShellE2E, ADumbTerminalGetsTheInlineFrontEndWithoutEscapes) {
  for (const char* term : {"dumb", "xterm-256color"}) {
    const bool dumb = std::string(term) == "dumb";
    service_->set_script(nlohmann::json::parse(R"([{"text": "an answer for the dumb terminal"}])"));
    std::vector<std::pair<std::string, std::string>> talk;
    // The next line is typed once the prompt is back: keys typed during a
    // turn go raw to its entry, where a line feed is not Enter.
    if (dumb) talk = {{"/help for commands", "say hello"}, {"✓ done\r\n› ", "/quit"}};
    else talk = {{"shift+tab to cycle", "\x11"}};
    testing::PtyRun r = testing::run_on_terminal(KESTROVE_PROGRAM, {},
                                                 {{"HOME", home().string()},
                                                  {"KESTROVE_API_BASE", service_->base_url()},
                                                  {"KESTROVE_BROWSER", "off"},
                                                  {"KESTROVE_DEVICE_NAME", "e2e"},
                                                  {"KESTROVE_DISABLE_AUTOUPDATE", "1"},
                                                  {"NO_COLOR", ""},
                                                  {"TERM", term}},
                                                 project_, talk);
    EXPECT_EQ(r.code, 0) << term << "\n" << r.screen;
    if (dumb) {
      EXPECT_NE(r.screen.find("an answer for the dumb terminal"), std::string::npos) << r.screen;
      EXPECT_EQ(r.screen.find('\x1b'), std::string::npos) << ::testing::PrintToString(r.screen);
    } else {
      EXPECT_NE(r.screen.find("\x1b[?1049h"), std::string::npos) << "control: no full screen";
    }
  }
}

TEST_F(ShellE2E, WithoutATerminalDeviceItRefusesWithAClearLine) {
  // Standard output is a terminal but the process has no controlling
  // terminal to read keys from.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int err_pipe[2];
  ASSERT_EQ(::pipe(err_pipe), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // no controlling terminal: /dev/tty cannot be opened
    ::dup2(slave, 1);
    ::dup2(err_pipe[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (::chdir(project_.c_str()) != 0) ::_exit(127);
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("KESTROVE_API_BASE", service_->base_url().c_str(), 1);
    ::setenv("KESTROVE_DEVICE_NAME", "e2e", 1);
    ::execl(KESTROVE_PROGRAM, KESTROVE_PROGRAM, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  std::string err;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(err_pipe[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(err_pipe[0]);
  ::close(master);
  ::close(slave);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << " " << err;
  EXPECT_NE(err.find("the full-screen UI needs a terminal"), std::string::npos) << err;
}

}  // namespace
}  // namespace kestrove::tui
