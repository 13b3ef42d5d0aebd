// ctest-label: termkit.widgets
#include "kestrove_cli/termkit/layout.hpp"

#include <gtest/gtest.h>

#include "kestrove_cli/termkit/widgets.hpp"

namespace kestrove::termkit {
namespace {

// Lays out and draws a view on a screen of w x h and answers its rows.
std::vector<std::string> draw(View& v, int w, int h) {
  Screen s(w, h);
  const Rect full{0, 0, w, h};
  LayoutEngine::place(v, full);
  LayoutEngine::draw(v, s, full, {}, Theme::default_dark(), nullptr);
  std::vector<std::string> rows;
  for (int y = 0; y < h; ++y) rows.push_back(s.row_text(y));
  return rows;
}

Static& text(Widget& parent, std::string t, std::string id = {}) {
  return parent.emplace<Static>(StyledText(std::move(t)), std::move(id));
}

TEST(Layout, DockedHeaderAndFooterTakeTheEdgesAndTheRestFlowsBetween) {
  View v;
  auto& head = text(v, "head", "head");
  head.props().dock = Dock::top;
  auto& foot = text(v, "foot", "foot");
  foot.props().dock = Dock::bottom;
  auto& status = text(v, "status", "status");
  status.props().dock = Dock::bottom;  // docks stack inwards in order
  auto& body = text(v, "body", "body");
  body.props().height = Size::fr(1);
  auto rows = draw(v, 10, 6);
  EXPECT_EQ(rows[0], "head      ");
  EXPECT_EQ(rows[1], "body      ");
  EXPECT_EQ(rows[4], "status    ");
  EXPECT_EQ(rows[5], "foot      ");
  EXPECT_EQ(body.region(), (Rect{0, 1, 10, 3}));
}

TEST(Layout, CellsPercentagesAndFractionsShareTheSpace) {
  struct Case {
    Size a, b, c;
    int want_a, want_b, want_c;
  } cases[] = {
      {Size::cells(2), Size::fr(1), Size::fr(1), 2, 4, 4},
      {Size::percent(50), Size::fr(1), Size::fr(3), 5, 1, 4},  // fractions split what is left, 5
      {Size::fr(1), Size::fr(1), Size::fr(1), 3, 3, 4},         // rounding never loses a cell
      {Size::cells(4), Size::automatic(), Size::fr(1), 4, 1, 5},
  };
  for (const auto& c : cases) {
    View v;
    auto& row = v.emplace<Container>(Axis::horizontal);
    auto& a = text(row, "a");
    auto& b = text(row, "b");
    auto& cc = text(row, "c");
    a.props().width = c.a;
    b.props().width = c.b;
    cc.props().width = c.c;
    draw(v, 10, 1);
    EXPECT_EQ(a.region().w, c.want_a);
    EXPECT_EQ(b.region().w, c.want_b);
    EXPECT_EQ(cc.region().w, c.want_c);
    EXPECT_EQ(b.region().x, a.region().w);
  }
}

TEST(Layout, ACentredDialogFitsItsContentUpToItsMaximum) {
  View v;
  v.props().align_h = AlignH::center;
  v.props().align_v = AlignV::middle;
  auto& dialog = v.emplace<Container>(Axis::vertical, "dialog");
  dialog.props().width = Size::cells(12);
  dialog.props().height = Size::automatic();
  dialog.props().border.kind = BorderKind::round;
  dialog.props().padding = Edges::xy(0, 1);
  text(dialog, "Sure?");
  auto rows = draw(v, 20, 7);
  EXPECT_EQ(dialog.region(), (Rect{4, 2, 12, 3}));
  EXPECT_EQ(rows[2], "    ╭──────────╮    ");
  EXPECT_EQ(rows[3], "    │ Sure?    │    ");
  EXPECT_EQ(rows[4], "    ╰──────────╯    ");

  // A long text wraps inside and the dialog grows, up to its maximum.
  dialog.props().max_height = Size::percent(60);  // of 7 rows: 4
  text(dialog, "one two three four five six");
  draw(v, 20, 7);
  EXPECT_EQ(dialog.region().h, 4);
  EXPECT_EQ(dialog.region().y, 1);
}

TEST(Layout, AutomaticHeightFollowsWrappedTextAndHiddenWidgetsTakeNoSpace) {
  View v;
  auto& a = text(v, "alpha beta gamma");
  auto& b = text(v, "hidden");
  auto& c = text(v, "after");
  b.set_visible(false);
  auto rows = draw(v, 8, 5);
  EXPECT_EQ(a.region().h, 3);  // "alpha " / "beta " / "gamma" at width 8
  EXPECT_EQ(rows[0], "alpha   ");
  EXPECT_EQ(rows[1], "beta    ");
  EXPECT_EQ(c.region().y, 3);
  EXPECT_EQ(LayoutEngine::natural_height(v, 8, 5), 4);
}

TEST(Layout, AHigherLayerFloatsOverALowerOneWithoutMovingIt) {
  View v;
  auto& wrap = v.emplace<Container>(Axis::vertical);
  auto& log = text(wrap, "l1\nl2\nl3\nl4");
  log.props().height = Size::fr(1);
  auto& hint = text(wrap, "↓ jump");
  hint.props().layer = 1;
  hint.props().dock = Dock::bottom;
  hint.props().height = Size::cells(1);
  hint.set_text_align(AlignH::right);
  hint.props().style.bg = Color::hex("#202020");
  auto rows = draw(v, 10, 4);
  EXPECT_EQ(log.region(), (Rect{0, 0, 10, 4}));
  EXPECT_EQ(rows[3], "    ↓ jump");
  hint.set_visible(false);
  rows = draw(v, 10, 4);
  EXPECT_EQ(rows[3], "l4        ");
}

TEST(Layout, MarginsPaddingAndPartialBorders) {
  View v;
  auto& panel = text(v, "plan");
  panel.props().padding = Edges::xy(0, 2);
  panel.props().border.kind = BorderKind::solid;
  panel.props().border.top = panel.props().border.left = panel.props().border.right = false;
  panel.props().margin = {1, 0, 0, 1};
  auto rows = draw(v, 10, 4);
  EXPECT_EQ(rows[0], "          ");
  EXPECT_EQ(rows[1], "   plan   ");
  EXPECT_EQ(rows[2], " ─────────");
  EXPECT_EQ(LayoutEngine::hit(v, 3, 1), &panel);
  EXPECT_EQ(LayoutEngine::hit(v, 0, 1), &v);
}

TEST(Layout, AScrollViewStacksItsChildrenAndScrollsThem) {
  View v;
  auto& sv = v.emplace<ScrollView>();
  std::vector<Static*> rows;
  for (int i = 0; i < 10; ++i) rows.push_back(&text(sv, "row " + std::to_string(i)));
  auto screen = draw(v, 12, 4);
  EXPECT_EQ(screen[0], "row 0       ");
  EXPECT_EQ(sv.max_scroll(), 6);
  sv.on_key(KeyEvent{"pagedown", std::nullopt});
  screen = draw(v, 12, 4);
  EXPECT_EQ(screen[0], "row 4       ");
  EXPECT_EQ(LayoutEngine::hit(v, 1, 0), rows[4]);
  // Children scrolled out of view are not hit.
  EXPECT_NE(LayoutEngine::hit(v, 1, 3), rows[3]);
  sv.scroll_into_view(*rows[9]);
  screen = draw(v, 12, 4);
  EXPECT_EQ(screen[3], "row 9       ");
  // While it can scroll it keeps the wheel, also at its end.
  EXPECT_TRUE(sv.on_mouse(MouseEvent{MouseButton::wheel_down, MouseAction::press, 1, 1}));
  // Natural height: its children's (for a dialog that fits its content).
  EXPECT_EQ(LayoutEngine::natural_height(sv, 12, 100), 10);
}

}  // namespace
}  // namespace kestrove::termkit
