#include "kestrove_cli/cli/console_io.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kestrove_cli/engine/agent.hpp"

namespace kestrove::cli {

namespace {

std::atomic<engine::Agent*> g_target{nullptr};

// Runs inside the signal handler: request_cancel stores to a lock-free
// atomic, which is safe there.
void cancel_target() {
  if (engine::Agent* agent = g_target.load()) agent->request_cancel();
}

}  // namespace

InterruptScope::InterruptScope(bool force_exit) : scope_(force_exit) {
  common::set_stop_callback(cancel_target);
}

InterruptScope::~InterruptScope() = default;

bool interrupted() { return common::stop_count() > 0; }

int interrupted_status() {
  const int sig = common::stop_signal();
  return common::stop_exit_status(sig == 0 ? SIGINT : sig);
}

void clear_interrupt() { common::clear_stop(); }

void set_interrupt_target(engine::Agent* agent) { g_target.store(agent); }

PromptAnswer read_prompt(const std::string& prompt, bool secret) {
  InterruptScope scope;
  const int before = common::stop_count();

  // Echo goes off before the prompt shows: a user who types as soon as
  // they see it must not have the secret echoed, nor have it flushed away
  // by a late change of mode and then wait on a prompt that heard nothing.
  // What was typed before the prompt showed is flushed: it was echoed.
  struct termios saved {};
  bool echo_off = false;
  if (secret && ::isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    echo_off = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);

  PromptAnswer answer;
  std::string line;
  for (;;) {
    if (common::stop_count() != before) {
      answer.end = PromptEnd::interrupted;
      break;
    }
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;  // the check above decides
    if (n <= 0) {
      answer.end = line.empty() ? PromptEnd::eof : PromptEnd::line;
      break;
    }
    if (c == '\n') {
      answer.end = PromptEnd::line;
      break;
    }
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (echo_off) {
    // Keys typed after the Enter belong to the next question: kept.
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // The user's Enter was not echoed.
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }
  if (answer.end == PromptEnd::line) answer.text = std::move(line);
  return answer;
}

Console& process_console() {
  static common::StyledWriter err(stderr);
  static Console console = [] {
    Console c;
    c.err = &err;
    c.ask = [](const std::string& prompt) { return read_prompt(prompt, false); };
    c.ask_secret = [](const std::string& prompt) { return read_prompt(prompt, true); };
    c.stdin_tty = ::isatty(STDIN_FILENO) != 0;
    c.stdout_tty = ::isatty(STDOUT_FILENO) != 0;
    return c;
  }();
  return console;
}

}  // namespace kestrove::cli
