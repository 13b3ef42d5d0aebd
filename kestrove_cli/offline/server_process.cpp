#include "kestrove_cli/offline/server_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/long_child.hpp"

namespace kestrove::offline {

namespace {

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

std::unique_ptr<ServerProcess> ServerProcess::spawn(const std::vector<std::string>& args,
                                                    bool inherit_output) {
  if (args.empty()) throw std::invalid_argument("no program to start");
  common::LongChildOptions o;
  o.argv = args;
  o.null_stdout = o.null_stderr = !inherit_output;
  const common::LongChildStart started = common::start_long_child(o);
  if (started.pid < 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(started.error));
  return std::unique_ptr<ServerProcess>(new ServerProcess(started.pid));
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
