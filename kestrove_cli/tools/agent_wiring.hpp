#pragma once
// The tool suite's pieces of an agent: the built-in tool table, the stdio MCP
// servers behind the agent's MCP seam, and the reaping of the folder's
// background shells when the agent closes. The engine cannot reach the tool
// suite itself, so front ends build their agents with these deps.
#include "kestrove_cli/engine/agent.hpp"

namespace kestrove::tools {

/// deps with the tool suite filled in where empty: the built-in tool table,
/// new StdioMcpServers, and reap_all of the working folder on close.
engine::AgentDeps agent_deps(engine::AgentDeps deps = {});

}  // namespace kestrove::tools
