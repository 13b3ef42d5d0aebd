#pragma once
// The search tools: glob (files by shell wildcard) and grep (lines by
// regular expression) over a folder tree. Both walk a folder top-down in the
// order the file system lists it, a folder's files before its subfolders,
// never entering SKIPPED_FOLDERS below the start or following links to
// folders.
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/json_forms.hpp"

namespace kestrove::tools {

inline constexpr std::size_t MAX_GREP_MATCHES = 200;
inline constexpr std::size_t MAX_GLOB_RESULTS = 400;
/// Characters (code points) of a matching line grep shows.
inline constexpr std::size_t MAX_GREP_LINE_CHARS = 300;

/// Folder names glob and grep never enter (at any depth below the start).
inline constexpr std::array<std::string_view, 10> SKIPPED_FOLDERS = {
    ".git", ".next", ".venv", ".mypy_cache", ".pytest_cache",
    "dist", "venv",  "build", "__pycache__", "node_modules"};

/// The regular-expression syntax grep takes, in words for its schema.
inline constexpr const char* GREP_PATTERN_SYNTAX =
    "Regular expression in PCRE2 (Perl-compatible) syntax; each line is searched, not matched whole.";

/// `pattern`: the files under the run folder whose relative path ("/"
/// separators) or bare name matches the shell wildcard, at most
/// MAX_GLOB_RESULTS (the first found), sorted by code point. Thread-safe.
std::string glob(const std::string& cwd, const common::Json& args);

/// `pattern`, `path` (default "."): the lines that hold a match, as
/// "<relative path>:<line>: <text>", at most MAX_GREP_MATCHES in walk order.
/// A path that names nothing is an error (the search never widens to a
/// parent folder). Files holding a NUL byte count as binary and are not
/// searched. Uses a few worker threads for large trees; thread-safe.
std::string grep(const std::string& cwd, const common::Json& args);

/// text as a quoted literal: between single quotes (double quotes when it
/// holds a single quote and no double quote), with the quote, backslashes
/// and unprintable characters escaped.
std::string quoted_literal(std::string_view text);

/// Walks root as described in the file comment, calling visit with each
/// non-folder entry's path relative to root ("/" separators) and its bare
/// name; visit returns false to stop the walk. Folders that cannot be read
/// are passed over. visit runs on the calling thread; a large tree's folders
/// are listed ahead by a few helper threads.
void walk_files(const std::string& root,
                const std::function<bool(const std::string& rel, std::string_view name)>& visit);

/// Helper threads a large walk, or a search of a large tree, starts: one
/// per core the calling thread may run on (its affinity, which a container
/// or taskset narrows), at most 8; 0 when that is a single core (all the
/// work is then done on the calling thread).
unsigned search_helper_count();

/// Which files a walk visits: called with a file's relative path and bare
/// name, possibly on several threads at once.
using WalkFilter = std::function<bool(const std::string& rel, std::string_view name)>;

/// walk_files visiting only the files keep (when set) accepts. Folders of a
/// large tree are listed (and filtered) ahead by a few threads; visit still
/// runs on the calling thread, in walk order.
void walk_files_matching(const std::string& root, const WalkFilter& keep,
                         const std::function<bool(const std::string& rel, std::string_view name)>& visit);

}  // namespace kestrove::tools
