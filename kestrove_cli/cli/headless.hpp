#pragma once
// One agent task run without a full-screen or inline front end: the console
// UI streams the answer and the event lines to standard output.
#include <optional>
#include <string>

#include "kestrove_cli/console/ui.hpp"
#include "kestrove_cli/engine/config.hpp"

namespace kestrove::cli {

/// The console UI of a headless run, remembering how the task ended.
/// Thread-safety as ConsoleUI.
class HeadlessUI : public console::ConsoleUI {
 public:
  using ConsoleUI::ConsoleUI;
  void finish(bool ok = true, const std::optional<std::string>& note = std::nullopt) override;
  /// On standard error, so that a script reading the answer still shows it.
  void warning(const std::string& msg) override;
  /// Whether the task reached `finish` with ok true.
  bool finished_ok() const { return finished_ && ok_; }
  /// Whether the task reached `finish` at all.
  bool finished() const { return finished_; }

 private:
  bool finished_ = false;
  bool ok_ = false;
};

/// How a headless task ended.
struct TaskOutcome {
  /// `finish` with ok true (the task ran to its end) and the session saved.
  bool finished_ok = false;
};

/// Builds the agent for config with a new HeadlessUI on standard output,
/// runs the configuration's task (`run`) and closes the agent in every case.
/// While the task runs, an interrupt (SIGINT) asks the agent to cancel;
/// callers hold an InterruptScope and read interrupted() afterwards. Throws
/// what building the agent or running the task throws. Main thread.
TaskOutcome run_headless_task(const engine::Config& config);

}  // namespace kestrove::cli
