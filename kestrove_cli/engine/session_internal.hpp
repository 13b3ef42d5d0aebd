#pragma once
// Private to the session store's files (session.cpp: records on disk;
// session_rows.cpp: what the resume pickers show of them).
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.hpp"
#include "kestrove_cli/engine/session.hpp"

namespace kestrove::engine::session::internal {

/// The source of the other assistant's records.
inline constexpr const char* kClaudeSource = "claude-code";

/// Now, in seconds since the epoch.
double now_seconds();

/// Newest `updated` first; ties keep their order.
void sort_newest_first(std::vector<SessionRecord>& v);

/// Whether a picker query names a pull-request or merge-request link.
bool looks_like_pr_query(std::string_view q);

// Canonical folders, memoised for one listing (many records share a folder).
class CwdCache {
 public:
  const std::string& norm(const std::string& cwd) {
    auto it = cache_.find(cwd);
    if (it == cache_.end()) it = cache_.emplace(cwd, common::canonical_folder(cwd)).first;
    return it->second;
  }

 private:
  std::map<std::string, std::string> cache_;
};

}  // namespace kestrove::engine::session::internal
