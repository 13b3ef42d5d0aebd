#pragma once
// UTF-8 helpers. Every "characters" limit in this program counts code points,
// so counting and slicing work on code points, never on bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrove::common {

/// Number of code points in s (an invalid byte counts as one).
std::size_t cp_count(std::string_view s);

/// The code points [start, start+count) of s; count npos means "to the end".
/// Never splits a multi-byte sequence.
std::string cp_slice(std::string_view s, std::size_t start,
                     std::size_t count = std::string_view::npos);

/// The first n code points of s.
std::string cp_prefix(std::string_view s, std::size_t n);

/// The last n code points of s.
std::string cp_suffix(std::string_view s, std::size_t n);

/// Byte offset of code point index i (s.size() when past the end).
std::size_t cp_offset(std::string_view s, std::size_t i);

/// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// At an invalid sequence starting at s[pos]: the bytes one U+FFFD stands
/// for (the longest start of a well-formed sequence, at least 1), so that a
/// sequence cut short counts as one error, not one per byte.
std::size_t maximal_subpart(std::string_view s, std::size_t pos);

/// True when s is valid UTF-8.
bool is_valid_utf8(std::string_view s);

/// Decodes one code point at s[pos]; advances pos. Invalid bytes give
/// U+FFFD and advance by one.
char32_t decode_cp(std::string_view s, std::size_t& pos);

/// Appends the UTF-8 encoding of cp.
void append_utf8(std::string& out, char32_t cp);

/// Terminal display width of one code point (0 for combining marks and
/// controls, 2 for wide and emoji characters).
int cp_width(char32_t cp);

/// Display width of a whole string in terminal columns.
std::size_t display_width(std::string_view s);

}  // namespace kestrove::common
