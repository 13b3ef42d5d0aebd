// ctest-label: common.text
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrove::common {
namespace {

TEST(Text, TrimAndBlankAgreeOnWhiteSpace) {
  const struct {
    std::string in, trimmed, right;
  } cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a b  ", "a b", "  a b"},
      {"\r\nline\r\n", "line", "\r\nline"},
      {"\va\f", "a", "\va"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
    EXPECT_EQ(trim_view(c.in), c.trimmed) << c.in;
    EXPECT_EQ(trim_right(c.in), c.right) << c.in;
    EXPECT_EQ(is_blank(c.in), c.trimmed.empty()) << c.in;
  }
}

TEST(Text, LowerCaseIsAsciiOnly) {
  EXPECT_EQ(to_lower("MiXeD Ünïcode 123"), "mixed Ünïcode 123");
  std::string s = "ABC-xyz";
  lower_in_place(s);
  EXPECT_EQ(s, "abc-xyz");
  EXPECT_TRUE(contains_lower("See GitHub.com/x", "github.com"));
  EXPECT_TRUE(contains_lower("anything", ""));
  EXPECT_FALSE(contains_lower("git", "github"));
}

TEST(Text, JoinPutsTheSeparatorBetweenEveryTwoItems) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"", "b", ""}, ","), ",b,");
}

}  // namespace
}  // namespace kestrove::common
