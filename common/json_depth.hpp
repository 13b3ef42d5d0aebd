#pragma once
// The bound on nesting of JSON that comes from outside the program (files,
// servers, peers, the model). Deeper data would exhaust the stack of the
// recursive copy, comparison and dump of a value, so every parser of outside
// JSON refuses it first: try_parse of json_forms.hpp does, and so do the
// socket.io packets and the session records.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kestrove::common {

/// Largest nesting of arrays and objects accepted: one limit for all.
inline constexpr int MAX_JSON_DEPTH = 512;

/// True when text is JSON no deeper than max_depth (strings are skipped;
/// the text itself is not validated otherwise). Pure; linear time.
bool json_depth_within(std::string_view text, int max_depth = MAX_JSON_DEPTH);

/// As try_parse (which refuses text nesting deeper than MAX_JSON_DEPTH),
/// and says why the text was refused: the parser's message, or "JSON nested
/// deeper than 512 levels". reason may be nullptr. Never throws.
bool try_parse_explained(const std::string& text, nlohmann::ordered_json& out, std::string* reason);

}  // namespace kestrove::common
