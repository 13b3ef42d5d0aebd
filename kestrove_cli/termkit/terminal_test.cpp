#include "kestrove_cli/termkit/terminal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace kestrove::termkit {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal pair; the test plays the terminal on the master side.
struct Pty {
  int master = -1, slave = -1;
  std::string slave_name;
  Pty() {
    char name[128];
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    if (::openpty(&master, &slave, name, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
    slave_name = name;
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  // Reads what arrives within the time-out.
  std::string drain(std::chrono::milliseconds timeout = 200ms) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads until `until` has been seen after `after`, or the time-out.
  std::string read_until(std::string& seen, std::string_view after, std::string_view until,
                         std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto a = seen.find(after);
      if (a != std::string::npos && seen.find(until, a) != std::string::npos) break;
      seen += drain(50ms);
    }
    return seen;
  }
  termios modes() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return t;
  }
};

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

const char* const POP_SEQUENCES[] = {"\x1b[<u", "\x1b[?1004l", "\x1b[?2004l", "\x1b[?1006l",
                                     "\x1b[?1002l", "\x1b[?1000l", "\x1b[?25h", "\x1b[?1049l"};

std::string key_names(const std::vector<Event>& events) {
  std::string out;
  for (const Event& ev : events) {
    if (!out.empty()) out += ' ';
    if (auto* k = std::get_if<KeyEvent>(&ev)) out += k->key;
    else if (auto* r = std::get_if<ResizeEvent>(&ev)) out += "resize " + std::to_string(r->width) + "x" + std::to_string(r->height);
    else out += "?";
  }
  return out;
}

TEST(Terminal, ModesGoOnAndComeBackInProcess) {
  Pty pty;
  const termios before = pty.modes();
  TerminalOptions o;
  o.device = pty.slave_name;
  o.mouse = true;
  o.focus_events = true;
  o.kitty_keyboard = true;
  std::string error;
  auto term = Terminal::open(o, &error);
  ASSERT_TRUE(term) << error;
  EXPECT_EQ(pty.drain(), enter_sequence(o, kitty_push_flags()));
  EXPECT_NE(enter_sequence(o, kitty_push_flags()).find("\x1b[>25u"), std::string::npos);
  const termios raw = pty.modes();
  EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(raw.c_iflag & ICRNL);

  // Only one terminal at a time: the restore state is process-wide.
  std::string second_error;
  EXPECT_FALSE(Terminal::open(o, &second_error));
  EXPECT_EQ(second_error, "another terminal session is already open");

  term.reset();
  const std::string out = pty.drain();
  EXPECT_EQ(out, leave_sequence(o, kitty_push_flags()));
  for (const char* pop : POP_SEQUENCES) EXPECT_NE(out.find(pop), std::string::npos) << pop;
  EXPECT_TRUE(same_modes(pty.modes(), before));

  // Free again once restored.
  EXPECT_TRUE(Terminal::open(o, &error)) << error;
}

TEST(Terminal, ReadsDecodesWakesAndReportsResizes) {
  Pty pty;
  TerminalOptions o;
  o.device = pty.slave_name;
  auto term = Terminal::open(o);
  ASSERT_TRUE(term);
  pty.drain();
  InputDecoder d;

  ASSERT_EQ(::write(pty.master, "\x1b[1;5A", 6), 6);
  EXPECT_EQ(key_names(term->poll_events(d, 2000)), "ctrl+up");

  // A lone Escape comes out once the escape time-out has passed.
  ASSERT_EQ(::write(pty.master, "\x1b", 1), 1);
  std::string got;
  const auto start = std::chrono::steady_clock::now();
  while (got.empty() && std::chrono::steady_clock::now() - start < 2s) got = key_names(term->poll_events(d, 1000));
  EXPECT_EQ(got, "escape");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(InputDecoder::ESCAPE_TIMEOUT_MS));

  // wake() ends a read that would wait forever.
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    term->wake();
  });
  EXPECT_EQ(term->read(-1), "");
  waker.join();

  winsize ws{};
  ws.ws_col = 132;
  ws.ws_row = 43;
  ASSERT_EQ(::ioctl(pty.master, TIOCSWINSZ, &ws), 0);
  ::raise(SIGWINCH);  // this process does not own the pseudo-terminal, so send it ourselves
  EXPECT_EQ(key_names(term->poll_events(d, 2000)), "resize 132x43");
  EXPECT_EQ(term->size().width, 132);

  // The terminal going away ends reading instead of spinning.
  ::close(pty.master);
  pty.master = -1;
  ::close(pty.slave);
  pty.slave = -1;
  for (int i = 0; i < 3 && !term->hung_up(); ++i) term->read(500);
  EXPECT_TRUE(term->hung_up());
}

TEST(Terminal, OpenFailsCleanlyOnANonTerminal) {
  TerminalOptions o;
  o.device = "/dev/null";
  std::string error;
  EXPECT_FALSE(Terminal::open(o, &error));
  EXPECT_EQ(error, "/dev/null is not a terminal");
  o.device = "/nonexistent/tty";
  EXPECT_FALSE(Terminal::open(o, &error));
  EXPECT_EQ(error.rfind("cannot open /nonexistent/tty: ", 0), 0u) << error;
}

// The demo program on a pseudo-terminal of its own, ended in different ways.
struct DemoRun {
  enum Ending { quit_key, exit_key, throw_key, sigterm, sighup, sigint_signal, abort_key, segfault };
  Ending ending;
  const char* name;
};

void PrintTo(const DemoRun& run, std::ostream* os) { *os << run.name; }

class DemoInPty : public ::testing::TestWithParam<DemoRun> {};

TEST_P(DemoInPty, TerminalIsRestoredOnEveryWayOut) {
  const DemoRun run = GetParam();
  Pty pty;
  const termios before = pty.modes();

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    ::ioctl(pty.slave, TIOCSCTTY, 0);
    ::dup2(pty.slave, 0);
    ::dup2(pty.slave, 1);
    ::dup2(pty.slave, 2);
    ::close(pty.master);
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::execl(TERMKIT_DEMO_PATH, "termkit_demo", "--mouse", "--focus", "--kitty", "--abort-on", "ctrl+x",
            "--throw-on", "ctrl+t", "--exit-on", "ctrl+e", static_cast<char*>(nullptr));
    ::_exit(127);
  }

  std::string out;
  pty.read_until(out, "termkit demo", "\x1b[?2026l");
  ASSERT_NE(out.find("termkit demo"), std::string::npos) << "demo did not draw: " << testing::PrintToString(out);
  EXPECT_FALSE(pty.modes().c_lflag & ICANON) << "raw mode is on while it runs";
  const std::size_t ready = out.size();

  switch (run.ending) {
    case DemoRun::quit_key: ASSERT_EQ(::write(pty.master, "q", 1), 1); break;
    case DemoRun::exit_key: ASSERT_EQ(::write(pty.master, "\x05", 1), 1); break;
    case DemoRun::throw_key: ASSERT_EQ(::write(pty.master, "\x14", 1), 1); break;
    case DemoRun::abort_key: ASSERT_EQ(::write(pty.master, "\x18", 1), 1); break;
    case DemoRun::sigterm: ::kill(pid, SIGTERM); break;
    case DemoRun::sighup: ::kill(pid, SIGHUP); break;
    case DemoRun::sigint_signal: ::kill(pid, SIGINT); break;
    case DemoRun::segfault: ::kill(pid, SIGSEGV); break;
  }

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  pid_t done = 0;
  while (done == 0 && std::chrono::steady_clock::now() < deadline) {
    out += pty.drain(50ms);
    done = ::waitpid(pid, &status, WNOHANG);
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "demo did not end";
  }
  out += pty.drain(100ms);

  switch (run.ending) {
    case DemoRun::quit_key: EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status; break;
    case DemoRun::exit_key: EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status; break;
    case DemoRun::throw_key:  // an uncaught exception ends in abort()
    case DemoRun::abort_key: EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status; break;
    case DemoRun::sigterm: EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status; break;
    case DemoRun::sighup: EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status; break;
    case DemoRun::sigint_signal: EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status; break;
    case DemoRun::segfault:
      // A sanitizer's own crash handler, when built with one, reports and
      // exits instead of dying by the signal.
      EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
          << status;
      break;
  }
  const std::string tail = out.substr(ready);
  for (const char* pop : POP_SEQUENCES) EXPECT_NE(tail.find(pop), std::string::npos) << run.name << ": " << testing::PrintToString(pop);
  EXPECT_TRUE(same_modes(pty.modes(), before)) << run.name << ": terminal modes not restored";
}

INSTANTIATE_TEST_SUITE_P(
    Endings, DemoInPty,
    ::testing::Values(DemoRun{DemoRun::quit_key, "quit"}, DemoRun{DemoRun::exit_key, "exit"},
                      DemoRun{DemoRun::throw_key, "exception"}, DemoRun{DemoRun::sigterm, "sigterm"},
                      DemoRun{DemoRun::sighup, "sighup"}, DemoRun{DemoRun::sigint_signal, "sigint"},
                      DemoRun{DemoRun::abort_key, "abort"}, DemoRun{DemoRun::segfault, "segfault"}),
    [](const auto& info) { return std::string(info.param.name); });

// The demo in tmux: what a person sees, through a real terminal emulator.
TEST(DemoInTmux, ShowsWideTextAndDecodedKeys) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  const std::string sock = "termkit-test-" + std::to_string(::getpid());
  auto tmux = [&](const std::string& args) {
    return std::system(("env -u TMUX tmux -L " + sock + " " + args + " >/dev/null 2>&1").c_str());
  };
  auto capture = [&] {
    std::string out;
    FILE* p = ::popen(("env -u TMUX tmux -L " + sock + " capture-pane -p -t demo").c_str(), "r");
    char buf[4096];
    std::size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) ::pclose(p);
    return out;
  };
  auto wait_for = [&](const std::string& text) {
    std::string screen;
    for (int i = 0; i < 100; ++i) {
      screen = capture();
      if (screen.find(text) != std::string::npos) return screen;
      std::this_thread::sleep_for(50ms);
    }
    return screen;
  };
  ASSERT_EQ(tmux("-f /dev/null new-session -d -s demo -x 80 -y 20 " + std::string(TERMKIT_DEMO_PATH)), 0);
  std::string screen = wait_for("termkit demo");
  EXPECT_NE(screen.find("wide: 中文字 · emoji"), std::string::npos) << screen;
  tmux("send-keys -t demo C-a Up M-x");
  screen = wait_for("key alt+x");
  EXPECT_NE(screen.find("key alt+x\nkey up\nkey ctrl+a"), std::string::npos) << screen;
  tmux("send-keys -t demo q");
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       tmux("has-session -t demo") == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(tmux("has-session -t demo"), 0) << "demo did not quit";
  tmux("kill-server");
}

}  // namespace
}  // namespace kestrove::termkit
