#pragma once
// The services the agent loop calls that other modules provide: the built-in
// tool table, the MCP servers, hooks, checkpoints, the session record,
// artifacts, peers, skills, mentions, sub-agents and workflows. Each is a
// small interface whose base class is a trivial default, so the loop runs
// (and is tested) before those modules exist; a module installs its real
// implementation through AgentServices when it lands.
#include <any>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove_cli/engine/adapters/base.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/engine/hooks.hpp"

namespace kestrove::common {
class Clock;
}

namespace kestrove::engine {

using common::Clock;
class AgentUI;
class BrowserServices;
struct AgentServices;

/// What a service call needs of the running task. Built by the agent for
/// each task; valid for the duration of the call it is passed to.
struct TaskContext {
  const Config& config;          ///< the task's configuration snapshot
  AgentUI& ui;                   ///< the task's front end
  CancelCheck cancelled;         ///< the agent's cancel flag (thread-safe)
  std::string session_id;        ///< the session's id
  const PermissionLists& rules;  ///< the agent's allow, ask and deny rules
  /// The agent's services (sub-agents share its tool table, hooks and
  /// checkpoint stack); null outside an agent.
  const AgentServices* services = nullptr;
  /// Builds a provider adapter the way the agent builds its own (sub-agents
  /// build theirs with it); empty outside an agent.
  std::function<std::unique_ptr<Adapter>(const Config&, const std::string&)> build_adapter;
};

// ---- built-in tools --------------------------------------------------------

/// How the loop sees one built-in tool.
struct ToolInfo {
  std::string name;
  /// Changes files, processes or other sessions: passes the permission
  /// decision, approval and hooks.
  bool side_effecting = false;
  /// The call's one-line detail; never fails (missing arguments read as "").
  std::function<std::string(const Json& input)> summary;
  /// The unified diff the call would make in the run folder, or none; empty
  /// function for tools without a preview.
  std::function<std::optional<std::string>(const std::string& cwd, const Json& input)>
      diff_preview;
};

/// The built-in tool table. The default is empty: no schemas, no tools, and
/// every dispatch answers the unknown-tool error. Thread-safe (read-only).
class ToolTable {
 public:
  virtual ~ToolTable() = default;
  /// The generic schemas {name, description, input_schema}, in table order.
  virtual std::vector<Json> schemas() const { return {}; }
  /// The tool of that name, or nullptr. The record lives as long as the table.
  virtual const ToolInfo* get(std::string_view name) const {
    (void)name;
    return nullptr;
  }
  /// Runs one built-in call in the run folder and returns its text; failures
  /// are texts beginning "ERROR". Never throws.
  virtual std::string dispatch(const std::string& cwd, const std::string& name,
                               const Json& input) const;
  /// dispatch that also sets diff to the call's diff preview as it stood
  /// before the call ran (none for a tool without one, a failed preview or
  /// an empty diff). The default asks the tool's diff_preview and then
  /// dispatches; a table whose tools can make both from one reading of the
  /// file overrides it. Never throws.
  virtual std::string dispatch_with_diff(const std::string& cwd, const std::string& name,
                                         const Json& input, std::optional<std::string>& diff) const;
  /// The `todos` argument as a list of {content, status}: elements that are
  /// objects with `content` are kept in order, `content` as text, `status`
  /// one of "pending", "in_progress", "completed" (anything else "pending");
  /// not a list gives []. Pure.
  virtual Json normalize_todos(const Json& todos) const;
};

// ---- MCP servers -------------------------------------------------------------

/// The external MCP tool servers of one agent: the loop offers and calls
/// their tools; the agent's lifecycle starts them (connect_mcp), reports what
/// went wrong and stops them (close). The default has no servers, so no
/// tools, and starts nothing; the tool suite's StdioMcpServers is plugged in
/// by the command line. Thread-safe.
class McpServers {
 public:
  virtual ~McpServers() = default;
  /// The connected servers' tools as generic schemas.
  virtual std::vector<Json> tool_schemas() const { return {}; }
  /// True when the name begins "mcp__".
  virtual bool is_mcp_tool(std::string_view name) const { return name.starts_with("mcp__"); }
  /// Runs one MCP call and answers its text ("ERROR ..." on failure).
  virtual std::string call(const std::string& name, const Json& input);
  /// Starts the servers of definitions (name -> {command, args, env, _auto}) and
  /// answers the names that came up, in the order given.
  virtual std::vector<std::string> connect(const Json& definitions) {
    (void)definitions;
    return {};
  }
  /// Server name -> why it failed to start, in the order the failures happened.
  virtual std::vector<std::pair<std::string, std::string>> errors() const { return {}; }
  /// Names of the servers started from an automatic definition (`_auto`).
  virtual std::set<std::string> auto_servers() const { return {}; }
  /// Names of the servers whose start has not ended yet (neither up nor
  /// failed).
  virtual std::vector<std::string> starting() const { return {}; }
  /// Blocks until no server is starting (each start is bounded by the
  /// servers' start time-out, and close ends them); true when none is.
  virtual bool wait_started() { return true; }
  /// Stops every server.
  virtual void close() {}
};

// ---- hooks -------------------------------------------------------------------

/// Hook runs as the loop uses them. The default runs nothing and allows
/// everything; TableHooks runs a loaded HookTable. Never throws.
/// Thread-safe (sub-agent threads fire hooks too).
class HookRunner {
 public:
  virtual ~HookRunner() = default;
  /// The tool hooks of event (PreToolUse, PostToolUse) for one call.
  virtual HookResult run(std::string_view event, std::string_view tool, const Json& input,
                         const std::filesystem::path& cwd) const;
  /// The lifecycle hooks of event with the given variables.
  virtual HookResult run_lifecycle(std::string_view event, const std::filesystem::path& cwd,
                                   const HookVariables& vars) const;
};

/// Runs the hooks of a HookTable (read from the settings files by
/// load_hooks). Thread-safe.
class TableHooks : public HookRunner {
 public:
  explicit TableHooks(HookTable table) : table_(std::move(table)) {}
  HookResult run(std::string_view event, std::string_view tool, const Json& input,
                 const std::filesystem::path& cwd) const override;
  HookResult run_lifecycle(std::string_view event, const std::filesystem::path& cwd,
                           const HookVariables& vars) const override;
  const HookTable& table() const { return table_; }

 private:
  HookTable table_;
};

// ---- checkpoints -----------------------------------------------------------

/// The checkpoint stack of pre-edit file contents. Default: keeps nothing.
/// Implementations are thread-safe: sub-agent threads push checkpoints
/// before they merge their changes back.
class Checkpoints {
 public:
  virtual ~Checkpoints() = default;
  /// Records the current bytes of every path (none when it is not a regular
  /// file) under label and pushes them as one checkpoint.
  virtual void snapshot(const std::vector<std::filesystem::path>& paths, const std::string& label) {
    (void)paths;
    (void)label;
  }
};

// ---- session record ---------------------------------------------------------

/// The session record handle: id, parent, root, and the save of the
/// conversation. Thread-safe.
class SessionHandle {
 public:
  virtual ~SessionHandle() = default;
  virtual std::string id() const = 0;
  virtual std::optional<std::string> parent() const { return std::nullopt; }
  virtual std::string root() const { return id(); }
  /// Saves the conversation with the model, provider and working folder.
  /// May throw; the agent tells the user once and keeps going.
  virtual void save(const std::vector<Json>& messages, const std::string& model,
                    const std::string& provider, const std::string& cwd) = 0;
};

/// A fresh session id: the local time "%Y%m%d-%H%M%S", "-" and six random
/// lower-case hexadecimal digits. Thread-safe.
std::string new_session_id();

/// A session kept in memory only: a fresh id, and the last save's
/// arguments. Thread-safe.
class MemorySession : public SessionHandle {
 public:
  explicit MemorySession(std::string id = new_session_id()) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  void save(const std::vector<Json>& messages, const std::string& model,
            const std::string& provider, const std::string& cwd) override;

  /// The number of saves so far.
  int save_count() const;
  /// The messages of the last save (empty before the first).
  std::vector<Json> saved_messages() const;

 private:
  std::string id_;
  mutable std::mutex mu_;
  int saves_ = 0;
  std::vector<Json> messages_;
};

// ---- artifacts -------------------------------------------------------------

/// One artifact to produce, as the `artifact` tool and the sketch rule ask.
struct ArtifactRequest {
  std::string action = "create";
  std::string key;
  std::string type = "html";
  std::string title = "Untitled";
  std::string content;
  /// Relative path to text, for a multi-file artifact.
  std::optional<std::vector<std::pair<std::string, std::string>>> files;
  std::optional<std::string> entry;
  std::string note;
  std::optional<std::string> session_id;
  std::optional<std::string> project_dir;
};

/// The artifact client as the loop uses it. The default cannot produce
/// artifacts. Called on the task thread.
class Artifacts {
 public:
  virtual ~Artifacts() = default;
  /// Stores the artifact and returns its metadata record; throws on failure.
  virtual Json produce(const ArtifactRequest& request);
  /// The tool result the model gets for a produced artifact.
  virtual std::string summary_for_model(const Json& meta) const;
};

// ---- peers -----------------------------------------------------------------

/// Other agent sessions (peers) as the loop uses them. The default has none.
/// Called on the task thread.
class Peers {
 public:
  virtual ~Peers() = default;
  /// Registers this session as a peer once; failures are silent.
  virtual void ensure_registered(const TaskContext& ctx) { (void)ctx; }
  /// Moves queued messages into pending (one block per message, joined to
  /// earlier text by a blank line) and tells the UI of each; failures silent.
  virtual void drain_into_context(const TaskContext& ctx, std::string& pending) {
    (void)ctx;
    (void)pending;
  }
  /// "busy" or "idle"; failures silent.
  virtual void set_status(const std::string& status) { (void)status; }
  /// One row per reachable peer (the `list_agents` lines without bullets).
  virtual std::vector<std::string> list_rows(const TaskContext& ctx) {
    (void)ctx;
    return {};
  }
  /// Delivers text to the peer named to; the status line for the model
  /// ("ERROR ..." when it was not delivered).
  virtual std::string send(const TaskContext& ctx, const std::string& to, const std::string& text);
};

// ---- skills ----------------------------------------------------------------

/// A skill as the loop needs it.
struct SkillInfo {
  std::string name;
  std::string description;
  std::string body;
  std::optional<std::filesystem::path> dir;
  std::string source = "builtin";
  bool subagent = false;
  std::optional<std::string> model;
  std::vector<std::string> allowed_tools;
};

/// The skills of a working folder. Default: none. Thread-safe.
class Skills {
 public:
  virtual ~Skills() = default;
  /// Every skill's name, in catalogue order.
  virtual std::vector<std::string> names(const std::filesystem::path& cwd) const {
    (void)cwd;
    return {};
  }
  /// The skill of that (trimmed) name, or none.
  virtual std::optional<SkillInfo> get(const std::filesystem::path& cwd,
                                       const std::string& name) const {
    (void)cwd;
    (void)name;
    return std::nullopt;
  }
  /// The text handed to the model when the skill runs inline.
  virtual std::string render(const SkillInfo& skill) const;
};

// ---- mentions --------------------------------------------------------------

/// `@path` mentions. Default: the prompt unchanged. Thread-safe.
class Mentions {
 public:
  virtual ~Mentions() = default;
  /// The prompt with the mentioned files appended.
  virtual std::string expand(const std::string& prompt, const std::filesystem::path& cwd) const {
    (void)cwd;
    return prompt;
  }
};

// ---- sub-agents --------------------------------------------------------------

/// Delegated sub-agents. The default runs none: every call is answered with
/// an error result.
class SubAgents {
 public:
  virtual ~SubAgents() = default;
  /// Runs the `task` calls of one turn (tells the UI `tool_call` and
  /// `tool_result` for each) and returns one outcome per call that finished,
  /// in completion order. Throws RateLimited when a sub-agent hit the limit.
  virtual std::vector<ToolOutcome> run_tasks(const TaskContext& ctx,
                                             const std::vector<ToolCall>& calls);
  /// Runs a sub-agent skill with the arguments; its report. Never throws.
  virtual std::string run_skill_subagent(const TaskContext& ctx, const SkillInfo& skill,
                                         const std::string& args);
  /// Called when a session starts, on the agent's thread: a chance to tidy
  /// what an earlier run left behind and tell ctx.ui. Default: nothing.
  virtual void session_start(const TaskContext& ctx) { (void)ctx; }
  /// Called when the agent closes: cancels sub-agents still running from an
  /// abandoned fan-out and waits a bounded time for them to clean up.
  virtual void close() {}
};

// ---- workflows -------------------------------------------------------------

/// A static workflow found for the `workflow` tool: its name, how many
/// sub-agents it would start, and the provider's own record.
struct WorkflowPlan {
  std::string name;
  std::size_t agent_count = 0;
  std::any record;
};

/// A script workflow found by name.
struct FoundScript {
  std::string script;
  /// The project's own file, which may stand in for a built-in of that name.
  bool from_project = false;
};

/// Multi-agent workflows. Default: none exist.
class Workflows {
 public:
  virtual ~Workflows() = default;
  /// The project's (or a built-in) script workflow of that name, or none.
  virtual std::optional<FoundScript> load_script(const std::filesystem::path& cwd,
                                                 const std::string& name) const {
    (void)cwd;
    (void)name;
    return std::nullopt;
  }
  /// The named static workflow when name is not empty, else one built from
  /// the inline stages (nullptr: none given); none when there is neither.
  virtual std::optional<WorkflowPlan> resolve(const std::filesystem::path& cwd,
                                              const std::string& name, const Json* stages) const {
    (void)cwd;
    (void)name;
    (void)stages;
    return std::nullopt;
  }
  /// The catalogue's names, in order.
  virtual std::vector<std::string> names(const std::filesystem::path& cwd) const {
    (void)cwd;
    return {};
  }
  /// Runs a static workflow; its report ("ERROR ..." on failure).
  virtual std::string run(const TaskContext& ctx, const WorkflowPlan& plan, const std::string& args);
  /// Runs a script workflow; its report ("ERROR ..." on failure).
  virtual std::string run_dynamic(const TaskContext& ctx, const std::string& script,
                                  const std::string& args);
};

// ---- the set ---------------------------------------------------------------

/// The services of one agent. A null member is replaced by its default when
/// the agent is built: the trivial bases above, TableHooks of the working
/// folder's settings for hooks, MemorySession for the session, NullBrowser
/// and the system clock.
struct AgentServices {
  std::shared_ptr<ToolTable> tools;
  std::shared_ptr<McpServers> mcp;
  std::shared_ptr<HookRunner> hooks;
  std::shared_ptr<Checkpoints> checkpoints;
  std::shared_ptr<SessionHandle> session;
  std::shared_ptr<Artifacts> artifacts;
  std::shared_ptr<Peers> peers;
  std::shared_ptr<Skills> skills;
  std::shared_ptr<Mentions> mentions;
  std::shared_ptr<SubAgents> subagents;
  std::shared_ptr<Workflows> workflows;
  std::shared_ptr<BrowserServices> browser;
  std::shared_ptr<Clock> clock;
};

}  // namespace kestrove::engine
