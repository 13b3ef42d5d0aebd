#pragma once
// The tool suite's pieces of an agent: the built-in tool table, the MCP
// manager behind the agent's MCP seam, and the reaping of the folder's
// background shells when the agent closes. The engine cannot reach the tool
// suite itself, so front ends build their agents with these deps.
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/tools/mcp_client.hpp"

namespace kestrove::tools {

/// The tool suite's MCP manager as the agent sees it: every call is passed
/// on to the manager. Thread-safe as MCPManager is.
class AgentMcp : public engine::McpManager {
 public:
  explicit AgentMcp(std::shared_ptr<MCPManager> manager = std::make_shared<MCPManager>())
      : manager_(std::move(manager)) {}

  std::vector<engine::Json> tool_schemas() const override { return manager_->tool_schemas(); }
  bool is_mcp_tool(std::string_view name) const override { return manager_->is_mcp_tool(name); }
  std::string call(const std::string& name, const engine::Json& input) override {
    return manager_->call(name, input);
  }
  std::vector<std::string> connect(const engine::Json& definitions) override {
    return manager_->connect(definitions);
  }
  std::vector<std::pair<std::string, std::string>> errors() const override {
    return manager_->errors();
  }
  std::set<std::string> auto_servers() const override { return manager_->auto_servers(); }
  void close() override { manager_->close(); }

  /// The manager itself (the front ends switch the browser server with it).
  MCPManager& manager() const { return *manager_; }

 private:
  std::shared_ptr<MCPManager> manager_;
};

/// deps with the tool suite filled in where empty: the built-in tool table,
/// a new MCP manager, and reap_all of the working folder on close.
engine::AgentDeps agent_deps(engine::AgentDeps deps = {});

}  // namespace kestrove::tools
