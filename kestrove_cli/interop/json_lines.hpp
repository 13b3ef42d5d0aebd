#pragma once
// Reading the other assistant's JSON-lines files: whole lines from a file in
// bounded chunks, each decoded leniently (invalid UTF-8 replaced) and parsed
// only when it is an object within the nesting limit; and the small text
// forms both directions of the interop share.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/json_depth.hpp"

namespace kestrove::interop {

using Json = nlohmann::ordered_json;

/// Nesting limit for JSON read from outside the program: deeper documents
/// are refused before the parser (and later the writers, which recurse)
/// see them. The program's one limit.
inline constexpr std::size_t MAX_JSON_DEPTH = common::MAX_JSON_DEPTH;

/// A line longer than this is passed over unparsed (and not kept in memory).
inline constexpr std::size_t MAX_LINE_BYTES = 64u << 20;

/// True when text nests arrays and objects at most max_depth deep (strings
/// and their escapes are skipped). Pure.
bool within_json_depth(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

/// The line (surrounding white space ignored) parsed as a JSON object, with
/// invalid UTF-8 read as U+FFFD; none for blank lines, lines that do not
/// parse, values other than objects and documents nested too deep. Never
/// throws (but for std::bad_alloc). Pure.
std::optional<Json> parse_object_line(std::string_view line);

/// Reads a file line by line through a fixed-size buffer. Owned by one thread.
class LineReader {
 public:
  /// max_bytes: how much of the file is read at most, for a reader that
  /// wants only its head; the lines that end within it are given, a line
  /// the bound cuts is not.
  explicit LineReader(const std::filesystem::path& path, std::uint64_t max_bytes = UINT64_MAX);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  /// False when the file could not be opened (or is not a regular file).
  bool opened() const { return fd_ >= 0; }
  /// The next line without its line feed; false at the end of the file or
  /// after a read error. A last line without a line feed is a line. A line
  /// longer than MAX_LINE_BYTES is given as empty with too_long set.
  bool next(std::string& line, bool* too_long = nullptr);
  /// True when reading stopped on an error rather than at the end.
  bool failed() const { return failed_; }

 private:
  bool fill();
  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  std::uint64_t budget_;  // bytes still to be read
};

/// Bytes read from session files by this process (listing, lookup, loading,
/// the tail window). For tests and benchmarks. Thread-safe.
std::uint64_t session_bytes_read();
/// Adds to that count (the modules' own readers). Thread-safe.
void count_bytes_read(std::uint64_t n);

/// The value as text: a string unchanged, null as "", anything else in its
/// JSON text form.
std::string text_form(const Json& value);

/// The string at key, or "" when the key is missing or is not a string.
std::string string_at(const Json& object, std::string_view key);

/// True when the value at key is the boolean true.
bool true_at(const Json& object, std::string_view key);

/// The value "is empty" the way a missing value is: null, false, 0, "", [],
/// or {}.
bool is_falsy(const Json& value);

/// True when the switch KESTROVE_NO_CLAUDE_COMPAT leaves the interop on
/// (read at every call). Thread-safe.
bool compat_enabled();

/// The other assistant's store root, ~/.claude/projects (HOME read at each
/// call).
std::filesystem::path projects_root();

/// The other assistant's name for a working folder's store folder: the
/// canonical absolute path (see common::resolve_path) with every character
/// outside [A-Za-z0-9] replaced by "-", one per UTF-16 unit as that program
/// counts them (so a character beyond U+FFFF gives "--"); "/home/a_b/x y"
/// gives "-home-a-b-x-y". Never empty and never "." or "..".
std::string peer_project_dir(const std::string& folder);

}  // namespace kestrove::interop
