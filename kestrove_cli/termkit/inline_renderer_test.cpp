// ctest-label: termkit.line_editor
#include "kestrove_cli/termkit/inline_renderer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vterm.h>

#include "common/utf8.hpp"
#include "kestrove_cli/termkit/ansi_text.hpp"

namespace kestrove::termkit {
namespace {

// An in-memory terminal (libvterm): what a frame leaves on the screen.
class Vt {
 public:
  Vt(int cols, int rows) : cols_(cols), rows_(rows) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~Vt() { vterm_free(vt_); }
  // Output as a terminal in raw mode gets it (no "\n" to "\r\n").
  void write(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  std::string row(int y) const {
    std::string out;
    for (int x = 0; x < cols_; ++x) {
      VTermScreenCell c;
      vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
      if (!c.chars[0]) out += ' ';
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i)
        common::append_utf8(out, static_cast<char32_t>(c.chars[i]));
      if (c.width == 2) ++x;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (int y = 0; y < rows_; ++y) out.push_back(row(y));
    return out;
  }
  VTermPos cursor() const {
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return p;
  }
  VTermScreenCell cell(int x, int y) const {
    VTermScreenCell c;
    vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
    return c;
  }

 private:
  int cols_, rows_;
  VTerm* vt_;
  VTermScreen* screen_;
};

std::vector<StyledText> texts(std::initializer_list<const char*> rows) {
  std::vector<StyledText> out;
  for (const char* r : rows) out.emplace_back(r);
  return out;
}

TEST(InlineRenderer, FramesReplaceEachOtherBelowThePrintedOutput) {
  Vt vt(20, 8);
  vt.write("earlier output\r\n");
  InlineRenderer r;
  vt.write(r.render(texts({"> hello", "  menu one", "  menu two", " toolbar"}), 0, 7, 20, 8));
  EXPECT_EQ(vt.rows(), (std::vector<std::string>{"earlier output", "> hello", "  menu one", "  menu two", " toolbar",
                                                 "", "", ""}));
  EXPECT_EQ(vt.cursor().row, 1);
  EXPECT_EQ(vt.cursor().col, 7);

  // A shorter frame leaves nothing of the longer one behind.
  vt.write(r.render(texts({"> hello!", " toolbar"}), 0, 8, 20, 8));
  EXPECT_EQ(vt.rows(), (std::vector<std::string>{"earlier output", "> hello!", " toolbar", "", "", "", "", ""}));

  // Output printed while the block is up goes above it.
  vt.write(r.erase());
  vt.write("a line\r\n");
  vt.write(r.render(texts({"> hello!", " toolbar"}), 0, 8, 20, 8));
  EXPECT_EQ(vt.rows(), (std::vector<std::string>{"earlier output", "a line", "> hello!", " toolbar", "", "", "", ""}));
  EXPECT_EQ(vt.cursor().row, 2);

  // Erased for good: the place is free for what comes next.
  vt.write(r.erase());
  EXPECT_EQ(vt.rows()[2], "");
  EXPECT_EQ(vt.cursor().row, 2);
  EXPECT_EQ(vt.cursor().col, 0);
}

TEST(InlineRenderer, AtTheBottomTheScreenScrollsAndTheCursorRowIsKept) {
  Vt vt(20, 4);
  for (int i = 0; i < 4; ++i) vt.write("out " + std::to_string(i) + "\r\n");
  InlineRenderer r;
  // Three rows from the last line: the terminal scrolls to make room.
  vt.write(r.render(texts({"> a", "  b", " bar"}), 0, 3, 20, 4));
  EXPECT_EQ(vt.rows(), (std::vector<std::string>{"out 3", "> a", "  b", " bar"}));
  EXPECT_EQ(vt.cursor().row, 1);
  // Redrawn from the cursor's row (the second), the frame stays in place.
  vt.write(r.render(texts({"> a", "  bc", " bar"}), 1, 4, 20, 4));
  EXPECT_EQ(vt.rows(), (std::vector<std::string>{"out 3", "> a", "  bc", " bar"}));
  vt.write(r.render(texts({"> a", " bar"}), 0, 3, 20, 4));
  EXPECT_EQ(vt.rows(), (std::vector<std::string>{"out 3", "> a", " bar", ""}));

  // A frame taller than the screen keeps the cursor's row in view.
  vt.write(r.render(texts({"1", "2", "3", "4", "5", "6"}), 5, 0, 20, 4));
  EXPECT_EQ(vt.rows()[vt.cursor().row], "6");
}

TEST(InlineRenderer, LongRowsAreCutAndCommitKeepsTheBlock) {
  Vt vt(10, 4);
  InlineRenderer r;
  vt.write(r.render(texts({"0123456789abcdef", "x"}), 1, 1, 10, 4));
  EXPECT_EQ(vt.rows(), (std::vector<std::string>{"0123456789", "x", "", ""}));
  vt.write(r.commit());
  vt.write("after");
  EXPECT_EQ(vt.rows(), (std::vector<std::string>{"0123456789", "x", "after", ""}));
}

// NO_COLOR: the prompt's green and a menu's truecolour highlight go, their
// bold and reverse stay, and the text and link are as before.
TEST(InlineRenderer, MonochromeWritesNoColourAndKeepsAttributes) {
  StyledText row;
  Style prompt;
  prompt.attrs = ATTR_BOLD;
  prompt.fg = Color::index(2);
  Style picked;
  picked.attrs = ATTR_REVERSE;
  picked.bg = Color::hex("#5f9fff");
  row.append("› ", prompt);
  row.append("chosen", picked, "https://example.test/a");
  const auto colour_codes = [](const std::string& out) {
    int n = 0;
    for (const char* code : {"[3", "[4", ";3", ";4", "[9", ";9", "[10", ";10"})
      for (std::size_t at = out.find(code); at != std::string::npos; at = out.find(code, at + 1)) ++n;
    return n;
  };
  InlineRenderer coloured;
  const std::string control = coloured.render({row}, 0, 0, 40, 5);
  EXPECT_GT(colour_codes(control), 0) << control;

  InlineRenderer plain;
  plain.set_monochrome(true);
  const std::string out = plain.render({row}, 0, 0, 40, 5);
  EXPECT_EQ(colour_codes(out), 0) << out;
  EXPECT_NE(out.find("\x1b[1m"), std::string::npos) << out;
  EXPECT_TRUE(out.find("\x1b[7m") != std::string::npos || out.find(";7m") != std::string::npos) << out;
  EXPECT_NE(out.find("https://example.test/a"), std::string::npos) << out;
  Vt vt(40, 5);
  vt.write(out);
  EXPECT_EQ(vt.rows()[0], "› chosen");
}

TEST(AnsiText, StylesLinksAndControlCharacters) {
  StyledText row;
  Style bold;
  bold.attrs = ATTR_BOLD;
  Style red;
  red.fg = Color::index(1);
  row.append("plain ");
  row.append("strong", bold);
  row.append(" link", red, "https://example.test/a");
  row.append(" \x1b[2Jbad\tend");
  EXPECT_EQ(to_ansi(row, false), "plain strong link \xef\xbf\xbd[2Jbad end");
  const std::string a = to_ansi(row);
  EXPECT_NE(a.find("\x1b[1mstrong"), std::string::npos) << a;
  EXPECT_NE(a.find("\x1b]8;;https://example.test/a\x1b\\"), std::string::npos) << a;
  EXPECT_EQ(a.find("\x1b[2J"), std::string::npos) << a;
  // Ends with the link closed and the default style.
  EXPECT_TRUE(a.ends_with("end")) << a;
  EXPECT_NE(a.find("\x1b]8;;\x1b\\"), std::string::npos) << a;

  Vt vt(40, 2);
  vt.write(to_ansi(row));
  EXPECT_EQ(vt.row(0), "plain strong link �[2Jbad end");
  EXPECT_TRUE(vt.cell(6, 0).attrs.bold);
  EXPECT_FALSE(vt.cell(0, 0).attrs.bold);
  EXPECT_FALSE(vt.cell(13, 0).attrs.bold);
  EXPECT_EQ(to_ansi_lines({StyledText("a"), StyledText("b")}, false), "a\nb");
}

}  // namespace
}  // namespace kestrove::termkit
