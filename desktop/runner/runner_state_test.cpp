// ctest-label: desktop.framework
#include "desktop/runner/runner_state.hpp"

#include <gtest/gtest.h>

namespace kestrove::desktop::runner {
namespace {

TEST(RunnerState, StartsDisconnectedInApproveModeWithNothingHeld) {
  RunnerState s;
  EXPECT_FALSE(s.connected.load());
  EXPECT_FALSE(s.client.with([](auto& c) { return c != nullptr; }));
  EXPECT_EQ(s.mode.with([](auto& m) { return m; }), "approve");
  EXPECT_FALSE(s.root.with([](auto& r) { return r.has_value(); }));
  EXPECT_TRUE(s.pending_approvals.with([](auto& m) { return m.empty(); }));
  EXPECT_TRUE(s.running.with([](auto& m) { return m.empty(); }));
  EXPECT_TRUE(s.terminals.with([](auto& m) { return m.empty(); }));
  EXPECT_TRUE(s.results.with([](auto& m) { return m.empty(); }));
}

}  // namespace
}  // namespace kestrove::desktop::runner
