#pragma once
// The compact JSON form (dump_compact of json_forms.hpp) written without the
// library's serializer, and a reader that builds the library's tree for the
// JSON this program stores. Both exist for speed on conversations of tens of
// megabytes, and both must agree with the library byte for byte: where they
// cannot be sure (invalid UTF-8 in a string, a number that does not convert
// exactly), the writer hands over to the library and the reader gives up.
// Pure and thread-safe.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kestrove::common {

using Json = nlohmann::ordered_json;
class TextBuffer;

/// Appends value in the compact form of dump_compact (one line, no blanks,
/// non-ASCII escaped), byte for byte, without building a copy.
void append_compact(const Json& value, std::string& out);
void append_compact(const Json& value, TextBuffer& out);

/// Appends text as a JSON string (quotes included) in the compact form.
void append_compact_string(const std::string& text, std::string& out);

/// Room for the compact text of value, so that the output grows at most
/// rarely (non-ASCII text escapes to more bytes than it takes).
std::size_t compact_size_hint(const Json& value);

/// Parses a whole JSON text into out the way the library parser does; false
/// (out untouched) when it cannot be sure (nesting deeper than
/// MAX_JSON_DEPTH, numbers that do not convert exactly, a byte-order mark,
/// or any error at all), and the caller falls back to the library parser.
bool fast_parse(std::string_view text, Json& out);

/// The same, telling consumed(n) now and then (about every megabyte) that
/// the first n bytes of text will not be read again, so that the caller
/// may give their memory back while the tree grows. After that, the text
/// is no longer whole for a fallback parse when this returns false.
bool fast_parse(std::string_view text, Json& out, const std::function<void(std::size_t)>& consumed);

}  // namespace kestrove::common
