#pragma once
// Git worktree isolation for writing sub-agents: each works in a checkout of
// HEAD on a scratch branch of its own, and its changes are merged back into
// the project folder as one patch when it is done. Every git call runs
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
};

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

/// The outcome of merge_back.
struct MergeResult {
  bool ok = false;
  std::string message;  ///< "merged", "no changes" or why it failed
  /// Where the changes were kept when they could not be applied.
  std::optional<std::filesystem::path> kept_patch;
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

/// Removes the checkout and deletes the scratch branch; never fails.
void cleanup(const Worktree& worktree);

}  // namespace kestrove::agents
