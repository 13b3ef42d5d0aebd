#pragma once
// The terminal side of the command line: styled messages on standard error,
// questions written to standard output and answered on standard input (a
// password without echo), and the user's interrupt (Ctrl-C) or a termination
// signal while a run or a prompt is under way.
#include <functional>
#include <string>

#include "common/signals.hpp"
#include "common/style.hpp"

namespace kestrove::engine {
class Agent;
}

namespace kestrove::cli {

/// How a prompt ended.
enum class PromptEnd { line, eof, interrupted };

struct PromptAnswer {
  PromptEnd end = PromptEnd::eof;
  std::string text;  ///< the line without its line break (when end is line)
};

/// What a sub-command talks through. The process's own is process_console();
/// tests build one over files and scripted answers.
struct Console {
  /// Messages (standard error).
  common::StyledWriter* err = nullptr;
  /// Asks one line: the prompt on standard output, the answer from standard
  /// input.
  std::function<PromptAnswer(const std::string& prompt)> ask;
  /// The same without echo when the input is a terminal.
  std::function<PromptAnswer(const std::string& prompt)> ask_secret;
  bool stdin_tty = false;
  bool stdout_tty = false;

  bool both_tty() const { return stdin_tty && stdout_tty; }
};

/// The process's console: standard error, standard output and standard
/// input, terminal flags read once. Not thread-safe: the main thread's.
Console& process_console();

/// Writes prompt to standard output and reads one line from standard input
/// byte by byte (nothing is read ahead, so later readers of standard input
/// miss nothing). With secret and a terminal, echo is off while reading and
/// a line break is written afterwards. An interrupt ends the read with
/// PromptEnd::interrupted. Main thread only.
PromptAnswer read_prompt(const std::string& prompt, bool secret);

// ---- the user's interrupt and the signals that end a run --------------------

/// While alive, SIGINT, SIGTERM and SIGHUP do not end the process: each is
/// counted, the agent set with set_interrupt_target is asked to cancel, and
/// blocking reads of the main thread fail with EINTR. With force_exit, a
/// second signal ends the child process groups and the process at once with
/// status 128 + signal (a run that does not stop). Outside every scope the
/// three signals end the child groups and then the program. Create on the
/// main thread; scopes nest.
class InterruptScope {
 public:
  explicit InterruptScope(bool force_exit = false);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  common::StopScope scope_;
};

/// Whether an interrupt (or SIGTERM, SIGHUP) arrived since the last
/// clear_interrupt(). Any thread.
bool interrupted();
/// The exit status of a run that interrupted() stopped: 130 for Ctrl-C,
/// 143 for SIGTERM, 129 for SIGHUP. Any thread.
int interrupted_status();
/// Forgets earlier interrupts. Any thread.
void clear_interrupt();
/// The agent an interrupt asks to cancel (nullptr: none). Any thread.
void set_interrupt_target(engine::Agent* agent);

}  // namespace kestrove::cli
