#pragma once
// Children that outlive the thread that starts them but, unless asked
// otherwise, never the program: every such child is forked from one thread
// that lives as long as the program, with the kernel's parent-death signal
// (PR_SET_PDEATHSIG fires when the forking thread ends, not the process, so
// forking from a worker that comes and goes would kill the child with it).
// The caller owns the returned process id: it reaps the child itself.
#include <string>
#include <vector>

#include <sys/types.h>

namespace kestrove::common {

struct LongChildOptions {
  /// argv[0] is a path; it is not looked up on PATH.
  std::vector<std::string> argv;
  /// Each stream on /dev/null, else inherited from this program.
  bool null_stdin = true;
  bool null_stdout = true;
  bool null_stderr = true;
  /// The child leads a process group of its own (its id is the pid), so a
  /// kill of the group reaches what it starts. Off: it stays in this
  /// program's group (a dialogue on the program's terminal needs that).
  bool own_group = true;
  /// SIGKILL to the child when this program dies, however it dies.
  bool die_with_program = true;
  /// Started through an intermediate process that exits at once: nobody
  /// reaps or signals the child, which may outlive this program (pid is 0;
  /// die_with_program does not apply).
  bool orphan = false;
};

struct LongChildStart {
  /// The child's id (0 for an orphan), -1 when it could not be started.
  pid_t pid = -1;
  /// errno of the failed fork or exec, 0 on success.
  int error = 0;
};

/// Starts the child and returns once it has executed the program (or failed
/// to). Thread-safe.
LongChildStart start_long_child(const LongChildOptions& options);

/// "<strerror> (os error N)".
std::string os_error_text(int error);

}  // namespace kestrove::common
