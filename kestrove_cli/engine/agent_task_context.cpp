#include "kestrove_cli/engine/agent_task_context.hpp"

#include "kestrove_cli/engine/agent.hpp"

namespace kestrove::engine {

AgentTaskContext::AgentTaskContext(Agent& agent)
    : config(agent.config().snapshot()),
      ctx{config,
          agent.ui(),
          [&agent] { return agent.cancel_requested(); },
          agent.session_id(),
          agent.rules(),
          &agent.services(),
          agent.adapter_factory()} {}

}  // namespace kestrove::engine
