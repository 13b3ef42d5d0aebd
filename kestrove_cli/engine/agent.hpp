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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_cli/engine/adapters/base.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/engine/services.hpp"

namespace kestrove::engine {

class AgentUI;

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
/// TLS; else a message naming such a failure.
bool is_network_error(const std::exception_ptr& error);

/// The self-contained HTML page of a sketch artifact. Pure.
std::string sketch_page(const std::string& title, const std::string& text);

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
  /// tasks; each task works on a snapshot taken at its start. Null services
  /// get their defaults (see AgentServices). The permission rules are the
  /// configuration's launch rules followed by those of the settings files.
  Agent(SharedConfig& config, AgentUI& ui, std::unique_ptr<Adapter> adapter,
        AgentServices services = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  /// Runs one prompt to its end: the outcome reaches the UI through
  /// `finish`, except an error that is not handled, which propagates after
  /// the session has been saved. images are local image file paths.
  void run_task(const std::string& task, const std::vector<std::string>& images = {});

  /// Asks the running task to stop at its next check. Any thread, any time;
  /// a no-op when no task runs (the next run_task clears the flag).
  void request_cancel();
  /// Whether the cancel flag is set. Any thread.
  bool cancel_requested() const;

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

  SharedConfig& config() { return config_; }
  Adapter& adapter() { return *adapter_; }
  const PermissionLists& rules() const { return rules_; }
  const AgentServices& services() const { return services_; }
  /// The session's id. Any thread.
  std::string session_id() const;
  /// The session record handle. Any thread.
  std::shared_ptr<SessionHandle> session() const;
  /// Replaces the session record handle (a fork or a resume); the next save
  /// writes through it. Between tasks, from any thread.
  void set_session(std::shared_ptr<SessionHandle> session);

 private:
  struct Task;

  void run_loop(Task& task);
  TurnResult run_turn_resilient(Task& task, const std::vector<Json>& tools);
  void wait_for_network(std::chrono::milliseconds wait);
  void budget_context(Task& task, long limit, int& over_limit, bool& stop, bool& skip);
  std::vector<Json> offered_tools();
  void run_tool_calls(Task& task, const TurnResult& turn, bool& stopped);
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
                                              const ToolInfo& tool, const std::string& detail);
  bool ask_side_effect(Task& task, const ToolCall& call, const ToolInfo& tool,
                       const std::string& detail);
  void finish(Task& task, bool ok, const std::optional<std::string>& note = std::nullopt);
  void auto_sketch_artifact(Task& task);
  void save_session();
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
  std::shared_ptr<McpTools> mcp_;
  std::shared_ptr<SessionHandle> session_;  // guarded by session_mutex_
  int restored_ = 0;

  AgentServices services_;  // the whole set, defaults filled in
  mutable std::mutex session_mutex_;
  std::mutex save_mutex_;  // one save at a time, from any thread
};

}  // namespace kestrove::engine
