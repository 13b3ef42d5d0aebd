#include "kestrove_cli/termkit/screen.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrove::termkit {
namespace {

// Cells of a row joined by "|", "<" for the right half of a wide one.
std::string layout(const Screen& s, int y) {
  std::string out;
  for (int x = 0; x < s.width(); ++x) {
    const Cell& c = s.cell(x, y);
    if (x) out += '|';
    out += c.width == 0 ? "<" : c.text;
  }
  return out;
}

TEST(Screen, PutTextLaysOutClustersByDisplayWidth) {
  struct {
    int x;
    const char* text;
    const char* layout;  // of a 6-cell row
    int next_x;
  } cases[] = {
      {0, "ab", "a|b| | | | ", 2},
      {0, "中文", "中|<|文|<| | ", 4},
      {1, "e\u0301x", " |e\u0301|x| | | ", 3},         // combining accent joins its base
      {0, "👍🏽!", "👍🏽|<|!| | | ", 3},                   // emoji with skin tone is one cluster
      {0, "a\tb", "a| |b| | | ", 3},                      // tab shows as a blank
      {0, "a\x1b[31mb", "a|\uFFFD|[|3|1|m", 6},          // no escape reaches the terminal
      {0, "\xff" "a", "\uFFFD|a| | | | ", 2},             // invalid bytes become U+FFFD
      {0, "\u0301a", "a| | | | | ", 1},                    // a lone combining mark shows nothing
      {5, "中", " | | | | | ", 6},                          // wide cluster at the last column
      {-1, "中a", " |a| | | | ", 2},                        // wide cluster cut by the left edge
      {4, "abcdef", " | | | |a|b", 6},                      // clipped at the right edge
  };
  for (const auto& c : cases) {
    Screen s(6, 1);
    EXPECT_EQ(s.put_text(c.x, 0, c.text), c.next_x) << c.text;
    EXPECT_EQ(layout(s, 0), c.layout) << c.text;
  }
}

TEST(Screen, OverwritingHalfOfAWideCharacterBlanksTheOtherHalf) {
  Screen s(6, 1);
  s.put_text(0, 0, "中文");
  s.put_text(1, 0, "x");  // right half of 中
  EXPECT_EQ(layout(s, 0), " |x|文|<| | ");
  s.put_text(2, 0, "y");  // left half of 文
  EXPECT_EQ(layout(s, 0), " |x|y| | | ");
  s.put_text(0, 0, "中");
  s.put_text(1, 0, "文");  // a wide character over the right half of another
  EXPECT_EQ(layout(s, 0), " |文|<| | | ");
  EXPECT_EQ(s.row_text(0), " 文   ");
}

TEST(Screen, LinksStylesAndUnsafeTargets) {
  Screen s(10, 2);
  Style red;
  red.fg = Color::hex("#ff0000");
  s.put_text(0, 0, "ab", red, "https://example.com/a");
  s.put_text(2, 0, "c", {}, "https://example.com/a");
  s.put_text(3, 0, "d", {}, "https://evil.example/\x1b]8;;x");
  EXPECT_EQ(s.cell(0, 0).style.fg, Color::rgb_of(255, 0, 0));
  EXPECT_EQ(s.link_url(s.cell(1, 0).link), "https://example.com/a");
  EXPECT_EQ(s.cell(0, 0).link, s.cell(2, 0).link);
  EXPECT_EQ(s.cell(3, 0).link, 0u);
  EXPECT_EQ(Color::hex("#12345"), Color{});
  EXPECT_EQ(Color::hex("#0a0B0c"), Color::rgb_of(10, 11, 12));

  s.clear();
  EXPECT_EQ(s.cell(0, 0).link, 0u);
  EXPECT_EQ(s.link_url(1), "");
  EXPECT_EQ(s.row_text(0), "          ");
}

TEST(Screen, ResizeKeepsContentAndCutsWideCharacters) {
  Screen s(6, 3);
  s.put_text(0, 0, "ab中");
  s.put_text(0, 2, "bottom");
  s.set_cursor(5, 2);
  s.resize(3, 2);
  EXPECT_EQ(s.row_text(0), "ab ");
  EXPECT_EQ(s.cell(2, 0).width, 1);
  EXPECT_EQ(s.cursor_x(), 2);
  EXPECT_EQ(s.cursor_y(), 1);
  s.resize(8, 4);
  EXPECT_EQ(s.row_text(0), "ab      ");
  EXPECT_EQ(s.row_text(3), "        ");

  Style bg;
  bg.bg = Color::index(4);
  s.put_text(0, 1, "中文");
  s.fill(1, 1, 2, 5, bg);  // cuts both wide characters, clipped at the bottom
  EXPECT_EQ(s.row_text(1), "        ");
  EXPECT_EQ(s.cell(1, 3).style, bg);
  EXPECT_EQ(s.cell(0, 1).width, 1);
  EXPECT_EQ(s.cell(3, 1).width, 1);
}

}  // namespace
}  // namespace kestrove::termkit
