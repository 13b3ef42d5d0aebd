#pragma once
// Steps whose failure must not stop the work they serve: a status update to
// a peer, a hook before compaction, closing a server on the way out. Each
// such step is named, so the decision to go on is visible in the code and,
// under the KESTROVE_DEBUG switch, on standard error (the first failure of
// each name only, so a step failing every turn does not flood it).
#include <string_view>
#include <utility>

namespace kestrove::common {

/// Records that the step named what failed and was let go; the failure is
/// the exception being handled (call it inside a catch block only).
/// Never throws. Thread-safe.
void note_ignored(std::string_view what) noexcept;

/// Runs f; a failure of any kind is noted under what and let go. Returns
/// whether f ran to its end.
template <class F>
bool best_effort(std::string_view what, F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return true;
  } catch (...) {
    note_ignored(what);
    return false;
  }
}

}  // namespace kestrove::common
