#pragma once
// Child processes. Every child runs in its own process group with standard
// input at end of file (unless the caller asks for a pipe), so a command can
// neither steal the user's keystrokes nor hang waiting for input, and a
// time-out, cancel or kill ends the whole group, grandchildren included.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kestrove::common {

struct ProcessOptions {
  /// The program and its arguments (looked up on PATH). When empty,
  /// shell_command runs through "/bin/sh -c".
  std::vector<std::string> argv;
  std::string shell_command;
  /// Working folder; empty means the current one.
  std::string cwd;
  /// When set, the child's whole environment; otherwise the parent's.
  std::optional<std::map<std::string, std::string>> env;
  /// Added to (or overriding) the environment above.
  std::map<std::string, std::string> env_add;
  /// Standard error goes into the same buffer as standard output.
  bool merge_stderr = false;
  /// Whole-run limit; on expiry the group gets SIGTERM, then SIGKILL.
  std::optional<std::chrono::milliseconds> timeout;
  /// Polled about every 50 ms; returning true kills the group.
  std::function<bool()> should_cancel;
  /// Text written to standard input, which is then closed. Default: nothing
  /// (standard input is /dev/null).
  std::optional<std::string> stdin_data;
  /// Bytes of each output kept in memory; 0 means no limit. Output past the
  /// limit is read and dropped (the child never blocks on a full pipe).
  std::size_t max_output = 0;
};

struct ProcessResult {
  /// Exit status; -1 when the child was ended by a signal or did not start.
  int exit_code = -1;
  /// The signal that ended it, 0 when none.
  int term_signal = 0;
  bool timed_out = false;
  bool cancelled = false;
  /// The program could not be started (not found, not executable, bad cwd).
  bool spawn_failed = false;
  /// Why it failed to start, or "".
  std::string error;
  std::string out;
  std::string err;
  bool out_truncated = false;
};

/// Runs a child to completion. Never throws for the child's failures.
/// Thread-safe (each call is independent).
ProcessResult run_process(const ProcessOptions& options);

/// A running child with pipes the caller reads itself (background shells, MCP
/// servers, hooks that stream). Owned by one thread; kill_group and
/// running may be called from any thread.
class Child {
 public:
  struct Pipes {
    bool stdin_pipe = false;   // else /dev/null
    bool stdout_pipe = true;   // else /dev/null
    bool stderr_pipe = true;   // else /dev/null (or merged, below)
    bool merge_stderr = false; // standard error into the standard output pipe
  };

  /// Starts the child; returns nullptr and sets error when it cannot start.
  static std::unique_ptr<Child> spawn(const ProcessOptions& options, Pipes pipes,
                                      std::string* error = nullptr);
  ~Child();  // kills the group if still running, then reaps

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_fd_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }
  /// Closes our end of standard input.
  void close_stdin();

  /// Sends sig to the whole process group.
  void kill_group(int sig);
  /// SIGTERM to the group, then SIGKILL after grace when still alive.
  void terminate_group(std::chrono::milliseconds grace = std::chrono::milliseconds(500));
  /// Non-blocking: true while the direct child has not exited.
  bool running();
  /// Waits for the direct child; returns its exit code (-1 on signal).
  int wait();
  /// Exit code once exited (see running/wait); nullopt while running.
  std::optional<int> exit_code() const { return exit_code_; }
  int term_signal() const { return term_signal_; }

 private:
  Child() = default;
  void record_status(int status);
  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::optional<int> exit_code_;
  int term_signal_ = 0;
};

/// Looks a program up on PATH; "" when not found.
std::string which(const std::string& program);

}  // namespace kestrove::common
