#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrove::common {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, CountsCodePoints) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"é", 1},
      {"日本", 2},
      {"😀", 1},
      {"a😀b日", 4},
      {"e\xCC\x81", 2},         // e + combining acute: two code points
      {"a\xff" "b", 3},         // an invalid byte counts as one
      {"\xE2\x82", 2},          // a cut sequence: each byte on its own
      {"\xC0\xAF", 2},          // overlong
      {"\xED\xA0\x80", 3},      // a surrogate
      {"\xF4\x90\x80\x80", 4},  // past U+10FFFF
      {std::string("a\0b", 3), 3},
  };
  for (const auto& [s, n] : cases) EXPECT_EQ(cp_count(s), n) << s;
}

TEST(Utf8, SlicesOnCodePointBoundaries) {
  struct Case {
    std::string s;
    std::size_t start, count;
    std::string want;
  };
  const std::string mixed = "a😀b日";
  const Case cases[] = {
      {mixed, 0, 1, "a"},
      {mixed, 1, 1, "😀"},
      {mixed, 1, 2, "😀b"},
      {mixed, 2, std::string::npos, "b日"},
      {mixed, 3, 5, "日"},
      {mixed, 4, 1, ""},
      {mixed, 99, 1, ""},
      {mixed, 0, 0, ""},
      {"x\xff\xfey", 1, 2, "\xff\xfe"},
      {"\xE2\x82" "a", 1, 2, "\x82" "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(cp_slice(c.s, c.start, c.count), c.want) << c.s << " " << c.start;

  EXPECT_EQ(cp_prefix("😀😀😀", 2), "😀😀");
  EXPECT_EQ(cp_prefix("日本", 0), "");
  EXPECT_EQ(cp_prefix("日本", 9), "日本");
  EXPECT_EQ(cp_suffix("ab😀", 1), "😀");
  EXPECT_EQ(cp_suffix("ab😀", 2), "b😀");
  EXPECT_EQ(cp_suffix("ab😀", 10), "ab😀");
  EXPECT_EQ(cp_suffix("ab😀", 0), "");
  EXPECT_EQ(cp_suffix("a\xff", 1), "\xff");

  EXPECT_EQ(cp_offset("é日x", 0), 0u);
  EXPECT_EQ(cp_offset("é日x", 1), 2u);
  EXPECT_EQ(cp_offset("é日x", 2), 5u);
  EXPECT_EQ(cp_offset("é日x", 9), 6u);

  // Whatever is cut, every piece is valid UTF-8 again.
  const std::string text = "Grüße, 世界! 👋🏽 ok";
  for (std::size_t i = 0; i <= cp_count(text); ++i) {
    EXPECT_TRUE(is_valid_utf8(cp_prefix(text, i)));
    EXPECT_TRUE(is_valid_utf8(cp_suffix(text, i)));
    EXPECT_EQ(cp_prefix(text, i) + cp_slice(text, i), text);
  }
}

TEST(Utf8, LossyDecodingReplacesEachInvalidSequence) {
  // One U+FFFD per maximal invalid subpart, as decoders following the
  // Unicode standard's recommendation do.
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"日本 😀", "日本 😀"},
      {"a\xff" "b", "a" + kFffd + "b"},
      {"\xE2\x82", kFffd},                     // cut three-byte sequence
      {"\xE2\x82" "a", kFffd + "a"},
      {"\xF0\x9F\x98", kFffd},                 // cut emoji
      {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", kFffd + "😀"},
      {"\xC0\xAF", kFffd + kFffd},             // overlong: C0 never starts anything
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"\x80\x80", kFffd + kFffd},             // lone continuation bytes
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", kFffd + kFffd + kFffd + kFffd + "A"},
  };
  for (const auto& [in, want] : cases) {
    const std::string out = lossy_utf8(in);
    EXPECT_EQ(out, want) << in;
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

TEST(Utf8, Validity) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},           {"abc", true},          {"é日😀", true},
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xff", false},      {"\xC3", false},        {"\xC0\x80", false},
      {"\xE0\x80\x80", false},     {"\xED\xBF\xBF", false}, {"\xF8\x88\x80\x80\x80", false},
  };
  for (const auto& [s, ok] : cases) EXPECT_EQ(is_valid_utf8(s), ok) << s;
}

TEST(Utf8, EncodeDecodeRoundTripAtBoundaries) {
  for (char32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFDu, 0xFFFFu, 0x10000u,
                      0x1F600u, 0x10FFFFu}) {
    std::string s;
    append_utf8(s, cp);
    std::size_t pos = 0;
    EXPECT_EQ(decode_cp(s, pos), cp);
    EXPECT_EQ(pos, s.size());
    EXPECT_TRUE(is_valid_utf8(s));
  }
  std::string bad = "\xff" "A";
  std::size_t pos = 0;
  EXPECT_EQ(decode_cp(bad, pos), 0xFFFDu);
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(decode_cp(bad, pos), U'A');
}

TEST(Utf8, DisplayWidth) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"日本語", 6},           // wide CJK
      {"한국", 4},             // Hangul syllables
      {"ＡＢ", 4},             // fullwidth Latin
      {"😀", 2},               // emoji
      {"a😀b", 4},
      {"e\xCC\x81", 1},        // combining acute adds nothing
      {"n\xCC\x83o", 2},
      {"a\xE2\x80\x8B" "b", 2},  // zero-width space
      {"\x1b[0m", 3},          // ESC itself has no width
      {"tab\t", 3},
      {"é", 1},
  };
  for (const auto& [s, w] : cases) EXPECT_EQ(display_width(s), w) << s;
  EXPECT_EQ(cp_width(U'日'), 2);
  EXPECT_EQ(cp_width(0x301), 0);
  EXPECT_EQ(cp_width(U'\n'), 0);
  EXPECT_EQ(cp_width(U'a'), 1);
}


// Long ASCII runs are checked several bytes at a time: a bad or multi-byte
// sequence at any offset around those word boundaries must still be seen,
// and counts and offsets must agree with a byte-by-byte walk.
TEST(Utf8, AsciiRunsAroundWordBoundaries) {
  const std::string inserts[] = {"\xff", "\xC3", "é", "日", "😀", "\xE6\x97", "\xED\xA0\x80"};
  for (const std::string& ins : inserts) {
    for (std::size_t at = 0; at < 70; ++at) {
      std::string s(at, 'a');
      s += ins;
      s.append(69 - at % 40, 'b');
      SCOPED_TRACE(testing::Message() << "insert of " << ins.size() << " bytes at " << at);
      // Reference: decode one code point at a time.
      std::size_t pos = 0, count = 0;
      bool valid = true;
      std::vector<std::size_t> starts;
      while (pos < s.size()) {
        starts.push_back(pos);
        const std::size_t before = pos;
        const char32_t cp = decode_cp(s, pos);
        if (cp == 0xFFFD && s.compare(before, 3, kFffd) != 0) valid = false;
        ++count;
      }
      EXPECT_EQ(is_valid_utf8(s), valid);
      EXPECT_EQ(cp_count(s), count);
      for (std::size_t i = 0; i < starts.size(); i += 3) EXPECT_EQ(cp_offset(s, i), starts[i]);
      EXPECT_EQ(cp_offset(s, count + 5), s.size());
      EXPECT_EQ(lossy_utf8(s) == s, valid);
    }
  }
}

}  // namespace
}  // namespace kestrove::common
