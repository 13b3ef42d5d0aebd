// The agent's tool calls: one handler per kind of call, the gate in front of
// every side effect (permission decision, approval, hooks, checkpoint), and
// the sketch artifact made when the user asked for one.
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/best_effort.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/agent_internal.hpp"
#include "kestrove_cli/engine/agent_ui.hpp"
#include "kestrove_cli/engine/browser.hpp"
#include "kestrove_cli/engine/cancel_scope.hpp"
#include "kestrove_cli/engine/checkpoints.hpp"
#include "kestrove_cli/engine/denied_files.hpp"
#include "kestrove_cli/engine/permissions.hpp"

namespace kestrove::engine {

namespace fs = std::filesystem;
using namespace agent_internal;

namespace {

constexpr std::string_view PLAN_DENY_BUILTIN =
    "Plan mode: file changes and shell commands are blocked. Do NOT modify anything — research "
    "with read-only tools and produce a concrete, ordered plan for the user to review and "
    "approve.";
constexpr std::string_view POLICY_DENY_BUILTIN =
    "Blocked by permission policy (deny rule or unsafe command). Do not retry it.";
constexpr std::string_view PLAN_DENY_MCP =
    "Plan mode: external tools are blocked. Produce a plan instead.";
constexpr std::string_view POLICY_DENY_MCP = "Blocked by permission policy.";
constexpr std::string_view USER_DECLINED =
    "User declined this action. Do not retry it; adapt or ask what to do differently.";
constexpr std::string_view USER_DECLINED_MCP = "User declined this MCP tool.";
constexpr std::string_view NOBODY_TO_APPROVE =
    "Not run: this action needs an approval that nobody can give here (no one is at a terminal "
    "to answer). Do not retry it; adapt, or tell the user what needs their approval.";

bool is_file_tool(std::string_view name) {
  return name == "write_file" || name == "edit_file" || name == "multi_edit";
}

bool writes_a_file(std::string_view name) { return is_file_tool(name) || name == "notebook_edit"; }

// A tool argument as text: a string as it is, missing or null as fallback,
// any other value in its JSON form.
std::string text_arg(const Json& input, const char* key, const std::string& fallback = {}) {
  if (!input.is_object()) return fallback;
  auto it = input.find(key);
  if (it == input.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool is_error_text(std::string_view text) { return text.starts_with("ERROR"); }

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

int line_breaks(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

void report_result(AgentUI& ui, const std::string& text, bool is_error) {
  ui.tool_result(first_line(text), line_breaks(text), is_error, text);
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

/// Why a call needs approval although the configured mode would have run
/// it on its own; "" when the mode itself asks.
std::string reason_to_ask(const std::string& mode, const std::string& name, const Json& input,
                          const PermissionLists& rules, const fs::path& cwd, bool exec_guarded) {
  const bool mode_runs = mode == "auto" || mode == "bypassPermissions" ||
                         (mode == "acceptEdits" && is_file_tool(name));
  if (!mode_runs) return {};
  if (!rules.problems.empty()) {
    const SettingsProblem& problem = rules.problems.front();
    return "settings file " + problem.path.string() + " is ignored: " + problem.reason;
  }
  if (name == "run_command" && is_dangerous(text_arg(input, "command")))
    return "the command matches a dangerous-command pattern";
  if (!exec_guarded && undecidable_command(rules.allow, rules.deny,
                         mode != "bypassPermissions" ? rules.ask : std::vector<std::string>{}, name, input))
    return "what this command runs cannot be proven from its text (a program no rule names, or a "
           "construct read only when it runs), and a permission rule on shell commands may cover it";
  if (mode != "bypassPermissions" && matches(rules.ask, name, input, cwd)) return "an ask rule covers it";
  return {};
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

}  // namespace

std::string sketch_page(const std::string& title, const std::string& text) {
  return "<!DOCTYPE html>\n"
         "<html lang=\"en\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>" +
         html_escape(title) +
         "</title>\n"
         "<style>\n"
         "body { font: 16px/1.6 system-ui, -apple-system, \"Segoe UI\", Roboto, sans-serif; "
         "max-width: 820px; margin: 40px auto; padding: 0 20px; color: #111; background: #fff; }\n"
         "@media (prefers-color-scheme: dark) { body { background: #0d1117; color: #e6edf3; } }\n"
         "pre { white-space: pre-wrap; overflow-wrap: anywhere; font: 14px/1.5 ui-monospace, "
         "SFMono-Regular, Menlo, Consolas, monospace; }\n"
         "</style>\n"
         "</head>\n"
         "<body>\n"
         "<pre>" +
         html_escape(text) +
         "</pre>\n"
         "</body>\n"
         "</html>\n";
}

// ---- one tool call ---------------------------------------------------------------

ToolOutcome Agent::handle_call(Task& task, const ToolCall& call) {
  const std::string& name = call.name;
  if (call.input_cut) {
    report_result(task.ui, CUT_CALL_RESULT, true);
    return {call.id, CUT_CALL_RESULT, true};
  }
  if (name == "ask_user") return handle_ask_user(task, call);
  if (name == "artifact") return handle_artifact(task, call);
  if (name == "list_agents") return handle_list_agents(task, call);
  if (name == "send_message") return handle_send_message(task, call);
  if (name == "skill") return handle_skill(task, call);
  if (name == "workflow") return handle_workflow(task, call);
  if (name.starts_with("browser_")) {
    try {
      return chrome_->dispatch(call, task.ctx, turn_screenshots_);
    } catch (const std::exception& e) {
      std::string text = "ERROR: browser " + name + " failed: " + e.what();
      report_result(task.ui, text, true);
      return {call.id, text, true};
    }
  }
  bool mcp = false;
  common::best_effort("MCP tool lookup", [&] { mcp = mcp_->is_mcp_tool(name); });
  if (mcp && automation_tool_shadowed(name)) {
    std::string text = "ERROR: " + name + " is not available while Chrome control runs through the extension; "
                       "use the browser_ tools.";
    report_result(task.ui, text, true);
    return {call.id, text, true};
  }
  return mcp ? handle_mcp(task, call) : handle_builtin(task, call);
}

ToolOutcome Agent::handle_ask_user(Task& task, const ToolCall& call) {
  AgentUI& ui = task.ui;
  Json questions = call.input.is_object() ? call.input.value("questions", Json()) : Json();
  ui.tool_call("ask_user", std::to_string(ask_question_list(questions).size()) + " question(s)");
  std::vector<AskAnswer> answers;
  try {
    answers = ui.ask(questions);
  } catch (const std::exception& e) {
    ui.status(std::string("ask_user failed: ") + e.what(), "yellow");
    answers.clear();
  } catch (...) {
    ui.status("ask_user failed: unknown error", "yellow");
    answers.clear();
  }
  std::string text;
  if (answers.empty()) {
    text = "User skipped the question(s); proceed with your best judgment.";
  } else {
    std::vector<std::string> blocks;
    for (const auto& a : answers)
      blocks.push_back("Q: " + a.question + "\nA: " +
                       (a.answers.empty() ? std::string("(skipped)") : join(a.answers, ", ")));
    text = join(blocks, "\n\n");
  }
  report_result(ui, text, false);
  return {call.id, text, false};
}

ToolOutcome Agent::handle_artifact(Task& task, const ToolCall& call) {
  AgentUI& ui = task.ui;
  const Json& in = call.input;
  std::string action = text_arg(in, "action", "create");
  ui.tool_call("artifact", action + " · " + text_arg(in, "title"));

  ArtifactRequest req;
  req.action = action;
  req.key = text_arg(in, "id");
  req.type = text_arg(in, "type", "html");
  req.title = text_arg(in, "title", "Untitled");
  req.content = text_arg(in, "content");
  if (in.is_object()) {
    if (auto it = in.find("files"); it != in.end() && it->is_object() && !it->empty()) {
      std::vector<std::pair<std::string, std::string>> files;
      for (auto f = it->begin(); f != it->end(); ++f)
        files.emplace_back(f.key(), f->is_string() ? f->get<std::string>() : f->dump());
      req.files = std::move(files);
    }
    if (auto it = in.find("entry"); it != in.end() && !it->is_null())
      req.entry = it->is_string() ? it->get<std::string>() : it->dump();
  }
  req.note = text_arg(in, "note");
  req.session_id = task.session_id;
  req.project_dir = task.cwd.string();

  std::string text;
  try {
    Json meta = services_.artifacts->produce(req);
    ui.artifact(meta);
    artifact_created_this_turn_ = true;
    text = services_.artifacts->summary_for_model(meta);
  } catch (const std::exception& e) {
    text = std::string("ERROR producing artifact: ") + e.what();
  }
  bool err = is_error_text(text);
  report_result(ui, text, err);
  return {call.id, text, err};
}

ToolOutcome Agent::handle_list_agents(Task& task, const ToolCall& call) {
  task.ui.tool_call("list_agents", "");
  std::vector<std::string> rows;
  common::best_effort("peer list", [&] { rows = peers_->list_rows(task.ctx); });
  std::string text;
  if (rows.empty()) {
    text =
        "No other Kestrove agent sessions are reachable right now. (Peers are other `kestrove` "
        "sessions — on this machine, or on your other devices when remote control is connected.)";
  } else {
    text = std::to_string(rows.size()) + " peer agent(s) you can message with send_message:";
    for (const auto& row : rows) text += "\n  • " + row;
  }
  report_result(task.ui, text, false);
  return {call.id, text, false};
}

ToolOutcome Agent::handle_send_message(Task& task, const ToolCall& call) {
  std::string to = trim(text_arg(call.input, "to"));
  std::string message = text_arg(call.input, "message");
  task.ui.tool_call("send_message", "→ " + to);
  std::string text;
  if (to.empty() || is_blank(message)) {
    text = "ERROR: send_message needs both `to` (a peer name) and a non-empty `message`.";
  } else {
    try {
      text = peers_->send(task.ctx, to, message);
    } catch (const std::exception& e) {
      text = "ERROR: could not deliver to " + to + ": " + e.what();
    }
  }
  bool err = is_error_text(text);
  report_result(task.ui, text, err);
  return {call.id, text, err};
}

ToolOutcome Agent::handle_skill(Task& task, const ToolCall& call) {
  std::string name = trim(text_arg(call.input, "name"));
  std::string args = trim(text_arg(call.input, "args"));
  task.ui.tool_call("skill", args.empty() ? name : name + " · " + args);
  std::string text;
  try {
    auto skill = services_.skills->get(task.cwd, name);
    if (!skill) {
      auto names = services_.skills->names(task.cwd);
      text = "ERROR: unknown skill '" + name +
             "'. Available: " + (names.empty() ? std::string("(none)") : join(names, ", "));
    } else if (skill->subagent) {
      text = services_.subagents->run_skill_subagent(task.ctx, *skill, args);
    } else {
      text = services_.skills->render(*skill);
      if (!args.empty()) text += "\n\n## Task context\n" + args;
    }
  } catch (const std::exception& e) {
    text = std::string("ERROR: skill failed: ") + e.what();
  }
  bool err = is_error_text(text);
  report_result(task.ui, text, err);
  return {call.id, text, err};
}

ToolOutcome Agent::handle_workflow(Task& task, const ToolCall& call) {
  AgentUI& ui = task.ui;
  Workflows& workflows = *services_.workflows;
  const Json& in = call.input;
  std::string script = text_arg(in, "script");
  std::string name = trim(text_arg(in, "name"));
  std::string args = trim(text_arg(in, "args"));
  const Json* stages = nullptr;
  if (in.is_object())
    if (auto it = in.find("stages"); it != in.end() && !it->is_null()) stages = &*it;

  std::string text;
  if (!is_blank(script)) {
    ui.tool_call("workflow", "dynamic script");
    text = workflows.run_dynamic(task.ctx, script, args);
  } else if (auto found = name.empty() ? std::nullopt : workflows.load_script(task.cwd, name)) {
    // A project's script may stand in for a built-in: the label tells them apart.
    ui.tool_call("workflow", name + (found->from_project ? " (project · dynamic)" : " (dynamic)"));
    text = workflows.run_dynamic(task.ctx, found->script, args);
  } else {
    std::string detail = "workflow";
    if (!name.empty()) {
      detail = name;
    } else if (stages) {
      const Json* list = stages;
      if (stages->is_object() && stages->contains("stages")) list = &(*stages)["stages"];
      detail = std::to_string(list->is_array() ? list->size() : 0) + " stage(s)";
    }
    ui.tool_call("workflow", detail);
    auto plan = workflows.resolve(task.cwd, name, name.empty() ? stages : nullptr);
    std::string refusal;
    if (!plan) {
      refusal = "ERROR: no workflow '" + name + "' and no valid inline stages. Available: " +
                join(workflows.names(task.cwd), ", ");
    } else if (plan->agent_count > WORKFLOW_AGENT_CAP) {
      refusal = "ERROR: this workflow would spawn " + std::to_string(plan->agent_count) +
                " agents (cap 8). Reduce the stages/agents.";
    }
    if (!refusal.empty()) {
      ui.tool_result(refusal, 0, true, refusal);
      return {call.id, refusal, true};
    }
    text = workflows.run(task.ctx, *plan, args);
  }
  bool err = is_error_text(text);
  report_result(ui, text, err);
  return {call.id, text, err};
}

ToolOutcome Agent::handle_mcp(Task& task, const ToolCall& call) {
  AgentUI& ui = task.ui;
  const std::string& name = call.name;
  ui.tool_call(name, "");
  // Read now, not at the task's start: a switch to plan mode must stop the
  // very next action.
  const std::string mode = effective_permission_mode(config_.permission_mode(), rules_);
  Decision d = decide(mode, name, call.input, rules_.allow, rules_.deny, rules_.ask, task.cwd);
  // A refused call shows no result line (see handle_builtin).
  if (d == Decision::deny) {
    ui.status("blocked: " + name, "yellow");
    return {call.id, std::string(mode == "plan" ? PLAN_DENY_MCP : POLICY_DENY_MCP), true};
  }
  if (d == Decision::ask && !ui.confirm("run MCP tool", name))
    return {call.id, std::string(ui.can_approve() ? USER_DECLINED_MCP : NOBODY_TO_APPROVE), true};
  std::string text;
  try {
    text = mcp_->call(name, call.input);
  } catch (const std::exception& e) {
    text = "ERROR: MCP tool " + name + " failed: " + e.what();
  }
  const bool err = is_error_text(text);
  report_result(ui, text, err);
  return {call.id, text, err};
}

ToolOutcome Agent::handle_builtin(Task& task, const ToolCall& call) {
  AgentUI& ui = task.ui;
  const std::string& name = call.name;
  const ToolInfo* tool = services_.tools->get(name);
  std::string detail;
  if (tool && tool->summary) {
    common::best_effort("tool summary", [&] { detail = tool->summary(call.input); });
  }
  ui.tool_call(name, detail);

  // Before any rule or hook sees it: the name the system would use ends at
  // the NUL, the rules would judge the whole text.
  if (const auto field = nul_argument(call.input)) {
    std::string text = "ERROR: the '" + *field + "' argument of " + name +
                       " holds a NUL character; no file name or command can contain one, so the "
                       "call was refused. Send it again without the NUL.";
    report_result(ui, text, true);
    return {call.id, text, true};
  }

  // A read-only tool runs without a question or a hook, but not on what a
  // deny rule covers: the call is refused, and a listing or search leaves
  // such files out (the tool asks the scope about each one).
  std::optional<DeniedFiles> denied_files;
  if (std::find(READ_TOOLS.begin(), READ_TOOLS.end(), name) != READ_TOOLS.end()) {
    denied_files.emplace(rules_.deny, name, task.cwd);
    if (denied_files->refuses(call.input)) {
      ui.status("blocked: " + name + " " + detail, "yellow");
      return {call.id, std::string(POLICY_DENY_BUILTIN), true};
    }
  }

  // A file tool opens the file its decision judged, found once here: a
  // link swapped on the way later makes the write fail, not move.
  std::optional<DecidedFile> decided;
  if (writes_a_file(name) && call.input.is_object() && call.input.contains("path") &&
      call.input["path"].is_string() && !call.input["path"].get_ref<const std::string&>().empty())
    decided.emplace(reached_path(call.input["path"].get_ref<const std::string&>(), task.cwd));

  const bool side_effecting = tool && tool->side_effecting;
  // Every program a shell command starts is judged as it starts, while a
  // rule on shell commands exists and the guard can watch the command.
  const std::shared_ptr<const ExecGuardPolicy> guard_policy =
      name == "run_command" ? exec_guard_policy(task, call) : nullptr;
  if (side_effecting) {
    // A refused call goes no further: the policy and hooks have said so in
    // a status line, and a user who declined needs no echo of it.
    if (auto refusal = gate_side_effect(task, call, *tool, detail, guard_policy != nullptr))
      return {call.id, *refusal, true};
  }

  // A front end that shows the change gets the diff of the call itself:
  // the editing tools read and plan the file once for both.
  std::optional<std::string> diff;
  const bool want_diff = ui.has_file_diff() && is_file_tool(name) && tool && tool->diff_preview;
  std::string text;
  try {
    // A long tool (a shell command) stops as soon as the task is cancelled.
    ThreadCancelScope cancel_scope(task.ctx.cancelled);
    ExecGuardScope guard_scope(guard_policy);
    text = want_diff ? services_.tools->dispatch_with_diff(task.cwd.string(), name, call.input, diff)
                     : services_.tools->dispatch(task.cwd.string(), name, call.input);
  } catch (const std::exception& e) {
    text = "ERROR while running " + name + ": " + e.what();
  }
  const bool err = is_error_text(text);

  if (side_effecting) {
    common::best_effort("PostToolUse hook", [&] {
      ThreadCancelScope cancel_scope(task.ctx.cancelled);
      HookResult post = hooks_->run(hook_event::PostToolUse, name, call.input, task.cwd);
      show_notices(ui, post);
      if (!post.text.empty()) ui.status(post.text);
    });
  }

  if (name == "todo_write") {
    common::best_effort("to-do list", [&] {
      ui.todos(services_.tools->normalize_todos(
          call.input.is_object() ? call.input.value("todos", Json()) : Json()));
    });
  } else if (diff && !err) {
    ui.file_diff(text_arg(call.input, "path"), *diff);
  } else {
    report_result(ui, text, err);
  }
  return {call.id, text, err};
}

std::shared_ptr<const ExecGuardPolicy> Agent::exec_guard_policy(Task& task, const ToolCall& call) {
  if (!exec_guard_wanted(rules_.deny, rules_.ask)) return nullptr;
  if (const std::string why = exec_guard_unavailable(text_arg(call.input, "command")); !why.empty()) {
    if (exec_guard_off_said_.insert(why).second)
      task.ui.status("exec guard off: " + why + "; shell rules are judged from the command's text alone",
                     "yellow");
    return nullptr;
  }
  const std::string mode = effective_permission_mode(config_.permission_mode(), rules_);
  auto policy = std::make_shared<ExecGuardPolicy>();
  policy->deny = rules_.deny;
  if (mode != "bypassPermissions") policy->ask = rules_.ask;
  // Questions come back to this thread (the shell tool answers them while
  // it waits for the command), which is where a front end takes them.
  AgentUI* ui = &task.ui;
  policy->can_answer = ui->can_approve();
  policy->ask_user = [ui](const std::string& detail) {
    ui->approval_reason("an ask rule covers a program this command starts");
    return ui->confirm("start program", detail);
  };
  policy->notice = [ui](const std::string& line) { ui->status(line, "yellow"); };
  return policy;
}

std::optional<std::string> Agent::gate_side_effect(Task& task, const ToolCall& call,
                                                   const ToolInfo& tool, const std::string& detail,
                                                   bool exec_guarded) {
  AgentUI& ui = task.ui;
  const std::string& name = call.name;
  const std::string mode = effective_permission_mode(config_.permission_mode(), rules_);
  Decision decision =
      decide(mode, name, call.input, rules_.allow, rules_.deny, rules_.ask, task.cwd, exec_guarded);
  // The file the tool will open, as found before the decision: a deny rule
  // on it refuses, whatever became of the path since.
  if (decision != Decision::deny && !DecidedFile::current().empty() &&
      denies(rules_.deny, name, Json{{"path", DecidedFile::current()}}, task.cwd))
    decision = Decision::deny;
  switch (decision) {
    case Decision::deny:
      ui.status("blocked: " + name + " " + detail, "yellow");
      return std::string(mode == "plan" ? PLAN_DENY_BUILTIN : POLICY_DENY_BUILTIN);
    case Decision::allow:
      if (mode == "auto") ui.status("auto-approved: " + name + " " + detail, "dim");
      break;
    case Decision::ask:
      if (const std::string reason = reason_to_ask(config_.permission_mode(), name, call.input,
                                                   rules_, task.cwd, exec_guarded);
          !reason.empty())
        ui.approval_reason(reason);
      if (!ask_side_effect(task, call, tool, detail))
        return std::string(ui.can_approve() ? USER_DECLINED : NOBODY_TO_APPROVE);
      break;
  }

  HookResult pre;
  try {
    // A stop ends a slow hook at once, and the call with it.
    ThreadCancelScope cancel_scope(task.ctx.cancelled);
    pre = hooks_->run(hook_event::PreToolUse, name, call.input, task.cwd);
  } catch (...) {
    pre = {};
  }
  if (task.ctx.cancelled && task.ctx.cancelled()) return std::string(NOT_RUN_INTERRUPTED);
  show_notices(ui, pre);
  if (!pre.allowed) {
    ui.status("hook blocked: " + name, "yellow");
    return "Blocked by PreToolUse hook: " + pre.text;
  }

  if (is_file_tool(name)) {
    // Without a path the tool fails anyway; a checkpoint of the working
    // folder itself would make a later undo try to remove it.
    std::string path = text_arg(call.input, "path");
    if (!is_blank(path)) {
      common::best_effort("checkpoint snapshot", [&] {
        checkpoints_->snapshot({resolve_against(task.cwd, path)}, name + " " + detail);
      });
    }
  }
  return std::nullopt;
}

bool Agent::ask_side_effect(Task& task, const ToolCall& call, const ToolInfo& tool,
                            const std::string& detail) {
  if (tool.diff_preview) {
    std::optional<std::string> diff;
    try {
      diff = tool.diff_preview(task.cwd.string(), call.input);
    } catch (...) {
      diff.reset();
    }
    if (diff && !diff->empty()) return task.ui.confirm_diff(detail, *diff);
  }
  std::string action = call.name;
  std::replace(action.begin(), action.end(), '_', ' ');
  return task.ui.confirm(action, detail);
}

void Agent::auto_sketch_artifact(Task& task) {
  try {
    std::string text;
    auto messages = adapter_->dump_messages();
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
      if (!m->is_object() || m->value("role", "") != "assistant") continue;
      auto c = m->find("content");
      if (c == m->end() || !(c->is_string() || c->is_array())) continue;
      std::string candidate = Adapter::content_to_text(*c);
      if (!is_blank(candidate)) {
        text = std::move(candidate);
        break;
      }
    }
    if (text.empty()) return;

    std::string title = text.substr(std::min(text.find_first_not_of("# "), text.size()));
    title = common::cp_prefix(first_line(title), 60);
    if (title.empty()) title = "Sketch";

    ArtifactRequest req;
    req.action = "create";
    req.key = "sketch-" + local_stamp();
    req.type = "html";
    req.title = "Sketch — " + title;
    req.content = sketch_page(title, text);
    req.session_id = task.session_id;
    req.project_dir = task.cwd.string();
    Json meta = services_.artifacts->produce(req);
    task.ui.artifact(meta);
    artifact_created_this_turn_ = true;
  } catch (...) {
  }
}

}  // namespace kestrove::engine
