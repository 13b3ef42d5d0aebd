// Worktree isolation on real git repositories in temporary folders.
#include "kestrove_cli/agents/worktree.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kestrove_cli/agents/git_test_support.hpp"
#include "tests/support/test_env.hpp"

// ctest-label: agents.worktree

namespace kestrove::agents {
namespace {

namespace fs = std::filesystem;
using testing::make_dir;
using testing_git::run_git;
using testing_git::scratch_branches;
using testing_git::worktree_count;
using testing::read_text;
using testing::write_text;

// A repository with one commit holding f.txt (seven lines) and sub/g.txt.
fs::path make_repo(const std::string& name = "repo") {
  return testing_git::make_repo(name, {{"f.txt", "l1\nl2\nl3\nl4\nl5\nl6\nl7\n"}, {"sub/g.txt", "g\n"}});
}

void replace_line(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = read_text(file);
  text.replace(text.find(from), from.size(), to);
  write_text(file, text);
}

class Worktrees : public ::testing::Test {
 protected:
  void TearDown() override {
    if (fs::exists(repo_ / ".git")) {
      EXPECT_EQ(scratch_branches(repo_), "");
      EXPECT_EQ(worktree_count(repo_), 1u);
    }
  }
  fs::path repo_ = make_repo();
};

TEST(WorktreeNames, Slugs) {
  struct Case {
    std::string label, slug;
  };
  const std::vector<Case> cases = {
      {"Fix the Login bug!", "fixtheloginbug"},
      {"", "agent"},
      {"!!! ...", "agent"},
      {"general", "general"},
      {"a-b_c d/e", "a-b_cde"},
      {"Ünïcode Wörk 测试", "ünïcodewörk测试"},
      {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwx"},
      {"ÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄÄ", "ääääääääääääääääääääääää"},
  };
  for (const auto& c : cases) EXPECT_EQ(branch_slug(c.label), c.slug) << c.label;
  std::regex form("kst/subagent/fixtheloginbug-[0-9a-f]{6}");
  std::string a = branch_name("Fix the Login bug!"), b = branch_name("Fix the Login bug!");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
}

TEST_F(Worktrees, RepositoryTest) {
  EXPECT_TRUE(is_git_repo(repo_));
  EXPECT_TRUE(is_git_repo(repo_ / "sub"));
  EXPECT_FALSE(is_git_repo(make_dir("plain")));
  EXPECT_FALSE(is_git_repo(repo_ / "missing"));
  EXPECT_FALSE(create(make_dir("plain2"), "x").has_value());
}

TEST_F(Worktrees, CheckoutHoldsTheCommittedStateAndCleanupRemovesIt) {
  write_text(repo_ / "f.txt", "uncommitted\n");
  auto wt = create(repo_, "Fix the Login bug!");
  ASSERT_TRUE(wt);
  EXPECT_TRUE(wt->branch.starts_with("kst/subagent/fixtheloginbug-"));
  EXPECT_TRUE(wt->path.filename().string().starts_with("kst-wt-"));
  EXPECT_EQ(wt->run_dir, wt->path);
  EXPECT_EQ(wt->base, repo_);
  EXPECT_EQ(read_text(wt->path / "f.txt"), "l1\nl2\nl3\nl4\nl5\nl6\nl7\n");
  EXPECT_NE(scratch_branches(repo_).find(wt->branch), std::string::npos);
  EXPECT_EQ(worktree_count(repo_), 2u);
  cleanup(*wt);
  EXPECT_FALSE(fs::exists(wt->path));
  cleanup(*wt);  // twice is harmless
}

TEST_F(Worktrees, MergeBackAppliesEveryKindOfChange) {
  auto wt = create(repo_, "work");
  ASSERT_TRUE(wt);
  EXPECT_EQ(merge_back(*wt).message, "no changes");
  EXPECT_TRUE(merge_back(*wt).ok);

  replace_line(wt->path / "f.txt", "l2", "L2-agent");
  write_text(wt->path / "new" / "n.txt", "new file\n");
  fs::remove(wt->path / "sub" / "g.txt");
  write_text(wt->path / "bin.dat", std::string("\0\1\2binary\0", 10));
  // An unstaged user edit elsewhere in a file the patch touches.
  replace_line(repo_ / "f.txt", "l6", "L6-user");

  std::vector<fs::path> touched;
  MergeResult r = merge_back(*wt, [&](const std::vector<fs::path>& p) { touched = p; });
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "merged");
  EXPECT_EQ(read_text(repo_ / "f.txt"), "l1\nL2-agent\nl3\nl4\nl5\nL6-user\nl7\n");
  EXPECT_EQ(read_text(repo_ / "new" / "n.txt"), "new file\n");
  EXPECT_FALSE(fs::exists(repo_ / "sub" / "g.txt"));
  EXPECT_EQ(read_text(repo_ / "bin.dat"), std::string("\0\1\2binary\0", 10));
  std::sort(touched.begin(), touched.end());
  EXPECT_EQ(touched, (std::vector<fs::path>{repo_ / "bin.dat", repo_ / "f.txt",
                                            repo_ / "new" / "n.txt", repo_ / "sub" / "g.txt"}));
  cleanup(*wt);
}

TEST_F(Worktrees, ConflictsLeaveTheProjectAloneAndKeepThePatch) {
  struct Case {
    std::string name;
    bool stage_user_edit;
  };
  // Unstaged, the three-way check itself refuses; staged, it passes but
  // the apply would write conflict markers into the user's file.
  for (const Case& c : {Case{"unstaged", false}, Case{"staged", true}}) {
    auto wt = create(repo_, "clash " + c.name);
    ASSERT_TRUE(wt);
    replace_line(wt->path / "f.txt", "l2", "L2-agent");
    write_text(wt->path / "extra.txt", "agent's extra\n");
    replace_line(repo_ / "f.txt", "l2", "L2-user");
    if (c.stage_user_edit) run_git(repo_, {"add", "f.txt"});
    const std::string before = read_text(repo_ / "f.txt");
    const std::string status = run_git(repo_, {"status", "--porcelain"});
    bool called = false;

    MergeResult r = merge_back(*wt, [&](const std::vector<fs::path>&) { called = true; });
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_TRUE(r.message.starts_with("changes conflict with the main tree — not applied: "))
        << r.message;
    EXPECT_FALSE(called) << c.name;
    EXPECT_EQ(read_text(repo_ / "f.txt"), before) << c.name;
    EXPECT_EQ(run_git(repo_, {"status", "--porcelain"}), status) << c.name;
    EXPECT_FALSE(fs::exists(repo_ / "extra.txt"));
    ASSERT_TRUE(r.kept_patch) << c.name;
    EXPECT_NE(r.message.find(" — changes kept in " + r.kept_patch->string()), std::string::npos);
    std::string patch = read_text(*r.kept_patch);
    EXPECT_NE(patch.find("+L2-agent"), std::string::npos);
    EXPECT_NE(patch.find("+agent's extra"), std::string::npos);
    // The kept patch is outside the working tree: git does not see it.
    EXPECT_EQ(run_git(repo_, {"status", "--porcelain"}).find("patch"), std::string::npos);
    cleanup(*wt);
    run_git(repo_, {"reset", "-q", "--hard"});
  }
}

TEST_F(Worktrees, ThreeWayMergesWhatAPlainApplyCannot) {
  // The user committed a change within the agent's context lines after
  // the checkout was made: a plain apply fails, a three-way merge fits.
  auto wt = create(repo_, "three way");
  ASSERT_TRUE(wt);
  replace_line(wt->path / "f.txt", "l5", "L5-agent");
  replace_line(repo_ / "f.txt", "l2", "L2-user");
  run_git(repo_, {"commit", "-q", "-am", "user"});
  MergeResult r = merge_back(*wt);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(read_text(repo_ / "f.txt"), "l1\nL2-user\nl3\nl4\nL5-agent\nl6\nl7\n");
  cleanup(*wt);
  run_git(repo_, {"reset", "-q", "--hard"});
}

TEST_F(Worktrees, ASubFolderRunsInItsCounterpartAndMergesAtTheTop) {
  auto wt = create(repo_ / "sub", "sub work");
  ASSERT_TRUE(wt);
  EXPECT_EQ(wt->run_dir, wt->path / "sub");
  write_text(wt->run_dir / "h.txt", "h\n");
  replace_line(wt->path / "f.txt", "l1", "L1-agent");  // outside the sub-folder
  MergeResult r = merge_back(*wt);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(read_text(repo_ / "sub" / "h.txt"), "h\n");
  EXPECT_EQ(read_text(repo_ / "f.txt").substr(0, 9), "L1-agent\n");
  cleanup(*wt);
}

TEST_F(Worktrees, SeveralAtOnceInOneRepository) {
  std::vector<std::optional<Worktree>> made(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < made.size(); ++i)
    threads.emplace_back([&, i] { made[i] = create(repo_, "same label"); });
  for (auto& t : threads) t.join();
  for (auto& w : made) ASSERT_TRUE(w);
  EXPECT_EQ(worktree_count(repo_), 5u);
  threads.clear();
  for (auto& w : made) threads.emplace_back([&w] { cleanup(*w); });
  for (auto& t : threads) t.join();
}

TEST_F(Worktrees, AnEmptyRepositoryHasNoCheckout) {
  fs::path empty = make_dir("empty");
  run_git(empty, {"init", "-q", "."});
  EXPECT_TRUE(is_git_repo(empty));
  EXPECT_FALSE(create(empty, "x").has_value());
  EXPECT_EQ(scratch_branches(empty), "");
  EXPECT_EQ(worktree_count(empty), 1u);
}

}  // namespace
}  // namespace kestrove::agents
