#pragma once
// Child processes. Every child runs in its own process group with standard
// input at end of file (unless the caller asks for a pipe), so a command can
// neither steal the user's keystrokes nor hang waiting for input, and a
// time-out, cancel or kill ends the whole group, grandchildren included.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kestrove::common {

class Enclosure;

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
  /// After a time-out or cancel: how long the group has to end on SIGTERM
  /// before it gets SIGKILL.
  std::chrono::milliseconds kill_grace{500};
  /// The child is meant to stay when this program ends (a web browser the
  /// user goes on using): end_child_groups leaves its group alone.
  bool outlive_program = false;
  /// The child starts a session of its own (setsid): no controlling
  /// terminal. Its process group is still its own pid.
  bool new_session = false;
  /// The child and everything it starts go into an Enclosure of their own
  /// (common/descendants.hpp), which kill_group(SIGKILL), terminate_group,
  /// a time-out, a cancel and the program's end empty whole: what left the
  /// group or the session (setsid, a double fork, nohup) goes too.
  bool contain = false;
  /// As contain, into this enclosure (which the caller may end later, once
  /// the child is done with, to end what it left running).
  std::shared_ptr<Enclosure> enclosure;
  /// Sent to the child when the thread that started it ends, the program's
  /// death (SIGKILL included) among them: for children waited for on the
  /// thread that starts them. 0: none.
  int parent_death_signal = 0;
  /// The child uses this program's standard input, output and error (a
  /// command that shares the terminal); no pipes are made.
  bool inherit_stdio = false;
  /// The child leads a process group of its own (its id is the pid). Off:
  /// it stays in this program's group, where the terminal's Ctrl+C reaches
  /// it; a kill of "its group" then reaches only its enclosure.
  bool own_group = true;
  /// A terminal device (a pseudo-terminal's other side) the child opens as
  /// its standard input, output and error, and with new_session as its
  /// controlling terminal. The pipes are then not made.
  std::string terminal;
  /// A traced start (common/exec_trace): before it runs, the command waits
  /// for one byte on this descriptor; 'g' lets it go on under exec_filter,
  /// anything else ends it as refused (EPERM). A keeper then always stands
  /// between this program and the command, so that only its tracer ever
  /// waits for the command's processes. -1: none.
  int exec_gate = -1;
  /// The seccomp program (a struct sock_fprog) the command installs after
  /// the gate, with no new privileges.
  const void* exec_filter = nullptr;
  /// Called with the command's id (-1 when it could not be made) as soon as
  /// it is known, before spawn waits for the command's exec.
  std::function<void(pid_t)> on_command_pid;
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
  bool err_truncated = false;
};

/// Runs a child to completion. Never throws for the child's failures.
/// When the direct child exits while a background process it left behind
/// still holds the output pipes, reading stops once they have been quiet for
/// a moment; that process is not signalled (only a time-out or cancel ends
/// the group). Thread-safe (each call is independent).
ProcessResult run_process(const ProcessOptions& options);

/// A running child with pipes the caller reads itself (background shells, MCP
/// servers, hooks that stream). The pipe ends are close-on-exec and blocking;
/// a caller writing to standard input handles SIGPIPE itself. Owned by one
/// thread; kill_group, terminate_group, running, wait, exit_code and
/// term_signal may be called from any thread. ProcessOptions::stdin_data,
/// timeout, should_cancel and max_output are run_process's and are ignored.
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

  /// Sends sig to the whole process group (its id is pid()) and to
  /// everything in the child's enclosure, if it has one (SIGKILL empties it
  /// before returning).
  void kill_group(int sig);
  /// SIGTERM to the group (and enclosure), then SIGKILL after grace to
  /// whatever is still alive in it. Returns once the direct child has ended,
  /// without reaping it.
  void terminate_group(std::chrono::milliseconds grace = std::chrono::milliseconds(500));
  /// Non-blocking: true while the direct child has not exited.
  bool running();
  /// Waits for the direct child; returns its exit code (-1 on signal).
  int wait();
  /// Waits until the direct child has ended or deadline (none: no limit)
  /// has passed; whether it ended. A child of this process is left
  /// unreaped (its id stays its own); a contained command a keeper holds is
  /// reaped by the keeper and its status kept here.
  bool await_exit(std::optional<std::chrono::steady_clock::time_point> deadline);
  /// Exit code once reaped (see running/wait); nullopt while running.
  std::optional<int> exit_code() const;
  /// The signal that ended the child, 0 when none (or not yet reaped).
  int term_signal() const;
  /// The enclosure of a child started with ProcessOptions::contain (what it
  /// left behind may outlive it there), else nullptr.
  const std::shared_ptr<Enclosure>& enclosure() const { return enclosure_; }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  friend ProcessResult run_process(const ProcessOptions& options);
  Child() = default;
  void record_status(int status);  // with mu_ held
  bool leader_alive() const;       // not exited yet (a zombie counts as ended)
  bool others_alive() const;       // in the group or the enclosure
  void read_keeper_status();       // with mu_ held: the keeper's word, if it came
  void await_keeper_word(int timeout_ms) const;  // until the keeper's pipe has news
  pid_t pid_ = -1;
  std::shared_ptr<Enclosure> enclosure_;
  bool own_group_ = true;  // pid_ is also its process group's id
  bool tracked_ = false;  // listed for signal_child_groups
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  int status_fd_ = -1;     // the keeper's pipe (-1: pid_ is this process's child)
  mutable std::mutex mu_;  // guards the reaping and the two fields below
  std::optional<int> exit_code_;
  int term_signal_ = 0;
};

/// Sends sig to the process group of every child that is still owned by a
/// Child object (run_process included), except those started with
/// outlive_program; SIGKILL ends every enclosure kept in a cgroup as well. Async-signal-safe, so a signal handler may call it
/// before the program exits: nothing the program started outlives it by
/// accident. Any thread.
void signal_child_groups(int sig) noexcept;

/// Ends every live process below this one (SIGKILL), those that left their
/// process group or session included and, with this program their reaper
/// (become_child_subreaper), those whose parents are gone; except children
/// started with outlive_program and their groups and sessions; and every
/// enclosure, whatever has left this tree in it. Processes this program
/// found below it when it started (note_inherited_processes), and what
/// descends from them, are not its own and stay. Reads /proc;
/// not for signal handlers. Any thread.
void end_descendants();

/// Notes the processes below this one before it starts any: a shell that
/// exec'd this program leaves its background jobs as this process's
/// children, and end_descendants leaves them alone. Call first thing in
/// main. Any thread.
void note_inherited_processes();

/// A child started some other way that is meant to stay when this program
/// ends (an application the desktop opened for the user, a relaunch):
/// end_descendants leaves it, and what descends from it, alone. Any thread.
void keep_beyond_exit(pid_t pid);

/// Looks a program up on PATH; "" when not found. A name holding "/" is
/// returned as it is when it names an executable file.
std::string which(const std::string& program);

}  // namespace kestrove::common
