// How a dropped address is compared with the loads the view starts: the
// text dropped and the address the view loads from it compare equal, so a
// window limited to its own pages refuses to open it whatever its spelling.
#include "desktop/framework/app_impl.hpp"

#include <gtest/gtest.h>

namespace kestrove::desktop::framework {
namespace {

TEST(DroppedAddress, EverySpellingOfAnAddressComparesAsTheLoadOfIt) {
  const std::string chat = "kestrove-app://localhost/chat/index.html";
  for (const char* dropped :
       {"kestrove-app://localhost/chat/index.html", "KESTROVE-APP://LocalHost/chat/index.html",
        "kestrove-app://localhost/x/../chat/index.html", "kestrove-app://localhost/./chat/index.html",
        "kestrove-app://localhost/chat/./index.html", "kestrove-app://localhost/chat/in\tdex.html",
        "kestrove-app://localhost/ch\nat/index.html", "  kestrove-app://localhost/chat/index.html\r\n",
        "kestrove-app://localhost/a/b/%2e%2e/%2E%2e/chat/index.html", "kestrove-app://localhost/../chat/index.html",
        "kestrove-app://localhost/chat/index.html#top"}) {
    EXPECT_EQ(comparable_uri(dropped), chat) << dropped;
  }
  // What the view loads compares as itself.
  EXPECT_EQ(comparable_uri(chat), chat);
  // Different places stay apart.
  for (const char* other : {"kestrove-app://localhost/chat/other.html", "kestrove-app://elsewhere/chat/index.html",
                            "kestrove-app://localhost/chat/index.html?x=1", "kestrove-app://localhost/chat..x/index.html"}) {
    EXPECT_NE(comparable_uri(other), chat) << other;
  }
  EXPECT_EQ(comparable_uri("https://example.com"), "https://example.com/");
  EXPECT_EQ(comparable_uri("https://example.com/a/b/"), "https://example.com/a/b/");
  EXPECT_EQ(comparable_uri("https://example.com/a/b/.."), "https://example.com/a/");
}

}  // namespace
}  // namespace kestrove::desktop::framework
