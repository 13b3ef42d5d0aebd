#pragma once
// The read-only look at the user's files: runner.list_dir, runner.glob and
// runner.grep inside the project folder, and runner.browse, the folder
// picker's listing of any folder of the machine.
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_forms.hpp"

namespace re2 {
class RE2;
}

namespace kestrove::desktop::runner {

struct LinkContext;

inline constexpr std::size_t MAX_GREP_LINES = 300;
inline constexpr std::size_t GREP_LINE_CHARS = 400;
inline constexpr std::uintmax_t GREP_MAX_FILE_BYTES = 2'000'000;
inline constexpr std::size_t MAX_BROWSE_ENTRIES = 500;

/// Handlers; each answers before it returns. Event thread.
void list_dir_task(const LinkContext& ctx, const common::Json& payload);
void glob_task(const LinkContext& ctx, const common::Json& payload);
void grep_task(const LinkContext& ctx, const common::Json& payload);
void browse_task(const LinkContext& ctx, const common::Json& payload);

/// The pattern in the RE2 dialect with \w, \d, \s (and their negations)
/// widened to Unicode; "" and *error set when it nests deeper than 250.
std::string unicode_pattern(const std::string& pattern, std::string* error);

/// "{relative path}:{line}:{first 400 characters}" for each matching line
/// under path (links below it not followed, build and tool folders
/// skipped), at most MAX_GREP_LINES. Blocks; thread-safe.
std::vector<std::string> grep_walk(const std::filesystem::path& path, const std::filesystem::path& project,
                                   const re2::RE2& re);

}  // namespace kestrove::desktop::runner
