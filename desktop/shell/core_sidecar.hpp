#pragma once
// The command-line program's processes that the desktop program keeps beside
// itself (the local agent, the offline host, the folder hosts).
#include <memory>
#include <optional>
#include <vector>

#include <sys/types.h>

#include "desktop/runner/locked.hpp"

namespace kestrove::desktop::framework {
class App;
}

namespace kestrove::desktop {

/// The operating system's handle of a started child: dropping it neither
/// stops nor reaps the process.
struct ChildRecord {
  pid_t pid = -1;
  bool waited = false;
};

/// Kills the child's process group with SIGKILL (the child itself when it
/// leads none) and reaps it.
void kill_and_wait(ChildRecord& child);

struct SidecarState {
  runner::Locked<std::optional<ChildRecord>> local_agent;
  runner::Locked<std::optional<ChildRecord>> offline_host;
  /// In start order.
  runner::Locked<std::vector<ChildRecord>> folder_hosts;
};

/// Kills and reaps every child the state holds: the local agent, the offline
/// host, then each folder host in start order. Any thread.
void stop_all_sidecars(SidecarState& state);
/// The same on the application's managed SidecarState; nothing when none.
void stop_all_sidecars(framework::App& app);

}  // namespace kestrove::desktop
