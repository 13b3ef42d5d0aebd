#include "kestrove_cli/tools/registry.hpp"

#include <initializer_list>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "kestrove_cli/tools/diagnostics.hpp"
#include "kestrove_cli/tools/files.hpp"
#include "kestrove_cli/tools/notebook.hpp"
#include "kestrove_cli/tools/search.hpp"
#include "kestrove_cli/tools/shell.hpp"
#include "kestrove_cli/tools/tool_args.hpp"
#include "kestrove_cli/tools/web.hpp"

namespace kestrove::tools {

using common::Json;

namespace {

// ---- schema building ----------------------------------------------------------

// One property: its type first, then its description when it has one.
Json field(const char* type, const char* description = nullptr) {
  Json f = {{"type", type}};
  if (description != nullptr) f["description"] = description;
  return f;
}

Json with(Json f, const char* key, Json value) {
  f[key] = std::move(value);
  return f;
}

Json one_of(std::initializer_list<const char*> values) {
  Json out = Json::array();
  for (const char* v : values) out.push_back(v);
  return out;
}

// {"type": "object", "properties": {...}, "required": [...]}; required is
// present even when empty.
Json object_schema(std::initializer_list<std::pair<const char*, Json>> properties,
                   std::initializer_list<const char*> required) {
  Json props = Json::object();
  for (const auto& [name, schema] : properties) props[name] = schema;
  Json req = Json::array();
  for (const char* name : required) req.push_back(name);
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(req)}};
}

// ---- summaries ------------------------------------------------------------------

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

// A member as display text: "" when absent or null, a string as it is, any
// other value in its compact JSON form.
std::string text_of(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return common::dump_compact(*it);
}

std::string text_or(const Json& args, const char* key, const std::string& fallback) {
  std::string s = text_of(args, key);
  return s.empty() ? fallback : s;
}

std::size_t count_of(const Json& args, const char* key) {
  if (!args.is_object()) return 0;
  auto it = args.find(key);
  return it != args.end() && it->is_array() ? it->size() : 0;
}

bool is_true(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

ToolSummary arg_summary(const char* key, std::string fallback = {}) {
  return [key, fallback](const Json& args) { return text_or(args, key, fallback); };
}

// ---- handlers of this module -----------------------------------------------------

// The loop answers these tools itself; a sub-agent that names one in its
// tool list gets this refusal.
std::string placeholder(const char* tool, const Json& args) {
  ToolArgs a(tool, args, {"description", "prompt"});
  if (!a.ok()) return a.error_text();
  return "ERROR: the task tool must be handled by the orchestrator.";
}

ToolHandler placeholder_for(const char* tool) {
  return [tool](const std::string&, const Json& args) { return placeholder(tool, args); };
}

ToolHandler interactive_for(const char* tool) {
  return [tool](const std::string&, const Json&) { return interactive_only(tool); };
}

// ---- descriptions -----------------------------------------------------------------

constexpr const char* EDIT_FILE_DESCRIPTION =
    "Replace one exact occurrence of old_string with new_string in a file. old_string must match "
    "the file exactly, whitespace and indentation included, and must be unique in the file "
    "(include more surrounding lines to make it unique). Read the file first.";

constexpr const char* MULTI_EDIT_DESCRIPTION =
    "Make several edits to one file at once, all or nothing: if any edit fails, the file is left "
    "unchanged. Each edit replaces one exact, unique occurrence of old_string with new_string, as "
    "edit_file does. Edits are applied in order, each to the result of the previous ones. Read "
    "the file first.";

constexpr const char* TODO_WRITE_DESCRIPTION =
    "Track a multi-step task as a to-do list. Send the full list on every call: it replaces the "
    "previous one. Use it for non-trivial tasks: plan the steps up front, keep exactly one item "
    "in_progress, and mark items completed as soon as they are finished.";

constexpr const char* TASK_DESCRIPTION =
    "Delegate a focused sub-task to an isolated sub-agent. It works in its own context and returns "
    "a report. Use it for large investigations, or to fan out independent work in parallel by "
    "making several task calls in one turn. Types: 'explore' (read-only search, the default), "
    "'general' (may edit files and run commands), 'reviewer' (adversarial read-only review), "
    "'web-researcher', or any project or user agent type. Writable sub-agents run isolated in a "
    "git worktree and their changes are merged back. Set verify=true to have a reviewer check a "
    "writable sub-agent's changes.";

constexpr const char* SKILL_DESCRIPTION =
    "Load and apply a named skill, a packaged bundle of instructions. Call it as soon as a task "
    "matches a skill in the \"Available skills\" catalog of the system prompt. The skill's full "
    "instructions come back for you to follow.";

constexpr const char* LIST_AGENTS_DESCRIPTION =
    "List the other kestrove sessions (peers) you can message. Peers are independent, full "
    "sessions working in their own repositories, not sub-agents. Each is listed with its name (the "
    "address to use with send_message), its repository and branch, whether it is idle or busy, "
    "and whether it runs on this machine or on another device. Use it before send_message, or when "
    "the user asks who else is running.";

constexpr const char* SEND_MESSAGE_DESCRIPTION =
    "Send a message to a peer session from list_agents, addressed by its name, to hand off a task, "
    "ask a question or coordinate work. The message lands in the peer's inbox and reaches its agent "
    "as an incoming turn; an idle peer acts on it at once. This spawns no sub-agent and does not "
    "wait for a reply: any reply arrives later in your own inbox. Never ask a peer to do what your "
    "own permissions would block; route blocked work back to the user.";

constexpr const char* WORKFLOW_DESCRIPTION =
    "Run a multi-agent workflow when the orchestration itself is the point: fanning out across "
    "parallel agents and combining their results, review then verify, or explore then implement "
    "then verify. For simple delegation prefer a single task call. Three forms, most powerful "
    "first:\n"
    "1. Dynamic (script): a Python orchestration script whose agent graph is computed at run time. "
    "It defines `async def workflow(ctx)` and returns a report. Primitives: "
    "`await agent(prompt, type=..., verify=...)` runs a sub-agent and answers its report; "
    "`await parallel(...)` runs several agents at once and answers a list of reports; "
    "`await pipeline(...)` chains steps, each given the previous result; "
    "`with phase(name):` labels a section; `log(message)` reports a message; "
    "`ctx.args` and `ctx.cwd` hold the arguments and the working folder.\n"
    "2. Named (name, optional args): review-changes, implement, research, refactor, test-fix, or a "
    "project workflow.\n"
    "3. Declarative (stages): a list of stages, each {name, agents: [{type, prompt}], verify?}; "
    "prompts may use {prev} (the previous stage's results) and {args}.";

constexpr const char* RUN_COMMAND_DESCRIPTION =
    "Run a shell command in the working folder and return its exit code, stdout and stderr. For "
    "long-running commands (dev servers, watchers, long builds) set background=true: it returns a "
    "shell id at once; then read new output with bash_output and stop it with kill_shell.";

constexpr const char* ASK_USER_DESCRIPTION =
    "Ask the user one or more multiple-choice questions and wait for the answers. Use it only for a "
    "decision that is really the user's to make and cannot be settled from the request, the code "
    "or sensible defaults; never for questions you can answer yourself, and never to ask permission "
    "to use a tool (tool use is gated separately). Give 2-4 options per question and put the "
    "recommended option first with recommended=true. The user can always pick 'Other' and type an "
    "answer of their own.";

constexpr const char* ARTIFACT_DESCRIPTION =
    "Create or update an artifact: a self-contained document the user can preview, keep, download "
    "and share (it opens in the browser and syncs to the web app). Use it only for substantial, "
    "reusable deliverables (a full HTML page, report or dashboard, a document, a diagram, a code "
    "file, an SVG), never for short answers or throwaway snippets. To revise one, call again with "
    "the same id and action 'update', which makes a new version. Always send the complete content, "
    "never a diff. For type 'html' prefer a single self-contained page with all CSS and script "
    "inline, external resources only from Google Fonts or a pinned cdnjs library, and real content. "
    "For a multi-file artifact pass files and entry. Never put a pointer to another file in content "
    "in place of the page.";

// ---- the records -----------------------------------------------------------------

Json ask_user_schema() {
  Json option = object_schema(
      {{"label", field("string", "Concise choice text (1-5 words).")},
       {"description", field("string", "What this option means / its trade-off.")},
       {"recommended", field("boolean", "True on the single recommended option.")}},
      {"label"});
  Json question = object_schema(
      {{"question", field("string", "The full question.")},
       {"header", field("string", "Very short label (<=12 chars) shown as a tab in the nav bar.")},
       {"multiSelect", field("boolean", "Allow multiple options to be chosen.")},
       {"options", with(field("array", "2-4 mutually-exclusive choices (unless multiSelect)."),
                        "items", std::move(option))}},
      {"question", "options"});
  return object_schema(
      {{"questions", with(field("array", "1-4 questions to ask."), "items", std::move(question))}},
      {"questions"});
}

Json artifact_schema() {
  return object_schema(
      {{"action", with(field("string", "create a new artifact or update an existing one by id."),
                       "enum", one_of({"create", "update"}))},
       {"id", field("string",
                    "A short stable id you choose (e.g. 'budget-estimate'); reuse it to update.")},
       {"type", with(field("string", "Artifact type."), "enum",
                     one_of({"html", "react", "markdown", "code", "svg", "mermaid"}))},
       {"title", field("string", "Human title shown on the artifact card/panel.")},
       {"content", field("string",
                         "The complete content of a single-file artifact (omit it when passing "
                         "files and entry).")},
       {"files", with(field("object",
                            "For a multi-file artifact: relative path -> that file's complete "
                            "content. entry must then name the primary file."),
                      "additionalProperties", field("string"))},
       {"entry", field("string",
                       "With files: the relative path of the file served at the artifact's root.")},
       {"note", field("string", "Optional short note describing this version.")}},
      {"action", "id", "type", "title"});
}

}  // namespace

const std::vector<Tool>& ToolTable::get() const {
  static const std::vector<Tool> table = build_tools();
  return table;
}

std::vector<Tool> build_tools() {
  std::vector<Tool> t;
  t.reserve(22);

  t.push_back({"read_file",
               "Read a text file and return its contents with line numbers. Use before editing.",
               object_schema({{"path", field("string", "File path (relative to cwd or absolute).")}},
                             {"path"}),
               read_file, false, arg_summary("path"), {}});

  t.push_back({"list_dir", "List the entries of a directory.",
               object_schema({{"path", field("string", "Directory path. Defaults to cwd.")}}, {}),
               list_dir, false, arg_summary("path", "."), {}});

  t.push_back({"glob",
               "Find files by a glob pattern (e.g. '**/*.py', 'src/*.ts'), recursively from cwd.",
               object_schema({{"pattern", field("string", "Glob pattern.")}}, {"pattern"}), glob,
               false, arg_summary("pattern"), {}});

  t.push_back(
      {"grep", "Search file contents by regex, recursively from cwd (or within a given path).",
       object_schema({{"pattern", field("string", GREP_PATTERN_SYNTAX)},
                      {"path", field("string", "Optional file or directory to scope the search.")}},
                     {"pattern"}),
       grep, false, arg_summary("pattern"), {}});

  t.push_back({"write_file", "Create a new file or overwrite an existing one with the given content.",
               object_schema({{"path", field("string", "File path to write.")},
                              {"content", field("string", "Full file content.")}},
                             {"path", "content"}),
               write_file, true, arg_summary("path"), diff_for_write});

  t.push_back({"edit_file", EDIT_FILE_DESCRIPTION,
               object_schema({{"path", field("string", "File path to edit.")},
                              {"old_string", field("string", "Exact text to replace (unique in the file).")},
                              {"new_string", field("string", "Replacement text.")}},
                             {"path", "old_string", "new_string"}),
               edit_file, true, arg_summary("path"), diff_for_edit});

  t.push_back(
      {"multi_edit", MULTI_EDIT_DESCRIPTION,
       object_schema({{"path", field("string", "File path to edit.")},
                      {"edits", with(field("array", "Edits applied in order."), "items",
                                     object_schema({{"old_string", field("string")},
                                                    {"new_string", field("string")}},
                                                   {"old_string", "new_string"}))}},
                     {"path", "edits"}),
       multi_edit, true,
       [](const Json& a) {
         return text_of(a, "path") + " (" + std::to_string(count_of(a, "edits")) + " edits)";
       },
       diff_for_multi_edit});

  t.push_back(
      {"todo_write", TODO_WRITE_DESCRIPTION,
       object_schema(
           {{"todos",
             with(field("array"), "items",
                  object_schema({{"content", field("string", "The task step.")},
                                 {"status", with(field("string"), "enum",
                                                 one_of({"pending", "in_progress", "completed"}))}},
                                {"content", "status"}))}},
           {"todos"}),
       todo_write, false,
       [](const Json& a) { return std::to_string(count_of(a, "todos")) + " items"; }, {}});

  t.push_back(
      {"notebook_edit",
       "Edit a Jupyter notebook (.ipynb): replace, insert, or delete a cell by index.",
       object_schema(
           {{"path", field("string", "Path to the .ipynb file.")},
            {"cell_index", field("integer", "0-based cell index.")},
            {"source", field("string", "New cell source (for replace/insert).")},
            {"mode", with(field("string"), "enum", one_of({"replace", "insert", "delete"}))},
            {"cell_type", with(field("string"), "enum", one_of({"code", "markdown"}))}},
           {"path", "cell_index", "mode"}),
       notebook_edit, true,
       [](const Json& a) {
         return text_of(a, "path") + " cell " + text_or(a, "cell_index", "?") + " (" +
                text_or(a, "mode", "replace") + ")";
       },
       {}});

  t.push_back(
      {"diagnostics",
       "Run available type/lint checkers (ruff/mypy for Python, tsc for TypeScript) and report "
       "issues.",
       object_schema(
           {{"path", field("string", "Optional file/dir to check (default: whole project).")}}, {}),
       diagnostics, false, arg_summary("path", "(project)"), {}});

  t.push_back({"web_fetch",
               "Fetch a URL and return its content as text (HTML is converted to readable text).",
               object_schema({{"url", field("string", "An http:// or https:// URL.")}}, {"url"}),
               web_fetch, false, arg_summary("url"), {}});

  t.push_back({"web_search", "Search the web and return the top results (title, URL, snippet).",
               object_schema({{"query", field("string", "The search query.")},
                              {"max_results", field("integer", "How many results (1-10, default 6).")}},
                             {"query"}),
               web_search, false, arg_summary("query"), {}});

  t.push_back(
      {"task", TASK_DESCRIPTION,
       object_schema(
           {{"description", field("string", "Short label for the sub-task (3-6 words).")},
            {"prompt", field("string", "The full, self-contained instruction for the sub-agent.")},
            {"subagent_type", field("string", "Agent type/persona to use (default 'explore').")},
            {"verify", field("boolean",
                             "If true, a reviewer sub-agent checks the result (writable tasks).")}},
           {"description", "prompt"}),
       placeholder_for("task"), false,
       [](const Json& a) {
         return text_or(a, "subagent_type", "explore") + ": " + text_of(a, "description");
       },
       {}});

  t.push_back(
      {"skill", SKILL_DESCRIPTION,
       object_schema({{"name", field("string", "The skill name from the catalog.")},
                      {"args", field("string",
                                     "Optional task context/arguments to pass to the skill.")}},
                     {"name"}),
       placeholder_for("skill"), false, arg_summary("name"), {}});

  t.push_back({"list_agents", LIST_AGENTS_DESCRIPTION, object_schema({}, {}),
               placeholder_for("list_agents"), false, [](const Json&) { return std::string(); },
               {}});

  t.push_back(
      {"send_message", SEND_MESSAGE_DESCRIPTION,
       object_schema(
           {{"to", field("string", "The recipient peer's name (from list_agents), e.g. 'cli-7e'.")},
            {"message", field("string",
                              "The full, self-contained message. Make the first line a clear "
                              "one-sentence summary of what it is.")}},
           {"to", "message"}),
       placeholder_for("send_message"), true,
       [](const Json& a) { return "→ " + text_or(a, "to", "?"); }, {}});

  t.push_back(
      {"workflow", WORKFLOW_DESCRIPTION,
       object_schema(
           {{"script", field("string",
                             "Dynamic form: a Python script defining `async def workflow(ctx)` that "
                             "orchestrates sub-agents with the primitives agent, parallel, pipeline, "
                             "phase and log; the agent graph is computed at run time.")},
            {"name", field("string",
                           "Named form: review-changes, implement, research, refactor, test-fix, or "
                           "a project workflow.")},
            {"args", field("string",
                           "Task or context passed to the workflow (ctx.args for scripts, {args} "
                           "for named and declarative workflows).")},
            {"stages", with(field("array",
                                  "Declarative form: [{name, agents: [{type, prompt}], verify?}]; "
                                  "each agent type is a sub-agent type; {prev} and {args} may "
                                  "appear in prompts."),
                            "items", field("object"))}},
           {}),
       placeholder_for("workflow"), true,
       [](const Json& a) {
         if (!text_of(a, "script").empty()) return std::string("script");
         std::string name = text_of(a, "name");
         if (!name.empty()) return name;
         return std::to_string(count_of(a, "stages")) + " stage(s)";
       },
       {}});

  t.push_back(
      {"run_command", RUN_COMMAND_DESCRIPTION,
       object_schema(
           {{"command", field("string", "The shell command to run.")},
            {"timeout", field("integer", "Optional timeout in seconds (default 120).")},
            {"background", field("boolean", "Run detached and return a shell id (default false).")}},
           {"command"}),
       run_command, true,
       [](const Json& a) {
         return (is_true(a, "background") ? "bg: " : "") + text_of(a, "command");
       },
       {}});

  t.push_back(
      {"bash_output",
       "Read new output from a background shell started with run_command(background=true).",
       object_schema({{"shell_id", field("string", "The background shell id.")}}, {"shell_id"}),
       bash_output, false, arg_summary("shell_id"), {}});

  t.push_back({"kill_shell", "Stop a running background shell by its id.",
               object_schema({{"shell_id", field("string", "The background shell id.")}},
                             {"shell_id"}),
               kill_shell, true, arg_summary("shell_id"), {}});

  t.push_back({"ask_user", ASK_USER_DESCRIPTION, ask_user_schema(), interactive_for("ask_user"),
               false,
               [](const Json& a) {
                 return std::to_string(count_of(a, "questions")) + " question(s)";
               },
               {}});

  t.push_back({"artifact", ARTIFACT_DESCRIPTION, artifact_schema(), interactive_for("artifact"),
               false,
               [](const Json& a) {
                 return text_or(a, "action", "create") + " · " + text_of(a, "title");
               },
               {}});

  return t;
}

const Tool* get(std::string_view name) {
  // Keys view the names held by TOOLS, which never changes.
  static const std::unordered_map<std::string_view, const Tool*> by_name = [] {
    std::unordered_map<std::string_view, const Tool*> m;
    for (const Tool& t : TOOLS) m.emplace(t.name, &t);
    return m;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

const std::vector<Json>& anthropic_tools() {
  static const std::vector<Json> schemas = [] {
    std::vector<Json> out;
    out.reserve(TOOLS.size());
    for (const Tool& t : TOOLS)
      out.push_back(
          {{"name", t.name}, {"description", t.description}, {"input_schema", t.input_schema}});
    return out;
  }();
  return schemas;
}

std::string dispatch(const std::string& name, const Json& input, const std::string& cwd) {
  const Tool* tool = get(name);
  if (tool == nullptr) return "ERROR: unknown tool '" + name + "'";
  return run_call(*tool, input, cwd);
}

namespace {

std::string run_handler(const std::string& name, const ToolHandler& handler, const Json& input,
                        const std::string& cwd) {
  const std::string bad = "ERROR: bad arguments for " + name + ": ";
  try {
    // Arguments are passed by name, so anything but an object cannot be a call.
    if (input.is_string()) {
      Json parsed;
      if (!common::try_parse(input.get<std::string>(), parsed))
        return bad + "arguments are not valid JSON";
      return bad + "arguments must be a JSON object, not a string";
    }
    if (!input.is_null() && !input.is_object())
      return bad + "arguments must be a JSON object, not " + input.type_name();
    return handler(cwd, input.is_null() ? empty_object() : input);
  } catch (const Json::type_error& e) {
    // A handler reading a member as the wrong JSON type: the call's fault.
    return bad + e.what();
  } catch (const std::exception& e) {
    return "ERROR while running " + name + ": " + e.what();
  } catch (...) {
    return "ERROR while running " + name + ": unknown failure";
  }
}

}  // namespace

std::string run_call(const Tool& tool, const Json& input, const std::string& cwd) {
  return run_handler(tool.name, tool.handler, input, cwd);
}

Json normalize(const Json& todos) {
  Json out = Json::array();
  if (!todos.is_array()) return out;
  for (const Json& item : todos) {
    if (!item.is_object()) continue;
    auto content = item.find("content");
    if (content == item.end()) continue;
    std::string status = "pending";
    if (auto s = item.find("status"); s != item.end() && s->is_string()) {
      const auto& text = s->get_ref<const std::string&>();
      if (text == "pending" || text == "in_progress" || text == "completed") status = text;
    }
    std::string text = content->is_string()
                           ? content->get<std::string>()
                           : content->dump(-1, ' ', false, Json::error_handler_t::replace);
    out.push_back({{"content", std::move(text)}, {"status", std::move(status)}});
  }
  return out;
}

std::string todo_write(const std::string& cwd, const Json& args) {
  (void)cwd;
  try {
    ToolArgs a("todo_write", args, {"todos"});
    const Json* todos = a.get("todos");
    if (a.ok() && todos == nullptr) a.fail("missing argument 'todos'");
    if (!a.ok()) return a.error_text();
    const Json items = normalize(*todos);
    if (items.empty()) return "ERROR: todos must be a non-empty list of {content, status}.";
    std::size_t completed = 0;
    const Json* current = nullptr;
    for (const Json& item : items) {
      const auto& status = item["status"].get_ref<const std::string&>();
      if (status == "completed") ++completed;
      if (status == "in_progress" && current == nullptr) current = &item;
    }
    std::string out = "Updated todo list: " + std::to_string(items.size()) + " item(s), " +
                      std::to_string(completed) + " completed.";
    if (current != nullptr) out += " Current: " + (*current)["content"].get<std::string>() + ".";
    return out;
  } catch (const std::exception& e) {
    return std::string("ERROR while running todo_write: ") + e.what();
  }
}

std::string task_placeholder(const std::string& cwd, const Json& args) {
  (void)cwd;
  return placeholder("task", args);
}

std::string interactive_only(std::string_view tool) {
  return std::string(tool) + " requires an interactive session.";
}

// ---- the loop's view --------------------------------------------------------------

BuiltinToolTable::BuiltinToolTable() {
  infos_.reserve(TOOLS.size());
  for (const Tool& t : TOOLS) {
    engine::ToolInfo info;
    info.name = t.name;
    info.side_effecting = t.side_effecting;
    info.summary = t.summary;
    info.diff_preview = t.diff_preview;
    infos_.push_back(std::move(info));
  }
}

std::vector<engine::Json> BuiltinToolTable::schemas() const { return anthropic_tools(); }

const engine::ToolInfo* BuiltinToolTable::get(std::string_view name) const {
  const Tool* tool = tools::get(name);
  if (tool == nullptr) return nullptr;
  return &infos_[static_cast<std::size_t>(tool - TOOLS.data())];
}

std::string BuiltinToolTable::dispatch(const std::string& cwd, const std::string& name,
                                       const engine::Json& input) const {
  return tools::dispatch(name, input, cwd);
}

std::string BuiltinToolTable::dispatch_with_diff(const std::string& cwd, const std::string& name,
                                                 const engine::Json& input,
                                                 std::optional<std::string>& diff) const {
  diff.reset();
  // The two editing tools plan once for both the preview and the write.
  if (name == "edit_file" || name == "multi_edit") {
    const bool multi = name == "multi_edit";
    return run_handler(name,
                       [&](const std::string& dir, const Json& args) {
                         return multi ? multi_edit_with_diff(dir, args, &diff) : edit_file_with_diff(dir, args, &diff);
                       },
                       input, cwd);
  }
  return engine::ToolTable::dispatch_with_diff(cwd, name, input, diff);
}

engine::Json BuiltinToolTable::normalize_todos(const engine::Json& todos) const {
  return normalize(todos);
}

}  // namespace kestrove::tools
