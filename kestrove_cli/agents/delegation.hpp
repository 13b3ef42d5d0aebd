#pragma once
// Delegation: the agent's `task` calls and sub-agent skills run as
// sub-agents. One call runs on the agent's thread; several run on a pool of
// up to five threads and are reported in the order they finish. A writing
// sub-agent works in a git worktree of its own and its changes are merged
// back one merge at a time; without a repository, writers take turns in the
// shared folder.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrove_cli/agents/agents.hpp"
#include "kestrove_cli/agents/subagent.hpp"
#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/services.hpp"

namespace kestrove::agents {

/// Most sub-agents of one fan-out that run at once.
inline constexpr std::size_t MAX_PARALLEL_SUBAGENTS = 5;

/// Everything one sub-agent run needs of the agent that started it, held by
/// value or shared ownership so that a run may outlive the agent's task
/// (and the agent itself).
struct SubagentEnv {
  engine::Config config;  ///< the task's configuration
  std::string session_id;
  engine::PermissionLists rules;
  std::shared_ptr<const engine::ToolTable> tools;  ///< null: the built-in table
  std::shared_ptr<const engine::HookRunner> hooks;  ///< null: no hooks
  std::shared_ptr<engine::Checkpoints> checkpoints;  ///< null: none kept
  engine::AdapterFactory build_adapter;  ///< empty: engine::build_adapter

  /// The environment of a running task (its services and adapter factory).
  static SubagentEnv of(const engine::TaskContext& ctx);
};

/// The agent's delegation service. Create with std::make_shared: pool
/// threads share its ownership. Its methods are called on the agent's task
/// thread, except safe_subagent, which any thread may call.
class Delegation : public engine::SubAgents, public std::enable_shared_from_this<Delegation> {
 public:
  /// Runs the turn's `task` calls; see engine::SubAgents. When the agent is
  /// cancelled, calls not yet started never start, and those running are
  /// waited for: they end at their next cancel check (their commands at
  /// once) and are reported like any other, merge note included.
  std::vector<engine::ToolOutcome> run_tasks(const engine::TaskContext& ctx,
                                             const std::vector<engine::ToolCall>& calls) override;

  /// Runs a sub-agent skill (its body as the persona) under the agent's
  /// cancel; the report, or "ERROR: skill sub-agent failed: …". Never throws.
  std::string run_skill_subagent(const engine::TaskContext& ctx, const engine::SkillInfo& skill,
                                 const std::string& args) override;

  /// The first time only: sub-agent checkouts of the folder's repository
  /// that a killed run left behind are kept as patches and removed, and the
  /// front end is told so in one warning. Agent's thread.
  void session_start(const engine::TaskContext& ctx) override;

  /// Cancels every sub-agent still running and waits up to close_wait for
  /// them to end.
  void close() override;

  /// One sub-agent for the call input {description, prompt, subagent_type,
  /// verify}: the type looked up, a writer isolated in a worktree (or
  /// holding the shared-folder lock), the run, the merge, the optional
  /// review, the clean-up and the SubagentStop hook. Returns the report;
  /// throws engine::RateLimited on a rate limit; every other failure is a
  /// report beginning "ERROR" (one that ended a cancelled run begins
  /// CANCELLED_REPORT). A writer whose run failed keeps its changes as a
  /// patch, never merged, and the report (or the rate limit's message)
  /// names the file. Any thread.
  std::string safe_subagent(const SubagentEnv& env, const engine::Json& input,
                            const engine::CancelCheck& cancel);

  /// Runs one safe_subagent per input on a pool of min(5, n) threads and
  /// calls done(index, report) on the calling thread as each finishes, in
  /// completion order. cancelled (the agent's flag; called on the calling
  /// thread only) is polled while waiting and passed on to the sub-agents:
  /// once it answers true, sub-agents not yet started never start, and
  /// with leave_on_cancel this returns at once (later reports are dropped);
  /// otherwise it waits for the running ones to end. When one hits the rate
  /// limit, the others are told to stop and RateLimited leaves this at
  /// once. Returns the number of reports delivered.
  std::size_t fan_out(const SubagentEnv& env, const std::vector<engine::Json>& inputs,
                      const engine::CancelCheck& cancelled, bool leave_on_cancel,
                      const std::function<void(std::size_t, const std::string&)>& done);

  /// How long close waits for running sub-agents (15 s unless changed).
  void set_close_wait(std::chrono::milliseconds wait) { close_wait_ = wait; }

  /// The number of pool threads of this agent still running. Any thread.
  std::size_t running_threads() const;

 private:
  struct Fanout;
  void pool_worker(std::shared_ptr<Fanout> fan, SubagentEnv env);

  std::atomic<bool> recovered_{false};  // stale checkouts looked for
  std::mutex shared_folder_lock_;  // a writer in the working folder itself
  std::mutex merge_lock_;          // one merge into the working folder at a time
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::size_t threads_ = 0;                   // guarded by mu_
  std::vector<std::weak_ptr<Fanout>> fanouts_;  // guarded by mu_
  std::chrono::milliseconds close_wait_{15000};
};

/// Waits until every sub-agent pool thread of the process has ended, at
/// most timeout; whether they all have. Any thread.
bool wait_for_subagent_threads(std::chrono::milliseconds timeout);

}  // namespace kestrove::agents
