#include "kestrove_cli/offline/server_process.hpp"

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
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrove::offline {

namespace {

// PR_SET_PDEATHSIG fires when the thread that forked the child ends, not
// the process: agents' worker threads come and go, so every server is
// forked from this one thread, which lives as long as the program.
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
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }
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
[[noreturn]] void child(const std::vector<char*>& argv, bool inherit_output, pid_t parent, int report) {
  // SIGKILL: a server that ignores SIGTERM must not outlive the program.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    if (!inherit_output) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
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

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

std::unique_ptr<ServerProcess> ServerProcess::spawn(const std::vector<std::string>& args,
                                                    bool inherit_output) {
  if (args.empty()) throw std::invalid_argument("no program to start");
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = Spawner::instance().run([&]() -> pid_t {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    const pid_t parent = ::getpid();
    const pid_t p = ::fork();
    if (p == 0) child(argv, inherit_output, parent, pipe_fds[1]);
    ::close(pipe_fds[1]);
    if (p < 0) {
      const int err = errno;
      ::close(pipe_fds[0]);
      throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(err));
    }
    int err = 0;
    ssize_t n;
    do {
      n = ::read(pipe_fds[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(pipe_fds[0]);
    if (n > 0) {
      int status;
      while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
      }
      throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(err));
    }
    return p;
  });
  return std::unique_ptr<ServerProcess>(new ServerProcess(pid));
}

ServerProcess::~ServerProcess() {
  std::lock_guard lock(mu_);
  reap(false);
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

void ServerProcess::reap(bool block) {
  if (status_) return;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = decode(status);
      return;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) status_ = -1;  // reaped elsewhere: it is gone all the same
    return;
  }
}

bool ServerProcess::running() {
  std::lock_guard lock(mu_);
  reap(false);
  return !status_;
}

std::optional<int> ServerProcess::exit_status() {
  std::lock_guard lock(mu_);
  reap(false);
  return status_;
}

void ServerProcess::terminate(std::chrono::milliseconds grace) {
  std::lock_guard lock(mu_);
  reap(false);
  if (status_) return;
  ::kill(-pid_, SIGTERM);
  // Waited for without reaping: while the leader is a zombie its group id
  // cannot be reused, so the SIGKILL below reaches only its own group.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
        errno != EINTR)
      break;
    if (info.si_pid == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Whatever is left of the group (helpers the server started) goes too.
  ::kill(-pid_, SIGKILL);
  reap(true);
}

}  // namespace kestrove::offline
