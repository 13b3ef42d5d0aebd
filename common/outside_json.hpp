#pragma once
// The one reader of JSON that comes from outside the program: servers, peers,
// child processes, files other programs may have written. Writers in
// JavaScript cut strings between the two halves of a surrogate pair and write
// a lone "\ud83d"; a strict parser refuses the whole line for it, which would
// drop an event or a reply over one broken character.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kestrove::common {

using Json = nlohmann::ordered_json;

/// Parses outside JSON: lone UTF-16 surrogate escapes read as U+FFFD, a
/// number too large for a double (1e400, an integer of hundreds of digits)
/// reads as a string holding its text, nesting deeper than MAX_JSON_DEPTH is
/// refused; false (out untouched, reason set when given) when the text is
/// still not JSON. Linear in the text, however many keys an object has.
/// Never throws; thread-safe.
bool parse_outside_json(std::string_view text, Json& out, std::string* reason = nullptr);

/// Parses JSON exactly as the library's parser does (a repeated key keeps
/// its first place and takes the last value), in time linear in the text;
/// false (out untouched, reason set when given) when it is not JSON. No
/// depth check: the caller bounds the nesting first. Never throws.
bool parse_json_linear(std::string_view text, Json& out, std::string* reason = nullptr);

/// The text with every number too large for a double quoted as a string.
std::string quote_huge_numbers(std::string_view text);

/// The text with every lone surrogate escape inside a string replaced by
/// "\ufffd" (same length; paired escapes and everything else unchanged).
std::string mend_lone_surrogates(std::string_view text);

}  // namespace kestrove::common
