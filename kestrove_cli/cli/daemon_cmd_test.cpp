// ctest-label: link.daemon
#include "kestrove_cli/cli/daemon_cmd.hpp"

#include <gtest/gtest.h>

namespace kestrove::cli {
namespace {

using Args = std::vector<std::string>;

TEST(DaemonArgs, TakesEveryAllowWithAValueInOrder) {
  struct Case {
    Args args, want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"--allow", "a", "x", "--allow", "b", "--allow"}, {"a", "b"}},
      {{"--allow", "--allow", "c"}, {"--allow"}},
      {{"-v", "--allowed", "d", "--allow=e"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(daemon_allow_args(c.args), c.want) << ::testing::PrintToString(c.args);
}

}  // namespace
}  // namespace kestrove::cli
