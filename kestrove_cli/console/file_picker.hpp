#pragma once
// The file picker behind "@" mentions in the prompt editors: the project's
// files (noise folders skipped, a cap so a huge tree stays fast), fuzzy
// ranking against what was typed after "@", and the test whether the
// cursor stands in such a mention. No state is kept between calls.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrove::console {

/// The most files list_project_files gathers.
inline constexpr std::size_t MAX_PICKER_FILES = 4000;
/// The most paths rank_files answers.
inline constexpr std::size_t PICKER_DEFAULT_LIMIT = 15;

/// Whether a folder of this name is never walked (build output, caches,
/// version control, editor settings). Thread-safe.
bool picker_skips_folder(std::string_view name);

/// The files under root as relative paths with "/" separators: skipped
/// folders pruned, hidden files left out (but ".gitignore", ".env.example"
/// and ".dockerignore"), a folder's files before its subfolders, in the
/// order the file system lists them; stops at cap. Unreadable folders are
/// passed over. Never throws. Thread-safe.
std::vector<std::string> list_project_files(const std::string& root,
                                            std::size_t cap = MAX_PICKER_FILES);

/// How well query matches path, case-insensitively: higher is better, 0
/// for an empty query, -1 when the query is no subsequence of the path.
/// Whole-word hits in the base name weigh most, then in the path; each
/// matched character gains for following the previous one or for starting
/// a word; every character of the path costs 0.05. Thread-safe.
double fuzzy_score(std::string_view query, std::string_view path);

/// The best of paths for query, best first, at most limit. An empty query
/// answers the shallowest, then shortest paths. Thread-safe.
std::vector<std::string> rank_files(std::string_view query, const std::vector<std::string>& paths,
                                    std::size_t limit = PICKER_DEFAULT_LIMIT);

/// Where an "@" mention under the cursor starts.
struct AtQuery {
  int at = -1;        ///< code-point index of the "@", -1 when none
  std::string query;  ///< what stands between the "@" and the cursor
  bool operator==(const AtQuery&) const = default;
};

/// The "@" mention that the cursor (a code-point column; out of range
/// means the end of the line) stands in: the "@" must start the line or
/// follow white space, and no white space may lie between it and the
/// cursor. Thread-safe.
AtQuery active_at_query(std::string_view line, int cursor_col);

}  // namespace kestrove::console
