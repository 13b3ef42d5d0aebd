// ctest-label: termkit.widgets
#include "kestrove_cli/termkit/text_layout.hpp"

#include <gtest/gtest.h>

#include "kestrove_cli/termkit/canvas.hpp"

namespace kestrove::termkit {
namespace {

// The rows of text at width, as strings ("|" between rows).
std::string rows(std::string_view text, int width, bool wrap = true) {
  std::string out;
  for (const RowSpan& r : wrap_rows(text, width, wrap)) {
    if (!out.empty()) out += '|';
    out += std::string(text.substr(r.begin, r.end - r.begin));
  }
  return out;
}

TEST(TextLayout, WidthsMatchWhatTheScreenDraws) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"abc", 3},          {"中文", 4},      {"e\u0301te\u0301", 3},  // combining accents
      {"🙂x", 3},          {"a\tb", 3},       {"a\x01" "b", 3},           // controls take one cell
      {"\u0301", 0},       {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_width(c.text), c.width) << c.text;
    // The screen agrees cell for cell.
    Screen s(20, 1);
    EXPECT_EQ(s.put_text(0, 0, c.text), c.width) << c.text;
  }
}

TEST(TextLayout, WrapsAtBlanksAndBreaksLongWords) {
  struct Case {
    std::string text;
    int width;
    std::string want;
  } cases[] = {
      {"hello world", 20, "hello world"},
      {"hello world", 8, "hello |world"},
      {"hello world", 5, "hello |world"},           // the blank hangs on the first row
      {"abcdefghij", 4, "abcd|efgh|ij"},            // a word longer than the row
      {"ab cdefghij", 4, "ab |cdef|ghij"},
      {"one\ntwo", 10, "one|two"},
      {"one\n", 10, "one|"},                        // a final line break opens a row
      {"", 10, ""},
      {"    indented text", 10, "    |indented |text"},
      {"中文中文", 5, "中文|中文"},                  // wide characters do not split
      {"a  b", 2, "a  |b"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(c.text, c.width), c.want) << c.text << " @" << c.width;
  EXPECT_EQ(rows("a long line", 3, false), "a long line");
  EXPECT_EQ(count_rows("one\n", 10), 2);
  EXPECT_EQ(count_rows("", 10), 1);
  EXPECT_EQ(count_rows("abcdefghij", 4), 3);
}

TEST(TextLayout, FitAndTruncate) {
  EXPECT_EQ(fit_prefix("中文字", 5), std::string("中文").size());
  EXPECT_EQ(truncate("hello world", 8), "hello w…");
  EXPECT_EQ(truncate("short", 8), "short");
  EXPECT_EQ(truncate("中文字", 4), "中…");
}

TEST(StyledText, RunsMergeAndPiecesFollowThem) {
  Style bold;
  bold.attrs = ATTR_BOLD;
  Style red;
  red.fg = Color::hex("#ff0000");
  StyledText t;
  t.append("ab", bold).append("cd", bold).append("ef", red, "https://example.com");
  ASSERT_EQ(t.runs().size(), 2u);  // equal neighbours merge
  std::vector<std::string> pieces;
  t.for_each_piece(1, 5, [&](std::string_view p, const Style&, std::uint32_t link) {
    pieces.push_back(std::string(p) + (link ? "@" + link_target(link) : ""));
  });
  EXPECT_EQ(pieces, (std::vector<std::string>{"bcd", "e@https://example.com"}));
  // Text is literal: markup-looking text stays as it is.
  StyledText lit("[bold]x[/]");
  EXPECT_EQ(lit.text(), "[bold]x[/]");
  const Style m = StyledText::merge(red, bold);
  EXPECT_EQ(m.fg, red.fg);
  EXPECT_EQ(m.attrs, ATTR_BOLD);
}

TEST(Canvas, ClipsAtBothEdgesAndKeepsCounting) {
  Screen s(10, 2);
  Canvas c(s, 2, 0, Rect{2, 0, 5, 2});  // columns 2..6
  // Local x -1 starts one cell left of the clip: "中" is cut there.
  EXPECT_EQ(c.put_text(-1, 0, "中abcdef"), 7);
  EXPECT_EQ(s.row_text(0), "   abcd   ");
  c.put_text(3, 1, "x中");  // the wide character is cut by the right edge
  EXPECT_EQ(s.row_text(1), "     x    ");
  Canvas inner = c.sub({1, 1, 2, 1});
  inner.put_text(0, 0, "QRS");
  EXPECT_EQ(s.row_text(1), "   QRx    ");
  Style rev;
  rev.attrs = ATTR_REVERSE;
  c.restyle(0, 0, 2, 1, rev);
  EXPECT_EQ(s.cell(2, 0).style.attrs, ATTR_REVERSE);
  EXPECT_EQ(s.cell(3, 0).text, "a");
  EXPECT_EQ(s.cell(4, 0).style.attrs, 0);
}

}  // namespace
}  // namespace kestrove::termkit
