#pragma once
// Line diffs in the unified format that `patch` reads. The edit script is the
// one a careful diff tool would choose: a minimal Myers diff (bisecting on the
// middle snake), lines that have no partner in the other text set aside first,
// and runs of changes slid to where a reader expects them.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_cli/tools/file_text.hpp"

namespace kestrove::tools {

/// One group of adjacent changes: `deleted` lines of the old text starting at
/// old line `old_start` (0-based) are replaced by `inserted` lines of the new
/// text starting at new line `new_start`.
struct DiffChange {
  std::size_t old_start = 0;
  std::size_t new_start = 0;
  std::size_t deleted = 0;
  std::size_t inserted = 0;
};

/// Splits text into lines at LF; every line keeps its LF, the last one may
/// lack it. An empty text has no lines. The views point into text.
std::vector<std::string_view> split_lf_lines(std::string_view text);

/// The changes that turn old_lines into new_lines, in order. Lines compare
/// byte for byte (a last line without LF differs from the same line with one).
/// Pure function; thread-safe.
std::vector<DiffChange> diff_lines(const std::vector<std::string_view>& old_lines,
                                   const std::vector<std::string_view>& new_lines,
                                   std::size_t context = 3);

/// The unified diff of old_text against new_text: "--- <old_label>",
/// "+++ <new_label>", then hunks with `context` lines of context under
/// "@@ -<start>,<count> +<start>,<count> @@" headers (a count of 1 written as
/// the start alone; an empty range as "<k>,0", k the line it follows). Every
/// line of the result ends with LF; a text line that had none is followed by
/// "\ No newline at end of file". Returns "" when the texts have no
/// difference. Pure function; thread-safe.
std::string unified_diff(std::string_view old_text, std::string_view new_text,
                         std::string_view old_label, std::string_view new_label,
                         std::size_t context = 3);

/// unified_diff of the text of old_raw (decode_text; with lossy,
/// common::lossy_utf8, which keeps CR) against the text of old_raw changed
/// by edit, the same diff to the byte, but made from the lines around the
/// change only: an edit of a large file neither decodes nor splits the rest.
/// Pure function; thread-safe.
std::string edit_diff(std::string_view old_raw, const RawEdit& edit, std::string_view old_label,
                      std::string_view new_label, bool lossy, std::size_t context = 3);

/// Where the bytes given to edit_diff_in lie in their file: whether they
/// start and end it, and how many line ends (as the text counts them) come
/// before them. A part that does not start the file starts right after an
/// LF; one that does not end it ends with an LF.
struct RawPlace {
  bool starts_file = true, ends_file = true;
  std::size_t lines_before = 0;
};

/// edit_diff of a part of a file (place): the diff of the whole texts, or
/// none when telling it would need lines beyond the part.
std::optional<std::string> edit_diff_in(std::string_view old_raw, const RawEdit& edit, std::string_view old_label,
                                        std::string_view new_label, bool lossy, std::size_t context,
                                        const RawPlace& place);

}  // namespace kestrove::tools
