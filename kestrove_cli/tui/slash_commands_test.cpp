// ctest-label: tui.commands
// The slash commands' grammars: parsing, the busy groups, /schedule add,
// /agents send, /skills new names, /copy picks and the peer prompt.
#include "kestrove_cli/tui/slash_commands.hpp"

#include <gtest/gtest.h>

namespace kestrove::tui {
namespace {

TEST(SlashParse, NameLowerArgsKeptTrimmed) {
  struct Case {
    const char* text;
    const char* name;
    const char* args;
  } cases[] = {
      {"/MODE plan", "mode", "plan"},         {"/mode Plan", "mode", "Plan"},
      {"/", "", ""},                          {"/  copy   3  ", "copy", "3"},
      {"/artifact foo bar", "artifact", "foo bar"}, {"/schedule\tadd x in 2h", "schedule", "add x in 2h"},
  };
  for (const auto& c : cases) {
    const SlashLine l = parse_slash(c.text);
    EXPECT_EQ(l.name, c.name) << c.text;
    EXPECT_EQ(l.args, c.args) << c.text;
  }
}

TEST(SlashParse, BusyGroups) {
  for (const char* n : {"quit", "exit", "q", "help", "?", "", "cwd", "agents", "version", "scroll", "image", "vim",
                        "unattended"})
    EXPECT_TRUE(runs_any_time(n)) << n;
  for (const char* n : {"clear", "model", "mode", "copy", "schedule", "compact", "nosuch", "voice"})
    EXPECT_FALSE(runs_any_time(n)) << n;
  EXPECT_TRUE(is_busy_refused_builtin("clear"));
  EXPECT_TRUE(is_busy_refused_builtin("headed"));
  EXPECT_FALSE(is_busy_refused_builtin("help"));
}

TEST(SlashParse, UnattendedAndGroundedWords) {
  EXPECT_EQ(unattended_wanted(""), true);
  EXPECT_EQ(unattended_wanted("on"), true);
  EXPECT_EQ(unattended_wanted("YES"), true);
  EXPECT_EQ(unattended_wanted("stop"), false);
  EXPECT_EQ(unattended_wanted("Auto"), false);
  // A typo is a usage error, never a silent switch to bypass.
  EXPECT_EQ(unattended_wanted("of"), std::nullopt);
  EXPECT_EQ(unattended_wanted("maybe"), std::nullopt);

  EXPECT_EQ(grounded_wanted(""), true);  // bare switches on, not toggles
  EXPECT_EQ(grounded_wanted(" ON "), true);
  EXPECT_EQ(grounded_wanted("off"), false);
  EXPECT_EQ(grounded_wanted("maybe"), std::nullopt);
  EXPECT_EQ(grounded_wanted("of"), std::nullopt);

  EXPECT_EQ(natural_scroll_wanted("", true), false);  // bare switches
  EXPECT_EQ(natural_scroll_wanted("", false), true);
  EXPECT_EQ(natural_scroll_wanted("Natural", false), true);
  EXPECT_EQ(natural_scroll_wanted("traditional", true), false);
  EXPECT_EQ(natural_scroll_wanted("-5", true), std::nullopt);
  EXPECT_EQ(natural_scroll_wanted("-5", false), std::nullopt);
}

TEST(SlashSchedule, AddSplitsPromptAndTime) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"check the build every 2h", {{"check the build", "every 2h"}}},
      {"\"log in to the box\" in 5m", {{"log in to the box", "in 5m"}}},
      {"'say \"hi\"' at 2026-09-24T02:00", {{"say \"hi\"", "at 2026-09-24T02:00"}}},
      // An unquoted prompt holding "in" is split at that word.
      {"look in the logs every 1h", {{"look", "in the logs every 1h"}}},
      {"  \"look in the logs\" every 1h", {{"look in the logs", "every 1h"}}},
      {"no time here", std::nullopt},
      {"\"unclosed every 2h", {{"\"unclosed", "every 2h"}}},
      {"\"only quoted\"", std::nullopt},
      {"wake me at\tnoon", {{"wake me", "at\tnoon"}}},
      {"inside every2h", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_schedule_add(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->prompt, c.want->first) << c.text;
    EXPECT_EQ(got->when, c.want->second) << c.text;
  }
}

TEST(SlashSchedule, RowsShowKindAndMinutesLeft) {
  EXPECT_EQ(schedule_row("ab12cd34", 7200, 1000 + 185, 1000, "check"), "  ab12cd34 [every 120m, in ~3m] check");
  EXPECT_EQ(schedule_row("ab12cd34", 20, 1000 + 20, 1000, "poll"), "  ab12cd34 [every 20s, in ~0m] poll");
  EXPECT_EQ(schedule_row("ab12cd34", 90, 1000, 1000, "poll"), "  ab12cd34 [every 90s, in ~0m] poll");
  EXPECT_EQ(schedule_row("ab12cd34", 3601, 1000, 1000, "poll"), "  ab12cd34 [every 3601s, in ~0m] poll");
  EXPECT_EQ(schedule_row("ab12cd34", 60, 1000, 1000, "poll"), "  ab12cd34 [every 1m, in ~0m] poll");
  EXPECT_EQ(schedule_row("ab12cd34", std::nullopt, 900, 1000, std::string(70, 'x')),
            "  ab12cd34 [once, in ~0m] " + std::string(60, 'x'));
}

TEST(SlashAgents, SendNeedsNameAndMessage) {
  struct Case {
    const char* args;
    AgentsArgs::Kind kind;
    const char* peer;
    const char* message;
  } cases[] = {
      {"", AgentsArgs::list, "", ""},
      {"list please", AgentsArgs::list, "", ""},
      {"send docs", AgentsArgs::usage, "", ""},
      {"SEND", AgentsArgs::usage, "", ""},
      {"send docs check the README", AgentsArgs::send, "docs", "check the README"},
      {"send  docs   two  spaces ", AgentsArgs::send, "docs", "two  spaces"},
  };
  for (const auto& c : cases) {
    const AgentsArgs a = parse_agents_args(c.args);
    EXPECT_EQ(a.kind, c.kind) << c.args;
    EXPECT_EQ(a.peer, c.peer) << c.args;
    EXPECT_EQ(a.message, c.message) << c.args;
  }
}

TEST(SlashSkills, NewNameKeepsLowerLettersDigitsDashUnderscore) {
  EXPECT_EQ(skill_folder_name("My Skill!"), "myskill");
  EXPECT_EQ(skill_folder_name("  deploy-v2_x "), "deploy-v2_x");
  EXPECT_EQ(skill_folder_name("../../etc"), "etc");
  EXPECT_EQ(skill_folder_name("!!!"), "");
  EXPECT_EQ(skill_scaffold("x"),
            "---\nname: x\ndescription: When to use this skill (one line)\n---\n"
            "Step-by-step instructions the model follows when this skill is invoked.\n");
  EXPECT_EQ(skill_prompt("lint", "BODY", ""), "Apply the 'lint' skill.\n\nBODY");
  EXPECT_EQ(skill_prompt("lint", "BODY", "src/"), "Apply the 'lint' skill.\n\nBODY\n\nsrc/");
}

TEST(SlashCopy, CandidatesAndPicks) {
  using engine::Json;
  const std::vector<Json> messages = {
      Json{{"role", "system"}, {"content", "sys"}},
      Json{{"role", "user"}, {"content", "first question"}},
      Json{{"role", "assistant"},
           {"content", Json::array({Json{{"type", "text"}, {"text", "part one"}},
                                    Json{{"type", "tool_use"}, {"name", "x"}},
                                    Json{{"type", "text"}, {"text", "part two"}}})}},
      Json{{"role", "user"}, {"content", Json::array({Json{{"type", "tool_result"}, {"content", "r"}}})}},
      Json{{"role", "user"}, {"content", "  "}},
      Json{{"role", "user"}, {"content", "second question"}},
  };
  const auto c = copy_candidates(messages);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[1].text, "part one part two");
  std::string missing;
  EXPECT_EQ(pick_copy(c, "", &missing), std::optional<std::size_t>(1));  // newest assistant
  EXPECT_EQ(pick_copy(c, "1", &missing), std::optional<std::size_t>(2));
  EXPECT_EQ(pick_copy(c, "3", &missing), std::optional<std::size_t>(0));
  EXPECT_EQ(pick_copy(c, "0", &missing), std::nullopt);
  EXPECT_EQ(missing, "0");
  EXPECT_EQ(pick_copy(c, "4", &missing), std::nullopt);
  EXPECT_EQ(missing, "4");
  EXPECT_EQ(pick_copy(c, "99999999999999999999", &missing), std::nullopt);
  EXPECT_EQ(missing, "99999999999999999999");
  EXPECT_EQ(pick_copy(c, "0004", &missing), std::nullopt);
  EXPECT_EQ(missing, "4");
  // Without assistant messages the newest of any role.
  const std::vector<CopyCandidate> users = {{"user", "a"}, {"user", "b"}};
  EXPECT_EQ(pick_copy(users, "not a number", &missing), std::optional<std::size_t>(1));
}

TEST(SlashPeers, PromptAndPreview) {
  const std::vector<PeerNote> notes = {{"docs", "check the README\nsecond line"}, {"api", "   "}};
  const std::string prompt = peer_prompt(notes);
  EXPECT_EQ(prompt.rfind("[message from peer agent 'docs']\ncheck the README\nsecond line\n[/message]\n\n"
                         "[message from peer agent 'api']\n   \n[/message]\n\n",
                         0),
            0u)
      << prompt;
  EXPECT_NE(prompt.find("send_message"), std::string::npos);
  EXPECT_EQ(peer_display(notes), "✉ 2 message(s) from peer agent(s) — docs: check the README");
}

}  // namespace
}  // namespace kestrove::tui
