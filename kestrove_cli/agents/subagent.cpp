#include "kestrove_cli/agents/subagent.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

#include "kestrove_cli/agents/router.hpp"
#include "kestrove_cli/agents/text.hpp"
#include "kestrove_cli/engine/adapters/factory.hpp"
#include "kestrove_cli/engine/cancel_scope.hpp"
#include "kestrove_cli/engine/denied_files.hpp"
#include "kestrove_cli/engine/exec_guard.hpp"
#include "kestrove_cli/engine/permissions.hpp"
#include "kestrove_cli/tools/registry.hpp"

namespace kestrove::agents {
namespace fs = std::filesystem;
using engine::Json;

namespace {

constexpr std::string_view kNoFindings = "(sub-agent returned no findings)";
constexpr std::string_view kStepLimit = "(sub-agent reached its step limit)";
constexpr std::string_view kDefaultTask = "Complete the sub-task and report.";
constexpr std::string_view kReadDenied =
    "Blocked by permission policy (deny rule or unsafe command). Do not retry it.";

bool listed(const std::vector<std::string>& tools, const std::string& name) {
  return std::find(tools.begin(), tools.end(), name) != tools.end();
}

// Closes the adapter on every way out of the run.
struct AdapterGuard {
  std::unique_ptr<engine::Adapter> adapter;
  ~AdapterGuard() {
    if (!adapter) return;
    try {
      adapter->close();
    } catch (...) {
    }
  }
};

}  // namespace

std::string subagent_system_prompt(const AgentType& type, const std::string& description,
                                   const fs::path& run_folder) {
  return replace_all(type.prompt, "{cwd}", run_folder.string()) + "\n\nSub-task: " +
         (description.empty() ? std::string("(unspecified)") : description);
}

std::string run_typed_subagent(const engine::Config& parent, const AgentType& type,
                               const std::string& description, const std::string& prompt,
                               const fs::path& run_folder, const RunOptions& options,
                               const RunnerDeps& deps) {
  std::shared_ptr<const engine::ToolTable> table = deps.tools;
  if (!table) table = std::make_shared<tools::BuiltinToolTable>();
  engine::AdapterFactory build = deps.build_adapter;
  if (!build) build = [](const engine::Config& c, const std::string& s) {
    return engine::build_adapter(c, s);
  };

  const std::string system = subagent_system_prompt(type, description, run_folder);
  const std::string model =
      type.model ? *type.model : pick_model(type.name, description + " " + prompt, parent.model);
  const engine::Config config = parent.with([&](engine::Config& c) {
    c.model = model;
    c.cwd = run_folder;
  });
  const std::string cwd = config.cwd.string();

  AdapterGuard guard{build(config, system)};
  if (!guard.adapter) throw std::runtime_error("no adapter for model " + model);
  engine::Adapter& adapter = *guard.adapter;
  adapter.add_user(!prompt.empty() ? prompt : !description.empty() ? description
                                                                    : std::string(kDefaultTask));

  std::vector<Json> offered;
  for (const Json& schema : table->schemas())
    if (listed(type.tools, schema.value("name", ""))) offered.push_back(schema);

  const long limit = engine::get_context_limit(model);
  const engine::TextCallback discard = [](const std::string&) {};
  std::string last_text;
  for (int step = 0; step < options.max_iterations; ++step) {
    if (options.should_cancel && options.should_cancel())
      return std::string(CANCELLED_REPORT) + "\n" + last_text;
    try {
      adapter.maybe_compact(limit);
    } catch (...) {
      // A failed compaction leaves the conversation as it was.
    }
    // A turn that saw the cancel was cut part way while it looks complete:
    // its text may stop mid-word, so however much of it came it is never
    // the answer.
    std::atomic<bool> cut{false};
    engine::CancelCheck watched;
    if (options.should_cancel)
      watched = [&] {
        if (options.should_cancel()) cut.store(true);
        return cut.load();
      };
    engine::TurnResult turn = adapter.run_turn(offered, discard, watched);
    if (!turn.text.empty()) last_text = turn.text;
    // A cancel that came after a whole answer leaves that answer; one that
    // came before the turn's calls ran stops them.
    const bool answered = !turn.text.empty() && (turn.stop_reason != "tool_use" || turn.tool_calls.empty());
    if (cut.load() || (!answered && options.should_cancel && options.should_cancel()))
      return std::string(CANCELLED_REPORT) + "\n" + last_text;
    if (turn.stop_reason != "tool_use" || turn.tool_calls.empty())
      return turn.text.empty() ? std::string(kNoFindings) : turn.text;

    std::vector<engine::ToolOutcome> outcomes;
    for (const engine::ToolCall& call : turn.tool_calls) {
      // A stop that comes between calls leaves the rest of the turn unrun.
      if (options.should_cancel && options.should_cancel())
        return std::string(CANCELLED_REPORT) + "\n" + last_text;
      if (call.input_cut) {
        outcomes.push_back({call.id, engine::CUT_CALL_RESULT, true});
        continue;
      }
      if (!listed(type.tools, call.name)) {
        outcomes.push_back({call.id, "Not permitted for this sub-agent: " + call.name + ".", true});
        continue;
      }
      const engine::ToolInfo* info = table->get(call.name);
      // A file tool writes the file its decision judged (see the agent's
      // gate): found before the decision, refused by a deny rule on it.
      std::optional<engine::DecidedFile> decided;
      if ((call.name == "write_file" || call.name == "edit_file" || call.name == "multi_edit" ||
           call.name == "notebook_edit") &&
          call.input.is_object() && call.input.contains("path") && call.input["path"].is_string() &&
          !call.input["path"].get_ref<const std::string&>().empty())
        decided.emplace(engine::reached_path(call.input["path"].get_ref<const std::string&>(), cwd));
      // kill_shell stops processes: it is side-effecting by the tool table
      // even though it is not one of the file and command tools.
      // A sub-agent's shell command runs under the exec guard as the main
      // agent's does; a program an ask rule covers is refused, as nobody
      // can be asked from here.
      std::shared_ptr<engine::ExecGuardPolicy> guard_policy;
      if (call.name == "run_command" && engine::exec_guard_wanted(options.deny, options.ask) &&
          call.input.is_object() && call.input.contains("command") && call.input["command"].is_string() &&
          engine::exec_guard_unavailable(call.input["command"].get_ref<const std::string&>()).empty()) {
        guard_policy = std::make_shared<engine::ExecGuardPolicy>();
        guard_policy->deny = options.deny;
        if (options.mode != "bypassPermissions") guard_policy->ask = options.ask;
        guard_policy->can_answer = false;
      }
      if (is_side_effecting(call.name) || (info && info->side_effecting)) {
        engine::Decision d = engine::decide(options.mode, call.name, call.input, options.allow,
                                            options.deny, options.ask, config.cwd, guard_policy != nullptr);
        if (decided && engine::denies(options.deny, call.name,
                                      engine::Json{{"path", engine::DecidedFile::current()}}, config.cwd))
          d = engine::Decision::deny;
        if (d != engine::Decision::allow) {
          std::string reason = options.mode == "plan"
                                   ? "blocked in plan mode"
                                   : "requires interactive approval, which a sub-agent can't request";
          outcomes.push_back(
              {call.id, "Not permitted here (" + reason + "). Report what you'd change instead.",
               true});
          continue;
        }
      }
      // Read-only tools ask nobody, but deny rules keep files from them as
      // from the agent's own (see the agent's handling of built-in calls).
      std::optional<engine::DeniedFiles> denied_files;
      if (std::find(engine::READ_TOOLS.begin(), engine::READ_TOOLS.end(), call.name) !=
          engine::READ_TOOLS.end()) {
        denied_files.emplace(options.deny, call.name, cwd);
        if (denied_files->refuses(call.input)) {
          outcomes.push_back({call.id, std::string(kReadDenied), true});
          continue;
        }
      }
      std::string text;
      {
        // What the sub-agent started (a shell command and its children) ends
        // with the cancel the sub-agent runs under, whichever thread it is.
        std::optional<engine::ThreadCancelScope> scope;
        if (options.should_cancel) scope.emplace(options.should_cancel);
        engine::ExecGuardScope guard_scope(guard_policy);
        text = table->dispatch(cwd, call.name, call.input);
      }
      bool error = text.starts_with("ERROR");
      outcomes.push_back({call.id, std::move(text), error});
    }
    adapter.add_tool_results(outcomes);
  }
  return std::string(kStepLimit) + "\n" + last_text;
}

std::string run_research_subagent(const engine::Config& config, const std::string& angle,
                                  const RunnerDeps& deps) {
  auto type = get_agent(config.cwd, "web-researcher");
  if (!type) throw std::runtime_error("no agent type named web-researcher");
  RunOptions options;
  options.mode = "plan";
  options.max_iterations = 8;
  return run_typed_subagent(config, *type, "research angle", angle, config.cwd, options, deps);
}

}  // namespace kestrove::agents
