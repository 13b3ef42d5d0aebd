#pragma once
// Git worktree isolation for writing sub-agents: each works in a checkout of
// HEAD on a scratch branch of its own, and its changes are merged back into
// the project folder as one patch when it is done. A checkout is locked with
// its owner (process, start time, host): a run that finds one whose owner
// has ended keeps its changes as a patch and removes it. Every git call runs
// `git` as a child process with a 60 s limit.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::agents {

/// How long one git call may run.
inline constexpr std::chrono::seconds GIT_TIMEOUT{60};

/// One sub-agent's checkout.
struct Worktree {
  std::filesystem::path path;  ///< the temporary checkout folder ("kst-wt-…")
  std::string branch;          ///< the scratch branch ("kst/subagent/…")
  std::filesystem::path base;  ///< the project folder it was made from
  std::filesystem::path top;   ///< the repository's top folder (patches apply there)
  /// Where the sub-agent runs: the checkout's counterpart of base (the
  /// checkout itself when base is the top folder).
  std::filesystem::path run_dir;
  /// The commit the checkout was made from: changes are counted from it,
  /// so commits the sub-agent made count too ("" reads as HEAD).
  std::string base_commit;
};

/// Most ignored paths named in a note; the rest are counted.
inline constexpr std::size_t MAX_NAMED_IGNORED = 20;

/// The label lower-cased, keeping letters and digits of any script, "-"
/// and "_", cut to 24 characters; "agent" when nothing is left. Pure.
std::string branch_slug(std::string_view label);

/// "kst/subagent/<slug>-<six random lower-case hexadecimal digits>".
std::string branch_name(std::string_view label);

/// Whether folder is inside a git work tree. Never throws.
bool is_git_repo(const std::filesystem::path& folder);

/// A checkout of HEAD of the repository holding project on a new scratch
/// branch, in a new temporary folder; none on any failure (nothing is left
/// behind then). Changes not committed in the project are not in it.
/// Thread-safe: several may be created at once in one repository.
std::optional<Worktree> create(const std::filesystem::path& project, std::string_view label);

/// What a sub-agent left in its checkout.
struct Changes {
  std::string patch;  ///< every change since base_commit, binary-safe; "" for none
  /// New files git ignores (a wholly ignored folder as "dir/"), relative to
  /// the top folder: no patch carries them.
  std::vector<std::string> ignored;
  std::optional<std::string> error;  ///< why the changes could not be read
};

/// Reads the checkout's changes (stages everything in it first). Never
/// throws.
Changes collect_changes(const Worktree& worktree);

/// "not merged: a, b (ignored by git)", at most MAX_NAMED_IGNORED paths
/// named and the rest counted; "" when paths is empty. Pure.
std::string ignored_note(const std::vector<std::string>& paths);

/// Writes patch beside the repository's own state
/// (<git folder>/kestrove-patches/<branch with "-" for "/">.patch, never in
/// the working tree), else under the temporary folder; where it went, or
/// none when it could not be written. Never throws.
std::optional<std::filesystem::path> keep_patch(const Worktree& worktree, const std::string& patch);

/// The outcome of merge_back.
struct MergeResult {
  bool ok = false;
  /// "merged", "no changes", or why it failed; "partly merged" or "nothing
  /// merged" followed by ignored_note when new ignored files stay behind.
  std::string message;
  /// Where the changes were kept when they could not be applied.
  std::optional<std::filesystem::path> kept_patch;
  std::vector<std::string> ignored;  ///< new ignored files that were not merged
};

/// Applies everything changed in the checkout (new files included) to the
/// project's working tree as one patch: a plain apply when it fits,
/// otherwise a three-way apply, but only when that would end without
/// conflicts. before_apply, when given, gets the absolute paths the patch
/// touches right before the patch is applied. A patch that cannot be
/// applied changes nothing in the project; it is written to a file under
/// the repository's git folder and the message names it. Never throws.
/// Callers serialise merges into one project.
MergeResult merge_back(
    const Worktree& worktree,
    const std::function<void(const std::vector<std::filesystem::path>&)>& before_apply = {});

/// For a sub-agent that failed or was abandoned: keeps the checkout's
/// changes as a patch (keep_patch) without touching the project. The note
/// for its report: "" when it changed nothing, else "not merged — its
/// changes were kept in <file>" (or why they could not be), followed by
/// ignored_note. Never throws.
std::string keep_changes(const Worktree& worktree);

/// Removes the checkout and deletes the scratch branch; never fails.
void cleanup(const Worktree& worktree);

/// What recover_stale_worktrees did.
struct StaleRecovery {
  std::size_t removed = 0;                       ///< stale checkouts removed
  std::vector<std::filesystem::path> patches;    ///< where their changes were kept
  std::size_t left = 0;  ///< stale ones kept because their changes could not be saved
};

/// Finds the scratch checkouts ("kst/subagent/…") of the repository holding
/// project whose owner process has ended (or was never recorded), keeps
/// their changes (commits on the scratch branch included) as patches, and
/// removes them with their branches. Checkouts of live processes, or of
/// another host, are left alone. Does nothing outside a git work tree.
/// Never throws.
StaleRecovery recover_stale_worktrees(const std::filesystem::path& project);

/// The sentence a front end shows for a recovery that did something, or
/// "" when there is nothing to say. Pure.
std::string stale_recovery_note(const StaleRecovery& recovery);

}  // namespace kestrove::agents
