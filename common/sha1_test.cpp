#include "common/sha1.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrove::common {
namespace {

std::string hex(const std::array<unsigned char, 20>& d) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(Sha1, StandardVectorsWhateverThePieces) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      // 55, 56 and 64 bytes: the padding's edge cases.
      {std::string(55, 'x'), "cef734ba81a024479e09eb5a75b6ddae62e6abf1"},
      {std::string(56, 'x'), "901305367c259952f4e7af8323f480d59f81335b"},
      {std::string(64, 'x'), "bb2fa3ee7afb9f54c6dfb5d021f14b1ffe40c163"},
  };
  for (const auto& [text, digest] : cases) {
    EXPECT_EQ(hex(sha1(text)), digest) << text.size();
    for (std::size_t cut : {std::size_t{1}, std::size_t{63}, std::size_t{64}, text.size() / 2}) {
      if (cut > text.size()) continue;
      Sha1 s;
      s.update(std::string_view(text).substr(0, cut));
      s.update(std::string_view(text).substr(cut));
      EXPECT_EQ(hex(s.finish()), digest) << text.size() << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace kestrove::common
