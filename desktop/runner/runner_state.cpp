#include "desktop/runner/runner_state.hpp"

namespace kestrove::desktop::runner {

RunnerState::~RunnerState() {
  client.with([](auto& c) { c.reset(); });
  pending_approvals.with([](auto& m) { m.clear(); });
  running.with([](auto& m) { m.clear(); });
  root.with([](auto& r) { r.reset(); });
  terminals.with([](auto& m) { m.clear(); });
  results.with([](auto& m) { m.clear(); });
  chosen_root.with([](auto& r) { r.reset(); });
}

}  // namespace kestrove::desktop::runner
