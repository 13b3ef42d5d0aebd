// Test entry point shared by every unit test: each test runs with HOME (and
// the temporary folder) pointed at a fresh folder of its own, removed after.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/test_env.hpp"

namespace {

class HomePerTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { kestrove::testing::reset_home(); }
  void OnTestEnd(const ::testing::TestInfo&) override { kestrove::testing::drop_home(); }
};

}  // namespace

int main(int argc, char** argv) {
  // A program started by a test must not update itself: its background check
  // would reach the release feed or run git in the source tree. The update
  // tests switch it back on for their own runs.
  ::setenv("KESTROVE_DISABLE_AUTOUPDATE", "1", 0);
  ::testing::InitGoogleTest(&argc, argv);
  // A death test's child runs in the HOME of the test that started it; a
  // HOME of its own would outlive it, since it ends by dying.
  if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
    kestrove::testing::sweep_abandoned_homes();
    ::testing::UnitTest::GetInstance()->listeners().Append(new HomePerTest);
  }
  return RUN_ALL_TESTS();
}
