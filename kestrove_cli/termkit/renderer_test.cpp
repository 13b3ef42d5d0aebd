#include "kestrove_cli/termkit/renderer.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <vterm.h>

#include "common/utf8.hpp"
#include "kestrove_cli/termkit/text_layout.hpp"

namespace kestrove::termkit {
namespace {

// An in-memory terminal (libvterm) that records which cells were drawn.
class VirtualTerminal {
 public:
  VirtualTerminal(int cols, int rows) : cols_(cols), rows_(rows) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    callbacks_.damage = [](VTermRect r, void* user) {
      auto* self = static_cast<VirtualTerminal*>(user);
      for (int y = r.start_row; y < r.end_row; ++y)
        for (int x = r.start_col; x < r.end_col; ++x) self->damaged_.insert({x, y});
      return 1;
    };
    callbacks_.moverect = [](VTermRect, VTermRect, void* user) {
      ++static_cast<VirtualTerminal*>(user)->moves_;
      return 1;
    };
    callbacks_.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
      if (prop == VTERM_PROP_CURSORVISIBLE) static_cast<VirtualTerminal*>(user)->cursor_visible_ = val->boolean;
      return 1;
    };
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_CELL);
    vterm_screen_reset(screen_, 1);
    damaged_.clear();
  }
  ~VirtualTerminal() { vterm_free(vt_); }

  void write(std::string_view bytes) {
    vterm_input_write(vt_, bytes.data(), bytes.size());
    vterm_screen_flush_damage(screen_);
  }
  void forget_damage() {
    damaged_.clear();
    moves_ = 0;
  }
  const std::set<std::pair<int, int>>& damaged() const { return damaged_; }
  int moves() const { return moves_; }
  bool cursor_visible() const { return cursor_visible_; }

  VTermScreenCell cell(int x, int y) const {
    VTermScreenCell c;
    vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
    return c;
  }
  std::string text(int x, int y) const {
    VTermScreenCell c = cell(x, y);
    std::string out;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i)
      common::append_utf8(out, static_cast<char32_t>(c.chars[i]));
    return out.empty() ? " " : out;
  }
  std::string row(int y) const {
    std::string out;
    for (int x = 0; x < cols_;) {
      out += text(x, y);
      x += std::max<int>(1, cell(x, y).width);
    }
    return out;
  }
  VTermPos cursor() const {
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return p;
  }

 private:
  int cols_, rows_;
  VTerm* vt_;
  VTermScreen* screen_;
  VTermScreenCallbacks callbacks_{};
  std::set<std::pair<int, int>> damaged_;
  int moves_ = 0;
  bool cursor_visible_ = true;
};

bool same_color(const VTermColor& v, const Color& c, bool bg) {
  if (c.kind == Color::Kind::none) return bg ? VTERM_COLOR_IS_DEFAULT_BG(&v) : VTERM_COLOR_IS_DEFAULT_FG(&v);
  if (c.kind == Color::Kind::indexed) return VTERM_COLOR_IS_INDEXED(&v) && v.indexed.idx == c.r;
  return VTERM_COLOR_IS_RGB(&v) && v.rgb.red == c.r && v.rgb.green == c.g && v.rgb.blue == c.b;
}

// Every cell of the virtual terminal shows what the screen holds.
void expect_matches(const VirtualTerminal& vt, const Screen& s, const std::string& when) {
  for (int y = 0; y < s.height(); ++y) {
    ASSERT_EQ(vt.row(y), s.row_text(y)) << when << ", row " << y;
    for (int x = 0; x < s.width(); ++x) {
      const Cell& c = s.cell(x, y);
      if (c.width == 0) continue;
      VTermScreenCell v = vt.cell(x, y);
      ASSERT_EQ(v.width, c.width) << when << " at " << x << "," << y;
      ASSERT_TRUE(same_color(v.fg, c.style.fg, false)) << when << " fg at " << x << "," << y;
      ASSERT_TRUE(same_color(v.bg, c.style.bg, true)) << when << " bg at " << x << "," << y;
      ASSERT_EQ(static_cast<bool>(v.attrs.bold), static_cast<bool>(c.style.attrs & ATTR_BOLD)) << when;
      ASSERT_EQ(static_cast<bool>(v.attrs.italic), static_cast<bool>(c.style.attrs & ATTR_ITALIC)) << when;
      ASSERT_EQ(v.attrs.underline != 0, static_cast<bool>(c.style.attrs & ATTR_UNDERLINE)) << when;
      ASSERT_EQ(static_cast<bool>(v.attrs.reverse), static_cast<bool>(c.style.attrs & ATTR_REVERSE)) << when;
      ASSERT_EQ(static_cast<bool>(v.attrs.strike), static_cast<bool>(c.style.attrs & ATTR_STRIKE)) << when;
    }
  }
}

Style style(Color fg, Color bg = {}, std::uint8_t attrs = 0) {
  Style s;
  s.fg = fg;
  s.bg = bg;
  s.attrs = attrs;
  return s;
}

TEST(Renderer, DrawsWideCharactersColoursAndAttributes) {
  Screen s(24, 4);
  VirtualTerminal vt(24, 4);
  Renderer r;
  s.put_text(0, 0, "中文ab", style(Color::rgb_of(217, 119, 87), {}, ATTR_BOLD));
  s.put_text(7, 0, "x", style(Color::index(3), Color::index(4)));
  s.put_text(9, 0, "y", style(Color::index(200), Color::rgb_of(1, 2, 3)));
  s.put_text(0, 1, "it", style({}, {}, ATTR_ITALIC | ATTR_UNDERLINE));
  s.put_text(2, 1, "rv", style({}, {}, ATTR_REVERSE | ATTR_STRIKE));
  s.put_text(4, 1, "plain");
  s.put_text(0, 2, "🙂 e\u0301");
  vt.write(r.render(s));
  expect_matches(vt, s, "first frame");
  EXPECT_EQ(vt.cell(0, 0).width, 2);
  EXPECT_EQ(vt.text(2, 0), "文");

  // Attributes switched off between neighbours must not leak.
  s.put_text(0, 1, "it", style({}, {}, ATTR_BOLD));
  vt.write(r.render(s));
  expect_matches(vt, s, "second frame");
}

// Clusters of several code points (a skin-toned thumb, a family joined by
// zero-width joiners, a flag, a heart with the emoji selector) are drawn by
// some terminals code point by code point, wider than the screen's cell.
// Whatever the terminal made of them, the cells after them and the rows
// below show what the screen holds, and clearing the screen leaves nothing.
TEST(Renderer, ClustersATerminalMayDrawWiderLeaveNothingBehind) {
  for (const std::string cluster : {"\U0001F44D\U0001F3FD", "\U0001F468\u200D\U0001F469\u200D\U0001F467",
                                    "\U0001F1EB\U0001F1F7", "\u2764\uFE0F"}) {
    SCOPED_TRACE(cluster);
    Screen s(16, 3);
    VirtualTerminal vt(16, 3);
    Renderer r;
    s.put_text(0, 0, "A|" + cluster + "|B");
    s.put_text(14, 1, cluster);  // at the right edge: no wrap onto the next row
    s.put_text(0, 2, "below");
    vt.write(r.render(s));
    EXPECT_EQ(vt.row(2), s.row_text(2));
    // The text after the cluster is where the screen has it.
    const int bar = text_width("A|" + cluster);
    EXPECT_EQ(vt.text(bar, 0), "|");
    EXPECT_EQ(vt.text(bar + 1, 0), "B");
    s.clear();
    vt.write(r.render(s));
    for (int y = 0; y < 3; ++y) EXPECT_EQ(vt.row(y), std::string(16, ' ')) << "row " << y;
  }
}

TEST(Renderer, WritesOnlyTheCellsThatChanged) {
  Screen s(40, 10);
  VirtualTerminal vt(40, 10);
  Renderer r;
  for (int y = 0; y < 10; ++y) s.put_text(0, y, "line " + std::to_string(y) + " of the transcript", style(Color::index(2)));
  vt.write(r.render(s));
  expect_matches(vt, s, "full frame");

  vt.forget_damage();
  EXPECT_EQ(r.render(s), "");  // nothing changed, nothing written

  s.put_text(8, 4, "XYZ", style(Color::index(2)));
  std::string frame = r.render(s);
  vt.write(frame);
  expect_matches(vt, s, "one word");
  EXPECT_EQ(vt.damaged(), (std::set<std::pair<int, int>>{{8, 4}, {9, 4}, {10, 4}}));
  EXPECT_LT(frame.size(), 40u);
  // A frame this small goes out in one write: no synchronized output.
  EXPECT_EQ(frame.find("\x1b[?2026"), std::string::npos);
  EXPECT_EQ(frame.find("\x1b[2J"), std::string::npos);

  // A larger one is wrapped in it.
  vt.forget_damage();
  for (int y = 0; y < 10; y += 2) s.put_text(0, y, "row " + std::to_string(y) + " rewritten whole, every cell", style(Color::index(3)));
  frame = r.render(s);
  vt.write(frame);
  expect_matches(vt, s, "five rows");
  EXPECT_EQ(frame.rfind("\x1b[?2026h", 0), 0u);
  EXPECT_EQ(frame.substr(frame.size() - 8), "\x1b[?2026l");

  // A wide character replacing two narrow ones, then narrow ones over it.
  vt.forget_damage();
  s.put_text(0, 6, "中");
  vt.write(r.render(s));
  expect_matches(vt, s, "wide over narrow");
  s.put_text(1, 6, "q");
  vt.write(r.render(s));
  expect_matches(vt, s, "narrow over the right half");
}

TEST(Renderer, RandomEditsKeepTheTerminalInStep) {
  const int w = 30, h = 12;
  Screen s(w, h);
  VirtualTerminal vt(w, h);
  Renderer r;
  std::mt19937 rng(7);
  const char* words[] = {"alpha", "中文", "x", "🙂", "e\u0301", "      ", "longer words here", "ｗｉｄｅ"};
  const Style styles[] = {style({}), style(Color::rgb_of(10, 20, 30)), style(Color::index(9), Color::index(236)),
                          style({}, {}, ATTR_BOLD | ATTR_UNDERLINE), style({}, Color::rgb_of(40, 40, 40))};
  for (int frame = 0; frame < 200; ++frame) {
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0:
        case 1:
          s.put_text(static_cast<int>(rng() % w) - 1, static_cast<int>(rng() % h), words[rng() % 8],
                     styles[rng() % 5], rng() % 5 == 0 ? "https://example.com/x" : "");
          break;
        case 2:
          s.fill(static_cast<int>(rng() % w), static_cast<int>(rng() % h), static_cast<int>(rng() % 8),
                 static_cast<int>(rng() % 3), styles[rng() % 5]);
          break;
        case 3: {
          // Move the rows between a fixed first and last row, as a
          // scrolling transcript does.
          Screen moved = s;
          const int k = static_cast<int>(rng() % 3) + 1;
          const bool up = rng() % 2;
          for (int y = 1; y < h - 1; ++y) {
            const int src = up ? y + k : y - k;
            moved.fill(0, y, w, 1);
            if (src < 1 || src >= h - 1) continue;
            for (int x = 0; x < w; ++x) {
              const Cell& c = s.cell(x, src);
              if (c.width != 0) moved.put_text(x, y, c.text, c.style, s.link_url(c.link));
            }
          }
          s = moved;
          // Sometimes a column beside the rows changes as they move (a
          // scroll bar), so that the moved rows match only in part.
          if (rng() % 2) s.fill(w - 1 - static_cast<int>(rng() % 3), 1, 1, h - 2, styles[rng() % 5]);
          break;
        }
      }
    }
    if (rng() % 4 == 0) s.set_cursor(static_cast<int>(rng() % w), static_cast<int>(rng() % h), rng() % 2);
    vt.write(r.render(s));
    expect_matches(vt, s, "frame " + std::to_string(frame));
    if (::testing::Test::HasFatalFailure()) return;
    if (s.cursor_visible()) {
      EXPECT_EQ(vt.cursor().col, s.cursor_x());
      EXPECT_EQ(vt.cursor().row, s.cursor_y());
    }
    EXPECT_EQ(vt.cursor_visible(), s.cursor_visible());
  }
}

TEST(Renderer, ScrolledTranscriptMovesRowsInsteadOfRedrawing) {
  const int w = 40, h = 12;
  auto screen_with = [&](int first_line) {
    Screen s(w, h);
    s.put_text(0, 0, "header", style({}, {}, ATTR_BOLD));
    for (int y = 1; y < h - 1; ++y)
      s.put_text(0, y, "transcript line " + std::to_string(first_line + y) + " with some text");
    s.put_text(0, h - 1, "> composer");
    return s;
  };
  VirtualTerminal vt(w, h);
  Renderer r;
  Screen s = screen_with(0);
  vt.write(r.render(s));
  vt.forget_damage();

  s = screen_with(1);  // one line scrolled in at the bottom
  std::string frame = r.render(s);
  vt.write(frame);
  expect_matches(vt, s, "scrolled up");
  EXPECT_NE(frame.find("\x1b[2;11r"), std::string::npos);
  EXPECT_EQ(vt.moves(), 1);
  for (const auto& [x, y] : vt.damaged()) EXPECT_EQ(y, 10) << "redrew row " << y;
  EXPECT_LT(frame.size(), 120u);

  vt.forget_damage();
  s = screen_with(-2);  // paging back up by three lines
  frame = r.render(s);
  vt.write(frame);
  expect_matches(vt, s, "scrolled down");
  std::set<int> rows;
  for (const auto& [x, y] : vt.damaged()) rows.insert(y);
  EXPECT_EQ(rows, (std::set<int>{1, 2, 3}));

  // Without scroll regions the same change is drawn cell by cell.
  Renderer plain;
  plain.set_scroll_regions(false);
  VirtualTerminal vt2(w, h);
  vt2.write(plain.render(screen_with(0)));
  Screen next = screen_with(1);
  std::string redraw = plain.render(next);
  vt2.write(redraw);
  expect_matches(vt2, next, "plain redraw");
  EXPECT_EQ(redraw.find("r\x1b["), std::string::npos);
}

// The full-screen transcript beside its scroll bar: when the transcript
// grows by a line, every row moves up one and the bar's thumb moves and
// shrinks. One scroll moves the rows; the new line and the bar's changed
// cells are all that is drawn.
TEST(Renderer, ATranscriptBesideAScrollBarScrollsOnceWhenItGrows) {
  const int w = 100, h = 30, top = 1, rows = h - 4;
  const Style text = style(Color::hex("#e9e4dd"), Color::hex("#141210"));
  const Style track = style({}, Color::hex("#2a2622"));
  const Style thumb = style(Color::hex("#d97757"), {}, ATTR_REVERSE);
  unsigned seed = 3;
  std::vector<std::string> lines;
  auto line = [&] {
    std::string l;
    while (l.size() < 60 + seed % 30) {
      seed = seed * 1103515245u + 12345u;
      l += std::string("alpha beta gamma delta epsilon zeta eta theta").substr((seed >> 16) % 40, 6);
    }
    return l;
  };
  for (int i = 0; i < 40; ++i) lines.push_back(line());
  auto draw = [&] {
    Screen s(w, h);
    s.fill(0, 0, w, h, text);
    s.put_text(0, 0, "header", text);
    const int total = static_cast<int>(lines.size()), first = total - rows;
    for (int y = 0; y < rows; ++y) s.put_text(0, top + y, lines[first + y], text);
    // The bar: a thumb rows/total of the track long, at the bottom.
    const int size = std::max(1, rows * rows / total), start = rows - size;
    for (int y = 0; y < rows; ++y) {
      s.fill(w - 1, top + y, 1, 1, y >= start ? thumb : track);
    }
    s.put_text(0, h - 2, "> ", text);
    s.set_cursor(2, h - 2, true);
    return s;
  };
  VirtualTerminal vt(w, h);
  Renderer r;
  vt.write(r.render(draw()));
  for (int grow = 0; grow < 12; ++grow) {
    lines.push_back(line());
    const Screen s = draw();
    vt.forget_damage();
    const std::string frame = r.render(s);
    vt.write(frame);
    expect_matches(vt, s, "grown by " + std::to_string(grow + 1));
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(vt.moves(), 1) << testing::PrintToString(frame);
    for (const auto& [x, y] : vt.damaged())
      EXPECT_TRUE(y == top + rows - 1 || x == w - 1) << "redrew " << x << "," << y;
    // The region and the scroll, the bar's cells in their colours, the
    // return to the text's colours in two bytes: a redraw is thousands.
    EXPECT_LT(frame.size(), lines.back().size() + 150) << testing::PrintToString(frame);
  }
}

TEST(Renderer, HyperlinksAreOpenedAndClosedAroundTheirCells) {
  Screen s(20, 2);
  Renderer r;
  r.render(s);
  s.put_text(2, 0, "docs", {}, "https://example.com/docs");
  s.put_text(7, 0, "more");
  std::string frame = r.render(s);
  const auto open = frame.find("\x1b]8;;https://example.com/docs\x1b\\docs");
  ASSERT_NE(open, std::string::npos) << testing::PrintToString(frame);
  EXPECT_NE(frame.find("\x1b]8;;\x1b\\", open + 10), std::string::npos);
  EXPECT_LT(frame.find("\x1b]8;;\x1b\\", open + 10), frame.find("more"));

  // Only the target changed: the cells are drawn again with the new link.
  s.put_text(2, 0, "docs", {}, "https://example.com/v2");
  frame = r.render(s);
  EXPECT_NE(frame.find("\x1b]8;;https://example.com/v2\x1b\\docs"), std::string::npos);
}

TEST(Renderer, OneChangedLineOfALargeScreenStaysSmall) {
  const int w = 200, h = 60;
  Screen s(w, h);
  Renderer r;
  const Style body = style(Color::hex("#e9e4dd"), Color::hex("#141210"));
  for (int y = 0; y < h; ++y) s.put_text(0, y, std::string(static_cast<std::size_t>(w), 'a' + y % 26), body);
  r.render(s);
  s.put_text(0, 30, std::string(static_cast<std::size_t>(w), '#'), body);
  EXPECT_LT(r.render(s).size(), 1024u);
}

TEST(Renderer, BytesPerStreamedTokenDoNotGrowWithTheScreen) {
  // A transcript region fills with streamed tokens; measure the frame after
  // each token once the screen holds little and once it is full.
  const int w = 80, h = 40;
  auto bytes_for_token = [&](int lines_before) {
    Screen s(w, h);
    Renderer r;
    std::vector<std::string> lines;
    for (int i = 0; i < lines_before; ++i) lines.push_back("earlier answer text, line " + std::to_string(i));
    lines.emplace_back();
    auto draw = [&] {
      s.clear();
      s.put_text(0, 0, "header");
      const int rows = h - 2;
      const int first = std::max(0, static_cast<int>(lines.size()) - rows);
      for (int i = first; i < static_cast<int>(lines.size()); ++i) s.put_text(0, 1 + i - first, lines[i]);
      s.put_text(0, h - 1, "> ");
      return r.render(s);
    };
    draw();
    std::size_t worst = 0, total = 0;
    for (int t = 0; t < 60; ++t) {
      lines.back() += "tok" + std::to_string(t % 10) + " ";
      if (lines.back().size() > 70) lines.emplace_back();
      std::size_t n = draw().size();
      worst = std::max(worst, n);
      total += n;
    }
    return std::make_pair(worst, total);
  };
  auto [worst_few, total_few] = bytes_for_token(2);
  auto [worst_full, total_full] = bytes_for_token(200);
  EXPECT_LT(worst_full, 200u);
  EXPECT_LE(total_full, total_few + total_few / 2);
  EXPECT_LT(worst_few, 200u);
}


// A chunk streamed into the transcript's last line while the composer holds
// the cursor: the frame moves there, writes the text and returns; the pen
// keeps its colours from the last frame and the cursor is not blinked off.
TEST(Renderer, StreamedChunkCostsLittleBeyondItsText) {
  const int w = 200, h = 60;
  Screen s(w, h);
  VirtualTerminal vt(w, h);
  Renderer r;
  const Style answer = style(Color::hex("#e9e4dd"), Color::hex("#141210"));
  s.fill(0, 0, w, h, answer);
  s.put_text(0, 0, "header", style(Color::hex("#d97757"), Color::hex("#141210"), ATTR_BOLD));
  s.put_text(0, h - 2, "> ", answer);
  s.set_cursor(2, h - 2, true);
  vt.write(r.render(s));
  std::string line = "The answer so far";
  s.put_text(0, 40, line, answer);
  s.set_cursor(2, h - 2, true);
  vt.write(r.render(s));
  for (const std::string chunk : {" streams", " in small", " chunks.", " \xE2\x86\x92 ok", " a b  c"}) {
    s.put_text(static_cast<int>(common::display_width(line)), 40, chunk, answer);
    line += chunk;
    s.set_cursor(2, h - 2, true);
    const std::string frame = r.render(s);
    vt.write(frame);
    expect_matches(vt, s, "after " + chunk);
    // A move there and a return to the saved place (no synchronized output
    // around a frame this small).
    EXPECT_LE(frame.size(), chunk.size() + 10) << testing::PrintToString(frame);
    EXPECT_EQ(frame.find("\x1b[?25"), std::string::npos) << testing::PrintToString(frame);
    // The blanks between its words are written, not skipped with cursor
    // moves three times their size.
    EXPECT_EQ(frame.find("\x1b[C"), std::string::npos) << testing::PrintToString(frame);
    EXPECT_TRUE(vt.cursor_visible());
    EXPECT_EQ(vt.cursor().row, h - 2);
    EXPECT_EQ(vt.cursor().col, 2);
  }
}

}  // namespace
}  // namespace kestrove::termkit
