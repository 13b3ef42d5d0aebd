#pragma once
// The four textual forms in which JSON is written by this program. Which file
// or wire format uses which form is fixed by its reader, so the forms are
// exact: key order as stored (ordered_json), and the escaping named below.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kestrove::common {

using Json = nlohmann::ordered_json;

/// Form 1: one line, ", " between items and ": " after keys, non-ASCII as
/// \uXXXX (surrogate pairs for characters beyond U+FFFF).
std::string dump_spaced(const Json& value);

/// Form 2: one compact line (no blanks), non-ASCII escaped.
std::string dump_compact(const Json& value);

/// Form 3: indent 2, non-ASCII escaped, no final line break.
std::string dump_indent2(const Json& value);

/// Form 4: indent 1, non-ASCII kept as UTF-8, no final line break.
std::string dump_indent1_utf8(const Json& value);

/// Parses text as JSON keeping key order. Returns false (and leaves out
/// untouched) when the text is not valid JSON. Never throws.
bool try_parse(const std::string& text, Json& out);

}  // namespace kestrove::common
