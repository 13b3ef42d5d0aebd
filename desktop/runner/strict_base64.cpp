#include "desktop/runner/strict_base64.hpp"

#include <array>
#include <cstdint>

#include "common/base64.hpp"

namespace kestrove::desktop::runner {

namespace {

constexpr std::uint8_t INVALID = 0xff;
constexpr char PAD = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = INVALID;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}
constexpr auto TABLE = make_table();

B64Error invalid_symbol(std::size_t offset, unsigned char byte) {
  return {"Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + "."};
}

}  // namespace

std::string b64_encode(std::string_view bytes) { return common::base64_encode(bytes); }

std::variant<std::string, B64Error> b64_decode_strict(std::string_view in) {
  const std::size_t rem = in.size() % 4;
  // A stray last character (a line end, say) after whole groups is named
  // before anything else, as a convenience to the sender.
  if (rem == 1) {
    const auto last = static_cast<unsigned char>(in.back());
    if (last != PAD && TABLE[last] == INVALID) return invalid_symbol(in.size() - 1, last);
  }
  // Every group but the last (which may carry padding) must be all alphabet.
  std::size_t body = in.size() - rem;
  if (rem == 0 && body >= 4) body -= 4;
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(in[i + k]);
      if (TABLE[c] == INVALID) return invalid_symbol(i + k, c);
      n = (n << 6) | TABLE[c];
    }
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
  }
  // The last group.
  std::uint8_t morsels[4] = {0, 0, 0, 0};
  std::size_t count = 0, pads = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < in.size(); ++k) {
    const auto c = static_cast<unsigned char>(in[body + k]);
    if (c == PAD) {
      // "=" may only follow two or three characters of a group.
      if (k < 2) return invalid_symbol(body + k, c);
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    if (pads > 0) return invalid_symbol(body + first_pad, PAD);
    if (TABLE[c] == INVALID) return invalid_symbol(body + k, c);
    last_symbol = c;
    morsels[count++] = TABLE[c];
  }
  if (!in.empty() && count < 2) return B64Error{"Invalid input length: " + std::to_string(body + count)};
  if ((pads + count) % 4 != 0) return B64Error{"Invalid padding"};
  const std::size_t bytes = count * 6 / 8;
  const std::uint32_t n = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                          (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  const std::uint32_t mask = bytes == 0 ? ~0u : (~0u >> (bytes * 8));
  if (count > 0 && (n & mask) != 0)
    return B64Error{"Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                    std::to_string(body + count - 1) + "."};
  for (std::size_t b = 0; b < bytes; ++b) out.push_back(static_cast<char>((n >> (24 - 8 * b)) & 0xff));
  return out;
}

}  // namespace kestrove::desktop::runner
