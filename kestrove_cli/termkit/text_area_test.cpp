// ctest-label: termkit.editor
#include "kestrove_cli/termkit/text_area.hpp"

#include <gtest/gtest.h>

#include "kestrove_cli/termkit/log_view.hpp"
#include "kestrove_cli/termkit/pilot.hpp"

namespace kestrove::termkit {
namespace {

class EditorApp : public App {
 public:
  TextArea* area = nullptr;
  Input* input = nullptr;
  LogView* log = nullptr;
  int changes = 0;
  std::vector<std::string> submitted;
  bool app_wheel = false;

  void on_mount() override {
    auto v = std::make_unique<View>();
    log = &v->emplace<LogView>("log");
    input = &v->emplace<Input>("input");
    input->props().dock = Dock::top;
    input->set_placeholder(StyledText("search…"));
    input->on_submit = [this](const std::string& s) { submitted.push_back(s); };
    area = &v->emplace<TextArea>("area");
    area->props().dock = Dock::bottom;
    area->props().max_height = Size::cells(4);
    area->set_placeholder(StyledText("Ask…   Enter to send"));
    area->on_change = [this] { ++changes; };
    v->set_auto_focus(area);
    set_view(std::move(v));
  }
  bool on_mouse(const MouseEvent& m) override {
    if (m.button == MouseButton::wheel_down) app_wheel = true;
    return false;
  }
};

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

TEST(TextArea, PlaceholderWrapAutoHeightAndCursor) {
  EditorApp app;
  Pilot p(app, 20, 8);
  auto rows = lines_of(p.screen());
  EXPECT_EQ(rows[7], "Ask…   Enter to send");
  p.type("the quick brown fox jumps");
  rows = lines_of(p.screen());
  // Wrapped at 19 columns (one stays free for the cursor).
  EXPECT_EQ(rows[6], "the quick brown fox");
  EXPECT_EQ(rows[7], "jumps");
  EXPECT_EQ(p.ui([&] { return Point{app.screen().cursor_x(), app.screen().cursor_y()}; }), (Point{5, 7}));
  EXPECT_EQ(p.ui([&] { return app.changes; }), 25);
  // A paste is one change and keeps its line breaks.
  p.paste("\none\r\ntwo");
  EXPECT_EQ(p.ui([&] { return app.area->text(); }), "the quick brown fox jumps\none\ntwo");
  EXPECT_EQ(p.ui([&] { return app.changes; }), 26);
  rows = lines_of(p.screen());
  EXPECT_EQ(rows[4], "the quick brown fox");  // four rows at most
  EXPECT_EQ(rows[3], "");
  EXPECT_EQ(rows[7], "two");
  p.press({"up", "up", "up"});
  rows = lines_of(p.screen());
  EXPECT_EQ(rows[4], "the quick brown fox");
  p.press({"up"});
  EXPECT_EQ(p.ui([&] { return app.area->model().cursor(); }), (TextPos{0, 0}));
}

TEST(TextArea, SelectionWithShiftAndTheMouseAndTheWheelPassesWhenNothingScrolls) {
  EditorApp app;
  Pilot p(app, 20, 8);
  p.type("hello world");
  p.press({"shift+left", "shift+left", "shift+left", "shift+left", "shift+left"});
  EXPECT_EQ(p.ui([&] { return app.area->model().selected_text(); }), "world");
  p.screen();
  EXPECT_TRUE(p.ui([&] { return app.screen().cell(6, 7).style.attrs & ATTR_REVERSE; }));
  EXPECT_FALSE(p.ui([&] { return app.screen().cell(5, 7).style.attrs & ATTR_REVERSE; }));
  p.type("there");
  EXPECT_EQ(p.ui([&] { return app.area->text(); }), "hello there");
  p.drag(0, 7, 4, 7);  // press positions the cursor, the drag selects
  EXPECT_EQ(p.ui([&] { return app.area->model().selected_text(); }), "hell");
  EXPECT_EQ(p.ui([&] { return app.selected_text(); }), "");  // the editor keeps its own selection
  p.wheel(3, 7, true);
  EXPECT_TRUE(p.ui([&] { return app.app_wheel; }));
}

TEST(TextArea, AWheelScrollStaysUntilTheTextOrTheCursorMoves) {
  EditorApp app;
  Pilot p(app, 20, 12);
  p.type("1\n2\n3\n4\n5\n6");  // six rows in a four-row editor
  auto top_row = [&] { return p.ui([&] { return app.area->scroll_y(); }); };
  p.screen();
  EXPECT_EQ(top_row(), 2);  // the cursor's row (the last) is in view
  const Rect r = p.ui([&] { return app.area->content_region(); });
  p.wheel(r.x, r.y, false);
  p.wheel(r.x, r.y, false);
  // Later frames keep the wheel's view instead of snapping back.
  p.screen();
  p.screen();
  EXPECT_EQ(top_row(), 0);
  auto rows = lines_of(p.screen());
  EXPECT_EQ(rows[static_cast<std::size_t>(r.y)].rfind("1", 0), 0u) << p.screen();
  // Typing brings the cursor back into view.
  p.type("!");
  p.screen();
  EXPECT_EQ(top_row(), 2);
}

TEST(Input, ScrollsSidewaysAndSubmits) {
  EditorApp app;
  Pilot p(app, 10, 6);
  auto rows = lines_of(p.screen());
  EXPECT_EQ(rows[0], "search…");
  p.click(1, 0);
  p.type("abcdefghijklmn");
  rows = lines_of(p.screen());
  EXPECT_EQ(rows[0], "fghijklmn");  // the cursor's column stays in view
  EXPECT_EQ(p.ui([&] { return app.screen().cursor_x(); }), 9);
  p.press({"home"});
  rows = lines_of(p.screen());
  EXPECT_EQ(rows[0], "abcdefghij");
  p.paste("X\nY");
  p.press({"enter"});
  EXPECT_EQ(p.ui([&] { return app.submitted; }), (std::vector<std::string>{"X Yabcdefghijklmn"}));
  // Keys an input does not use (up, down) pass on.
  EXPECT_EQ(p.ui([&] { return app.input->on_key(make_key("up")); }), false);
}

}  // namespace
}  // namespace kestrove::termkit
