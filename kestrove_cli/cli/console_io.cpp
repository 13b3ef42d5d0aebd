#include "kestrove_cli/cli/console_io.hpp"

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kestrove_cli/engine/agent.hpp"

namespace kestrove::cli {

namespace {

std::atomic<int> g_interrupts{0};
std::atomic<engine::Agent*> g_target{nullptr};
std::atomic<bool> g_force_exit{false};
pthread_t g_handler_thread;

extern "C" void on_interrupt(int) {
  // The main thread owns the reads an interrupt must break; a signal that
  // landed elsewhere is passed on to it.
  if (!pthread_equal(pthread_self(), g_handler_thread)) {
    pthread_kill(g_handler_thread, SIGINT);
    return;
  }
  int n = g_interrupts.fetch_add(1) + 1;
  // request_cancel stores to a lock-free atomic: safe here.
  if (engine::Agent* agent = g_target.load()) agent->request_cancel();
  if (n >= 2 && g_force_exit.load()) {
    static const char msg[] = "\nInterrupted.\n";
    ssize_t ignored = ::write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)ignored;
    _exit(130);
  }
}

}  // namespace

InterruptScope::InterruptScope(bool force_exit) : previous_force_(g_force_exit.load()) {
  g_handler_thread = pthread_self();
  g_force_exit.store(force_exit || previous_force_);
  struct sigaction ours {};
  ours.sa_handler = on_interrupt;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = 0;  // no SA_RESTART: a blocking read returns EINTR
  installed_ = sigaction(SIGINT, &ours, &previous_) == 0;
}

InterruptScope::~InterruptScope() {
  if (installed_) sigaction(SIGINT, &previous_, nullptr);
  g_force_exit.store(previous_force_);
}

bool interrupted() { return g_interrupts.load() > 0; }

void clear_interrupt() { g_interrupts.store(0); }

void set_interrupt_target(engine::Agent* agent) { g_target.store(agent); }

PromptAnswer read_prompt(const std::string& prompt, bool secret) {
  InterruptScope scope;
  const int before = g_interrupts.load();
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);

  struct termios saved {};
  bool echo_off = false;
  if (secret && ::isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    echo_off = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }

  PromptAnswer answer;
  std::string line;
  for (;;) {
    if (g_interrupts.load() != before) {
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
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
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
