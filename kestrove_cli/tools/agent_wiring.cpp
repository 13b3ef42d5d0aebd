#include "kestrove_cli/tools/agent_wiring.hpp"

#include "kestrove_cli/tools/mcp_client.hpp"
#include "kestrove_cli/tools/registry.hpp"
#include "kestrove_cli/tools/shell.hpp"

namespace kestrove::tools {

engine::AgentDeps agent_deps(engine::AgentDeps deps) {
  if (!deps.services.tools) deps.services.tools = std::make_shared<BuiltinToolTable>();
  if (!deps.services.mcp) deps.services.mcp = std::make_shared<StdioMcpServers>(mcp_options_from_env());
  if (!deps.stop_shells) deps.stop_shells = [](const std::string& cwd) { reap_all(cwd); };
  return deps;
}

}  // namespace kestrove::tools
