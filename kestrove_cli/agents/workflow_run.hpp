#pragma once
// Running workflows: the static engine (stages one after another, the
// agents of a stage in parallel through the agent's delegation), the
// agent's workflow service behind the `workflow` tool, and the entry the
// front ends' /workflow commands use.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrove_cli/agents/delegation.hpp"
#include "kestrove_cli/agents/workflow.hpp"
#include "kestrove_cli/engine/services.hpp"

namespace kestrove::engine {
class Agent;
}

namespace kestrove::agents {

/// Reports one status line.
using StatusFn = std::function<void(const std::string&)>;

/// The text a cancelled workflow ends with, after the last stage's report.
inline constexpr std::string_view WORKFLOW_INTERRUPTED = "(workflow interrupted)";

/// Runs a static workflow on the calling thread: before each stage, the
/// agent's cancel flag (ctx.cancelled) ends it with the report so far, a
/// line break and "(workflow interrupted)"; the status "workflow <name> ·
/// stage i/n: <stage> (k agent(s))"; each agent gets the entry's prompt
/// with "{args}" replaced by args and then "{prev}" by the previous stage's
/// block ("\n\n=== stage: <name> ===\n" and the reports joined by blank
/// lines, in the order the agents finished). One agent runs on this thread,
/// several on the delegation's pool. Returns the last block, trimmed. A
/// rate limit (engine::RateLimited) stops the workflow and propagates; an
/// agent's other failures are "ERROR" texts inside the report. status is
/// called on this thread only.
std::string run_static_workflow(Delegation& delegation, const engine::TaskContext& ctx,
                                const Workflow& workflow, const std::string& args,
                                const StatusFn& status);

/// The agent's workflows: the catalogue of its folder, static workflows run
/// through its delegation (its locks and pool), script workflows through
/// the script runtime. Thread-safe.
class AgentWorkflows : public engine::Workflows {
 public:
  explicit AgentWorkflows(std::shared_ptr<Delegation> delegation)
      : delegation_(std::move(delegation)) {}

  std::optional<engine::FoundScript> load_script(const std::filesystem::path& cwd,
                                                const std::string& name) const override;
  /// A named workflow through load_workflow, else from_spec of stages;
  /// the plan's record holds the Workflow.
  std::optional<engine::WorkflowPlan> resolve(const std::filesystem::path& cwd,
                                              const std::string& name,
                                              const engine::Json* stages) const override;
  std::vector<std::string> names(const std::filesystem::path& cwd) const override;
  /// Runs the plan's workflow with the UI's status line. A rate limit
  /// propagates (the loop ends the task as rate limited).
  std::string run(const engine::TaskContext& ctx, const engine::WorkflowPlan& plan,
                  const std::string& args) override;
  std::string run_dynamic(const engine::TaskContext& ctx, const std::string& script,
                          const std::string& args) override;

  /// Runs a static workflow, or the one of that name ("ERROR: unknown
  /// workflow '<name>'. Available: …" when there is none; a broken project
  /// file of that name is named on a line after it). status empty: the
  /// UI's status.
  std::string run_workflow(const engine::TaskContext& ctx, const std::variant<Workflow, std::string>& workflow,
                           const std::string& args, const StatusFn& status = {});

  /// Runs a workflow script. status empty: the UI's status.
  std::string run_dynamic_workflow(const engine::TaskContext& ctx, const std::string& script,
                                   const std::string& args, const StatusFn& status = {});

  const std::shared_ptr<Delegation>& delegation() const { return delegation_; }

 private:
  std::shared_ptr<Delegation> delegation_;
};

/// The front ends' /workflow <name> [args]: a script workflow of that name
/// when load_script_workflow finds one, else the static workflow, without
/// the agent cap the `workflow` tool applies. Runs on the calling thread
/// (the front end's worker) with the agent's configuration, rules, services
/// and cancel flag, which it clears first: a stop that came before this
/// run (of an earlier one) does not end it. stop (thread-safe; may be
/// empty) stops the run too: the front end's own cancel of this run.
/// status empty: the agent's UI. Returns the report (an "ERROR" text on
/// failure); a rate limit propagates. Call between tasks.
std::string run_workflow_command(engine::Agent& agent, const std::string& name,
                                 const std::string& args, const StatusFn& status = {},
                                 const engine::CancelCheck& stop = {});

}  // namespace kestrove::agents
