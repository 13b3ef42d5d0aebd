#pragma once
// What the program shows and records of the git checkout around a folder:
// its top folder (a peer's repository label) and its current branch (the
// session record, the peer record, the device's report). Several parts of a
// run ask for them; one git child answers all of them, and the answer is
// kept for as long as the checkout's HEAD file stays the same, so a branch
// switched mid-session is still seen.
#include <string>

namespace kestrove::engine {

struct GitFacts {
  /// Absolute top folder of the checkout; "" outside one.
  std::string top;
  /// The current branch; "" when HEAD is detached, the branch has no commit
  /// yet, or the folder is in no checkout.
  std::string branch;
  /// Absolute git folder of the checkout (for a linked worktree, its own
  /// folder under the main one's); "" outside one.
  std::string git_dir;
};

/// The facts of folder (relative to the current folder when relative; ""
/// is the current folder). Runs `git rev-parse` at most once per folder while
/// HEAD is unchanged; callers asking at the same time share one child. A
/// folder with no `.git` (and no bare repository) in it or above it, with no
/// GIT_DIR in the environment, is answered without git. Thread-safe.
GitFacts git_facts(const std::string& folder);

/// Forgets every kept answer. For tests.
void forget_git_facts();

}  // namespace kestrove::engine
