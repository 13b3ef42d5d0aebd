#pragma once
// Starting the shell tool's commands under the exec guard (engine/
// exec_guard.hpp) when the call runs under a guard policy: the judge the
// tracer calls for each program start, and the way its questions reach
// the thread that runs the call, the only one that may ask the user.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/exec_trace.hpp"
#include "common/process.hpp"
#include "kestrove_cli/engine/exec_guard.hpp"

namespace kestrove::tools::shell_guard {

/// The questions of a command's tracer (asked from its thread) to the
/// thread running the call (which polls fd() and answers with serve()).
/// Thread-safe.
class AskChannel {
 public:
  AskChannel();
  ~AskChannel();
  AskChannel(const AskChannel&) = delete;
  AskChannel& operator=(const AskChannel&) = delete;

  /// Readable while a question waits.
  int fd() const { return fd_; }
  /// Asks and waits for the answer; false once the channel is closed.
  bool ask(const std::string& detail);
  /// Answers the waiting question, if any, with answer(detail).
  void serve(const std::function<bool(const std::string&)>& answer);
  /// Nobody answers any more: every question, now or later, is refused.
  void close();
  /// Whether close() was called (the call is over).
  bool closed();

 private:
  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> question_;
  std::optional<bool> answer_;
  bool closed_ = false;
};

/// A started command, under the guard or not.
struct Started {
  std::unique_ptr<common::Child> plain;
  std::unique_ptr<common::TracedCommand> traced;
  std::shared_ptr<engine::ExecGuard> guard;
  /// Questions of a foreground command (nullptr: none can be asked).
  std::shared_ptr<AskChannel> asks;

  common::Child* child() const { return traced ? &traced->child() : plain.get(); }
};

/// Starts options' command: under the guard when the calling thread runs
/// under a guard policy (engine::ExecGuardScope), else as it is.
/// foreground: questions can reach the calling thread; otherwise an ask
/// is refused. refused: where each refusal's line goes as it happens (may
/// be empty). nullptr child() and *error set when it cannot start.
Started start(const common::ProcessOptions& options, common::Child::Pipes pipes, const std::string& command,
              bool foreground, std::function<void(const std::string&)> refused, std::string* error);

/// The guard's refusals in this command, one line each after a line
/// break; "" when there were none.
std::string refusal_text(const Started& started);

}  // namespace kestrove::tools::shell_guard
