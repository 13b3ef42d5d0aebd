#pragma once
// Test helpers: real git repositories in the test's temporary folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::agents::testing_git {

/// Runs git in dir (output and errors merged) and expects it to succeed.
inline std::string run_git(const std::filesystem::path& dir, std::vector<std::string> args) {
  common::ProcessOptions o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = dir.string();
  o.merge_stderr = true;
  auto r = common::run_process(o);
  EXPECT_EQ(r.exit_code, 0) << "git " << args[0] << ": " << r.out;
  return r.out;
}

/// A new repository (branch main) with one commit holding files; its
/// canonical path.
inline std::filesystem::path make_repo(const std::string& name,
                                       const std::map<std::string, std::string>& files) {
  std::filesystem::path repo = kestrove::testing::make_dir(name);
  run_git(repo, {"init", "-q", "-b", "main", "."});
  run_git(repo, {"config", "user.email", "t@example.com"});
  run_git(repo, {"config", "user.name", "T"});
  for (const auto& [path, text] : files) kestrove::testing::write_text(repo / path, text);
  run_git(repo, {"add", "."});
  run_git(repo, {"commit", "-q", "-m", "init"});
  return std::filesystem::canonical(repo);
}

/// The scratch branches left in repo ("" when none).
inline std::string scratch_branches(const std::filesystem::path& repo) {
  return run_git(repo, {"branch", "--list", "kst/*"});
}

/// The number of worktrees of repo, its main one included.
inline std::size_t worktree_count(const std::filesystem::path& repo) {
  std::string list = run_git(repo, {"worktree", "list", "--porcelain"});
  std::size_t n = 0;
  for (std::size_t pos = 0; (pos = list.find("worktree ", pos)) != std::string::npos; ++pos) ++n;
  return n;
}

}  // namespace kestrove::agents::testing_git
