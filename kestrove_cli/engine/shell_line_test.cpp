// ctest-label: engine.permissions
#include "kestrove_cli/engine/shell_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrove::engine {
namespace {

TEST(CommandParts, SplitsQuotesWrappersAndNesting) {
  using Parts = std::vector<std::vector<std::string>>;
  EXPECT_EQ(command_parts("FOO=1 git push"), (Parts{{"git push"}}));
  EXPECT_EQ(command_parts("cd . && git push;"), (Parts{{"cd ."}, {"git push"}}));
  EXPECT_EQ(command_parts("env FOO=1 git push"), (Parts{{"env FOO=1 git push", "git push"}}));
  EXPECT_EQ(command_parts("bash -c 'git push'"),
            (Parts{{"git push"}, {"bash -c 'git push'", "bash -c git push"}}));
  EXPECT_EQ(command_parts("echo \"a; b\" | wc -l"), (Parts{{"echo \"a; b\"", "echo a; b"}, {"wc -l"}}));
  EXPECT_EQ(command_parts("make 2>&1 | tee log &> all"), (Parts{{"make 2>&1"}, {"tee log &> all"}}));
  EXPECT_EQ(command_parts("git status # && git push"), (Parts{{"git status"}}));
  EXPECT_EQ(command_parts("if true; then make; fi"), (Parts{{"true"}, {"make"}}));
  EXPECT_EQ(command_parts("echo $((1 + 2))"), (Parts{{"echo $((1 + 2))"}}));
  EXPECT_EQ(command_parts("cat <<EOF\nline; x\nEOF\necho done"),
            (Parts{{"cat <<EOF"}, {"echo done"}}));
  EXPECT_EQ(command_parts("cat <<-EOF\n$(id)\n\tEOF\n"), (Parts{{"cat <<-EOF"}, {"id"}}));
  EXPECT_EQ(command_parts("cat <<'EOF'\n$(id)\nEOF"), (Parts{{"cat <<'EOF'"}}));
  const Parts wrapped = command_parts("env -u X sh -c \"a && b\"");
  ASSERT_EQ(wrapped.size(), 3u);
  EXPECT_EQ(wrapped[0], std::vector<std::string>{"a"});
  EXPECT_EQ(wrapped[1], std::vector<std::string>{"b"});
  EXPECT_EQ(wrapped[2].back(), "sh -c a && b");
  EXPECT_EQ(command_parts(""), Parts{});
  EXPECT_EQ(command_parts(" ; && "), Parts{});
  // Unbalanced quoting and nesting end at the end of the text.
  EXPECT_EQ(command_parts("echo 'open"), (Parts{{"echo 'open", "echo open"}}));
  EXPECT_FALSE(command_parts(std::string(5000, '(') + "git push").empty());
  std::string deeper;
  for (int i = 0; i < 3000; ++i) deeper += "$(";
  EXPECT_FALSE(command_parts(deeper + "x").empty());
}

}  // namespace
}  // namespace kestrove::engine
