#include "kestrove_cli/engine/services.hpp"

#include <algorithm>
#include <ctime>
#include <random>
#include <stdexcept>

#include "kestrove_cli/engine/agent_ui.hpp"

namespace kestrove::engine {

namespace {

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

int line_breaks(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

std::string ToolTable::dispatch(const std::string& cwd, const std::string& name,
                                const Json& input) const {
  (void)cwd;
  (void)input;
  return "ERROR: unknown tool '" + name + "'";
}

std::string ToolTable::dispatch_with_diff(const std::string& cwd, const std::string& name,
                                          const Json& input, std::optional<std::string>& diff) const {
  diff.reset();
  const ToolInfo* tool = get(name);
  if (tool && tool->diff_preview) {
    try {
      diff = tool->diff_preview(cwd, input);
    } catch (...) {
      diff.reset();
    }
  }
  if (diff && diff->empty()) diff.reset();
  return dispatch(cwd, name, input);
}

Json ToolTable::normalize_todos(const Json& todos) const {
  Json out = Json::array();
  if (!todos.is_array()) return out;
  for (const auto& item : todos) {
    if (!item.is_object() || !item.contains("content")) continue;
    const Json& content = item["content"];
    std::string status = "pending";
    if (auto it = item.find("status"); it != item.end() && it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      if (s == "pending" || s == "in_progress" || s == "completed") status = s;
    }
    out.push_back({{"content", content.is_string() ? content.get<std::string>() : content.dump()},
                   {"status", status}});
  }
  return out;
}

std::string McpServers::call(const std::string& name, const Json& input) {
  (void)input;
  return "ERROR: no MCP server offers '" + name + "'";
}

HookResult HookRunner::run(std::string_view event, std::string_view tool, const Json& input,
                           const std::filesystem::path& cwd) const {
  (void)event;
  (void)tool;
  (void)input;
  (void)cwd;
  return {};
}

HookResult HookRunner::run_lifecycle(std::string_view event, const std::filesystem::path& cwd,
                                     const HookVariables& vars) const {
  (void)event;
  (void)cwd;
  (void)vars;
  return {};
}

HookResult TableHooks::run(std::string_view event, std::string_view tool, const Json& input,
                           const std::filesystem::path& cwd) const {
  return table_.run(event, tool, input, cwd);
}

HookResult TableHooks::run_lifecycle(std::string_view event, const std::filesystem::path& cwd,
                                     const HookVariables& vars) const {
  return table_.run_lifecycle(event, cwd, vars);
}

std::string new_session_id() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<unsigned> digit(0, 15);
  std::string id = std::string(stamp) + "-";
  for (int i = 0; i < 6; ++i) id += "0123456789abcdef"[digit(rng)];
  return id;
}

void MemorySession::save(const std::vector<Json>& messages, const std::string& model,
                         const std::string& provider, const std::string& cwd) {
  (void)model;
  (void)provider;
  (void)cwd;
  std::lock_guard lock(mu_);
  ++saves_;
  messages_ = messages;
}

int MemorySession::save_count() const {
  std::lock_guard lock(mu_);
  return saves_;
}

std::vector<Json> MemorySession::saved_messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

Json Artifacts::produce(const ArtifactRequest& request) {
  (void)request;
  throw std::runtime_error("artifacts are not available in this build");
}

std::string Artifacts::summary_for_model(const Json& meta) const {
  return "Artifact saved: " + meta.value("title", std::string("Untitled"));
}

std::string Peers::send(const TaskContext& ctx, const std::string& to, const std::string& text) {
  (void)ctx;
  (void)text;
  return "ERROR: no peer matches '" + to +
         "'. Online peers: (none online). Call list_agents to see who is reachable.";
}

std::string Skills::render(const SkillInfo& skill) const {
  std::string out = "# Skill: " + skill.name + "\n" + skill.description + "\n";
  if (skill.dir)
    out += "(bundle dir: " + skill.dir->string() + " — reference its files by path)\n";
  return out + "\n" + skill.body;
}

std::vector<ToolOutcome> SubAgents::run_tasks(const TaskContext& ctx,
                                              const std::vector<ToolCall>& calls) {
  const std::string text = "ERROR: sub-agents are not available in this build.";
  std::vector<ToolOutcome> out;
  for (const auto& call : calls) {
    auto it = call.input.is_object() ? call.input.find("description") : call.input.end();
    ctx.ui.tool_call("task", it != call.input.end() && it->is_string() ? it->get<std::string>() : "");
  }
  for (const auto& call : calls) {
    ctx.ui.tool_result(first_line(text), line_breaks(text), true, text);
    out.push_back({call.id, text, true});
  }
  return out;
}

std::string SubAgents::run_skill_subagent(const TaskContext& ctx, const SkillInfo& skill,
                                          const std::string& args) {
  (void)ctx;
  (void)skill;
  (void)args;
  return "ERROR: skill sub-agent failed: sub-agents are not available in this build.";
}

std::string Workflows::run(const TaskContext& ctx, const WorkflowPlan& plan,
                           const std::string& args) {
  (void)ctx;
  (void)args;
  return "ERROR: unknown workflow '" + plan.name + "'. Available: ";
}

std::string Workflows::run_dynamic(const TaskContext& ctx, const std::string& script,
                                   const std::string& args) {
  (void)ctx;
  (void)script;
  (void)args;
  return "ERROR: script workflows are not available in this build.";
}

}  // namespace kestrove::engine
