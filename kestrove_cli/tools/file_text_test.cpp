// ctest-label: tools.files
#include "kestrove_cli/tools/file_text.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrove::tools {
namespace {

TEST(FileText, DecodeAndSplit) {
  EXPECT_EQ(decode_text("a\r\nb\rc\n\xFF"), "a\nb\nc\n\xEF\xBF\xBD");
  struct Case {
    std::string text;
    std::vector<std::string> kept, bare;
  };
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"a", {"a"}, {"a"}},
      {"a\n", {"a\n"}, {"a"}},
      {"a\n\n", {"a\n", "\n"}, {"a", ""}},
      {"a\r\nb\rc", {"a\r\n", "b\r", "c"}, {"a", "b", "c"}},
      {"\r\r\n", {"\r", "\r\n"}, {"", ""}},
      {"x\xC2\x85y\xE2\x80\xA9", {"x\xC2\x85", "y\xE2\x80\xA9"}, {"x", "y"}},
      // U+2027 and U+00A5 only look like line ends byte-wise.
      {"p\xE2\x80\xA7q\xC2\xA5", {"p\xE2\x80\xA7q\xC2\xA5"}, {"p\xE2\x80\xA7q\xC2\xA5"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> kept, bare;
    for (auto v : split_unicode_lines(c.text, true)) kept.emplace_back(v);
    for (auto v : split_unicode_lines(c.text, false)) bare.emplace_back(v);
    EXPECT_EQ(kept, c.kept) << c.text;
    EXPECT_EQ(bare, c.bare) << c.text;
  }
}

TEST(FileText, CountOccurrences) {
  EXPECT_EQ(count_occurrences("aaa", "aa"), 1u);
  EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);
  EXPECT_EQ(count_occurrences("", ""), 1u);
  EXPECT_EQ(count_occurrences("h\xC3\xA9", ""), 3u);
  EXPECT_EQ(count_occurrences("abc", "d"), 0u);
}

TEST(FileText, LineEndChoice) {
  EXPECT_EQ(TextView("a\nb\r\n").line_end(), "\n");  // a tie keeps LF
  EXPECT_EQ(TextView("a\r\nb\r\nc\n").line_end(), "\r\n");
  EXPECT_EQ(TextView("a\rb\r").line_end(), "\r");
  EXPECT_EQ(TextView("none").line_end(), "\n");
}

// For random byte soups (CR, LF, CR LF, bad bytes, multi-byte characters)
// and random replacements: the result reads back as the edited text, and the
// bytes before and after the changed region are kept as they were.
TEST(FileText, ReplaceKeepsEverythingItDoesNotChange) {
  std::mt19937 rng(7);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::vector<std::string> pieces = {"a", "b", "\n", "\r\n", "\r", "\xFF", "\xC3\xA9", "\xE2\x82",
                                           "\xEF\xBF\xBD", " ", "\xF0\x90\x80", "\x82"};
  const std::vector<std::string> inserts = {"a", "\n", "z", "\xC3\xA9", "\xEF\xBF\xBD", ""};
  for (int round = 0; round < 3000; ++round) {
    std::string raw;
    for (int i = pick(0, 12); i > 0; --i) raw += pieces[static_cast<std::size_t>(pick(0, 11))];
    const TextView view(raw);
    const std::string text(view.text());
    // Pick a region on character boundaries.
    std::vector<std::size_t> bounds{0};
    for (std::size_t i = 1; i <= text.size(); ++i)
      if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) bounds.push_back(i);
    std::size_t b = bounds[static_cast<std::size_t>(pick(0, static_cast<int>(bounds.size()) - 1))];
    std::size_t e = bounds[static_cast<std::size_t>(pick(0, static_cast<int>(bounds.size()) - 1))];
    if (b > e) std::swap(b, e);
    std::string replacement;
    for (int i = pick(0, 3); i > 0; --i) replacement += inserts[static_cast<std::size_t>(pick(0, 5))];
    if (pick(0, 2) == 0) replacement = text.substr(b, e - b) + replacement;  // shared head

    const std::string out = replace_text(raw, view, b, e, replacement);
    const std::string expected = text.substr(0, b) + replacement + text.substr(e);
    ASSERT_EQ(decode_text(out), expected) << "round " << round;
    // Bytes are kept up to the region, except that line ends and
    // undecodable bytes right next to it may be rewritten (they could fuse
    // with the new text).
    auto fusible = [&](std::size_t pos, std::size_t len) {
      return text[pos] == '\n' || (text.compare(pos, len, "\xEF\xBF\xBD") == 0 &&
                                   raw.substr(view.raw_offset(pos), 3) != "\xEF\xBF\xBD");
    };
    std::size_t kb = b, ke = e;
    while (kb > 0) {
      std::size_t s = kb - 1;
      while (s > 0 && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
      if (!fusible(s, kb - s)) break;
      kb = s;
    }
    while (ke < text.size()) {
      std::size_t n = ke + 1;
      while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
      if (!fusible(ke, n - ke)) break;
      ke = n;
    }
    const std::size_t keep = view.raw_offset(kb);
    EXPECT_EQ(out.substr(0, keep), raw.substr(0, keep)) << "round " << round;
    const std::size_t tail = raw.size() - view.raw_offset(ke);
    ASSERT_GE(out.size(), tail);
    EXPECT_EQ(out.substr(out.size() - tail), raw.substr(raw.size() - tail)) << "round " << round;
  }
}

}  // namespace
}  // namespace kestrove::tools
