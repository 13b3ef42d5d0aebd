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

inline bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

inline std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_blank(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_blank(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

inline bool has_non_blank(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return !is_blank(static_cast<unsigned char>(c)); });
}

// ASCII only, whatever the locale: an inline test instead of a call per byte.
inline char lower_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_byte(c);
  return out;
}

inline void lower_in_place(std::string& s) {
  for (char& c : s) c = lower_byte(c);
}

inline bool contains_ci(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (hay.size() < needle.size()) return false;
  const char first = needle[0];
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (lower_byte(hay[i]) != first) continue;
    std::size_t k = 1;
    while (k < needle.size() && lower_byte(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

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
