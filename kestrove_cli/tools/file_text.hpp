#pragma once
// Files as text. The tools show and match decoded text (UTF-8 with U+FFFD for
// bytes that do not decode, every line end read as LF) but write back only
// the bytes an edit changes: other lines keep their undecodable bytes and
// their own line ends.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrove::tools {

/// Bytes as text: invalid UTF-8 becomes U+FFFD, CR LF and a lone CR become LF.
std::string decode_text(std::string_view raw);

/// Splits text at every line boundary of the Unicode set (LF, CR LF, CR, VT,
/// FF, FS, GS, RS, NEL, LS, PS). With keep_ends each piece keeps its line
/// end; a text ending in a line end has no empty last piece. The views point
/// into text. Input must be valid UTF-8.
std::vector<std::string_view> split_unicode_lines(std::string_view text, bool keep_ends);

/// A decoded view of a file's bytes that remembers where each decoded
/// character came from. Bytes that already read as themselves (valid UTF-8
/// without CR, nearly every file) are not copied: the text is then the raw
/// bytes, which must outlive the view. Immutable after construction;
/// thread-compatible.
class TextView {
 public:
  explicit TextView(std::string_view raw);
  TextView(const TextView&) = delete;
  TextView& operator=(const TextView&) = delete;

  /// The decoded text (see decode_text).
  std::string_view text() const { return text_; }
  /// True when the text is the raw bytes themselves.
  bool verbatim() const { return verbatim_; }
  /// The byte offset in the raw bytes where the character at text offset
  /// pos starts (raw size for the end). pos must be a character boundary.
  std::size_t raw_offset(std::size_t pos) const;
  /// The line end the raw bytes use most: "\n" (also for none or a tie),
  /// "\r\n" or "\r".
  std::string_view line_end() const { return line_end_; }

 private:
  std::string owned_;
  std::string_view text_;
  bool verbatim_ = false;
  std::size_t raw_size_ = 0;
  // After each character whose decoded length differs from its raw length:
  // (text offset, raw offset) just past it.
  std::vector<std::pair<std::size_t, std::size_t>> anchors_;
  std::string_view line_end_ = "\n";
};

/// A change of raw bytes: raw[begin, end) becomes bytes.
struct RawEdit {
  std::size_t begin = 0, end = 0;
  std::string bytes;
};

/// The bytes of raw with edit applied.
std::string apply_edit(std::string_view raw, const RawEdit& edit);

/// The smallest RawEdit that turns old_raw into new_raw.
RawEdit raw_difference(std::string_view old_raw, std::string_view new_raw);

/// The change of raw bytes that replaces text[begin, end) of view (taken
/// from raw) with replacement, whose LFs are written as the view's line end.
/// The part shared at the start and end of the replaced text and the
/// replacement is left byte for byte as it was, so only what really changes
/// is rewritten. decode_text of the edited bytes is the edited text.
RawEdit plan_replacement(std::string_view raw, const TextView& view, std::size_t begin,
                         std::size_t end, std::string_view replacement);

/// The raw bytes after plan_replacement's change.
std::string replace_text(std::string_view raw, const TextView& view, std::size_t begin,
                         std::size_t end, std::string_view replacement);

/// Non-overlapping occurrences of needle in text, left to right; an empty
/// needle occurs once per character plus once (as between every character).
/// first, when given, is set to where the first one starts.
std::size_t count_occurrences(std::string_view text, std::string_view needle,
                              std::size_t* first = nullptr);

}  // namespace kestrove::tools
