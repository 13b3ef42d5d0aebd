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

/// Parses outside JSON: lone UTF-16 surrogate escapes read as U+FFFD, nesting
/// deeper than MAX_JSON_DEPTH is refused; false (out untouched, reason set when
/// given) when the text is still not JSON. Never throws; thread-safe.
bool parse_outside_json(std::string_view text, Json& out, std::string* reason = nullptr);

/// The text with every lone surrogate escape inside a string replaced by
/// "\ufffd" (same length; paired escapes and everything else unchanged).
std::string mend_lone_surrogates(std::string_view text);

}  // namespace kestrove::common
