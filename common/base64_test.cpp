#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrove::common {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), std::string(plain));
  }
}

TEST(Base64, UrlSafeAlphabetAndPadding) {
  const std::string bytes = "\xfb\xff\xbf\xfe";
  EXPECT_EQ(base64_encode(bytes), "+/+//g==");
  EXPECT_EQ(base64url_encode(bytes), "-_-__g");
  EXPECT_EQ(base64url_encode(bytes, true), "-_-__g==");
  // Either alphabet decodes, with or without padding.
  for (const char* text : {"+/+//g==", "+/+//g", "-_-__g", "-_-__g=="})
    EXPECT_EQ(base64_decode(text), bytes) << text;
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string part = all.substr(0, n);
    EXPECT_EQ(base64_decode(base64_encode(part)), part);
    EXPECT_EQ(base64_decode(base64url_encode(part)), part);
  }
}

TEST(Base64, RejectsMalformed) {
  const char* bad[] = {
      "Zg=",       // padding that does not complete the group
      "Zg===",     // too much padding
      "Z",         // a lone character carries no byte
      "Zm9vY",     // the same after whole groups
      "Zm9v=",     // padding after a whole group
      "Zg==Zg==",  // something after the padding
      "Zm 9v",     // white space
      "Zm9v\n",    // a line break
      "Zm9*",      // outside both alphabets
      "Zh==",      // bits past the data are not zero
      "Zm9=",      // ditto
      "+/-_",      // both alphabets mixed
      "=",
      "==",
  };
  for (const char* text : bad) EXPECT_EQ(base64_decode(text), std::nullopt) << text;
}

}  // namespace
}  // namespace kestrove::common
