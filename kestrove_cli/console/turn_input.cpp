#include "kestrove_cli/console/turn_input.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <variant>

#include "common/utf8.hpp"

namespace kestrove::console {

namespace {

void append_newline_text(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
}

void drop_last_cp(std::string& s) {
  if (s.empty()) return;
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  s.erase(i);
}

// A terminal that shows no escapes at all (TERM=dumb).
bool dumb_terminal() {
  const char* term = std::getenv("TERM");
  return term && std::string_view(term) == "dumb";
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void TypedAheadBuilder::add(const termkit::Event& event) {
  // Text after a sent line continues the same entry on a new line.
  auto more = [this] {
    if (entry_.sent) {
      entry_.text += '\n';
      entry_.sent = false;
    }
  };
  if (const auto* paste = std::get_if<termkit::PasteEvent>(&event)) {
    if (paste->text.empty()) return;
    more();
    append_newline_text(entry_.text, paste->text);
    return;
  }
  const auto* key = std::get_if<termkit::KeyEvent>(&event);
  if (!key || key->ignored || key->kind == termkit::KeyKind::release) return;
  const std::string& k = key->key;
  if (k == "enter") {
    if (!entry_.text.empty()) entry_.sent = true;
  } else if (k == "shift+enter" || k == "ctrl+j" || k == "alt+enter") {
    entry_.sent = false;
    entry_.text += '\n';
  } else if (k == "backspace" || k == "ctrl+h") {
    if (entry_.sent) entry_.sent = false;
    else drop_last_cp(entry_.text);
  } else if (k == "ctrl+u") {
    entry_ = {};
  } else if (key->character && !key->character->empty() &&
             static_cast<unsigned char>((*key->character)[0]) >= 0x20 && (*key->character)[0] != 0x7f) {
    more();
    entry_.text += *key->character;
  }
}

TypedAhead TypedAheadBuilder::take() {
  TypedAhead out = std::move(entry_);
  entry_ = {};
  return out;
}

TurnInput::TurnInput(int fd) : fd_(fd) {
  if (fd_ < 0 || !::isatty(fd_) || ::tcgetattr(fd_, &saved_) != 0) return;
  active_ = true;
  set_mode(false);
  if (::isatty(STDOUT_FILENO) && !dumb_terminal()) {
    std::fflush(stdout);
    write_all(STDOUT_FILENO, "\x1b[?2004h");
  }
}

TurnInput::~TurnInput() {
  if (!active_) return;
  if (::isatty(STDOUT_FILENO) && !dumb_terminal()) {
    std::fflush(stdout);
    write_all(STDOUT_FILENO, "\x1b[?2004l");
  }
  ::tcsetattr(fd_, TCSANOW, &saved_);
}

void TurnInput::set_mode(bool line_mode) {
  if (!active_) return;
  termios t = saved_;
  if (line_mode) {
    // The answer is a line typed with echo, as the terminal was before.
    t.c_lflag |= static_cast<tcflag_t>(ICANON | ECHO);
  } else {
    // Key by key and unechoed; Ctrl+C stays the interrupt.
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    t.c_lflag |= ISIG;
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  }
  ::tcsetattr(fd_, TCSANOW, &t);
}

bool TurnInput::drain_locked() {
  bool any = false;
  char buf[4096];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    any = true;
    for (const termkit::Event& e : decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n))))
      entry_.add(e);
  }
  // A lone Escape (or a cut sequence) left waiting is given up once the
  // input is quiet; an unfinished paste keeps waiting for its end.
  if (!any && decoder_.has_pending())
    for (const termkit::Event& e : decoder_.flush()) entry_.add(e);
  return any;
}

void TurnInput::pump(std::chrono::milliseconds wait) {
  bool held = !active_;
  if (!held) {
    std::lock_guard lock(mu_);
    held = asking_;
  }
  if (held) {
    std::this_thread::sleep_for(wait);
    return;
  }
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  std::lock_guard lock(mu_);
  if (asking_) return;
  if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLIN)) {
    // The terminal went away: nothing more will come.
    std::this_thread::sleep_for(wait);
    return;
  }
  drain_locked();
}

TypedAhead TurnInput::take() {
  std::lock_guard lock(mu_);
  return entry_.take();
}

TurnInput::Question::Question(TurnInput& input) : input_(input) {
  std::lock_guard lock(input_.mu_);
  input_.asking_ = true;
  if (input_.active_) input_.drain_locked();
}

void TurnInput::Question::settle(std::chrono::milliseconds grace) {
  if (!input_.active_) return;
  auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{input_.fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0) break;  // a signal (Ctrl+C): the question handles it
    if (ready == 0) continue;
    if (!(p.revents & POLLIN)) break;
    std::lock_guard lock(input_.mu_);
    if (input_.drain_locked()) until = std::chrono::steady_clock::now() + grace;
  }
  input_.set_mode(true);
}

TurnInput::Question::~Question() {
  input_.set_mode(false);
  std::lock_guard lock(input_.mu_);
  input_.asking_ = false;
}

}  // namespace kestrove::console
