// ctest-label: desktop.framework
#include "desktop/shell/core_sidecar.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "tests/support/process_util.hpp"

namespace kestrove::desktop {
namespace {

// A child leading its own process group, with a grandchild in it.
ChildRecord spawn_group() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", "sleep 300 & sleep 300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return {pid, false};
}


TEST(Sidecars, StopAllKillsAndReapsEveryChildAndEmptiesTheSlots) {
  kestrove::testing::become_subreaper();  // the killed shells' orphans are reaped here
  SidecarState state;
  const ChildRecord agent = spawn_group(), host = spawn_group(), f1 = spawn_group(), f2 = spawn_group();
  state.local_agent.with([&](auto& s) { s = agent; });
  state.offline_host.with([&](auto& s) { s = host; });
  state.folder_hosts.with([&](auto& l) { l = {f1, f2}; });
  usleep(200 * 1000);  // let each shell start its grandchild

  stop_all_sidecars(state);

  for (const auto& c : {agent, host, f1, f2}) {
    EXPECT_EQ(::waitpid(c.pid, nullptr, WNOHANG), -1) << "already reaped: " << c.pid;
    EXPECT_TRUE(kestrove::testing::wait_group_gone(c.pid, std::chrono::seconds(5)))
        << "group " << c.pid << " outlived the stop";
  }
  EXPECT_FALSE(state.local_agent.with([](auto& s) { return s.has_value(); }));
  EXPECT_FALSE(state.offline_host.with([](auto& s) { return s.has_value(); }));
  EXPECT_TRUE(state.folder_hosts.with([](auto& l) { return l.empty(); }));

  stop_all_sidecars(state);  // nothing left: nothing happens
}

TEST(Sidecars, ChildThatEndedAlreadyIsOnlyReaped) {
  ChildRecord c = spawn_group();
  ::kill(-c.pid, SIGKILL);
  usleep(100 * 1000);
  kill_and_wait(c);
  EXPECT_TRUE(c.waited);
  kill_and_wait(c);  // a second time does nothing
}

}  // namespace
}  // namespace kestrove::desktop
