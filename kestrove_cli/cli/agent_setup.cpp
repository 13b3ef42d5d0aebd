#include "kestrove_cli/cli/agent_setup.hpp"

#include "kestrove_cli/account/artifact.hpp"
#include "kestrove_cli/agents/delegation.hpp"
#include "kestrove_cli/agents/workflow_run.hpp"
#include "kestrove_cli/browser/browser_tools.hpp"
#include "kestrove_cli/link/agent_peers.hpp"
#include "kestrove_cli/tools/agent_wiring.hpp"

namespace kestrove::cli {

std::unique_ptr<engine::Agent> build_agent(engine::SharedConfig& config, engine::AgentUI& ui,
                                           std::size_t resume_newest) {
  engine::AgentDeps deps = tools::agent_deps();
  deps.resume_newest = resume_newest;
  auto delegation = std::make_shared<agents::Delegation>();
  deps.services.subagents = delegation;
  deps.services.workflows = std::make_shared<agents::AgentWorkflows>(delegation);
  deps.services.artifacts = std::make_shared<account::ArtifactService>();
  deps.services.peers = std::make_shared<link::AgentPeers>();
  deps.services.browser = std::make_shared<browser::ChromeControl>();
  return engine::make_agent(config, ui, std::move(deps));
}

}  // namespace kestrove::cli
