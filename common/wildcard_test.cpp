#include "common/wildcard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrove::common {
namespace {

struct Case {
  const char* pattern;
  const char* text;
  bool match;
};

TEST(Wildcard, Table) {
  const Case cases[] = {
      // literals and anchoring: the whole text must match
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "xabc", false},
      {"", "", true},
      {"", "a", false},
      // "*" takes any run, "/" included
      {"*", "", true},
      {"*", "a/b/c", true},
      {"*.py", "src/x/a.py", true},
      {"src/*.py", "src/x/a.py", true},
      {"**/*.py", "src/a.py", true},
      {"**/*.py", "a.py", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"git *", "git status", true},
      {"git *", "git", false},
      // "?" is exactly one character
      {"?", "", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", true},
      {"a?c", "abbc", false},
      // sets, ranges, negation
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-z]x", "qx", true},
      {"[a-z]x", "Qx", false},
      {"[!x]", "y", true},
      {"[!x]", "x", false},
      {"[!a-c]", "d", true},
      {"[]a]", "]", true},
      {"[!]a]", "]", false},
      {"[!]a]", "b", true},
      {"[a-]", "-", true},
      {"[z-a]", "m", false},  // a reversed range holds nothing
      // an unmatched "[" is an ordinary character
      {"[", "[", true},
      {"a[b", "a[b", true},
      {"a[b", "ab", false},
      {"[!", "[!", true},
      {"[]", "[]", true},
      // no escapes: a backslash is a character like any other
      {"a\\*", "a\\xyz", true},
      {"a\\*", "a*", false},
      {"C:\\dir\\*", "C:\\dir\\file", true},
      // case counts
      {"ABC", "abc", false},
      {"*.TXT", "a.txt", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

TEST(Wildcard, WorksOnCodePoints) {
  const Case cases[] = {
      {"?", "é", true},  // two bytes, one character
      {"??", "é", false},
      {"?", "😀", true},  // four bytes
      {"a?c", "a日c", true},
      {"[é日]", "日", true},
      {"[à-ü]", "é", true},
      {"[à-ü]", "z", false},
      {"[!é]", "e", true},
      {"[!é]", "é", false},
      {"*日本", "ファイル日本", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

TEST(Wildcard, InvalidBytesMatchOnlyThemselves) {
  EXPECT_TRUE(wildcard_match("?", "\xff"));
  EXPECT_TRUE(wildcard_match("a\xff*", "a\xff" "b"));
  EXPECT_FALSE(wildcard_match("a\xfe", "a\xff"));
  // A broken byte is not the replacement character.
  EXPECT_FALSE(wildcard_match("\xEF\xBF\xBD", "\xff"));
}

TEST(Wildcard, LongTextStaysFast) {
  // Exponential backtracking would never finish this.
  std::string text(20000, 'a');
  EXPECT_FALSE(wildcard_match("*a*a*a*a*a*a*a*a*b", text));
  EXPECT_TRUE(wildcard_match("*a*a*a*a*a*a*a*a*", text));
}


// One compiled pattern answers text after text (glob matches one pattern
// against a whole tree): no state of one match leaks into the next.
TEST(Wildcard, CompiledOnceMatchesManyTexts) {
  const Wildcard md("*.md"), cls("[!a-m]*?"), wide("*日?");
  const struct {
    const char* text;
    bool md, cls, wide;
  } cases[] = {
      {"README.md", true, true, false},  {"docs/a.md", true, false, false},
      {"c.mdx", false, false, false},    {"zeta", false, true, false},
      {"z", false, false, false},        {"ファイル日本", false, true, true},
      {"a\xff" "b", false, false, false}, {"", false, false, false},
      {".md", true, true, false},        {"日本", false, true, true},
  };
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
      EXPECT_EQ(md.match(c.text), c.md) << c.text;
      EXPECT_EQ(cls.match(c.text), c.cls) << c.text;
      EXPECT_EQ(wide.match(c.text), c.wide) << c.text;
    }
}

}  // namespace
}  // namespace kestrove::common
