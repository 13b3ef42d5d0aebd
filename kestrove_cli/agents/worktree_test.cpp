// Worktree isolation on real git repositories in temporary folders.
#include "kestrove_cli/agents/worktree.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "kestrove_cli/agents/git_test_support.hpp"
#include "kestrove_cli/engine/git_facts.hpp"
#include "tests/support/scoped_env.hpp"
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

TEST_F(Worktrees, CommitsInTheCheckoutAreMergedToo) {
  auto wt = create(repo_, "committer");
  ASSERT_TRUE(wt);
  write_text(wt->path / "committed.txt", "c\n");
  run_git(wt->path, {"add", "committed.txt"});
  run_git(wt->path, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "agent"});
  write_text(wt->path / "loose.txt", "l\n");
  MergeResult r = merge_back(*wt);
  EXPECT_EQ(r.message, "merged");
  EXPECT_EQ(read_text(repo_ / "committed.txt"), "c\n");
  EXPECT_EQ(read_text(repo_ / "loose.txt"), "l\n");
  cleanup(*wt);
}

TEST_F(Worktrees, IgnoredFilesAreListedNotMerged) {
  write_text(repo_ / ".gitignore", "*.log\nnode_modules/\n");
  run_git(repo_, {"add", ".gitignore"});
  run_git(repo_, {"commit", "-q", "-m", "ignore"});
  auto wt = create(repo_, "ignored");
  ASSERT_TRUE(wt);
  write_text(wt->path / "a.log", "a\n");
  write_text(wt->path / "sub" / "b.log", "b\n");
  for (int i = 0; i < 50; ++i) write_text(wt->path / "node_modules" / ("m" + std::to_string(i)), "m");
  write_text(wt->path / "kept.txt", "k\n");
  Changes changes = collect_changes(*wt);
  EXPECT_FALSE(changes.error);
  EXPECT_NE(changes.patch.find("+k"), std::string::npos);
  EXPECT_EQ(changes.ignored, (std::vector<std::string>{"a.log", "node_modules/", "sub/b.log"}));
  MergeResult r = merge_back(*wt);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "partly merged — not merged: a.log, node_modules/, sub/b.log (ignored by git)");
  EXPECT_FALSE(fs::exists(repo_ / "a.log"));
  cleanup(*wt);

  std::vector<std::string> many;
  for (int i = 0; i < 23; ++i) many.push_back("f" + std::to_string(i) + ".log");
  const std::string note = ignored_note(many);
  EXPECT_TRUE(note.starts_with("not merged: f0.log, f1.log, ")) << note;
  EXPECT_TRUE(note.ends_with(", f19.log and 3 more (ignored by git)")) << note;
  EXPECT_EQ(ignored_note({}), "");
}

TEST_F(Worktrees, AFailedRunKeepsItsChangesWithoutTouchingTheProject) {
  auto wt = create(repo_, "failed");
  ASSERT_TRUE(wt);
  EXPECT_EQ(keep_changes(*wt), "");  // nothing to keep
  replace_line(wt->path / "f.txt", "l3", "L3-agent");
  write_text(wt->path / "x.log", "x\n");
  write_text(wt->path / ".gitignore", "*.log\n");
  const std::string note = keep_changes(*wt);
  const std::string marker = "not merged — its changes were kept in ";
  ASSERT_TRUE(note.starts_with(marker)) << note;
  const fs::path kept = note.substr(marker.size(), note.find(';') - marker.size());
  EXPECT_TRUE(note.ends_with("; not merged: x.log (ignored by git)")) << note;
  EXPECT_EQ(kept.parent_path(), repo_ / ".git" / "kestrove-patches");
  EXPECT_NE(read_text(kept).find("+L3-agent"), std::string::npos);
  EXPECT_EQ(read_text(repo_ / "f.txt"), "l1\nl2\nl3\nl4\nl5\nl6\nl7\n");
  cleanup(*wt);
}

// Gives a checkout another owner, as a run that was killed leaves it.
void set_owner(const fs::path& repo, const Worktree& wt, const std::string& reason) {
  run_git(repo, {"worktree", "unlock", wt.path.string()});
  if (!reason.empty()) run_git(repo, {"worktree", "lock", "--reason", reason, wt.path.string()});
}

TEST_F(Worktrees, CheckoutsOfEndedRunsAreKeptAsPatchesAndRemoved) {
  const std::string head = common::trim(run_git(repo_, {"rev-parse", "HEAD"}));
  const std::string dead = "kestrove sub-agent pid=2147483646 start=1 base=" + head;
  auto with_work = create(repo_, "with work");
  auto idle = create(repo_, "idle");
  auto unrecorded = create(repo_, "unrecorded");
  auto vanished = create(repo_, "vanished");
  auto elsewhere = create(repo_, "elsewhere");
  auto live = create(repo_, "live");  // this process's own
  for (auto* w : {&with_work, &idle, &unrecorded, &vanished, &elsewhere, &live}) ASSERT_TRUE(*w);
  write_text(with_work->path / "w.txt", "work\n");
  write_text(unrecorded->path / "u.txt", "unrecorded\n");
  // A checkout whose temporary folder was emptied: only its commit is left.
  write_text(vanished->path / "v.txt", "committed\n");
  run_git(vanished->path, {"add", "v.txt"});
  run_git(vanished->path, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "v"});
  for (auto* w : {&with_work, &idle, &vanished}) set_owner(repo_, **w, dead);
  set_owner(repo_, *unrecorded, "");
  set_owner(repo_, *elsewhere, "kestrove sub-agent pid=1 start=1 host=another-machine base=" + head);
  fs::remove_all(vanished->path);

  StaleRecovery r = recover_stale_worktrees(repo_ / "sub");
  EXPECT_EQ(r.removed, 4u);
  EXPECT_EQ(r.left, 0u);
  ASSERT_EQ(r.patches.size(), 3u);
  std::string all;
  for (const auto& p : r.patches) {
    EXPECT_EQ(p.parent_path(), repo_ / ".git" / "kestrove-patches");
    all += read_text(p);
  }
  EXPECT_NE(all.find("+work"), std::string::npos);
  EXPECT_NE(all.find("+unrecorded"), std::string::npos);
  EXPECT_NE(all.find("+committed"), std::string::npos);
  // The live one and the other host's stay.
  EXPECT_EQ(worktree_count(repo_), 3u);
  const std::string branches = scratch_branches(repo_);
  EXPECT_NE(branches.find(live->branch), std::string::npos);
  EXPECT_NE(branches.find(elsewhere->branch), std::string::npos);
  EXPECT_EQ(branches.find(with_work->branch), std::string::npos);
  EXPECT_TRUE(fs::exists(live->path));
  EXPECT_FALSE(fs::exists(with_work->path));
  // The project itself is untouched.
  EXPECT_FALSE(fs::exists(repo_ / "w.txt"));
  EXPECT_EQ(run_git(repo_, {"status", "--porcelain"}), "");

  const std::string note = stale_recovery_note(r);
  EXPECT_TRUE(note.starts_with("removed 4 sub-agent worktrees left by a run that ended without cleaning up; "
                               "their changes were kept in /"))
      << note;
  EXPECT_EQ(recover_stale_worktrees(repo_).removed, 0u);  // nothing more to do
  EXPECT_EQ(stale_recovery_note({}), "");
  EXPECT_EQ(recover_stale_worktrees(make_dir("plain")).removed, 0u);
  cleanup(*live);
  cleanup(*elsewhere);
}

// The recovery at the start of every run lists the checkouts with git only
// when one on a scratch branch may exist; the list is still taken, and the
// stale checkout recovered, when the run starts in another linked checkout.
TEST_F(Worktrees, RecoveryListsCheckoutsOnlyWhenAScratchOneMayExist) {
  const std::string real_git = common::which("git");
  ASSERT_FALSE(real_git.empty());
  // A git on PATH that notes each start, then runs the real one.
  fs::path bin = make_dir("counting-git");
  fs::path log = bin / "starts.log";
  write_text(bin / "git", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" + real_git + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  testing::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  auto lists_taken = [&] {
    std::string starts = fs::exists(log) ? read_text(log) : "";
    fs::remove(log);
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = starts.find("worktree list", pos)) != std::string::npos; ++pos) ++n;
    return n;
  };
  const fs::path other = make_dir("other-checkout") / "co";
  run_git(repo_, {"worktree", "add", "-q", "-b", "feature", other.string()});
  const std::string head = common::trim(run_git(repo_, {"rev-parse", "HEAD"}));

  struct Case {
    const char* what;
    bool stale_scratch;
    fs::path from;
    std::size_t lists, removed;
  };
  const std::vector<Case> cases = {
      {"no scratch checkout, from the main checkout", false, repo_, 0, 0},
      {"no scratch checkout, from a linked one", false, other, 0, 0},
      {"a stale scratch checkout, from the main checkout", true, repo_, 1, 1},
      {"a stale scratch checkout, from a linked one", true, other, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stale_scratch) {
      auto wt = create(repo_, "stale");
      ASSERT_TRUE(wt);
      set_owner(repo_, *wt, "kestrove sub-agent pid=2147483646 start=1 base=" + head);
    }
    engine::forget_git_facts();
    lists_taken();
    EXPECT_EQ(recover_stale_worktrees(c.from).removed, c.removed);
    EXPECT_EQ(lists_taken(), c.lists);
  }
  engine::forget_git_facts();
  run_git(repo_, {"worktree", "remove", other.string()});
  run_git(repo_, {"branch", "-D", "feature"});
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
