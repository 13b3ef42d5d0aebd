#pragma once
// The client for external MCP tool servers over the stdio transport: each
// server is a child process in its own process group that speaks JSON-RPC 2.0
// as one JSON message per line on its standard input and output. One server
// thread per StdioMcpServers owns every server process and pipe; callers hand
// it work and wait, with a time-out, on the answer.
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json_forms.hpp"
#include "kestrove_cli/engine/services.hpp"

namespace kestrove::tools {

/// Longest tool description offered to the model, in characters.
inline constexpr std::size_t MAX_MCP_DESCRIPTION_CHARS = 1000;

/// Waits and limits of one server set. The defaults are the product's; tests
/// shorten them.
struct McpOptions {
  /// How long `connect` waits for each server, one after another.
  std::chrono::milliseconds ready_wait{30000};
  /// How long one tool call may take.
  std::chrono::milliseconds call_timeout{120000};
  /// How long a server's whole start may take: the process, the answer to
  /// initialize and the first tool list. A server not up by then is ended and
  /// its failure recorded. Longer than ready_wait, so a slow server still
  /// comes up after connect has answered.
  std::chrono::milliseconds start_timeout{120000};
  /// Longest message line a server may send; a longer one fails the requests
  /// waiting on that server and is skipped.
  std::size_t max_message_bytes = 8 * 1024 * 1024;
  /// After SIGTERM, how long a server's process group has before SIGKILL.
  std::chrono::milliseconds kill_grace{1000};
};

/// The product's options with the start time-out taken from
/// KESTROVE_MCP_START_TIMEOUT_MS when that holds a positive number of
/// milliseconds. Reads the environment; thread-safe as getenv is.
McpOptions mcp_options_from_env();

/// Where one server stands.
enum class McpServerStatus {
  none,       ///< never started, or disconnected
  starting,   ///< started, handshake not finished
  connected,  ///< handshake done, its tools offered
  failed,     ///< failed to start or ended; the reason is in errors()
};

/// The MCP servers of one agent, spoken to over stdio. Every public function
/// is thread-safe; no lock is held while waiting for a server or a call.
class StdioMcpServers : public engine::McpServers {
 public:
  explicit StdioMcpServers(McpOptions options = {});
  /// Ends every server process (as close does).
  ~StdioMcpServers() override;

  /// Starts the servers of definitions (server name -> {command, args, env,
  /// _auto}) and answers the names that came up within ready_wait each, in
  /// the order given. A name already held is disconnected first. A server ready
  /// after its wait still adds its tools then; a failure is recorded in
  /// errors(). Blocks for at most ready_wait per server; never throws.
  std::vector<std::string> connect(const common::Json& definitions) override;

  /// The connected servers' tools {name, description, input_schema}, in the
  /// order the servers came up and each server's listing order; tool names
  /// are "mcp__<server>__<tool>".
  std::vector<common::Json> tools() const;
  std::vector<common::Json> tool_schemas() const override { return tools(); }

  /// The tools of one server only, in the same form.
  std::vector<common::Json> server_tools(const std::string& server) const;

  /// True when name begins "mcp__".
  bool is_mcp_tool(std::string_view name) const override;

  /// Calls the tool of that full name with input (an object; anything else
  /// is sent as {}) and answers its text: the content items joined by LF,
  /// "(no content)" when there are none, "ERROR: <text>" when the server
  /// flags an error. "ERROR: unknown MCP tool <name>" when no connected
  /// server offers it; "ERROR: MCP call failed: <reason>" on a time-out
  /// (call_timeout), a server that ends or answers garbage. Never throws.
  std::string call(const std::string& name, const common::Json& input) override;

  /// Stops that server (its whole process group) and forgets its tools and
  /// its error; the others keep running. Returns once the process is gone.
  void disconnect(const std::string& name);

  /// Stops every server and the server thread; errors() and auto_servers()
  /// stay. A later connect starts a new thread.
  void close() override;

  /// Server name -> why it failed, in the order the failures happened.
  std::vector<std::pair<std::string, std::string>> errors() const override;

  /// Names of the servers started from a definition with `_auto` true.
  std::set<std::string> auto_servers() const override;

  /// Where the server of that name stands.
  McpServerStatus status(const std::string& name) const;

  /// Names of the servers still starting, in name order.
  std::vector<std::string> starting() const override;

  /// Waits until no server is starting: each start ends by start_timeout,
  /// and close ends them all. True when none is starting any more.
  bool wait_started() override;

  StdioMcpServers(const StdioMcpServers&) = delete;
  StdioMcpServers& operator=(const StdioMcpServers&) = delete;

  struct State;  // shared with the server thread

 private:
  McpOptions options_;
  std::shared_ptr<State> state_;
};

/// The text of a tools/call result: text items as they are, other items as
/// a short bracketed description, joined by LF; "(no content)" when there
/// are none; "ERROR: " in front when `isError` is true. Pure.
std::string mcp_result_text(const common::Json& result);

/// The generic schema of one listed MCP tool: name "mcp__<server>__<tool>",
/// the description cut to MAX_MCP_DESCRIPTION_CHARS characters ("" when
/// none), and the inputSchema or {"type": "object", "properties": {}} when it
/// is missing or empty. Pure.
common::Json mcp_tool_schema(const std::string& server, const common::Json& tool);

}  // namespace kestrove::tools
