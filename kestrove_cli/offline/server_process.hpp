#pragma once
// The child process of a local model server. Unlike the program's other
// children it is meant to outlive the thread that starts it (the server is
// shared by every agent for the life of the program), yet never the program
// itself: it is forked from one long-lived thread with PR_SET_PDEATHSIG, so
// it is ended when the program dies, however it dies.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kestrove::offline {

class ServerProcess {
 public:
  /// Starts argv (argv[0] a path; not looked up on PATH) in a process group
  /// of its own, standard input from /dev/null, and standard output and
  /// error on /dev/null unless inherit_output. Throws std::runtime_error
  /// ("cannot start <program>: <reason>") when it cannot be executed.
  /// Thread-safe.
  static std::unique_ptr<ServerProcess> spawn(const std::vector<std::string>& argv,
                                              bool inherit_output);
  /// Kills and reaps the process if it still runs.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// True while the process has not ended (reaps it once it has).
  bool running();
  /// The exit code, or the negated signal number when a signal ended it;
  /// none while it runs.
  std::optional<int> exit_status();
  /// SIGTERM to the group, up to grace for the process to end, then
  /// SIGKILL; returns once it is reaped. Harmless when it has ended.
  void terminate(std::chrono::milliseconds grace);

 private:
  explicit ServerProcess(pid_t pid) : pid_(pid) {}
  void reap(bool block);  // with mu_ held
  pid_t pid_;
  std::mutex mu_;
  std::optional<int> status_;
};

}  // namespace kestrove::offline
