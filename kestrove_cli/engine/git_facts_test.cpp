#include "kestrove_cli/engine/git_facts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::engine {
namespace {

namespace fs = std::filesystem;
using kestrove::testing::make_dir;
using kestrove::testing::read_text;
using kestrove::testing::write_text;

// Runs the real git (not the counting one on PATH) in dir.
void git_in(const std::string& git, const fs::path& dir, std::vector<std::string> args) {
  common::ProcessOptions o;
  o.argv = {git};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir.string();
  o.merge_stderr = true;
  auto r = common::run_process(o);
  ASSERT_EQ(r.exit_code, 0) << "git " << args[0] << ": " << r.out;
}

std::size_t lines_of(const fs::path& p) {
  std::string t = read_text(p);
  return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
}

TEST(GitFacts, OneChildAnswersUntilTheCheckoutChanges) {
  forget_git_facts();
  const std::string git = common::which("git");
  ASSERT_FALSE(git.empty());
  // A git on PATH that notes each start, then runs the real one.
  fs::path bin = make_dir("bin");
  fs::path log = bin / "starts.log";
  write_text(bin / "git", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" + git + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  kestrove::testing::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));

  fs::path repo = make_dir("repo");
  git_in(git, repo, {"init", "-q", "-b", "main", "."});
  git_in(git, repo, {"-c", "user.email=t@example.com", "-c", "user.name=T", "commit", "-q", "--allow-empty", "-m", "one"});
  fs::create_directories(repo / "src");
  const std::string sub = (repo / "src").string();

  // Every caller in the run shares the first answer.
  for (int i = 0; i < 3; ++i) {
    GitFacts f = git_facts(sub);
    EXPECT_EQ(fs::path(f.top), fs::canonical(repo));
    EXPECT_EQ(f.branch, "main");
  }
  EXPECT_EQ(lines_of(log), 1u);

  // A switched branch, then a detached HEAD, are seen at the next ask.
  git_in(git, repo, {"checkout", "-q", "-b", "feature"});
  EXPECT_EQ(git_facts(sub).branch, "feature");
  git_in(git, repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(git_facts(sub).branch, "");
  EXPECT_EQ(git_facts(sub).branch, "");
  EXPECT_EQ(lines_of(log), 3u);

  // Outside a checkout: nothing, and no git child; a `git init` there is
  // seen, and so is the first commit of its branch.
  fs::path plain = make_dir("plain");
  for (int i = 0; i < 2; ++i) {
    GitFacts f = git_facts(plain.string());
    EXPECT_EQ(f.top, "");
    EXPECT_EQ(f.branch, "");
    EXPECT_EQ(f.git_dir, "");
  }
  EXPECT_EQ(lines_of(log), 3u);
  git_in(git, plain, {"init", "-q", "-b", "trunk", "."});
  GitFacts unborn = git_facts(plain.string());
  EXPECT_EQ(fs::path(unborn.top), fs::canonical(plain));
  EXPECT_EQ(unborn.branch, "");
  EXPECT_EQ(fs::path(unborn.git_dir), fs::canonical(plain) / ".git");
  git_in(git, plain, {"-c", "user.email=t@example.com", "-c", "user.name=T", "commit", "-q", "--allow-empty", "-m", "one"});
  EXPECT_EQ(git_facts(plain.string()).branch, "trunk");
  forget_git_facts();
}

// What tells git where the repository is, other than a `.git` found upwards,
// still reaches git; a folder with nothing of the kind does not.
TEST(GitFacts, OnlyAFolderThatMayBeInARepositoryStartsGit) {
  forget_git_facts();
  const std::string git = common::which("git");
  ASSERT_FALSE(git.empty());
  fs::path bin = make_dir("bin-env");
  fs::path log = bin / "starts.log";
  write_text(bin / "git", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" + git + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  kestrove::testing::ScopedEnv env("PATH", bin.string() + ":" + std::getenv("PATH"));

  fs::path repo = make_dir("env-repo");
  git_in(git, repo, {"init", "-q", "-b", "named", "."});
  git_in(git, repo, {"-c", "user.email=t@example.com", "-c", "user.name=T", "commit", "-q", "--allow-empty", "-m", "one"});
  fs::path bare = make_dir("bare.git");
  git_in(git, bare, {"init", "-q", "--bare", "-b", "main", "."});
  fs::create_directories(bare / "refs" / "inner");
  fs::path elsewhere = make_dir("elsewhere");

  struct Case {
    const char* what;
    fs::path folder;
    const char* git_dir_env;  // GIT_DIR, or null for none
    std::size_t starts;
    const char* branch;
  };
  const std::string repo_git = (repo / ".git").string();
  const std::vector<Case> cases = {
      {"a plain folder", elsewhere, nullptr, 0, ""},
      {"a plain folder, GIT_DIR naming a repository", elsewhere, repo_git.c_str(), 1, "named"},
      {"inside a bare repository", bare / "refs" / "inner", nullptr, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forget_git_facts();
    fs::remove(log);
    kestrove::testing::ScopedEnv git_dir("GIT_DIR", c.git_dir_env);
    GitFacts f = git_facts(c.folder.string());
    EXPECT_EQ(f.branch, c.branch);
    EXPECT_EQ(fs::exists(log) ? lines_of(log) : 0u, c.starts);
  }
  forget_git_facts();
}

}  // namespace
}  // namespace kestrove::engine
