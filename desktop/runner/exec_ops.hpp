#pragma once
// Shell commands and python3 scripts run for the relay: each event becomes a
// task of its own that passes the approval gate, runs the child in its own
// process group with its output streamed as runner.progress events, a
// heartbeat every 5 s and a time limit, and answers one result. A running
// child is listed in RunnerState::running so runner.kill (or the window's
// runner_kill_task) can end it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json_forms.hpp"

namespace kestrove::common {
class Child;
}

namespace kestrove::desktop::runner {

struct LinkContext;
struct RunnerState;
class Link;

/// The limit that sets no deadline at all.
inline constexpr std::int64_t NO_DEADLINE_SECONDS = 86400;

/// timeout_seconds of a payload: a non-negative JSON integer clamped to
/// 1..86400, anything else 60.
std::int64_t time_limit_of(const common::Json& payload);

struct ChildOutcome {
  std::string stdout_text;
  std::string stderr_text;
  /// Absent when a signal ended the child, waiting failed, or it timed out.
  std::optional<int> exit_code;
  bool timed_out = false;
};

/// Runs a started child to its end: streams its output on link, beats every
/// 5 s, and at the deadline (limit below NO_DEADLINE_SECONDS) kills its whole
/// group. The task's entry in state.running is removed before the child is
/// reaped, so a kill never reaches a recycled process id. Output readers
/// stop at end of stream, at the deadline, or once the pipes have been quiet
/// for a moment after the child ended (a background process that keeps them
/// open does not hold the task). Any thread but the link's event thread.
ChildOutcome run_child(common::Child& child, RunnerState& state, const std::string& task_id, std::int64_t limit,
                       Link* link);

/// Removes the task's entry from state.running and kills that child with
/// everything it started, in its group, its session or out of both (its
/// enclosure); nothing when there is no entry. Any thread.
void kill_task(RunnerState& state, const std::string& task_id);
/// kill_task for every running task, then ends whatever any task of this
/// program left running (the program's exit: every enclosure goes).
void kill_all_tasks(RunnerState& state);

void run_command_task(const LinkContext& ctx, const common::Json& payload);
void run_code_task(const LinkContext& ctx, const common::Json& payload);
/// The handlers: start the task and return at once.
void on_run_command_event(const LinkContext& ctx, const common::Json& payload);
void on_run_code_event(const LinkContext& ctx, const common::Json& payload);
/// runner.kill {task_id}.
void on_kill_event(const LinkContext& ctx, const common::Json& payload);

}  // namespace kestrove::desktop::runner
