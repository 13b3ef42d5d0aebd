#include "kestrove_cli/agents/workflow_run.hpp"

#include <any>

#include "kestrove_cli/agents/text.hpp"
#include "kestrove_cli/agents/workflow_runtime.hpp"
#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/agent_task_context.hpp"
#include "kestrove_cli/engine/agent_ui.hpp"

namespace kestrove::agents {
namespace fs = std::filesystem;
using engine::Json;

namespace {

StatusFn ui_status(const engine::TaskContext& ctx, const StatusFn& status) {
  if (status) return status;
  engine::AgentUI* ui = &ctx.ui;
  return [ui](const std::string& line) { ui->status(line); };
}

std::string unknown_workflow(const fs::path& cwd, const std::string& name) {
  std::string text = "ERROR: unknown workflow '" + name + "'. Available: " +
                     join(catalogue_names(cwd), ", ");
  if (std::string problem = workflow_file_problem(cwd, name); !problem.empty())
    text += "\n" + problem;
  return text;
}

}  // namespace

std::string run_static_workflow(Delegation& delegation, const engine::TaskContext& ctx,
                                const Workflow& workflow, const std::string& args,
                                const StatusFn& status) {
  const SubagentEnv env = SubagentEnv::of(ctx);
  const std::size_t total = workflow.stages.size();
  std::string prev;
  for (std::size_t i = 0; i < total; ++i) {
    const Stage& stage = workflow.stages[i];
    if (ctx.cancelled && ctx.cancelled()) return prev + "\n" + std::string(WORKFLOW_INTERRUPTED);
    if (status)
      status("workflow " + workflow.name + " · stage " + std::to_string(i + 1) + "/" +
             std::to_string(total) + ": " + stage.name + " (" + std::to_string(stage.agents.size()) +
             " agent(s))");
    std::vector<Json> inputs;
    for (const StageAgent& agent : stage.agents) {
      // {args} first: a "{prev}" inside the task text is filled in too.
      std::string prompt = replace_all(replace_all(agent.prompt, "{args}", args), "{prev}", prev);
      inputs.push_back({{"description", stage.name + ":" + agent.type},
                        {"prompt", std::move(prompt)},
                        {"subagent_type", agent.type},
                        {"verify", stage.verify}});
    }
    std::vector<std::string> reports;
    if (inputs.size() == 1) {
      reports.push_back(delegation.safe_subagent(env, inputs[0], ctx.cancelled));
    } else {
      // The stage waits for its running agents even after a cancel: they
      // stop at their next check and their reports still form the block.
      delegation.fan_out(env, inputs, ctx.cancelled, false,
                         [&](std::size_t, const std::string& report) { reports.push_back(report); });
    }
    prev = "\n\n=== stage: " + stage.name + " ===\n" + join(reports, "\n\n");
  }
  return trim(prev);
}

std::optional<engine::FoundScript> AgentWorkflows::load_script(const fs::path& cwd,
                                                               const std::string& name) const {
  if (auto found = load_script_workflow(cwd, name))
    return engine::FoundScript{found->script, found->source == "project"};
  return std::nullopt;
}

std::optional<engine::WorkflowPlan> AgentWorkflows::resolve(const fs::path& cwd,
                                                            const std::string& name,
                                                            const Json* stages) const {
  std::optional<Workflow> wf;
  if (!trim(name).empty())
    wf = load_workflow(cwd, name);
  else if (stages)
    wf = from_spec(*stages);
  if (!wf) return std::nullopt;
  engine::WorkflowPlan plan;
  plan.name = wf->name;
  plan.agent_count = agent_count(*wf);
  plan.record = std::move(*wf);
  return plan;
}

std::vector<std::string> AgentWorkflows::names(const fs::path& cwd) const {
  return catalogue_names(cwd);
}

std::string AgentWorkflows::run(const engine::TaskContext& ctx, const engine::WorkflowPlan& plan,
                                const std::string& args) {
  if (const Workflow* wf = std::any_cast<Workflow>(&plan.record))
    return run_workflow(ctx, *wf, args);
  return run_workflow(ctx, plan.name, args);
}

std::string AgentWorkflows::run_dynamic(const engine::TaskContext& ctx, const std::string& script,
                                        const std::string& args) {
  return run_dynamic_workflow(ctx, script, args);
}

std::string AgentWorkflows::run_workflow(const engine::TaskContext& ctx,
                                         const std::variant<Workflow, std::string>& workflow,
                                         const std::string& args, const StatusFn& status) {
  std::optional<Workflow> wf;
  if (const Workflow* given = std::get_if<Workflow>(&workflow)) {
    wf = *given;
  } else {
    const std::string name = trim(std::get<std::string>(workflow));
    wf = load_workflow(ctx.config.cwd, name);
    if (!wf) return unknown_workflow(ctx.config.cwd, name);
  }
  return run_static_workflow(*delegation_, ctx, *wf, args, ui_status(ctx, status));
}

std::string AgentWorkflows::run_dynamic_workflow(const engine::TaskContext& ctx,
                                                 const std::string& script, const std::string& args,
                                                 const StatusFn& status) {
  std::shared_ptr<Delegation> delegation = delegation_;
  SubagentEnv env = SubagentEnv::of(ctx);
  StepRunner runner = [delegation, env](const Json& input, const engine::CancelCheck& cancel) {
    return delegation->safe_subagent(env, input, cancel);
  };
  return agents::run_dynamic_workflow(runner, ctx.config.cwd, script, args, ui_status(ctx, status),
                                      ctx.cancelled);
}

std::string run_workflow_command(engine::Agent& agent, const std::string& name,
                                 const std::string& args, const StatusFn& status,
                                 const engine::CancelCheck& stop) {
  // The flag stays set after the run it stopped: this run starts afresh.
  agent.clear_cancel();
  const engine::AgentTaskContext task(agent);
  const engine::Config& config = task.config;
  engine::TaskContext ctx = task.ctx;
  if (stop) ctx.cancelled = [&agent, stop] { return agent.cancel_requested() || stop(); };
  engine::Workflows& service = *agent.services().workflows;
  auto* own = dynamic_cast<AgentWorkflows*>(&service);
  const std::string wanted = trim(name);
  if (auto script = load_script_workflow(config.cwd, wanted))
    return own ? own->run_dynamic_workflow(ctx, script->script, args, status)
               : service.run_dynamic(ctx, script->script, args);
  if (own) return own->run_workflow(ctx, wanted, args, status);
  // Another service: its own catalogue, still without a cap.
  if (auto plan = service.resolve(config.cwd, wanted, nullptr)) return service.run(ctx, *plan, args);
  return "ERROR: unknown workflow '" + wanted + "'. Available: " + join(service.names(config.cwd), ", ");
}

}  // namespace kestrove::agents
