#pragma once
// The runner.* relay events and their handlers, in registration order.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_forms.hpp"

namespace kestrove::desktop::runner {

struct LinkContext;

/// Runs on the link's event thread, one event at a time: work that may wait
/// (an approval, a child process) goes to a task of its own.
using RelayHandler = std::function<void(const LinkContext& ctx, const common::Json& payload)>;

/// The handled runner.* events (other events are ignored).
const std::vector<std::pair<std::string, RelayHandler>>& runner_event_handlers();

}  // namespace kestrove::desktop::runner
