#include "kestrove_cli/termkit/terminal.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace kestrove::termkit {

namespace {

constexpr int BASE_KITTY_FLAGS = 1 | 8 | 16;
std::atomic<int> g_kitty_extra{0};
std::atomic<bool> g_kitty_enabled{true};

// Signals after which the terminal is put back: the termination signals and
// the crashes. A handler only restores and hands the signal on.
constexpr int RESTORE_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV,
                                   SIGBUS, SIGFPE,  SIGILL, SIGABRT, SIGSYS};
constexpr int N_SIGNALS = sizeof RESTORE_SIGNALS / sizeof RESTORE_SIGNALS[0];

// Everything the restore path needs, prepared before the modes go on so a
// signal handler only reads it.
struct RestoreState {
  std::atomic<int> armed{0};
  int fd = -1;
  termios saved{};
  bool has_saved = false;
  char seq[512];
  std::size_t seq_len = 0;
  struct sigaction old[N_SIGNALS];
  bool installed[N_SIGNALS] = {};
  struct sigaction old_winch;
  bool winch_installed = false;
  std::atomic<int> wake_fd{-1};
  bool graceful = false;
  std::atomic<int> taken_signal{0};  // a graceful signal waiting for the reader
  std::atomic<int> forced{0};        // raise_again: no more grace
};

RestoreState g_state;
std::atomic<bool> g_open{false};
std::atomic<int> g_resized{0};
std::atomic<bool> g_atexit_registered{false};

void write_all_raw(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

// Async-signal-safe: write(2) and tcsetattr(3) only, and at most once.
void restore_now() {
  if (!g_state.armed.exchange(0)) return;
  write_all_raw(g_state.fd, g_state.seq, g_state.seq_len);
  if (g_state.has_saved) ::tcsetattr(g_state.fd, TCSANOW, &g_state.saved);
}

void on_fatal_or_term(int sig) {
  const int saved_errno = errno;
  if (g_state.graceful && (sig == SIGTERM || sig == SIGHUP) && !g_state.forced.load()) {
    int expected = 0;
    if (g_state.taken_signal.compare_exchange_strong(expected, sig)) {
      // The first one: the program leaves by its own path.
      const int fd = g_state.wake_fd.load();
      if (fd >= 0) {
        char b = 't';
        [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
      }
      errno = saved_errno;
      return;
    }
    // A second one while the first is handled: end now, as usual.
  }
  restore_now();
  for (int i = 0; i < N_SIGNALS; ++i) {
    if (RESTORE_SIGNALS[i] != sig) continue;
    // Hand the signal to whoever had it before us (the default action
    // usually); it is delivered again once this handler returns.
    ::sigaction(sig, &g_state.old[i], nullptr);
    g_state.installed[i] = false;
  }
  ::raise(sig);
  errno = saved_errno;
}

void on_winch(int) {
  const int saved_errno = errno;
  g_resized.store(1);
  int fd = g_state.wake_fd.load();
  if (fd >= 0) {
    char b = 'w';
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved_errno;
}

void restore_at_exit() { restore_now(); }

void append_num(std::string& s, int v) { s += std::to_string(v); }

}  // namespace

int kitty_push_flags() { return BASE_KITTY_FLAGS | g_kitty_extra.load(); }
void add_kitty_push_flags(int flags) { g_kitty_extra.fetch_or(flags); }
bool kitty_protocol_enabled() { return g_kitty_enabled.load(); }
void set_kitty_protocol_enabled(bool on) { g_kitty_enabled.store(on); }

std::string enter_sequence(const TerminalOptions& o, int kitty_flags) {
  std::string s;
  if (o.alt_screen) s += "\x1b[?1049h";
  if (o.hide_cursor) s += "\x1b[?25l";
  if (o.mouse) {
    s += "\x1b[?1000h\x1b[?1002h";
    if (o.mouse_motion) s += "\x1b[?1003h";
    s += "\x1b[?1006h";
  }
  if (o.bracketed_paste) s += "\x1b[?2004h";
  if (o.focus_events) s += "\x1b[?1004h";
  if (kitty_flags) {
    s += "\x1b[>";
    append_num(s, kitty_flags);
    s += 'u';
  }
  return s;
}

std::string leave_sequence(const TerminalOptions& o, int kitty_flags) {
  // CAN first: it cancels an escape sequence that a crash may have cut in
  // half, so what follows is read as intended. Then close a synchronized
  // frame, a hyperlink and the pen that may have been left open.
  std::string s = "\x18\x1b[?2026l\x1b]8;;\x1b\\\x1b[0m";
  if (kitty_flags) s += "\x1b[<u";
  if (o.focus_events) s += "\x1b[?1004l";
  if (o.bracketed_paste) s += "\x1b[?2004l";
  if (o.mouse) {
    s += "\x1b[?1006l";
    if (o.mouse_motion) s += "\x1b[?1003l";
    s += "\x1b[?1002l\x1b[?1000l";
  }
  s += "\x1b[?25h";
  if (o.alt_screen) s += "\x1b[?1049l";
  return s;
}

std::unique_ptr<Terminal> Terminal::open(const TerminalOptions& options, std::string* error) {
  auto fail = [&](std::string message) -> std::unique_ptr<Terminal> {
    if (error) *error = std::move(message);
    return nullptr;
  };
  if (g_open.exchange(true)) return fail("another terminal session is already open");

  int fd = ::open(options.device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    g_open = false;
    return fail("cannot open " + options.device + ": " + std::strerror(errno));
  }
  termios saved{};
  if (!::isatty(fd) || ::tcgetattr(fd, &saved) != 0) {
    ::close(fd);
    g_open = false;
    return fail(options.device + " is not a terminal");
  }
  std::unique_ptr<Terminal> t(new Terminal());
  t->fd_ = fd;
  t->options_ = options;
  if (::pipe2(t->wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(fd);
    g_open = false;
    return fail(std::string("cannot create a pipe: ") + std::strerror(errno));
  }

  const int flags = options.kitty_keyboard && kitty_protocol_enabled() ? kitty_push_flags() : 0;
  const std::string leave = leave_sequence(options, flags);
  std::memcpy(g_state.seq, leave.data(), std::min(leave.size(), sizeof g_state.seq));
  g_state.seq_len = std::min(leave.size(), sizeof g_state.seq);
  g_state.fd = fd;
  g_state.saved = saved;
  g_state.has_saved = options.raw;
  g_state.wake_fd = t->wake_pipe_[1];
  g_state.graceful = options.handle_signals && options.graceful_signals;
  g_state.taken_signal = 0;
  g_state.forced = 0;

  if (!g_atexit_registered.exchange(true)) std::atexit(restore_at_exit);

  if (options.handle_signals) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_or_term;
    sigemptyset(&sa.sa_mask);
    for (int s : RESTORE_SIGNALS) sigaddset(&sa.sa_mask, s);
    for (int i = 0; i < N_SIGNALS; ++i) {
      struct sigaction old {};
      ::sigaction(RESTORE_SIGNALS[i], nullptr, &old);
      // A signal the program ignores (nohup) stays ignored.
      if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
      g_state.old[i] = old;
      g_state.installed[i] = ::sigaction(RESTORE_SIGNALS[i], &sa, nullptr) == 0;
    }
  }
  {
    struct sigaction sa {};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    g_state.winch_installed = ::sigaction(SIGWINCH, &sa, &g_state.old_winch) == 0;
  }

  // Armed before anything changes, so a signal from here on restores.
  g_state.armed = 1;
  if (options.raw) {
    termios raw = saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(fd, options.keep_typeahead ? TCSADRAIN : TCSAFLUSH, &raw);
  }
  t->write(enter_sequence(options, flags));
  return t;
}

Terminal::~Terminal() { restore(); }

void Terminal::restore() {
  if (restored_) return;
  restored_ = true;
  restore_now();
  for (int i = 0; i < N_SIGNALS; ++i) {
    if (g_state.installed[i]) ::sigaction(RESTORE_SIGNALS[i], &g_state.old[i], nullptr);
    g_state.installed[i] = false;
  }
  if (g_state.winch_installed) ::sigaction(SIGWINCH, &g_state.old_winch, nullptr);
  g_state.winch_installed = false;
  g_state.wake_fd = -1;
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  ::close(fd_);
  g_state.fd = -1;
  g_open = false;
}

bool Terminal::write(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t len = bytes.size();
  while (len > 0) {
    ssize_t n = ::write(fd_, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pfd{fd_, POLLOUT, 0};
        ::poll(&pfd, 1, 100);
        continue;
      }
      return false;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

TermSize Terminal::size() const {
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
    return {ws.ws_col, ws.ws_row};
  return {};
}

std::string Terminal::read(int timeout_ms) {
  if (hung_up_) return {};
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
  int n = ::poll(fds, 2, timeout_ms);
  if (n <= 0) return {};
  if (fds[1].revents & POLLIN) {
    char drain[64];
    while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
    }
  }
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
    char buf[4096];
    ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got > 0) return std::string(buf, static_cast<std::size_t>(got));
    if (got == 0 || (errno != EINTR && errno != EAGAIN)) hung_up_ = true;
  }
  return {};
}

bool Terminal::take_resize() { return g_resized.exchange(0) != 0; }

int Terminal::take_termination() {
  // The signal stays recorded (not 0) so that a second one ends the
  // process; only the reader's report is taken once.
  if (reported_termination_) return 0;
  const int sig = g_state.taken_signal.load();
  if (sig) reported_termination_ = true;
  return sig;
}

void Terminal::raise_again(int signal) {
  g_state.forced = 1;
  ::raise(signal);
}

void Terminal::wake() {
  char b = 'w';
  [[maybe_unused]] ssize_t n = ::write(wake_pipe_[1], &b, 1);
}

std::vector<Event> Terminal::poll_events(InputDecoder& decoder, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  std::vector<Event> events;
  auto add_resize = [&] {
    if (take_resize()) {
      TermSize s = size();
      events.emplace_back(ResizeEvent{s.width, s.height});
    }
  };
  add_resize();
  if (!events.empty()) return events;

  const auto escape_timeout = std::chrono::milliseconds(InputDecoder::ESCAPE_TIMEOUT_MS);
  int wait = timeout_ms;
  if (decoder.has_pending()) {
    // Wait only for what is left of the escape time-out since the last byte.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        escape_timeout - (Clock::now() - last_input_));
    int left_ms = static_cast<int>(std::max<long long>(0, left.count()));
    wait = timeout_ms < 0 ? left_ms : std::min(timeout_ms, left_ms);
  }
  std::string bytes = read(wait);
  if (!bytes.empty()) {
    last_input_ = Clock::now();
    events = decoder.feed(bytes);
  } else if (decoder.has_pending() && Clock::now() - last_input_ >= escape_timeout) {
    events = decoder.flush();
  }
  add_resize();
  return events;
}

}  // namespace kestrove::termkit
