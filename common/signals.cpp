#include "common/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "common/process.hpp"

namespace kestrove::common {

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Everything the handler reads is a lock-free atomic. The thread ids are
// written before the flag that makes the handler look at them.
std::atomic<int> g_depth{0};
std::atomic<bool> g_force_exit{false};
std::atomic<bool> g_have_scope_thread{false};
pthread_t g_scope_thread;
std::atomic<int> g_count{0};
std::atomic<int> g_first{0};
std::atomic<StopCallback> g_callback{nullptr};

std::atomic<bool> g_prompt_active{false};
pthread_t g_prompt_thread;
std::atomic<bool> g_prompt_interrupted{false};
// A pipe the handler writes to when it breaks a prompt (made once, kept).
std::atomic<int> g_prompt_wake_write{-1};
int g_prompt_wake_read = -1;

// A harmless signal sent to a thread only to make its blocking call return
// with EINTR; its handler does nothing.
int wake_signal() { return SIGRTMIN + 2; }

extern "C" void on_wake(int) {}

void wake(pthread_t thread) {
  if (!pthread_equal(pthread_self(), thread)) pthread_kill(thread, wake_signal());
}

void write_stderr(const char* text, std::size_t len) {
  ssize_t ignored = ::write(STDERR_FILENO, text, len);
  (void)ignored;
}

// Marks the prompt broken and wakes its reader, whether it already sleeps
// in a read (the wake signal) or is about to (the pipe). Signal-safe.
void break_prompt() {
  g_prompt_interrupted.store(true);
  if (const int fd = g_prompt_wake_write.load(); fd >= 0) {
    ssize_t ignored = ::write(fd, "x", 1);
    (void)ignored;
  }
  wake(g_prompt_thread);
}

extern "C" void on_stop(int sig) {
  const int saved_errno = errno;
  if (sig == SIGINT && g_prompt_active.load()) {
    break_prompt();
    errno = saved_errno;
    return;
  }
  if (g_depth.load() == 0) {
    // Nobody stops cleanly here: take the children along, then die of the
    // signal as if there were no handler (the signal is blocked while this
    // handler runs and is delivered again when it returns).
    signal_child_groups(SIGKILL);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    errno = saved_errno;
    return;
  }
  const int n = g_count.fetch_add(1) + 1;
  int none = 0;
  g_first.compare_exchange_strong(none, sig);
  if (StopCallback callback = g_callback.load()) callback();
  if (g_prompt_active.load()) break_prompt();
  if (g_have_scope_thread.load()) wake(g_scope_thread);
  if (n >= 2 && g_force_exit.load()) {
    signal_child_groups(SIGKILL);
    static const char msg[] = "\nInterrupted.\n";
    write_stderr(msg, sizeof msg - 1);
    _exit(stop_exit_status(sig));
  }
  errno = saved_errno;
}

// The handlers are installed for good by install_stop_handlers (the
// program's start), or for the life of the scopes that need them (a library
// user, a test), after which the previous handling is back.
std::mutex g_install_mu;
int g_scope_users = 0;
bool g_permanent = false;
bool g_installed_now = false;
struct sigaction g_previous[3];
bool g_replaced[3] = {};

void install_locked() {
  if (g_installed_now) return;
  g_installed_now = true;
  struct sigaction w {};
  w.sa_handler = on_wake;
  sigemptyset(&w.sa_mask);
  w.sa_flags = 0;  // no SA_RESTART: the point is the EINTR
  ::sigaction(wake_signal(), &w, nullptr);

  struct sigaction ours {};
  ours.sa_handler = on_stop;
  sigemptyset(&ours.sa_mask);
  for (int s : STOP_SIGNALS) sigaddset(&ours.sa_mask, s);
  ours.sa_flags = 0;  // no SA_RESTART: a blocking read returns EINTR
  for (int i = 0; i < 3; ++i) {
    struct sigaction old {};
    g_replaced[i] = false;
    if (::sigaction(STOP_SIGNALS[i], nullptr, &old) != 0) continue;
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
    g_previous[i] = old;
    g_replaced[i] = ::sigaction(STOP_SIGNALS[i], &ours, nullptr) == 0;
  }
}

void uninstall_locked() {
  if (!g_installed_now) return;
  g_installed_now = false;
  for (int i = 0; i < 3; ++i)
    if (g_replaced[i]) ::sigaction(STOP_SIGNALS[i], &g_previous[i], nullptr);
  // The wake handler stays: a no-op, and a wake may still be on its way.
}

void acquire_handlers() {
  std::lock_guard lock(g_install_mu);
  ++g_scope_users;
  install_locked();
}

void release_handlers() {
  std::lock_guard lock(g_install_mu);
  if (--g_scope_users == 0 && !g_permanent) uninstall_locked();
}

}  // namespace

void install_stop_handlers() {
  std::lock_guard lock(g_install_mu);
  g_permanent = true;
  install_locked();
}

void set_stop_callback(StopCallback callback) { g_callback.store(callback); }

StopScope::StopScope(bool force_exit) : previous_force_(g_force_exit.load()) {
  acquire_handlers();
  had_thread_ = g_have_scope_thread.load();
  if (had_thread_) previous_thread_ = g_scope_thread;
  g_have_scope_thread.store(false);
  g_scope_thread = pthread_self();
  g_have_scope_thread.store(true);
  g_force_exit.store(force_exit || previous_force_);
  g_depth.fetch_add(1);
}

StopScope::~StopScope() {
  g_depth.fetch_sub(1);
  release_handlers();
  g_force_exit.store(previous_force_);
  g_have_scope_thread.store(false);
  if (had_thread_) {
    g_scope_thread = previous_thread_;
    g_have_scope_thread.store(true);
  }
}

int stop_count() { return g_count.load(); }

int stop_signal() { return g_first.load(); }

void clear_stop() {
  g_count.store(0);
  g_first.store(0);
}

int stop_exit_status(int sig) { return 128 + sig; }

PromptScope::PromptScope() {
  acquire_handlers();
  {
    std::lock_guard lock(g_install_mu);
    if (g_prompt_wake_read < 0) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_prompt_wake_read = fds[0];
        g_prompt_wake_write.store(fds[1]);
      }
    }
  }
  // What an earlier prompt's break left in the pipe is not this prompt's.
  if (g_prompt_wake_read >= 0) {
    char drain[64];
    while (::read(g_prompt_wake_read, drain, sizeof drain) > 0) {
    }
  }
  g_prompt_interrupted.store(false);
  g_prompt_thread = pthread_self();
  g_prompt_active.store(true);
}

PromptScope::~PromptScope() {
  g_prompt_active.store(false);
  g_prompt_interrupted.store(false);
  release_handlers();
}

bool PromptScope::interrupted() const { return g_prompt_interrupted.load(); }

int PromptScope::wake_fd() const { return g_prompt_wake_read; }

}  // namespace kestrove::common
