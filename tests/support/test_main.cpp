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
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new HomePerTest);
  return RUN_ALL_TESTS();
}
