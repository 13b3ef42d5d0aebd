#pragma once
// The table of the 22 built-in tools the model may call: for each the schema
// the model sees, the handler that runs a call on this machine, whether the
// call changes anything (and so passes the permission engine), a one-line
// summary of a call and, for the three file-writing tools, a diff preview.
// Also the to-do tool, which only validates the list it is given, and the
// table as the agent loop sees it (BuiltinToolTable).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "kestrove_cli/engine/services.hpp"

namespace kestrove::tools {

/// Runs one call: the run folder and the call's arguments by name (a JSON
/// object). Answers the result text; failures are texts beginning "ERROR".
using ToolHandler = std::function<std::string(const std::string& cwd, const common::Json& args)>;
/// The one-line detail of a call; never fails.
using ToolSummary = std::function<std::string(const common::Json& args)>;
/// The unified diff a call would make in the run folder, or none.
using ToolDiffPreview =
    std::function<std::optional<std::string>(const std::string& cwd, const common::Json& args)>;

/// One built-in tool.
struct Tool {
  std::string name;           ///< unique; the name the model calls
  std::string description;    ///< sent to the model
  common::Json input_schema;  ///< {"type": "object", "properties": {...}, "required": [...]}
  ToolHandler handler;
  /// Changes files, processes or other sessions: the loop passes such calls
  /// through the permission decision, approval and hooks.
  bool side_effecting = false;
  ToolSummary summary;
  /// Empty for every tool but write_file, edit_file and multi_edit.
  ToolDiffPreview diff_preview;
};

/// Builds the 22 records in table order (the order offered to the model).
/// Use TOOLS rather than calling this.
std::vector<Tool> build_tools();

/// The table of built-in tools as a read-only vector, built on first use (a
/// static table would be built at every start of the program, `--version`
/// included). Thread-safe.
class ToolTable {
 public:
  const std::vector<Tool>& get() const;
  std::size_t size() const { return get().size(); }
  const Tool& operator[](std::size_t i) const { return get()[i]; }
  const Tool& front() const { return get().front(); }
  const Tool* data() const { return get().data(); }
  std::vector<Tool>::const_iterator begin() const { return get().begin(); }
  std::vector<Tool>::const_iterator end() const { return get().end(); }
};

/// The table of built-in tools, in the order they are offered to the model.
/// Built once; never changes. Read-only, so any thread may read it.
inline constexpr ToolTable TOOLS{};

/// The tool of that name, or nullptr. Thread-safe.
const Tool* get(std::string_view name);

/// The generic schemas {"name", "description", "input_schema"} of all 22
/// tools, in table order. Built once; thread-safe.
const std::vector<common::Json>& anthropic_tools();

/// Runs one built-in call in the run folder cwd and answers its text:
/// "ERROR: unknown tool '<name>'" for a name not in the table;
/// "ERROR: bad arguments for <name>: <reason>" when input is not an object
/// (or not JSON at all), holds a member the handler does not take, lacks one
/// it needs, or has a value of a type it cannot take; "ERROR while running
/// <name>: <reason>" for any other failure escaping the handler; else the
/// handler's text unchanged (not cut). A null input counts as no arguments.
/// Never throws. Runs the handler on the calling thread; thread-safe.
std::string dispatch(const std::string& name, const common::Json& input, const std::string& cwd);

/// One call of tool with dispatch's argument check and error texts (the
/// part of dispatch after the name is found). Never throws; thread-safe
/// when the handler is.
std::string run_call(const Tool& tool, const common::Json& input, const std::string& cwd);

/// The `todos` argument as the list the front end shows: [{"content",
/// "status"}...]. Not a list gives []; elements that are objects with a
/// `content` member are kept in order, others dropped; `content` becomes
/// text (a string as it is, another value in its JSON text form); `status`
/// is kept when it is "pending", "in_progress" or "completed", else
/// "pending". Pure; thread-safe.
common::Json normalize(const common::Json& todos);

/// The to-do tool. `todos` (required): answers "Updated todo list: <n>
/// item(s), <k> completed." and, when an item is in progress, " Current:
/// <content>." (the first such item); "ERROR: todos must be a non-empty list
/// of {content, status}." when nothing is left after normalising. Keeps no
/// list. Thread-safe; never throws.
std::string todo_write(const std::string& cwd, const common::Json& args);

/// The handler of the tools the agent loop answers itself (task, skill,
/// list_agents, send_message, workflow), reached only by a sub-agent whose
/// tool list names one. Takes only `description` and `prompt` (both
/// optional); answers "ERROR: the task tool must be handled by the
/// orchestrator.". Thread-safe; never throws.
std::string task_placeholder(const std::string& cwd, const common::Json& args);

/// The handler of ask_user and artifact outside an interactive session:
/// "<tool> requires an interactive session.", whatever the arguments.
std::string interactive_only(std::string_view tool);

/// The built-in tool table as the agent loop uses it. Stateless apart from
/// the records built on construction; every member is thread-safe.
class BuiltinToolTable : public engine::ToolTable {
 public:
  BuiltinToolTable();
  /// anthropic_tools(), in table order.
  std::vector<engine::Json> schemas() const override;
  /// The loop's view of the tool of that name, or nullptr.
  const engine::ToolInfo* get(std::string_view name) const override;
  /// tools::dispatch.
  std::string dispatch(const std::string& cwd, const std::string& name,
                       const engine::Json& input) const override;
  /// edit_file and multi_edit make their preview from the plan they write;
  /// other tools as the base class.
  std::string dispatch_with_diff(const std::string& cwd, const std::string& name,
                                 const engine::Json& input,
                                 std::optional<std::string>& diff) const override;
  /// tools::normalize.
  engine::Json normalize_todos(const engine::Json& todos) const override;

 private:
  std::vector<engine::ToolInfo> infos_;
};

}  // namespace kestrove::tools
