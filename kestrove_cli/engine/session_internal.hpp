#pragma once
// Private to the session store's files (session.cpp: the store and its
// files; session_reader.cpp: reading record files; session_record.cpp: the
// records and their facts; session_rows.cpp: what the resume pickers show of
// them).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "common/paths.hpp"
#include "common/text_buffer.hpp"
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

// ---- pull-request links (session_record.cpp) --------------------------------

/// Whether text names GitHub's or GitLab's host, in any case.
bool mentions_forge(std::string_view text);
/// Appends the pull-request and merge-request links of text, lower-cased.
void collect_pr_links(std::string_view text, std::vector<std::string>& out);
void sort_unique(std::vector<std::string>& v);

// ---- reading record files (session_reader.cpp) ------------------------------

// The keys a listing row takes from the head of a record file.
struct Head {
  std::optional<std::string> id;
  std::optional<double> created;
  std::optional<double> updated;
  std::string model, provider, cwd, branch, root, title;
  std::optional<std::string> parent;
  bool saw_root = false;
};

// Where each message of a record's conversation lies in its text, and the
// conversation's array itself. None unless the text is an object whose
// "messages" key, given once, holds an array, with nothing after the
// closing brace: anything else is left to the full load.
struct MessageSpans {
  std::size_t array_begin = 0, array_end = 0;  // "[" to "]" inclusive
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // [begin, end)
};

/// The whole regular file at path; false for anything else.
bool read_whole(const std::filesystem::path& path, common::TextBuffer& out);
std::optional<Head> read_head(const std::filesystem::path& path);
std::optional<MessageSpans> message_spans(std::string_view text);
/// A record's text parsed; discarded when it does not parse.
Json parse_record_text(std::string_view text);
Json parse_record_file(const std::filesystem::path& path, common::TextBuffer& text);
std::int64_t mtime_ns_of(const struct stat& st);
/// The facts of an own record's file, read once while the file stays the same.
SessionRecord::Facts remembered_skim(const std::filesystem::path& path);
std::optional<SessionRecord> listed_record(const std::filesystem::path& p, bool with_facts);
/// The record of an own file with its messages; none when it does not load.
std::optional<SessionRecord> load_own(const std::filesystem::path& path, const std::string& id);
std::optional<SessionRecord> record_of_tree(Json& j, const std::filesystem::path& path, const std::string& id);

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
