#include "desktop/runner/event_table.hpp"

#include "desktop/runner/approval.hpp"
#include "desktop/runner/runner_link.hpp"
#include "desktop/runner/runner_state.hpp"

namespace kestrove::desktop::runner {

const std::vector<std::pair<std::string, RelayHandler>>& runner_event_handlers() {
  static const std::vector<std::pair<std::string, RelayHandler>> table = {
      {"runner.result_ack", [](const LinkContext& c, const common::Json& p) { on_result_ack(*c.state, p); }},
      {"runner.approve", [](const LinkContext& c, const common::Json& p) { on_approve_event(*c.state, p); }},
  };
  return table;
}

}  // namespace kestrove::desktop::runner
