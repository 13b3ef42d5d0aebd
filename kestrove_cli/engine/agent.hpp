#pragma once
// The agent: one conversation between the user and a model, with the tools
// the model may call. A front end owns one Agent and calls run_task once per
// prompt; the loop streams the model's answer to the front end's AgentUI,
// runs the tool calls it asks for (under the permission decision, approval,
// hooks and checkpoints), and ends every task with exactly one `finish` or
// an error that propagates to the caller.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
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
#include "kestrove_cli/engine/exec_guard.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/engine/services.hpp"
#include "kestrove_cli/engine/session.hpp"

namespace kestrove::engine {

class AgentUI;
class Agent;

// ---- constants of the loop ---------------------------------------------------

/// Most characters (code points) of one tool result sent to the model.
inline constexpr std::size_t TOOL_OUTPUT_CAP = 80000;
/// What the cap keeps of a longer result: the first 70 % and the last 25 %.
inline constexpr std::size_t TOOL_OUTPUT_HEAD = TOOL_OUTPUT_CAP * 70 / 100;
inline constexpr std::size_t TOOL_OUTPUT_TAIL = TOOL_OUTPUT_CAP * 25 / 100;
/// Shown when a model call was refused for rate or quota.
inline constexpr std::string_view RATE_LIMIT_MSG =
    "Daily free-model limit reached — resets at midnight UTC. Switch model with /model, or add "
    "your own key.";
/// Consecutive iterations over the context limit that end the task.
inline constexpr int OVER_LIMIT_ITERATIONS = 6;
/// Most sub-agents one `workflow` call may start.
inline constexpr std::size_t WORKFLOW_AGENT_CAP = 8;
/// The network wait: first wait, ceiling, and how often a wait reads the
/// cancel flag.
inline constexpr std::chrono::milliseconds NETWORK_WAIT_FIRST{2000};
inline constexpr std::chrono::milliseconds NETWORK_WAIT_MAX{30000};
inline constexpr std::chrono::milliseconds NETWORK_WAIT_SLICE{250};

/// The answers given to tool calls that were never run because the task
/// ended first, so that the conversation holds no unanswered tool call (which
/// every provider rejects on the next request or on a resume).
inline constexpr std::string_view NOT_RUN_INTERRUPTED =
    "ERROR: not run — the task was interrupted before this tool call completed.";
inline constexpr std::string_view NOT_RUN_RATE_LIMITED =
    "ERROR: not run — the task stopped at a rate limit before this tool call completed.";
inline constexpr std::string_view NOT_RUN_FAILED =
    "ERROR: not run — the task ended with an error before this tool call completed.";

// ---- helpers of the loop (pure, thread-safe) ------------------------------------

/// A tool result as the model gets it: at most TOOL_OUTPUT_CAP code points
/// pass unchanged; a longer text keeps its first TOOL_OUTPUT_HEAD and last
/// TOOL_OUTPUT_TAIL code points around a marker naming how many were left
/// out.
std::string cap_tool_output(const std::string& text);

/// Whether a prompt asks for a sketch to review before approving.
bool wants_sketch(std::string_view prompt);

/// Whether a model call's failure is a rate limit: RateLimited, an HTTP
/// status 429, or an error type named for a rate limit.
bool is_rate_limit_error(const std::exception_ptr& error);

/// Whether a model call's failure is a network failure worth waiting out:
/// never a file-system error; socket-level system errors and the HTTP
/// client's network errors (not a cancel, not an over-size body); error
/// types named for time-outs, connections, networks, protocols, pools or
/// TLS; else a message naming such a failure. A ProviderError (an error
/// event inside an answer stream, a broken stream) never is. Pure.
bool is_network_error(const std::exception_ptr& error);

/// The agent's permission rules for config: allow = the launch allow rules
/// then the settings files' (user, then project); ask = the settings'; deny
/// = the launch deny rules then the settings'. Thread-safe.
PermissionLists agent_rules(const Config& config);

/// The mode a permission decision uses: mode itself, except that while a
/// settings file named in rules.problems cannot be read (its deny rules and
/// hooks are unknown), the modes that approve on their own ("auto",
/// "acceptEdits", "bypassPermissions") ask instead. Pure.
std::string effective_permission_mode(const std::string& mode, const PermissionLists& rules);

/// The self-contained HTML page of a sketch artifact. Pure.
std::string sketch_page(const std::string& title, const std::string& text);

// ---- what building and closing an agent uses -----------------------------------------

/// Builds the provider adapter for a configuration and a system prompt.
/// build_adapter unless a caller installs another (tests, sub-agents).
using AdapterFactory =
    std::function<std::unique_ptr<Adapter>(const Config& config, const std::string& system)>;

/// Peers that are also left when the agent closes. The default (and plain
/// Peers) does nothing on leaving.
class PeerDirectory : public Peers {
 public:
  /// Leaves the peer directory; failures silent.
  virtual void shutdown() {}
};

/// The session store's handle (session::Session) as the loop's session
/// record. Thread-safe.
class StoredSession : public SessionHandle {
 public:
  explicit StoredSession(session::Session session) : session_(std::move(session)) {}
  std::string id() const override { return session_.id(); }
  std::optional<std::string> parent() const override { return session_.parent(); }
  std::string root() const override { return session_.root(); }
  /// Writes the record file (and its mirror); throws when it cannot be
  /// written, leaving the previous file.
  void save(const std::vector<Json>& messages, const std::string& model,
            const std::string& provider, const std::string& cwd) override;
  const session::Session& handle() const { return session_; }

 private:
  session::Session session_;
};

/// The text pieces of the system prompt that other modules provide.
struct SystemPromptParts {
  std::string project_context;  ///< the folder's project memory ("" when none)
  std::string skills_catalog;   ///< the skills catalogue ("" when it failed)
  std::string browser_safety;   ///< the browser guidance for config.chrome
};

/// The base prompt with the working folder filled in. Pure.
std::string base_system_prompt(const std::string& cwd);

/// The system prompt of config, in this order: the base prompt; the project
/// memory under its heading (when there is any); the skills catalogue; the
/// browser guidance (when `browser` or `chrome` is on); the strict
/// grounding section (when `grounded` is on). Pure.
std::string build_system_prompt(const Config& config, const SystemPromptParts& parts);

/// What make_agent builds an agent from besides the configuration and the
/// UI. Every member may be left empty for its default.
struct AgentDeps {
  /// The loop's services. Defaults beyond those of the Agent constructor:
  /// a CheckpointStore, the project's skills and `@path` mentions, and the
  /// session (new or resumed) from the session store.
  AgentServices services;
  /// Default: build_adapter.
  AdapterFactory adapter_factory;
  /// Project memory of a folder. Default: load_project_context.
  std::function<std::string(const std::filesystem::path&)> project_context;
  /// Skills catalogue of a folder. Default: the skills module's catalog.
  std::function<std::string(const std::filesystem::path&)> skills_catalog;
  /// The MCP server definitions of a configuration. Default:
  /// load_mcp_servers with the browser, Chrome and headless settings.
  std::function<Json(const Config&)> mcp_servers;
  /// Stops the background shells started for a working folder (the text
  /// given to the tools); called by close. Default: nothing to stop.
  std::function<void(const std::string& cwd)> stop_shells;
  /// When not 0: a resumed own session longer than this is read newest
  /// first (session::load_newest); the older messages are parsed on a
  /// thread of the agent's and restored by settle_conversation, which every
  /// use of the conversation calls first. 0: read whole before returning.
  std::size_t resume_newest = 0;
};

/// Builds an agent for the configuration: permission rules, hooks and an
/// empty checkpoint stack, the system prompt, the provider adapter, the MCP
/// server configuration, and a new session, or the one config.resume names
/// ("__last__": the folder's newest; "__pick__" finds nothing here), taken
/// over or, for a record of the other assistant or with config.fork,
/// forked. A record whose messages the adapter cannot take starts an empty
/// conversation in a fork, so the stored file is never overwritten by it.
/// Throws only what building the adapter throws (NotLoggedIn with
/// SIGN_IN_MESSAGE when nobody is signed in to the backend). Call from the
/// thread that will own the agent.
std::unique_ptr<Agent> make_agent(SharedConfig& config, AgentUI& ui, AgentDeps deps = {});

/// One user turn of the conversation: its index in the adapter's dump and
/// its text; for a prompt this agent ran, also what the user typed (before
/// mentions were expanded and context was added) and its attached images.
struct UserTurn {
  long index = 0;
  std::string text;
  std::optional<std::string> typed;
  std::vector<std::string> images;
};

/// Returned by Agent::undo when there is nothing to undo.
inline constexpr std::string_view NOTHING_TO_UNDO = "Nothing to undo.";

// ---- the agent ---------------------------------------------------------------------

/// One conversation. A caller runs at most one task at a time per Agent;
/// request_cancel, set_ui and the accessors marked so may be called from any
/// thread. Services, the adapter and the rule lists are otherwise used only
/// by the thread running the task (and by sub-agent threads through the
/// services, which guard themselves).
class Agent {
 public:
  /// Builds an agent around a provider adapter holding the conversation.
  /// config is shared with the front end, which may change it between
  /// tasks; each task works on a snapshot taken at its start, except the
  /// permission mode, which every permission decision reads afresh. Null services
  /// get their defaults (see AgentServices). The permission rules are the
  /// configuration's launch rules followed by those of the settings files.
  /// The MCP servers are started by connect_mcp and closed by close; peers
  /// that are a PeerDirectory are left by close.
  /// make_agent builds agents the way the program does; this constructor
  /// is the seam for tests and for callers that bring their own adapter.
  Agent(SharedConfig& config, AgentUI& ui, std::unique_ptr<Adapter> adapter,
        AgentServices services = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  /// What run_task does with a cancel asked before it starts.
  enum class EarlierCancel {
    clear,  ///< forgotten: the stop of an earlier run does not end this one
    keep,   ///< kept: the caller cleared the flag when it took the prompt, so a
            ///< cancel since then is this prompt's and ends it at once
  };

  /// Runs one prompt to its end: the outcome reaches the UI through
  /// `finish`, except an error that is not handled, which propagates after
  /// the session has been saved. images are local image file paths.
  void run_task(const std::string& task, const std::vector<std::string>& images = {},
                EarlierCancel earlier = EarlierCancel::clear);

  /// Asks the running task to stop at its next check. Any thread, any time;
  /// a no-op when no task runs (the next run_task clears the flag).
  void request_cancel();
  /// Whether the cancel flag is set. Any thread.
  bool cancel_requested() const;
  /// Clears the cancel flag before work that runs outside run_task (a
  /// workflow command), as run_task does at its start, so that the stop of
  /// an earlier run does not end it. Any thread; call between tasks.
  void clear_cancel();

  /// path with a leading "~" expanded, a relative path taken relative to
  /// the working folder. Any thread.
  std::filesystem::path resolve_path(const std::string& path) const;

  /// Replaces the UI for the next tasks (a running task keeps the one it
  /// started with). Any thread.
  void set_ui(AgentUI& ui);
  /// The UI of the next task. Any thread.
  AgentUI& ui() const;

  /// Text queued for the next prompt's context block, joined to earlier
  /// text by one line break (empty text changes nothing). Between tasks.
  void add_pending_context(std::string_view text);
  const std::string& pending_context() const { return pending_context_; }

  /// Switches control of the user's own Chrome on: sets the configuration's
  /// `chrome`, queues the Chrome guidance in the pending context unless the
  /// system prompt already holds it, starts the agent's one extension
  /// bridge when none runs yet and waits up to wait_seconds for the
  /// extension. Whether it is connected (false when the bridge cannot
  /// start). A front end's worker thread, between tasks.
  bool start_chrome_bridge(double wait_seconds = 5.0);
  /// Why the last start_chrome_bridge could not set the bridge up; empty
  /// when it could.
  std::string chrome_start_error() const;

  SharedConfig& config() { return config_; }
  /// The adapter, holding the whole conversation (settle_conversation is
  /// called first, which may wait for a resumed session's older messages).
  Adapter& adapter() {
    settle_conversation();
    return *adapter_;
  }
  /// Whether the conversation is whole in the adapter (a resumed session's
  /// older messages restored, or found unreadable), so that adapter() does
  /// not wait. Never waits itself. Any thread.
  bool conversation_ready() const;
  /// For a session resumed newest first: waits until its older messages are
  /// parsed and restores the whole conversation into the adapter, once;
  /// older_seen, when given, first sees the whole conversation (only on the
  /// call that restores it). False when nothing was left to restore, or the
  /// older messages could not be read: then, as when restoring fails, the
  /// conversation is empty and the session a fork, so the stored file is
  /// not replaced. Any thread, between tasks.
  bool settle_conversation(const std::function<void(const std::vector<Json>&)>& older_seen = {}) const;
  /// Whether the older messages of a session resumed newest first turned out
  /// unreadable (see settle_conversation). Any thread.
  bool conversation_lost() const;
  const PermissionLists& rules() const { return rules_; }
  const AgentServices& services() const { return services_; }
  /// How the agent builds adapters (sub-agents and workflows build theirs
  /// with it).
  const AdapterFactory& adapter_factory() const { return adapter_factory_; }
  /// The session's id. Any thread.
  std::string session_id() const;
  /// The session record handle. Any thread.
  std::shared_ptr<SessionHandle> session() const;
  /// Whether the last save of the conversation failed, so the session file
  /// lacks its latest turns. Any thread.
  bool session_unsaved() const { return session_unsaved_.load(); }
  /// Replaces the session record handle (a fork or a resume); the next save
  /// writes through it. Between tasks, from any thread.
  void set_session(std::shared_ptr<SessionHandle> session);

  // ---- session lifecycle. Front ends call these between tasks, from the
  // thread that runs the tasks, unless said otherwise. --------------------

  /// Opens the session: registers it as a peer, tells the UI `start`, warns
  /// (`warning`) of each settings file that cannot be used, shows a resumed
  /// conversation ("resumed session <id> (<n> messages)" and `replay`), the
  /// plan-mode notice, and runs the SessionStart hook, whose
  /// text goes into the first prompt's context. Call once, before the first
  /// task.
  void start_session();

  /// Starts the configured MCP servers, once per agent (a failure is not
  /// retried), and answers the names of those that came up; a later call
  /// answers the same names. May run on a worker thread; a call while the
  /// first is still starting servers answers at once with no names.
  std::vector<std::string> connect_mcp();

  /// Status lines about the MCP servers after connect_mcp: the servers that
  /// came up with the number of MCP tools, one warning per failure (the
  /// install hint for the automatic browser server) and one per server still
  /// starting. Each failure is named once, here or by report_mcp_changes.
  void report_mcp_status();

  /// Status lines on ui for what happened to the MCP servers since they were
  /// last reported: a failure not named yet, and the end of each start that
  /// report_mcp_status found still running ("MCP connected: <name> (<n>
  /// tools)" or its failure). Nothing after close. Thread-safe; the loop
  /// calls it every iteration.
  void report_mcp_changes(AgentUI& ui);
  /// The same on the agent's own UI (a front end that started a server
  /// itself names its failure at once).
  void report_mcp_changes() { report_mcp_changes(*ui_.load()); }

  /// After report_mcp_status found servers still starting: blocks until
  /// their starts end (bounded by the servers' start time-out, or close) and
  /// reports them as report_mcp_changes does. Returns at once when none was
  /// starting. For a front end's worker thread.
  void await_mcp_start();

  /// One headless task: start_session, connect_mcp, report_mcp_status and
  /// run_task with the configuration's task. Returns 0; an error of the
  /// task propagates.
  int run();

  /// Ends the agent: the SessionEnd hook, the folder's background shells,
  /// the adapter, the MCP servers, the peer directory and the sub-agents
  /// still running, each step run even when an earlier one failed. Never
  /// throws.
  void close();

  /// Switches the model (trimmed id): false, changing nothing, for an empty
  /// id or the current model. Otherwise builds the new adapter with the same
  /// system prompt first (its failure propagates and leaves the agent and
  /// the configuration as they were), then sets the configuration's model,
  /// closes the old adapter and restores the conversation into the new one
  /// (failures ignored). The session id stays.
  bool set_model(const std::string& model);

  /// The user messages of the conversation, in order, with their index in
  /// the adapter's dump and their plain text (trimmed); compaction summaries
  /// and messages that only carry tool results are left out. The prompts
  /// run_task took in this agent's life carry what was typed and attached
  /// (that is kept in memory only, never in the stored session).
  std::vector<UserTurn> user_turns() const;
  /// Only their texts (the prompt history of a resumed session): a long
  /// conversation's turns without a record each.
  std::vector<std::string> user_texts() const;

  /// Drops the message at index of the dump and everything after it; saves
  /// the session when something was removed. The number removed.
  int rewind_to(long index);

  /// Undoes the newest checkpoint: its summary, or NOTHING_TO_UNDO.
  std::string undo();

  /// Branches the session: new id, parent = the current id, root = the
  /// current root. Nothing is written now; the next save writes the new
  /// file and the old one stays. Returns the new id. Any thread.
  std::string fork_session();

  /// Rebuilds the allow, ask and deny rules from the launch rules and the
  /// settings files as they are now.
  void reload_permissions();

  /// The number of messages restored from a resumed session (0 otherwise).
  int restored() const { return restored_; }
  /// The system prompt the adapter holds.
  const std::string& system_prompt() const { return adapter_->system(); }
  /// The MCP server definitions this agent starts.
  const Json& mcp_servers() const { return mcp_servers_; }

 private:
  friend std::unique_ptr<Agent> make_agent(SharedConfig&, AgentUI&, AgentDeps);
  struct Task;

  void run_loop(Task& task);
  TurnResult run_turn_resilient(Task& task, const std::vector<Json>& tools);
  void wait_for_network(std::chrono::milliseconds wait);
  /// What the context budget of one iteration decided.
  enum class Budget {
    go,    ///< the conversation fits: ask the model
    skip,  ///< still over the limit: go straight to the next iteration
    stop,  ///< over the limit too long: the task has been finished
  };
  Budget budget_context(Task& task, long limit, int& over_limit);
  std::vector<Json> offered_tools();
  /// Whether name is a browser tool of an automatic automation server while
  /// the extension is connected: those drive the browser past the consent
  /// the extension's own tools ask, so they are neither offered nor run.
  bool automation_tool_shadowed(std::string_view name) const;
  /// Runs a turn's tool calls and hands their results to the adapter; false
  /// when the task has been finished (a rate limit).
  bool run_tool_calls(Task& task, const TurnResult& turn);
  ToolOutcome handle_call(Task& task, const ToolCall& call);
  ToolOutcome handle_ask_user(Task& task, const ToolCall& call);
  ToolOutcome handle_artifact(Task& task, const ToolCall& call);
  ToolOutcome handle_list_agents(Task& task, const ToolCall& call);
  ToolOutcome handle_send_message(Task& task, const ToolCall& call);
  ToolOutcome handle_skill(Task& task, const ToolCall& call);
  ToolOutcome handle_workflow(Task& task, const ToolCall& call);
  ToolOutcome handle_mcp(Task& task, const ToolCall& call);
  ToolOutcome handle_builtin(Task& task, const ToolCall& call);
  std::optional<std::string> gate_side_effect(Task& task, const ToolCall& call,
                                              const ToolInfo& tool, const std::string& detail,
                                              bool exec_guarded = false);
  /// The exec guard policy a run_command call runs under; nullptr when no
  /// rule on shell commands needs one, or the guard cannot watch this
  /// command (said once per session and reason).
  std::shared_ptr<const ExecGuardPolicy> exec_guard_policy(Task& task, const ToolCall& call);
  bool ask_side_effect(Task& task, const ToolCall& call, const ToolInfo& tool,
                       const std::string& detail);
  void finish(Task& task, bool ok, const std::optional<std::string>& note = std::nullopt);
  void auto_sketch_artifact(Task& task);
  /// Saves the conversation; the error when the record could not be written.
  std::optional<std::string> save_session();
  HookResult run_lifecycle_hook(Task& task, std::string_view event, const HookVariables& vars);

  // Fields, in the order of the agent's data model.
  SharedConfig& config_;
  std::atomic<AgentUI*> ui_;
  PermissionLists rules_;  // allow, ask, deny
  std::shared_ptr<Checkpoints> checkpoints_;
  std::shared_ptr<HookRunner> hooks_;
  std::atomic<bool> cancel_{false};
  bool sketch_requested_ = false;
  bool artifact_created_this_turn_ = false;
  std::string pending_context_;
  std::shared_ptr<BrowserServices> chrome_;  // holds the session's consent sets
  std::vector<std::string> turn_screenshots_;
  std::shared_ptr<Peers> peers_;
  std::unique_ptr<Adapter> adapter_;  // holds the system prompt
  std::shared_ptr<McpServers> mcp_;
  std::shared_ptr<SessionHandle> session_;  // guarded by session_mutex_
  int restored_ = 0;
  // A conversation resumed newest first, until settle_conversation.
  struct Pending;
  std::shared_ptr<Pending> pending_;
  // The session id a resume named that gave no conversation (none found, or
  // one with nothing to restore); said at the session's start.
  std::string resume_missing_;

  AgentServices services_;  // the whole set, defaults filled in
  std::shared_ptr<PeerDirectory> peer_directory_;  // services_.peers when it is one
  Json mcp_servers_ = Json::object();
  AdapterFactory adapter_factory_;
  std::function<void(const std::string&)> stop_shells_;
  std::atomic<bool> mcp_started_{false};
  mutable std::mutex mcp_mutex_;
  std::vector<std::string> mcp_names_;  // guarded by mcp_mutex_
  // What the status lines have said about the servers' starts.
  std::mutex mcp_report_mutex_;
  std::vector<std::pair<std::string, std::string>> mcp_failures_said_;  // guarded by it
  std::set<std::string> mcp_waiting_;  // said "still starting"; guarded by it
  std::set<std::string> exec_guard_off_said_;  // why the exec guard could not run; task thread only
  std::atomic<bool> mcp_closing_{false};
  void new_mcp_failures(std::vector<std::pair<std::string, std::string>>& lines);
  mutable std::mutex session_mutex_;
  std::mutex save_mutex_;  // one save at a time, from any thread
  std::atomic<bool> session_unsaved_{false};  // the last save failed
  std::atomic<bool> unsaved_told_{false};     // the user was told once
  // The prompts run here as typed, by the stored text of the message each
  // became (which may hold expanded files and added context).
  struct TypedPrompt {
    std::string stored;
    std::string typed;
    std::vector<std::string> images;
  };
  std::vector<TypedPrompt> typed_prompts_;  // guarded by typed_mutex_
  mutable std::mutex typed_mutex_;
};

}  // namespace kestrove::engine
