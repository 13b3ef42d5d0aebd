#include "kestrove_cli/cli/agent_setup.hpp"

#include "kestrove_cli/tools/agent_wiring.hpp"

namespace kestrove::cli {

std::unique_ptr<engine::Agent> build_agent(engine::SharedConfig& config, engine::AgentUI& ui) {
  return engine::make_agent(config, ui, tools::agent_deps());
}

}  // namespace kestrove::cli
