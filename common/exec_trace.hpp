#pragma once
// Seeing every program a command starts, at any depth, at the moment the
// kernel starts it. The command runs under a seccomp filter that stops only
// its exec calls for a tracer thread of this program (nothing else stops),
// every process it makes is followed, and nothing it starts outlives the
// tracer. Each start is judged twice: at the exec call, where a refusal
// makes the call fail with EPERM, and on the new image before its first
// instruction, from what the kernel itself loaded (another thread of the
// caller may have rewritten the arguments in between), where a refusal
// kills the process.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/process.hpp"

namespace kestrove::common {

/// One program start as the tracer sees it.
struct ExecStart {
  pid_t pid = 0;
  /// false: at the exec call, which a refusal makes fail ("Operation not
  /// permitted"); true: the new image, before it runs, which a refusal kills.
  bool image = false;
  /// The executed file: at the call, the path as given, made absolute from
  /// the caller's folder; on the image, where /proc says its file is.
  std::string path;
  /// A path the executed file can be opened through from here (the
  /// caller's view of it, or /proc/<pid>/exe).
  std::string open_path;
  /// The argument vector (argv[0] first).
  std::vector<std::string> argv;
  /// At the call, for a file that starts with "#!": the interpreter and its
  /// one optional argument, as the kernel will run them.
  std::vector<std::string> interpreter;
};

enum class ExecVerdict { allow, deny };

/// Decides one program start. Called on the tracer's thread only; it may
/// block (the process waits at its exec meanwhile, the rest of the command
/// runs on until it starts a program too).
using ExecJudge = std::function<ExecVerdict(const ExecStart&)>;

/// Whether this machine lets this program trace the commands it starts in
/// that way: "" when it does, else why not (the kernel or a container
/// refuses seccomp or ptrace, this program is itself being traced, the
/// processor is not one the tracer knows). The machine is probed once;
/// the check of this program's own tracer is made on every call.
/// Thread-safe.
std::string exec_tracing_unavailable();

/// A command started under the tracer. The caller reads its pipes and
/// waits for it through child() as for any Child; the tracer thread ends
/// once nothing of the command is left.
class TracedCommand {
 public:
  /// Starts options' command traced; `contain` is implied. nullptr and
  /// *error set when it cannot start (the tracer refused included).
  static std::unique_ptr<TracedCommand> spawn(ProcessOptions options, Child::Pipes pipes, ExecJudge judge,
                                              std::string* error = nullptr);
  /// Kills whatever of the command is left and waits for the tracer.
  ~TracedCommand();

  Child& child() { return *child_; }

  TracedCommand(const TracedCommand&) = delete;
  TracedCommand& operator=(const TracedCommand&) = delete;

  struct Tracer;

 private:
  TracedCommand() = default;
  std::unique_ptr<Child> child_;
  std::shared_ptr<Tracer> tracer_;
};

}  // namespace kestrove::common
