// ctest-label: engine.skills
// ctest-label: engine.context
#include "kestrove_cli/engine/skills.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_env.hpp"

namespace kestrove::engine {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

std::vector<std::string> names_of(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const Skill& s : skills) out.push_back(s.name);
  return out;
}

const Skill* find(const std::vector<Skill>& skills, const std::string& name) {
  for (const Skill& s : skills)
    if (s.name == name) return &s;
  return nullptr;
}

void write_skill(const fs::path& skills_dir, const std::string& folder, const std::string& text) {
  write_text(skills_dir / folder / "SKILL.md", text);
}

class SkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(testing::home());
    folder_ = home_ / "project";
    fs::create_directories(folder_);
  }
  fs::path home_, folder_;
};

TEST_F(SkillsTest, BuiltinsInOrder) {
  std::vector<Skill> skills = load_skills(folder_);
  ASSERT_EQ(names_of(skills),
            (std::vector<std::string>{"commit", "pr", "review", "changelog", "test-fix"}));
  for (const Skill& s : skills) {
    EXPECT_EQ(s.source, "builtin");
    EXPECT_FALSE(s.dir);
    EXPECT_FALSE(s.model);
    EXPECT_FALSE(s.body.empty());
  }
  EXPECT_FALSE(skills[0].subagent);
  EXPECT_TRUE(skills[2].subagent);
  EXPECT_TRUE(skills[4].subagent);
  EXPECT_EQ(skills[0].allowed_tools, (std::vector<std::string>{"run_command", "read_file"}));
  EXPECT_EQ(skills[2].allowed_tools,
            (std::vector<std::string>{"read_file", "list_dir", "glob", "grep", "run_command"}));
  EXPECT_EQ(skills[4].allowed_tools,
            (std::vector<std::string>{"read_file", "list_dir", "glob", "grep", "run_command",
                                      "edit_file", "multi_edit", "write_file"}));
}

TEST_F(SkillsTest, CatalogGolden) {
  std::string golden =
      testing::read_text(testing::source_dir() / "tests/fixtures/skills/catalog_builtin.txt");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(catalog(folder_), golden);
}

// The four folders in order; a later skill replaces an earlier one in its
// place, new names follow in the order they first appear.
TEST_F(SkillsTest, LoadOrderAndReplacement) {
  write_skill(home_ / ".claude/skills", "alpha", "---\ndescription: claude user alpha\n---\nA1");
  write_skill(home_ / ".claude/skills", "deploy", "---\ndescription: claude user deploy\n---\nD1");
  write_skill(folder_ / ".claude/skills", "deploy",
              "---\ndescription: claude project deploy\n---\nD2");
  write_skill(folder_ / ".claude/skills", "beta", "---\ndescription: claude project beta\n---\nB");
  write_skill(home_ / ".kestrove/skills", "commit",
              "---\ndescription: my commit\nsubagent: true\n---\nmy way");
  write_skill(home_ / ".kestrove/skills", "deploy", "---\ndescription: kestrove user deploy\n---\nD3");
  write_skill(folder_ / ".kestrove/skills", "alpha",
              "---\ndescription: kestrove project alpha\n---\nA2");
  write_skill(folder_ / ".kestrove/skills", "gamma", "gamma body");

  std::vector<Skill> skills = load_skills(folder_);
  EXPECT_EQ(names_of(skills),
            (std::vector<std::string>{"commit", "pr", "review", "changelog", "test-fix", "alpha",
                                      "deploy", "beta", "gamma"}));
  const Skill* commit = find(skills, "commit");
  EXPECT_EQ(commit->description, "my commit");
  EXPECT_EQ(commit->source, "user");
  EXPECT_TRUE(commit->subagent);
  EXPECT_TRUE(commit->allowed_tools.empty());
  EXPECT_EQ(*commit->dir, home_ / ".kestrove/skills/commit");
  EXPECT_EQ(find(skills, "deploy")->description, "kestrove user deploy");
  EXPECT_EQ(find(skills, "deploy")->source, "user");
  EXPECT_EQ(find(skills, "alpha")->description, "kestrove project alpha");
  EXPECT_EQ(find(skills, "alpha")->source, "project");
  EXPECT_EQ(find(skills, "beta")->source, "project");

  std::string cat = catalog(folder_);
  EXPECT_NE(cat.find("\n- test-fix: Run the test suite and fix the failures.\n- alpha: kestrove "
                     "project alpha\n- deploy: kestrove user deploy\n- beta: claude project "
                     "beta\n- gamma: Skill: gamma"),
            std::string::npos)
      << cat;
  EXPECT_NE(cat.find("\n- commit: my commit\n- pr: "), std::string::npos) << cat;

  // The other assistant's folders are read whatever the interop switch says.
  ::setenv("KESTROVE_NO_CLAUDE_COMPAT", "1", 1);
  EXPECT_NE(find(load_skills(folder_), "beta"), nullptr);
  ::unsetenv("KESTROVE_NO_CLAUDE_COMPAT");
}

TEST_F(SkillsTest, FixtureSkillFrontMatterAndRender) {
  fs::path dir = folder_ / ".kestrove/skills/deploy";
  fs::create_directories(dir.parent_path());
  fs::copy(testing::source_dir() / "tests/fixtures/skills/deploy", dir,
           fs::copy_options::recursive);
  std::vector<Skill> skills = load_skills(folder_);
  const Skill* s = find(skills, "\"deploy\"");  // quotes are kept in the name
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->description, "Ship the current build to staging.");
  EXPECT_TRUE(s->subagent);
  EXPECT_FALSE(s->model);
  EXPECT_EQ(s->allowed_tools, (std::vector<std::string>{"read_file", "run_command", "grep"}));
  EXPECT_EQ(s->body, "Run scripts/deploy.sh and report the URL.");
  EXPECT_EQ(render(*s), "# Skill: \"deploy\"\nShip the current build to staging.\n(bundle dir: " +
                            dir.string() +
                            " — reference its files by path)\n"
                            "Bundled files (read/run by path): scripts/deploy.sh, templates/a.txt\n"
                            "\nRun scripts/deploy.sh and report the URL.");
}

TEST_F(SkillsTest, SkippedAndMalformedFilesGiveNotices) {
  fs::path dir = folder_ / ".kestrove/skills";
  write_skill(dir, "empty", "---\nname: empty\ndescription: nothing\n---\n \n\t\n");
  write_skill(dir, "plain", "Just do the thing.\n");
  write_skill(dir, "open", "---\nname: never-closed\ndescription: x\nbody text");
  write_skill(dir, "blankname", "---\nname:   \n---\nbody");
  fs::create_directories(dir / "nofile");
  fs::create_directories(dir / "dirfile/SKILL.md");
  write_text(dir / "stray.md", "not a folder");

  std::vector<std::string> notices;
  std::vector<Skill> skills = load_skills(folder_, &notices);
  EXPECT_EQ(find(skills, "empty"), nullptr);
  const Skill* plain = find(skills, "plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->description, "Skill: plain");
  EXPECT_EQ(plain->body, "Just do the thing.");
  // Front matter that never ends: no front matter, all body.
  const Skill* open = find(skills, "open");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->body, "---\nname: never-closed\ndescription: x\nbody text");
  EXPECT_EQ(open->description, "Skill: open");
  EXPECT_NE(find(skills, "blankname"), nullptr);
  EXPECT_EQ(skills.size(), 5u + 3u);

  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[0], "skill skipped: " + (dir / "dirfile/SKILL.md").string() +
                            ": cannot be read");
  EXPECT_EQ(notices[1], "skill skipped: " + (dir / "empty/SKILL.md").string() + ": empty body");
  EXPECT_EQ(notices[2], "skill " + (dir / "open/SKILL.md").string() +
                            ": front matter has no closing \"---\" line; the whole file is its "
                            "body");
}

TEST(SkillFile, FrontMatterRules) {
  SkillFile f = parse_skill_file(
      "---\nName: first\n# name: commented\nname: second\nno colon here\n"
      "description: a: b \n  model :  m1  \n---x\n\n\nbody\n");
  EXPECT_EQ(f.get("name"), "second");  // keys in lower case, later wins
  EXPECT_EQ(f.get("description"), "a: b");
  EXPECT_EQ(f.get("model"), "m1");
  EXPECT_EQ(f.body, "body\n");
  EXPECT_FALSE(f.unterminated);

  EXPECT_TRUE(parse_skill_file("no front matter\n---\nname: x\n---\n").front_matter.empty());
  SkillFile open = parse_skill_file("---\nname: x\n");
  EXPECT_TRUE(open.unterminated);
  EXPECT_EQ(open.body, "---\nname: x\n");
  EXPECT_TRUE(open.front_matter.empty());
}

TEST(SkillFile, ToolLists) {
  const std::vector<std::string> all = {"read_file",  "list_dir",   "glob",          "grep",
                                        "diagnostics", "write_file", "edit_file",     "multi_edit",
                                        "notebook_edit", "run_command", "web_search", "web_fetch"};
  const std::vector<std::string> ro = {"read_file", "list_dir", "glob", "grep"};
  struct Case {
    std::string value;
    std::vector<std::string> tools;
  };
  const std::vector<Case> cases = {
      {"[read_file, 'grep']", {"read_file", "grep"}},
      {" [ 'grep' ] ", {"grep"}},
      {"ALL", all},
      {"*", all},
      {"[*]", all},
      {"Read-Only", ro},
      {"readonly", ro},
      {"[]", {}},
      {"", {}},
      {"a,, \"b\" ,'c' , ", {"a", "b", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_tool_list(c.value), c.tools) << c.value;
}

TEST_F(SkillsTest, ToolKeysInPrecedenceOrder) {
  fs::path dir = folder_ / ".kestrove/skills";
  write_skill(dir, "a", "---\ntools: grep\nallowed_tools: glob\nallowed-tools:\n---\nbody");
  write_skill(dir, "b", "---\ntools: grep\nallowed-tools: readonly\n---\nbody");
  write_skill(dir, "c", "---\ntools: [grep]\nmodel: fast-model\nsubagent: no\n---\nbody");
  std::vector<Skill> skills = load_skills(folder_);
  EXPECT_EQ(find(skills, "a")->allowed_tools, (std::vector<std::string>{"glob"}));
  EXPECT_EQ(find(skills, "b")->allowed_tools.size(), 4u);
  EXPECT_EQ(find(skills, "c")->allowed_tools, (std::vector<std::string>{"grep"}));
  EXPECT_EQ(find(skills, "c")->model, "fast-model");
  EXPECT_FALSE(find(skills, "c")->subagent);
}

TEST_F(SkillsTest, LookupTrimsButMatchesExactly) {
  write_skill(folder_ / ".kestrove/skills", "Deploy", "body");
  EXPECT_EQ(get_skill(folder_, "  Deploy \n")->name, "Deploy");
  EXPECT_FALSE(get_skill(folder_, "deploy"));
  EXPECT_FALSE(get_skill(folder_, ""));
  EXPECT_EQ(get_skill(folder_, "review")->source, "builtin");

  ProjectSkills service;
  EXPECT_EQ(service.names(folder_).back(), "Deploy");
  EXPECT_EQ(service.get(folder_, " commit")->name, "commit");
  EXPECT_FALSE(service.get(folder_, "nope"));
}

TEST_F(SkillsTest, RenderListsAtMostFortyBundledFilesInPathOrder) {
  fs::path dir = folder_ / ".kestrove/skills/big";
  write_text(dir / "SKILL.md", "---\ndescription: many files\n---\nUse them.");
  std::vector<std::string> expected;
  for (int i = 0; i < 45; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%02d.txt", i);
    // Spread over a sub-folder so the order is by path, not by creation.
    std::string rel = (i % 2 ? std::string("sub/") : std::string("")) + name;
    write_text(dir / rel, "x");
  }
  write_text(dir / "sub/SKILL.md", "ignored");
  std::vector<std::string> all;
  for (int i = 0; i < 45; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%02d.txt", i);
    if (i % 2 == 0) all.push_back(name);
  }
  for (int i = 0; i < 45; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%02d.txt", i);
    if (i % 2) all.push_back(std::string("sub/") + name);
  }
  all.resize(40);
  std::string list;
  for (std::size_t i = 0; i < all.size(); ++i) list += (i ? ", " : "") + all[i];

  auto skill = get_skill(folder_, "big");
  ASSERT_TRUE(skill);
  EXPECT_EQ(render(*skill), "# Skill: big\nmany files\n(bundle dir: " + dir.string() +
                                " — reference its files by path)\nBundled files (read/run by "
                                "path): " +
                                list + "\n\nUse them.");

  // A built-in has no folder; a folder with only SKILL.md has no file list.
  EXPECT_EQ(render(*get_skill(folder_, "pr")),
            "# Skill: pr\nOpen a GitHub pull request for the current branch with a good title and "
            "body.\n\n" +
                std::string(BUILTIN_SKILLS[1].body));
  write_text(folder_ / ".kestrove/skills/solo/SKILL.md", "solo body");
  EXPECT_EQ(render(*get_skill(folder_, "solo")),
            "# Skill: solo\nSkill: solo\n(bundle dir: " +
                (folder_ / ".kestrove/skills/solo").string() +
                " — reference its files by path)\n\nsolo body");
}

}  // namespace
}  // namespace kestrove::engine
