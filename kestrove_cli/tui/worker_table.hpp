#pragma once
// The application's named workers: which of them are runs (one at a time:
// starting one cancels the other runs) and which run beside everything.
#include <string_view>

#include "kestrove_cli/termkit/workers.hpp"

namespace kestrove::tui {

/// The group of the run workers ("agent", "bash", "research", "workflow",
/// "local-setup"); an exclusive start cancels this group only, so voice
/// transcription, pull requests and browser connection go on.
inline constexpr std::string_view RUN_GROUP = "run";

/// Whether the worker of this name is a run (exclusive within RUN_GROUP).
bool is_run_worker(std::string_view name);
/// The options a worker of this name is started with.
termkit::WorkerOptions worker_options(std::string_view name);
/// Whether the end of this worker ends a run (the run teardown follows).
bool ends_a_run(std::string_view name);

}  // namespace kestrove::tui
