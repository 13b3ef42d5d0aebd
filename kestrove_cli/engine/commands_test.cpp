// ctest-label: engine.commands
// ctest-label: engine.context
#include "kestrove_cli/engine/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/utf8.hpp"
#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/engine/skills.hpp"
#include "tests/support/recording_ui.hpp"
#include "tests/support/scripted_adapter.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::engine {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(testing::home());
    folder_ = home_ / "project";
    fs::create_directories(folder_);
  }
  fs::path home_, folder_;
};

// ---- the built-in table and help ------------------------------------------------

TEST(SlashCommands, TableShape) {
  ASSERT_EQ(SLASH_COMMANDS.size(), 35u);
  EXPECT_EQ(SLASH_COMMANDS.front().name, "help");
  EXPECT_EQ(SLASH_COMMANDS.front().description, "show help");
  EXPECT_EQ(SLASH_COMMANDS.back().name, "quit");
  EXPECT_EQ(SLASH_COMMANDS[15].name, "agents");
  EXPECT_EQ(SLASH_COMMANDS[15].description, "list / scaffold sub-agent types");
  EXPECT_EQ(SLASH_COMMANDS[32].name, "agents");
  EXPECT_EQ(SLASH_COMMANDS[32].description,
            "list other Kestrove agent sessions you can message (or /agents send <name> <msg>)");
  EXPECT_TRUE(SLASH_COMMANDS[30].description.starts_with(
      "toggle mouse: off = native Cmd+C/Ctrl+C copy"));
  EXPECT_TRUE(SLASH_COMMANDS[30].description.ends_with("; on = click/scroll"));
  int agents = 0;
  for (const auto& c : SLASH_COMMANDS) agents += c.name == "agents";
  EXPECT_EQ(agents, 2);
}

TEST(SlashCommands, HelpGolden) {
  std::string golden =
      testing::read_text(testing::source_dir() / "tests/fixtures/commands/builtin_help.txt");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(std::string(BUILTIN_HELP), golden);
  // The padding rule on the edges: exactly 20 characters, and longer.
  EXPECT_NE(BUILTIN_HELP.find("\n  /unattended [on|off]  run without"), std::string_view::npos);
  EXPECT_NE(BUILTIN_HELP.find("\n  /scroll [natural|traditional]  toggle"), std::string_view::npos);
  EXPECT_NE(BUILTIN_HELP.find("\n  /help                 show this help\n"),
            std::string_view::npos);
}

TEST(Prompts, DesignPlaceholdersFilledOnce) {
  EXPECT_NE(DESIGN_PROMPT.find("\n\"{brief}\"\n"), std::string_view::npos);
  EXPECT_NE(DESIGN_PROMPT.find("{out}"), std::string_view::npos);
  std::string filled = fill_design_prompt("a page about {out}", "/tmp/p.html");
  EXPECT_NE(filled.find("\n\"a page about {out}\"\n"), std::string::npos);
  EXPECT_NE(filled.find("to /tmp/p.html with write_file"), std::string::npos);
  EXPECT_EQ(filled.find("{brief}"), std::string::npos);
  EXPECT_EQ(INIT_PROMPT.find('{'), std::string_view::npos);
  EXPECT_NE(INIT_PROMPT.find("KESTROVE.md"), std::string_view::npos);
}

// ---- menu list and custom commands ---------------------------------------------

TEST_F(CommandsTest, MenuListOrderAndDuplicates) {
  write_text(folder_ / ".kestrove/skills/model/SKILL.md", "named like a built-in");
  write_text(folder_ / ".kestrove/skills/ship/SKILL.md", "---\ndescription: Ship it.\n---\nbody");
  write_text(folder_ / ".kestrove/commands/deploy.md", "project deploy");
  write_text(folder_ / ".kestrove/commands/b-lint.md", "lint");
  write_text(folder_ / ".kestrove/commands/help.md", "not shown twice");
  write_text(folder_ / ".kestrove/commands/ship.md", "skill wins the row");
  write_text(folder_ / ".kestrove/commands/notes.txt", "not a command");
  fs::create_directories(folder_ / ".kestrove/commands/dir.md");
  write_text(home_ / ".kestrove/commands/deploy.md", "user deploy");
  write_text(home_ / ".kestrove/commands/a-user.md", "user only");

  std::vector<CommandRow> rows = list_slash_commands(folder_);
  ASSERT_GE(rows.size(), 35u);
  for (std::size_t i = 0; i < 35; ++i) {
    EXPECT_EQ(rows[i].first, SLASH_COMMANDS[i].name);
    EXPECT_EQ(rows[i].second, SLASH_COMMANDS[i].description);
  }
  std::vector<CommandRow> rest(rows.begin() + 35, rows.end());
  EXPECT_EQ(rest, (std::vector<CommandRow>{
                      {"commit", "skill · Write a clean conventional-commit message for the staged "
                                 "changes and commit."},
                      {"pr", "skill · Open a GitHub pull request for the current branch with a "
                             "good title and body."},
                      {"review", "skill · Adversarially review the current changes for bugs, "
                                 "security, and regressions."},
                      {"changelog", "skill · Draft a changelog entry from the commits since the "
                                    "last tag."},
                      {"test-fix", "skill · Run the test suite and fix the failures."},
                      {"ship", "skill · Ship it."},
                      {"b-lint", "custom command"},
                      {"deploy", "custom command"},
                      {"a-user", "custom command"},
                  }));

  // A folder without files of its own: the 35 rows, the built-in skills and
  // the user's two commands.
  EXPECT_EQ(list_slash_commands(home_ / "missing").size(), 42u);
}

TEST_F(CommandsTest, LoadCustomCommandProjectFirst) {
  write_text(folder_ / ".kestrove/commands/deploy.md", "project deploy $ARGUMENTS");
  write_text(home_ / ".kestrove/commands/deploy.md", "user deploy");
  write_text(home_ / ".kestrove/commands/only-user.md", "user \xff text");
  fs::create_directories(folder_ / ".kestrove/commands/dirname.md");
  write_text(home_ / ".kestrove/commands/dirname.md", "user file behind a folder");

  EXPECT_EQ(load_custom_command("deploy", folder_), "project deploy $ARGUMENTS");
  EXPECT_EQ(load_custom_command("only-user", folder_), "user \xEF\xBF\xBD text");
  EXPECT_EQ(load_custom_command("dirname", folder_), "user file behind a folder");
  EXPECT_FALSE(load_custom_command("missing", folder_));

  // Names that would leave the commands folder find nothing.
  write_text(folder_ / ".kestrove/secret.md", "outside");
  write_text(folder_ / "x.md", "outside");
  for (const char* bad : {"../secret", "../../x", "a/b", "", ".", ".."})
    EXPECT_FALSE(load_custom_command(bad, folder_)) << bad;
}

TEST(RenderCustomCommand, Cases) {
  struct Case {
    const char* tmpl;
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {"Review $ARGUMENTS carefully", "the parser", "Review the parser carefully"},
      {"Fix the build", "fast", "Fix the build\n\nfast"},
      {"Fix the build\n\n  ", "", "Fix the build"},
      {"$ARGUMENTS and $ARGUMENTS", "x", "x and x"},
      {"Keep $ARGUMENTS trailing  \n", "", "Keep  trailing  \n"},
      {"Fix it  \n", "now \n", "Fix it\n\nnow"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_custom_command(c.tmpl, c.args), c.want) << c.tmpl;
}

// ---- mentions -------------------------------------------------------------------

TEST_F(CommandsTest, MentionsAppendFiles) {
  write_text(folder_ / "src/app.ts", "export const x = 1;\n");
  write_text(folder_ / "a.txt", "A");
  write_text(folder_ / "@x", "at-file");
  fs::create_directories(folder_ / "b");
  write_text(home_ / "notes.md", "home notes");

  struct Case {
    std::string prompt;
    std::vector<std::string> blocks;
  };
  const std::vector<Case> cases = {
      {"look at @src/app.ts.", {"--- Referenced file: src/app.ts ---\nexport const x = 1;\n"}},
      {"x@y and mail@a.txt", {}},
      {"@@x", {"--- Referenced file: @x ---\nat-file"}},
      {"@a.txt and @./a.txt, again @a.txt", {"--- Referenced file: a.txt ---\nA"}},
      {"@a.txt and @b/../a.txt",
       {"--- Referenced file: a.txt ---\nA", "--- Referenced file: b/../a.txt ---\nA"}},
      {"(@a.txt); @~/notes.md:", {"--- Referenced file: ~/notes.md ---\nhome notes"}},
      {"@" + (folder_ / "a.txt").string() + "),",
       {"--- Referenced file: " + (folder_ / "a.txt").string() + " ---\nA"}},
      {"@missing.txt @b @src @...", {}},
  };
  for (const Case& c : cases) {
    std::string want = c.prompt;
    for (const auto& b : c.blocks) want += "\n\n" + b;
    EXPECT_EQ(expand_mentions(c.prompt, folder_), want) << c.prompt;
  }
}

TEST_F(CommandsTest, MentionsOfLargeBinaryAndSpecialFiles) {
  // 50000 characters of two bytes each: the first 20000 characters.
  std::string big;
  for (int i = 0; i < 50000; ++i) big += (i < 20000 ? "é" : "z");
  write_text(folder_ / "big.txt", big);
  std::string got = expand_mentions("@big.txt", folder_);
  const std::string head = "@big.txt\n\n--- Referenced file: big.txt ---\n";
  ASSERT_TRUE(got.starts_with(head));
  std::string content = got.substr(head.size());
  EXPECT_EQ(common::cp_count(content), MENTION_CAP);
  EXPECT_EQ(content.find('z'), std::string::npos);

  // Binary files, pipes and devices are left as written, and never block.
  write_text(folder_ / "img.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  ASSERT_EQ(::mkfifo((folder_ / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", folder_ / "zero");
  for (const char* p : {"@img.png", "@pipe", "@zero", "@/dev/null"})
    EXPECT_EQ(expand_mentions(p, folder_), p);

  // Invalid UTF-8 in a text file is replaced, not dropped.
  write_text(folder_ / "latin1.txt", "caf\xe9");
  EXPECT_EQ(expand_mentions("@latin1.txt", folder_),
            "@latin1.txt\n\n--- Referenced file: latin1.txt ---\ncaf\xEF\xBF\xBD");
}

// ---- the agent loop's seams -------------------------------------------------------

TEST_F(CommandsTest, AgentUsesMentionsAndSkills) {
  write_text(folder_ / "notes.md", "remember this");
  ConfigOptions o;
  o.cwd = folder_.string();
  o.permission_mode = "default";
  SharedConfig config{Config(o)};
  testing::RecordingUI ui;
  auto owned = std::make_unique<testing::ScriptedAdapter>();
  testing::ScriptedAdapter* adapter = owned.get();
  AgentServices services;
  services.skills = std::make_shared<ProjectSkills>();
  services.mentions = std::make_shared<FileMentions>();
  Agent agent(config, ui, std::move(owned), services);

  adapter->push(testing::ScriptedTurn::calls(
      {ToolCall{"1", "skill", Json{{"name", " commit "}, {"args", "staged only"}}},
       ToolCall{"2", "skill", Json{{"name", "nope"}}}}));
  adapter->push(testing::ScriptedTurn::text("done"));
  agent.run_task("read @notes.md.");

  ASSERT_EQ(adapter->user_texts().size(), 1u);
  EXPECT_EQ(adapter->user_texts()[0],
            "read @notes.md.\n\n--- Referenced file: notes.md ---\nremember this");
  auto results = adapter->tool_results();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].size(), 2u);
  EXPECT_EQ(results[0][0].content,
            render(*get_skill(folder_, "commit")) + "\n\n## Task context\nstaged only");
  EXPECT_FALSE(results[0][0].is_error);
  EXPECT_EQ(results[0][1].content,
            "ERROR: unknown skill 'nope'. Available: commit, pr, review, changelog, test-fix");
}

}  // namespace
}  // namespace kestrove::engine
