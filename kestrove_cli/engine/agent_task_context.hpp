#pragma once
// The task context of work done on an agent's behalf outside its turns (a
// slash command's workflow, a look at the peer directory).
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/engine/services.hpp"

namespace kestrove::engine {

class Agent;

/// The agent's configuration as it is now and a context over it: the
/// agent's UI, cancel flag, session id, rules, services and adapter
/// factory. ctx refers to config, so the pair neither copies nor moves.
/// Built on any thread; used as the agent's own tasks use theirs.
struct AgentTaskContext {
  explicit AgentTaskContext(Agent& agent);
  AgentTaskContext(const AgentTaskContext&) = delete;
  AgentTaskContext& operator=(const AgentTaskContext&) = delete;

  const Config config;
  TaskContext ctx;
};

}  // namespace kestrove::engine
