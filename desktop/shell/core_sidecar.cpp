#include "desktop/shell/core_sidecar.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include "desktop/framework/app.hpp"

namespace kestrove::desktop {

void kill_and_wait(ChildRecord& child) {
  if (child.pid <= 0 || child.waited) return;
  if (::kill(-child.pid, SIGKILL) != 0) ::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  child.waited = true;
}

void stop_all_sidecars(SidecarState& state) {
  // One lock at a time; each record is taken out before its child is killed.
  if (auto agent = state.local_agent.with([](auto& slot) { return std::exchange(slot, std::nullopt); }))
    kill_and_wait(*agent);
  if (auto host = state.offline_host.with([](auto& slot) { return std::exchange(slot, std::nullopt); }))
    kill_and_wait(*host);
  auto folders = state.folder_hosts.with([](auto& list) { return std::exchange(list, {}); });
  for (auto& f : folders) kill_and_wait(f);
}

void stop_all_sidecars(framework::App& app) {
  if (auto state = app.state<SidecarState>()) stop_all_sidecars(*state);
}

}  // namespace kestrove::desktop
