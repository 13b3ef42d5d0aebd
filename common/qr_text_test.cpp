// ctest-label: common.qr
#include "common/qr_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/qr_read.hpp"

namespace kestrove::common {
namespace {

TEST(QrText, ScansBackToTheText) {
  ASSERT_TRUE(testing::qr_reader_available()) << "zbarimg is missing (zbar-tools)";
  const std::vector<std::string> urls = {"https://kestrove.ai/remote/0123456789ab",
                                         "http://127.0.0.1:4000/remote/ffeeddccbbaa",
                                         "https://example.test/" + std::string(300, 'x')};
  for (const std::string& url : urls) {
    const std::string drawn = qr_text(url);
    ASSERT_FALSE(drawn.empty()) << url;
    EXPECT_EQ(testing::read_qr_text(drawn), url);
  }
}

TEST(QrText, DrawsTwoModuleRowsPerLineInsideAQuietZone) {
  // A 3x3 symbol: dark centre only (a stand-in, not a real code).
  QrModules s;
  s.size = 3;
  s.dark = {false, false, false, false, true, false, false, false, false};
  // Quiet zone 1: a 5x5 drawing, three lines, the last with only its top
  // half inside the drawing.
  EXPECT_EQ(qr_half_blocks(s, 1),
            "█████\n"
            "██▄██\n"
            "▀▀▀▀▀\n");
  EXPECT_EQ(qr_half_blocks(s, 0),
            "█▀█\n"
            "▀▀▀\n");
  EXPECT_EQ(qr_half_blocks(QrModules{}, 1), "");
}

TEST(QrText, LevelMSymbolSizes) {
  // Version 1 at level M holds 14 bytes; one more byte needs version 2.
  EXPECT_EQ(qr_encode(std::string(14, 'a')).size, 21);
  EXPECT_EQ(qr_encode(std::string(15, 'a')).size, 25);
  EXPECT_EQ(qr_encode("").size, 0);
  EXPECT_EQ(qr_encode(std::string(5000, 'a')).size, 0) << "beyond the largest symbol";
  EXPECT_EQ(qr_text(std::string("a\0b", 3)), "");
}

}  // namespace
}  // namespace kestrove::common
