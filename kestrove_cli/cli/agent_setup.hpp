#pragma once
// How the command line builds an agent from the program's real pieces: the
// built-in tool table, the MCP servers, the reaping of the run folder's
// background shells, the sub-agents, the workflows, the artifact client and
// the peer agents.
#include <cstddef>
#include <memory>

#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/agent_ui.hpp"
#include "kestrove_cli/engine/config.hpp"

namespace kestrove::cli {

/// Builds the agent of one run for config, reporting to ui. Throws what
/// building the provider adapter throws (NotLoggedIn when nobody is signed
/// in to the backend). Call from the thread that will run its tasks.
std::unique_ptr<engine::Agent> build_agent(engine::SharedConfig& config, engine::AgentUI& ui,
                                           std::size_t resume_newest = 0);

}  // namespace kestrove::cli
