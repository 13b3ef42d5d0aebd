// ctest-label: link.code
#include "kestrove_cli/link/peer_name.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace kestrove::link {
namespace {

TEST(PeerNameTest, LabelAndTwoDigitsOfTheId) {
  struct Case {
    const char* label;
    const char* id;
    const char* want;
  };
  const Case cases[] = {
      {"cli", "0123456789ab7e", "cli-7e"},
      {"Team/Shop_App", "ABCDEF", "team-shop-app-ef"},
      {"--weird..name--", "x9", "weird-name-9"},
      {"", "abc", "session-bc"},
      {"???", "abc", "session-bc"},
      {"naïve", "zz-1-a-z", "na-ve-1a"},
  };
  for (const Case& c : cases) EXPECT_EQ(name_from(c.label, c.id), c.want) << c.label << " " << c.id;

  // No hexadecimal digit in the id: two random ones.
  const std::string n = name_from("cli", "zzzz");
  EXPECT_TRUE(std::regex_match(n, std::regex("cli-[0-9a-f]{2}"))) << n;
}

}  // namespace
}  // namespace kestrove::link
