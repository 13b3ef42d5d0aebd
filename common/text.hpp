#pragma once
// Small text helpers with one notion of white space: the six ASCII blanks
// " \t\n\v\f\r" (what isspace answers in the "C" locale). Letters are
// lower-cased in ASCII only, whatever the locale. Unicode white space (in
// text shown to people) is the business of utf8.hpp's callers. Pure and
// thread-safe.
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::common {

/// The white-space bytes.
inline constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";

/// Whether c is one of WHITE_SPACE.
constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// text without the white space at both ends, as a view into text.
std::string_view trim_view(std::string_view text);
/// text without the white space at both ends.
std::string trim(std::string_view text);
/// text without the white space at its end.
std::string trim_right(std::string_view text);

/// Whether text is empty or white space only.
bool is_blank(std::string_view text);

/// c lower-cased when it is an ASCII capital letter.
constexpr char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
/// text with its ASCII capitals lower-cased; other bytes unchanged.
std::string to_lower(std::string_view text);
/// Lower-cases the ASCII capitals of text in place.
void lower_in_place(std::string& text);
/// Whether text holds needle, ignoring ASCII case; needle must be lower case.
bool contains_lower(std::string_view text, std::string_view needle);

/// The items with sep between each two.
std::string join(const std::vector<std::string>& items, std::string_view sep);

}  // namespace kestrove::common
