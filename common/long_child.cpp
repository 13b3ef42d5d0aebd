#include "common/long_child.hpp"

#include "common/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace kestrove::common {

namespace {

class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner;  // never destroyed: exit handlers may still use it
    return *spawner;
  }

  template <typename F>
  auto run(F&& job) -> decltype(job()) {
    std::packaged_task<decltype(job())()> task(std::forward<F>(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() { std::thread([this] { loop(); }).detach(); }
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// Between fork and exec only async-signal-safe calls are made.
[[noreturn]] void exec_child(const std::vector<char*>& argv, const LongChildOptions& o, pid_t parent, int report) {
  if (o.die_with_program && !o.orphan) {
    // SIGKILL: a child that ignores SIGTERM must not outlive the program.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
  }
  if (o.own_group) ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    if (o.null_stdin) ::dup2(null, 0);
    if (o.null_stdout) ::dup2(null, 1);
    if (o.null_stderr) ::dup2(null, 2);
    if (null > 2) ::close(null);
  }
  if (report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
  ::execve(argv[0], argv.data(), environ);
  const int err = errno;
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

void reap(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

LongChildStart start_long_child(const LongChildOptions& o) {
  if (o.argv.empty()) return {-1, EINVAL};
  std::vector<char*> argv;
  for (const std::string& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  return Spawner::instance().run([&]() -> LongChildStart {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {-1, errno};
    const pid_t parent = ::getpid();
    const pid_t p = ::fork();
    if (p == 0) {
      if (!o.orphan) exec_child(argv, o, parent, pipe_fds[1]);
      // The intermediate: the child proper is handed to the system's reaper
      // as soon as this process exits.
      ::setsid();
      const pid_t grandchild = ::fork();
      if (grandchild == 0) exec_child(argv, o, ::getpid(), pipe_fds[1]);
      if (grandchild < 0) {
        const int err = errno;
        ssize_t ignored = ::write(pipe_fds[1], &err, sizeof err);
        (void)ignored;
      }
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    if (p < 0) {
      const int err = errno;
      ::close(pipe_fds[0]);
      return {-1, err};
    }
    if (o.orphan) {
      reap(p);
      // The child proper leads no session of its own but lives in the
      // intermediate's: this program, its reaper, leaves it at exit.
      keep_beyond_exit(p);
    }
    int err = 0;
    ssize_t n;
    do {
      n = ::read(pipe_fds[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(pipe_fds[0]);
    if (n > 0) {
      if (!o.orphan) reap(p);
      return {-1, err};
    }
    return {o.orphan ? 0 : p, 0};
  });
}

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

}  // namespace kestrove::common
