// Agent types: the built-ins, agent files and their load order, and the
// model routing of sub-agents.
#include "kestrove_cli/agents/agents.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrove_cli/agents/router.hpp"
#include "tests/support/test_env.hpp"

// ctest-label: agents.subagents

namespace kestrove::agents {
namespace {

namespace fs = std::filesystem;
using testing::home;
using testing::make_dir;
using testing::write_text;
using Names = std::vector<std::string>;

const Names kRead = {"read_file", "list_dir", "glob", "grep"};
const Names kWeb = {"web_search", "web_fetch"};
const Names kAll = {"read_file",  "list_dir",   "glob",          "grep",        "diagnostics", "write_file",
                    "edit_file",  "multi_edit", "notebook_edit", "run_command", "web_search",  "web_fetch"};

const AgentType* find(const std::vector<AgentType>& types, const std::string& name) {
  for (const auto& t : types)
    if (t.name == name) return &t;
  return nullptr;
}

Names names_of(const std::vector<AgentType>& types) {
  Names out;
  for (const auto& t : types) out.push_back(t.name);
  return out;
}

TEST(AgentTypes, BuiltinsInOrderWithTheirToolSets) {
  const auto& types = builtin_agents();
  ASSERT_EQ(names_of(types), (Names{"explore", "general", "reviewer", "web-researcher"}));
  EXPECT_EQ(types[0].tools, kRead);
  EXPECT_EQ(types[1].tools, kAll);
  EXPECT_EQ(types[2].tools, kRead);
  EXPECT_EQ(types[3].tools, kWeb);
  for (const auto& t : types) {
    EXPECT_EQ(t.source, "builtin");
    EXPECT_FALSE(t.model.has_value());
    EXPECT_EQ(t.writable(), t.name == "general") << t.name;
    EXPECT_FALSE(t.description.empty());
  }
  // The investigators and the worker are told where they work.
  for (int i : {0, 1, 2}) EXPECT_NE(types[i].prompt.find("{cwd}"), std::string::npos);
}

TEST(AgentTypes, ToolsValues) {
  struct Case {
    std::string value;
    Names tools;
  };
  const std::vector<Case> cases = {
      {"", kRead},
      {"read-only", kRead},
      {"READONLY", kRead},
      {" read_only ", kRead},
      {"all", kAll},
      {"*", kAll},
      {"Any", kAll},
      {"web", kWeb},
      {"Research", kWeb},
      {"read_file, task", {"read_file"}},
      {"grep\nrun_command,  write_file", {"grep", "run_command", "write_file"}},
      {"Read_File, bogus", kRead},  // names compare exactly; nothing valid falls back
      {"task, skill, ask_user", kRead},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_tools(c.value), c.tools) << "'" << c.value << "'";
}

TEST(AgentTypes, AgentFiles) {
  struct Case {
    std::string file;   // stem
    std::string text;
    std::optional<std::string> name;  // none: skipped
    std::string description;
    Names tools;
    std::optional<std::string> model;
    std::string prompt;
  };
  const std::vector<Case> cases = {
      {"plain", "Just look around.\n", "plain", "Custom agent: plain", kRead, {}, "Just look around."},
      {"fixer",
       "---\nname: fixer\ndescription: Fixes things\ntools: all\nmodel: kimi-k3\n---\n\nFix it.\n",
       "fixer", "Fixes things", kAll, "kimi-k3", "Fix it."},
      {"surfer", "---\ntools: web\n# name: ignored\nnot a pair\n---\nSurf.", "surfer",
       "Custom agent: surfer", kWeb, {}, "Surf."},
      {"picky", "---\ntools: read_file, task\nmodel:   \n---\nRead.", "picky", "Custom agent: picky",
       {"read_file"}, {}, "Read."},
      {"twice", "---\nName: first\nNAME: second\n---\nBody", "second", "Custom agent: second", kRead,
       {}, "Body"},
      {"empty-name", "---\nname:\n---\nBody", "empty-name", "Custom agent: empty-name", kRead, {},
       "Body"},
      {"blank", "---\nname: blank\n---\n   \n", std::nullopt, "", {}, {}, ""},
      {"open", "---\nname: never closed\nBody", "open", "Custom agent: open", kRead, {},
       "---\nname: never closed\nBody"},
  };
  for (const auto& c : cases) {
    auto t = parse_agent_file(c.text, c.file, "user");
    if (!c.name) {
      EXPECT_FALSE(t.has_value()) << c.file;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.file;
    EXPECT_EQ(t->name, *c.name) << c.file;
    EXPECT_EQ(t->description, c.description) << c.file;
    EXPECT_EQ(t->tools, c.tools) << c.file;
    EXPECT_EQ(t->model, c.model) << c.file;
    EXPECT_EQ(t->prompt, c.prompt) << c.file;
    EXPECT_EQ(t->source, "user");
  }
  EXPECT_TRUE(parse_agent_file("---\ntools: all\n---\nx", "w", "user")->writable());
  EXPECT_FALSE(parse_agent_file("---\ntools: web\n---\nx", "w", "user")->writable());
}

TEST(AgentTypes, FoldersLoadInOrderAndLaterOnesReplaceInPlace) {
  fs::path project = make_dir("project");
  fs::path user = home() / ".kestrove" / "agents";
  write_text(user / "b-helper.md", "---\nname: helper\ndescription: user helper\n---\nuser");
  write_text(user / "a-general.md", "---\nname: general\n---\nmy general");
  // Peer presence files and inboxes share the folder: not agent files.
  write_text(user / "peer-123.json", "{}");
  write_text(user / "inbox" / "x.md", "---\nname: inboxed\n---\nno");
  write_text(user / "notes.txt", "not an agent");
  fs::path proj = project / ".kestrove" / "agents";
  write_text(proj / "explore.md", "---\ndescription: project explorer\n---\nExplore {cwd} my way.");
  write_text(proj / "helper.md", "project helper body");
  write_text(proj / "zeta.md", "---\ntools: all\n---\nz");

  auto types = load_agents(project);
  EXPECT_EQ(names_of(types),
            (Names{"explore", "general", "reviewer", "web-researcher", "helper", "zeta"}));
  EXPECT_EQ(find(types, "explore")->source, "project");
  EXPECT_EQ(find(types, "explore")->description, "project explorer");
  EXPECT_EQ(find(types, "general")->prompt, "my general");
  EXPECT_EQ(find(types, "general")->source, "user");
  EXPECT_EQ(find(types, "general")->tools, kRead);  // the file's tools, not the built-in's
  EXPECT_EQ(find(types, "helper")->source, "project");
  EXPECT_EQ(find(types, "helper")->description, "Custom agent: helper");
  EXPECT_TRUE(find(types, "zeta")->writable());

  // The project's explore is the one every lookup finds (and the default type).
  auto explore = get_agent(project, "  explore ");
  ASSERT_TRUE(explore);
  EXPECT_EQ(explore->prompt, "Explore {cwd} my way.");
  EXPECT_FALSE(get_agent(project, "Explore"));
  EXPECT_FALSE(get_agent(project, "inboxed"));
  // Read afresh at every call.
  fs::remove(proj / "explore.md");
  EXPECT_EQ(get_agent(project, "explore")->source, "builtin");
}

TEST(AgentTypes, UnreadableFoldersAddNothing) {
  fs::path project = make_dir("project");
  write_text(project / ".kestrove" / "agents", "a file where a folder should be");
  EXPECT_EQ(load_agents(project).size(), 4u);
  EXPECT_EQ(load_agents(project / "missing").size(), 4u);
}

TEST(Routing, PickModel) {
  struct Case {
    std::string purpose, text, session, expected;
  };
  const std::vector<Case> cases = {
      {"explore", "review the latest changes", "kimi-k3", "glm-5.3-flash"},  // research first
      {"reviewer", "look at module a", "glm-5.3-flash", "kimi-k3"},
      {"explore", "where is the parser", "glm-5.3-flash", "glm-5.3-flash"},
      {"explore", "where is the parser", "claude-sonnet-4-6", "kimi-k3"},
      {"explore", "where is the parser", "qwen2.5-vl-3b", "kimi-k3"},
      {"web-researcher", "x", "kimi-k3", "glm-5.3-flash"},
      {"general", "Find Sources on X", "kimi-k3", "glm-5.3-flash"},
      {"general", "fix the BUG in y", "glm-5.3-flash", "kimi-k3"},
      {"review", "", "deepseek-v4.1-flash", "kimi-k3"},
      {"general", "write code", "deepseek-v4-flash-vision", "deepseek-v4-flash-vision"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pick_model(c.purpose, c.text, c.session), c.expected)
        << c.purpose << " / " << c.text << " / " << c.session;
}

}  // namespace
}  // namespace kestrove::agents
