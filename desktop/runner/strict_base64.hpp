#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks) with a
// strict decoder whose failures name the offending character, as the relay's
// callers expect them.
#include <string>
#include <string_view>
#include <variant>

namespace kestrove::desktop::runner {

/// Encodes with the standard alphabet, always padded.
std::string b64_encode(std::string_view bytes);

/// Why a text is not strict base64; text() is the message the runner sends.
struct B64Error {
  std::string message;
  const std::string& text() const { return message; }
};

/// Decodes strictly: only alphabet characters and trailing "=" that complete
/// the last group of four, no group of one character, and zero bits after
/// the data in the last character. On failure one of "Invalid symbol {byte},
/// offset {i}.", "Invalid last symbol {byte}, offset {i}.", "Invalid input
/// length: {n}" or "Invalid padding". Thread-safe.
std::variant<std::string, B64Error> b64_decode_strict(std::string_view text);

}  // namespace kestrove::desktop::runner
