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

namespace kestrove::engine {
namespace {

// Wrappers that read their word again as a command line, nested around
// "$(...)": each level would double the work if a text were read twice.
TEST(ParseShellLine, NestedWrappersCostLinearWork) {
  struct Form {
    const char* open;
    const char* close;
  };
  const std::vector<Form> forms = {
      {"sh -c $(", ")"},          {"bash -c \"$(", ")\""}, {"sudo bash -c $(", ")"},
      {"eval $(", ")"},           {"trap $(", ") EXIT"},  {"env -S $(", ")"},
      {"bash -c \"`", "`\""},     {"sh -c \"$(eval $(", "))\""},
  };
  constexpr int LEVELS = 30;
  for (const Form& form : forms) {
    std::string line;
    for (int i = 0; i < LEVELS; ++i) line += form.open;
    line += "touch M";
    for (int i = 0; i < LEVELS; ++i) line += form.close;
    const ShellLine parsed = parse_shell_line(line);
    // Each level is read a bounded number of times, and each reading costs
    // at most the line's length a few times over.
    EXPECT_LE(parsed.parses, 4u * LEVELS + 4) << line;
    EXPECT_LE(parsed.bytes, 12u * LEVELS * line.size()) << line;
    EXPECT_FALSE(parsed.undecidable) << line;
  }
  // The innermost command is still found.
  std::string line;
  for (int i = 0; i < LEVELS; ++i) line += "sh -c $(";
  line += "touch M";
  for (int i = 0; i < LEVELS; ++i) line += ")";
  bool found = false;
  for (const CommandRun& run : parse_shell_line(line).runs)
    for (const std::string& text : run.texts) found |= text == "touch M";
  EXPECT_TRUE(found);
}

// Work the nesting does not bound: a run of wrappers, each adding the rest
// of the line as a text of its own. Past the budget the line is undecidable.
TEST(ParseShellLine, WorkPastTheBudgetMakesTheLineUndecidable) {
  std::string line;
  for (int i = 0; i < 20000; ++i) line += "nice ";
  line += "touch M";
  const ShellLine parsed = parse_shell_line(line);
  EXPECT_TRUE(parsed.undecidable);
  ASSERT_FALSE(parsed.runs.empty());
  EXPECT_TRUE(parsed.runs.back().unknown);
  EXPECT_LE(parsed.bytes, (1u << 20) + 33u * line.size());
}

}  // namespace
}  // namespace kestrove::engine
