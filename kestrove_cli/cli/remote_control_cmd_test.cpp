// ctest-label: link.remote
#include "kestrove_cli/cli/remote_control_cmd.hpp"

#include <gtest/gtest.h>

namespace kestrove::cli {
namespace {

TEST(RemoteControlArgs, TheFirstTaskIsTheWordsWithoutOptions) {
  EXPECT_EQ(remote_first_task({"fix", "the", "build", "--verbose"}), "fix the build");
  EXPECT_EQ(remote_first_task({"-x", "tidy", "--model", "up"}), "tidy up");
  EXPECT_EQ(remote_first_task({"--verbose"}), "");
  EXPECT_EQ(remote_first_task({}), "");
}

}  // namespace
}  // namespace kestrove::cli
