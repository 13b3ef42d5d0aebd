#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kestrove::common {

/// Standard base64 with padding.
std::string base64_encode(std::string_view data);
/// URL-safe alphabet; padding left out when pad is false.
std::string base64url_encode(std::string_view data, bool pad = false);
/// Decodes either alphabet, padding optional; nullopt when malformed.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kestrove::common
