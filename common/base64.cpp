#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace kestrove::common {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t left = data.size() - i;
  if (left > 0) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (left == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(left == 1 ? "==" : "=");
  }
  return out;
}

// Value of a character in either alphabet; -1 outside both. kind tells
// which alphabet it belongs to: 0 both, 1 standard only, 2 url-safe only.
int value_of(char c, int& kind) {
  kind = 0;
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '/') {
    kind = 1;
    return c == '+' ? 62 : 63;
  }
  if (c == '-' || c == '_') {
    kind = 2;
    return c == '-' ? 62 : 63;
  }
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view data) { return encode(data, kStandard, true); }

std::string base64url_encode(std::string_view data, bool pad) { return encode(data, kUrlSafe, pad); }

std::optional<std::string> base64_decode(std::string_view text) {
  // Padding, when present, must complete the last group of four.
  std::size_t len = text.size();
  std::size_t pads = 0;
  while (len > 0 && text[len - 1] == '=' && pads < 2) {
    --len;
    ++pads;
  }
  if (pads > 0 && text.size() % 4 != 0) return std::nullopt;
  if (len % 4 == 1) return std::nullopt;  // a lone character carries no whole byte
  if (pads > 0 && (len % 4) + pads != 4) return std::nullopt;

  std::string out;
  out.reserve(len / 4 * 3 + 2);
  int alphabet = 0;  // which alphabet the text uses; mixing both is malformed
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    int kind = 0;
    const int v = value_of(text[i], kind);
    if (v < 0) return std::nullopt;
    if (kind != 0) {
      if (alphabet != 0 && alphabet != kind) return std::nullopt;
      alphabet = kind;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits of the last character that carry no data must be zero, so that
  // every byte string has exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace kestrove::common
