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
  // A line of a megabyte is not read at all: what it starts is the exec
  // guard's to judge.
  std::string huge;
  while (huge.size() < (1u << 20)) huge += "nice echo $(ls) && ";
  const ShellLine big = parse_shell_line(huge);
  EXPECT_TRUE(big.undecidable);
  EXPECT_EQ(big.bytes, 0u);
  ASSERT_EQ(big.runs.size(), 1u);
  EXPECT_TRUE(big.runs.back().unknown);
}

}  // namespace
}  // namespace kestrove::engine

namespace kestrove::engine {
namespace {

// Lines built to grow the reader's lists or scans with the square of their
// length, or found by the fuzz target: each is read within its budget (the
// count of work never passes it) and ends unknown where the reader cannot
// prove what runs.
TEST(ParseShellLine, HostileLinesStayWithinTheBudget) {
  struct Row {
    std::string piece;  // repeated to about 200 KB
    bool proven;        // no run unknown, no program left for a rule to vouch for
  };
  const std::vector<Row> rows = {
      {"alias a='alias b=1 c=2 d=3 e=4 f=5 g=6 h=7 i=8' z=1\na x\n", false},
      {"hash -p /bin/x y; y; ", false},
      {"echo x > f; cat f; ", true},
      {"${", false},
      {"$(", false},
      {"nice ", false},
      {"ls; ", true},
  };
  for (const Row& row : rows) {
    std::string line;
    while (line.size() < 200000) line += row.piece;
    const ShellLine parsed = parse_shell_line(line);
    EXPECT_LE(parsed.bytes, (1u << 20) + 32u * line.size()) << row.piece;
    // Work that grows with the line, not its square.
    if (!parsed.undecidable) {
      EXPECT_LE(parsed.bytes, 8u * line.size()) << row.piece;
    }
    bool proven = true;
    for (const CommandRun& run : parsed.runs) proven &= !run.unknown && run.programs.empty();
    EXPECT_EQ(proven, row.proven) << row.piece;
  }
}

// What the reader proves and what it reports for a rule to vouch for.
TEST(CommandRuns, ProgramsTheTablesCannotProve) {
  struct Row {
    std::string line;
    std::vector<std::string> programs;  // of all runs, in order
    bool unknown;
  };
  const std::vector<Row> rows = {
      {"ls -la | grep x > out; echo done", {}, false},
      {"nice -n 5 timeout 10 cat f", {}, false},
      {"make test && ./configure", {"make", "configure"}, false},
      {"/usr/bin/ls; ./ls; /tmp/ls", {"ls", "ls"}, false},
      {"sudo -u x git status", {"git"}, false},
      {"git -c core.pager=x log", {"git"}, true},
      {"sort --compress-program=gzip f", {}, true},
      {"printf -v x '%s' y", {}, true},
      {"PATH=/tmp ls", {}, true},
      {"timeout -- 5 touch M", {}, false},
      {"time -f %e ls", {}, false},
      {"env -S 'ls -l'", {}, true},
      {"sh script.sh", {}, true},
      {"echo $((x + 1))", {}, true},
      {"echo $((1 + 2))", {}, false},
      {"f() { ls; }", {"f"}, true},
      {"cat <<'E-1.x'\nx\nE-1.x", {}, false},
      {"cat <<'E*'\nx\nE*", {}, true},
      {"echo a\xc2\xa0" "b", {}, true},
      {"echo `echo \\`ls\\``", {}, true},
  };
  for (const Row& row : rows) {
    std::vector<std::string> programs;
    bool unknown = false;
    for (const CommandRun& run : command_runs(row.line)) {
      programs.insert(programs.end(), run.programs.begin(), run.programs.end());
      unknown |= run.unknown;
    }
    EXPECT_EQ(programs, row.programs) << row.line;
    EXPECT_EQ(unknown, row.unknown) << row.line;
  }
}

}  // namespace
}  // namespace kestrove::engine
