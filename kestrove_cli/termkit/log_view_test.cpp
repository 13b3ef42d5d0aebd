// ctest-label: termkit.scroll
#include "kestrove_cli/termkit/log_view.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "kestrove_cli/termkit/layout.hpp"
#include "kestrove_cli/termkit/pilot.hpp"

namespace kestrove::termkit {
namespace {

// An item of fixed height that counts how often it is measured and drawn.
class Probe : public LogItem {
 public:
  Probe(int rows, int* measures, int* renders) : rows_(rows), measures_(measures), renders_(renders) {}
  int measure(int) override {
    ++*measures_;
    return rows_;
  }
  void render(Canvas& c, int, int first, int count, const Style&) override {
    ++*renders_;
    for (int i = 0; i < count; ++i) c.put_text(0, i, "p" + std::to_string(id()) + "." + std::to_string(first + i));
  }
  std::string row_text(int, int row, bool* cont) const override {
    if (cont) *cont = false;
    return "p" + std::to_string(id()) + "." + std::to_string(row);
  }
  bool on_click(int row, int col) override {
    clicks.push_back(std::to_string(row) + "," + std::to_string(col));
    return true;
  }
  void grow(int rows) {
    rows_ = rows;
    changed();
  }
  std::vector<std::string> clicks;

 private:
  int rows_;
  int* measures_;
  int* renders_;
};

// A view of w x h holding only the log.
struct Harness {
  View view;
  LogView* log;
  Screen screen;
  Harness(int w, int h) : screen(w, h) { log = &view.emplace<LogView>("log"); }
  std::vector<std::string> draw() {
    screen.clear();
    const Rect full{0, 0, screen.width(), screen.height()};
    LayoutEngine::place(view, full);
    LayoutEngine::draw(view, screen, full, {}, Theme::default_dark(), nullptr);
    std::vector<std::string> rows;
    for (int y = 0; y < screen.height(); ++y) {
      std::string r = screen.row_text(y);
      while (!r.empty() && r.back() == ' ') r.pop_back();
      rows.push_back(r);
    }
    return rows;
  }
};

class LogApp : public App {
 public:
  LogView* log = nullptr;
  std::string copied;
  void on_mount() override {
    auto v = std::make_unique<View>();
    log = &v->emplace<LogView>("log");
    set_view(std::move(v));
  }
  void on_selection(const std::string& text) override { copied = text; }
};

TEST(LogView, MeasuresEachItemOnceAndDrawsOnlyTheVisibleOnes) {
  Harness h(30, 10);
  h.log->set_scroll_bar(false);
  int measures = 0, renders = 0;
  std::vector<Probe*> probes;
  for (int i = 0; i < 10000; ++i) probes.push_back(&h.log->emplace<Probe>(3, &measures, &renders));
  auto rows = h.draw();
  EXPECT_EQ(measures, 10000);
  EXPECT_LE(renders, 4);  // 10 rows of 3-row items: four items at most
  EXPECT_EQ(rows[9], "p10000.2");  // following: the newest rows show
  EXPECT_EQ(h.log->total_rows(), 30000);

  measures = renders = 0;
  h.log->scroll_to(15000);
  rows = h.draw();
  EXPECT_EQ(measures, 0);  // nothing changed: nothing measured again
  EXPECT_LE(renders, 5);
  EXPECT_EQ(rows[0], "p5001.0");

  // A change above the view re-measures that item alone and moves what is
  // below it.
  probes[0]->grow(5);
  rows = h.draw();
  EXPECT_EQ(measures, 1);
  EXPECT_EQ(rows[0], "p5000.1");

  // A new width measures everything again.
  measures = 0;
  h.screen.resize(40, 10);
  h.draw();
  EXPECT_EQ(measures, 10000);
}

// Thousands of entries added at once (a resumed session): the first frame
// measures what it shows, the rest a slice at a time after it; the bottom
// shows right away, a view scrolled up keeps its rows while the entries
// above it are measured, and in the end every entry has its measured rows.
TEST(LogView, ManyNewEntriesAreMeasuredAfterTheFirstFrame) {
  LogApp app;
  Pilot p(app, 30, 10);
  int measures = 0, renders = 0;
  constexpr int kItems = 20000;
  const auto first = p.ui([&] {
    app.log->set_scroll_bar(false);
    for (int i = 0; i < kItems; ++i) app.log->emplace<Probe>(3, &measures, &renders);
    app.render_now();
    return measures;
  });
  EXPECT_LT(first, 100);  // what ten rows show, not twenty thousand items
  const std::string bottom = p.screen();
  EXPECT_EQ(p.row(9).substr(0, 8), "p20000.2") << bottom;
  // Scrolled up while the rest is measured: the same rows stay on screen.
  const std::string shown = p.ui([&] {
    app.log->scroll_to(600);
    app.render_now();
    return app.screen_text();
  });
  for (int i = 0; i < 2000 && p.ui([&] { return measures; }) < kItems; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(p.ui([&] { return measures; }), kItems);  // each once
  EXPECT_EQ(p.ui([&] { return app.log->total_rows(); }), 3 * kItems);
  EXPECT_EQ(p.screen(), shown);
  p.ui([&] { app.log->scroll_end(); });
  EXPECT_EQ(p.screen(), bottom);
}

TEST(LogView, FollowsNewOutputUntilTheUserScrollsUp) {
  Harness h(20, 5);
  std::vector<std::pair<int, int>> scrolls;
  h.log->on_scroll = [&](int a, int b) { scrolls.emplace_back(a, b); };
  for (int i = 0; i < 10; ++i) h.log->emplace<TextItem>(StyledText("line " + std::to_string(i)));
  auto rows = h.draw();
  EXPECT_EQ(rows[4], "line 9");
  EXPECT_TRUE(h.log->following());

  h.log->scroll_by(-1);  // one row short of the bottom still counts as it
  EXPECT_TRUE(h.log->following());
  h.log->scroll_by(-1);  // further up stops following
  EXPECT_FALSE(h.log->following());
  EXPECT_EQ(scrolls.back(), std::make_pair(4, 3));
  h.log->emplace<TextItem>(StyledText("line 10"));
  rows = h.draw();
  EXPECT_EQ(rows[4], "line 7");  // the view stayed where the user put it
  EXPECT_FALSE(h.log->at_bottom());

  h.log->scroll_by(1);
  EXPECT_FALSE(h.log->following());
  h.log->scroll_by(1);  // back within one row of the bottom: following again
  EXPECT_TRUE(h.log->following());
  rows = h.draw();
  EXPECT_EQ(rows[4], "line 10");

  h.log->scroll_home();
  EXPECT_FALSE(h.log->following());
  h.log->scroll_end();
  EXPECT_TRUE(h.log->following());
  h.log->clear();
  rows = h.draw();
  EXPECT_EQ(rows[0], "");
  EXPECT_EQ(h.log->size(), 0u);
}

TEST(LogView, AppendingToAnItemWrapsLikeWrappingItWhole) {
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"a", "streamed", "answer", "中文", "with", "\n", "  ", "x",
                                          "averyveryverylongwordthatmustbreak", "é"};
  for (int width : {1, 5, 13, 40}) {
    TextItem streamed;
    streamed.measure(width);
    std::string all;
    for (int i = 0; i < 400; ++i) {
      std::string chunk;
      for (int k = rng() % 4; k >= 0; --k) chunk += words[rng() % words.size()] + ((rng() % 3) ? " " : "");
      all += chunk;
      streamed.append(chunk);
      if (i % 37 == 0 || i == 399) {
        TextItem whole{StyledText(all)};
        ASSERT_EQ(streamed.measure(width), whole.measure(width)) << "width " << width << " after " << i;
        const int rows = whole.measure(width);
        for (int r = 0; r < rows; r += std::max(1, rows / 17)) {
          bool c1 = false, c2 = false;
          ASSERT_EQ(streamed.row_text(width, r, &c1), whole.row_text(width, r, &c2)) << r;
          ASSERT_EQ(c1, c2) << r;
        }
      }
    }
  }
}

TEST(LogView, TextEntriesGrowInterleavedAndKeepTheirTextAndStyles) {
  Harness h(24, 6);
  Style red;
  red.fg = Color::hex("#d6625f");
  Style bold;
  bold.attrs = ATTR_BOLD;
  // Two answers stream at once while status lines arrive between their
  // chunks, so their bytes move in the arena again and again.
  auto a = h.log->add_text(StyledText("A:"));
  auto b = h.log->add_text(StyledText("B:"));
  std::string want_a = "A:", want_b = "B:";
  for (int i = 0; i < 3000; ++i) {
    const std::string chunk = " w" + std::to_string(i);
    h.log->append_text(a, chunk, i % 7 ? Style{} : red);
    want_a += chunk;
    if (i % 3 == 0) {
      h.log->append_text(b, chunk, bold);
      want_b += chunk;
    }
    if (i % 100 == 0) h.log->add_text(StyledText("status " + std::to_string(i)));
    if (i % 500 == 0) h.draw();  // measured as it grows
  }
  EXPECT_EQ(h.log->text(a).text(), want_a);
  EXPECT_EQ(h.log->text(b).text(), want_b);
  // Style runs survived the moves.
  const StyledText ta = h.log->text(a);
  int red_runs = 0;
  for (const auto& r : ta.runs()) red_runs += r.style.fg == red.fg;
  EXPECT_EQ(red_runs, 3000 / 7 + 1);
  // Appending wrapped the same as wrapping the whole text.
  h.draw();
  Harness fresh(24, 6);
  fresh.log->add_text(h.log->text(a));
  fresh.log->add_text(h.log->text(b));
  fresh.draw();
  long long statuses = 30;
  EXPECT_EQ(h.log->total_rows(), fresh.log->total_rows() + statuses);
  // Replacing a text (an answer re-rendered when complete).
  h.log->set_text(b, StyledText("done"));
  h.log->scroll_end();
  auto rows = h.draw();
  EXPECT_EQ(h.log->text(b).text(), "done");
  EXPECT_EQ(rows[5], "status 2900");
}

TEST(LogView, ClicksOnTextEntriesReachTheView) {
  LogApp app;
  Pilot p(app, 20, 4);
  std::vector<std::string> clicks;
  p.ui([&] {
    app.log->add_text(StyledText("one"));
    auto id = app.log->add_text(StyledText("⧉ copy"), TextLook{{}, {}, 0, 0, 0, 0, AlignH::right, true});
    app.log->on_text_click = [&, id](LogView::ItemId which, int row, int col) {
      clicks.push_back(std::to_string(which == id) + ":" + std::to_string(row) + "," + std::to_string(col));
      return which == id;
    };
  });
  auto screen = p.screen();
  EXPECT_NE(screen.find("             ⧉ copy"), std::string::npos) << screen;
  p.click(15, 1);
  p.click(1, 0);
  EXPECT_EQ(p.ui([&] { return clicks; }), (std::vector<std::string>{"1:0,15", "0:0,1"}));
}

TEST(LogView, TextItemsDrawTheirLook) {
  Harness h(20, 6);
  h.log->set_scroll_bar(false);
  TextItem::Look user;
  user.bar = Color::hex("#d97757");
  user.pad_left = 1;
  user.margin_bottom = 1;
  h.log->emplace<TextItem>(StyledText("hello there my friend"), user);
  TextItem::Look button;
  button.align = AlignH::right;
  button.pad_right = 2;
  h.log->emplace<TextItem>(StyledText("⧉ copy"), button);
  auto rows = h.draw();
  EXPECT_EQ(rows[0], "▌ hello there my");
  EXPECT_EQ(rows[1], "▌ friend");
  EXPECT_EQ(rows[2], "");  // the margin below
  EXPECT_EQ(rows[3], "            ⧉ copy");
  EXPECT_EQ(rows[4], "");  // content shorter than the view sits at its top
  EXPECT_EQ(h.screen.cell(0, 0).style.fg, Color::hex("#d97757"));
}

TEST(LogView, ScrollBarThumbTracksTheOffsetAndTrackPressesPage) {
  Harness h(10, 4);
  for (int i = 0; i < 12; ++i) h.log->emplace<TextItem>(StyledText("r" + std::to_string(i)));
  h.draw();
  // 12 rows, 4 visible, at the end: a one-cell thumb at the bottom.
  auto thumb_rows = [&] {
    std::string s;
    for (int y = 0; y < 4; ++y) s += (h.screen.cell(9, y).style.attrs & ATTR_REVERSE) ? '#' : '.';
    return s;
  };
  EXPECT_EQ(thumb_rows(), "...#");
  h.log->scroll_home();
  h.draw();
  EXPECT_EQ(thumb_rows(), "#...");
  MouseEvent press{MouseButton::left, MouseAction::press, 9, 3};
  EXPECT_TRUE(h.log->on_mouse(press));  // below the thumb: a page down
  EXPECT_EQ(h.log->scroll_y(), 4);
  MouseEvent wheel{MouseButton::wheel_down, MouseAction::press, 2, 2};
  h.log->on_mouse(wheel);
  EXPECT_EQ(h.log->scroll_y(), 7);
  h.log->set_invert_wheel(true);
  h.log->on_mouse(wheel);
  EXPECT_EQ(h.log->scroll_y(), 4);
}

TEST(LogView, ClicksReachItemsAndDragsSelectTextAcrossThem) {
  LogApp app;
  Pilot p(app, 20, 6);
  int measures = 0, renders = 0;
  Probe* probe = nullptr;
  p.ui([&] {
    app.log->emplace<TextItem>(StyledText("first item text"));
    app.log->emplace<TextItem>(StyledText("a soft wrapped second item"));
    probe = &app.log->emplace<Probe>(1, &measures, &renders);
  });
  auto screen = p.screen();
  // rows: "first item text", "a soft wrapped ", "second item", "p3.0"
  p.click(2, 3);
  EXPECT_EQ(p.ui([&] { return probe->clicks; }), (std::vector<std::string>{"0,2"}));
  p.drag(6, 0, 5, 2);
  EXPECT_EQ(p.ui([&] { return app.copied; }), "item text\na soft wrapped second");
  EXPECT_EQ(p.ui([&] { return probe->clicks.size(); }), 1u);  // a drag is no click
  p.screen();
  EXPECT_TRUE(p.ui([&] { return app.screen().cell(7, 1).style.attrs & ATTR_REVERSE; }));
  p.click(0, 0);
  EXPECT_EQ(p.ui([&] { return app.selected_text(); }), "");
}

TEST(LogView, DraggingPastTheEdgeScrollsWhileSelecting) {
  LogApp app;
  Pilot p(app, 20, 5);
  p.ui([&] {
    app.set_auto_scroll(2, 120);
    for (int i = 0; i < 100; ++i) app.log->emplace<TextItem>(StyledText("row " + std::to_string(i)));
  });
  p.screen();
  p.mouse({MouseButton::left, MouseAction::press, 3, 4});
  p.mouse({MouseButton::left, MouseAction::motion, 3, 0});  // into the top zone
  const int start = p.ui([&] { return app.log->scroll_y(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int later = p.ui([&] { return app.log->scroll_y(); });
  EXPECT_LT(later, start - 10);
  p.mouse({MouseButton::left, MouseAction::release, 3, 0});
  const std::string sel = p.ui([&] { return app.copied; });
  // From column 3 of the row now at the top down to column 3 of "row 99".
  EXPECT_EQ(sel.rfind(" ", 0), 0u) << sel;
  EXPECT_NE(sel.find("\nrow 98\n"), std::string::npos) << sel;
  EXPECT_EQ(sel.substr(sel.size() - 5), "\nrow ") << sel;
  // Scrolling stopped with the drag.
  const int stopped = p.ui([&] { return app.log->scroll_y(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(p.ui([&] { return app.log->scroll_y(); }), stopped);
}

TEST(LogView, RemovedItemsAreGoneByIdAndTheRestKeepTheirIds) {
  Harness h(20, 4);
  auto a = h.log->add(std::make_unique<TextItem>(StyledText("a")));
  auto b = h.log->add(std::make_unique<TextItem>(StyledText("b")));
  auto c = h.log->add(std::make_unique<TextItem>(StyledText("c")));
  h.draw();
  h.log->remove(b);
  EXPECT_EQ(h.log->item(b), nullptr);
  EXPECT_NE(h.log->item_as<TextItem>(c), nullptr);
  h.log->item_as<TextItem>(c)->append(" more");
  auto rows = h.draw();
  EXPECT_EQ(rows[0], "a");
  EXPECT_EQ(rows[1], "c more");
  h.log->clear();
  EXPECT_FALSE(h.log->contains(a));
}

// Lines of the past made later (a long transcript's older part): they take
// ids reserved before the newer lines were added, go between the lines
// before and after those ids, and the rows on screen do not move.
TEST(LogView, EntriesInsertedByReservedIdsGoInPlaceAndKeepTheView) {
  Harness h(20, 6);
  h.log->set_scroll_bar(false);
  for (const char* t : {"h0", "h1"}) h.log->add_text(StyledText(t));
  const LogView::ItemId first = h.log->reserve_ids(10);
  for (int i = 0; i < 30; ++i) h.log->add_text(StyledText("n" + std::to_string(i)));
  auto rows = h.draw();
  EXPECT_EQ(rows[5], "n29");

  // Scrolled up to the top: what shows stays on its rows, the new lines go
  // above it.
  h.log->scroll_to(0);
  rows = h.draw();
  EXPECT_EQ(rows, (std::vector<std::string>{"h0", "h1", "n0", "n1", "n2", "n3"}));
  const std::size_t added = h.log->insert_at(first + 5, [&] {
    for (int i = 0; i < 4; ++i) {
      // Found by id while being inserted (a copy button looks up its line).
      const auto id = h.log->add_text(StyledText("o"));
      EXPECT_TRUE(h.log->contains(id));
      h.log->append_text(id, std::to_string(i));
    }
  });
  EXPECT_EQ(added, 4u);
  EXPECT_EQ(h.log->text(first + 5).text(), "o0");
  EXPECT_EQ(h.log->text(first + 8).text(), "o3");
  EXPECT_EQ(h.log->total_rows(), 36);
  rows = h.draw();
  EXPECT_EQ(rows, (std::vector<std::string>{"o2", "o3", "n0", "n1", "n2", "n3"}));
  // Following, the bottom stays the bottom.
  h.log->scroll_end();
  h.log->insert_at(first + 2, [&] { h.log->add_text(StyledText("p")); });
  EXPECT_EQ(h.draw()[5], "n29");
  h.log->scroll_home();
  EXPECT_EQ(h.draw(), (std::vector<std::string>{"h0", "h1", "p", "o0", "o1", "o2"}));

  // Ids run out before the lines do: those that fit stay, in their place
  // (and "p" on its row).
  EXPECT_THROW(h.log->insert_at(first, [&] {
    for (int i = 0; i < 3; ++i) h.log->add_text(StyledText("q" + std::to_string(i)));
  }), std::logic_error);
  EXPECT_EQ(h.draw(), (std::vector<std::string>{"q0", "q1", "p", "o0", "o1", "o2"}));
  h.log->scroll_home();
  EXPECT_EQ(h.draw()[2], "q0");
  EXPECT_FALSE(h.log->inserting());
  // Only reserved ids that are free.
  EXPECT_THROW(h.log->insert_at(first + 5, [] {}), std::logic_error);
  EXPECT_THROW(h.log->insert_at(0, [] {}), std::logic_error);
  // New lines still go to the end.
  h.log->add_text(StyledText("last"));
  h.log->scroll_end();
  EXPECT_EQ(h.draw()[5], "last");
}

// A stand-in swapped for the lines it stands for, around what is read:
// an entry removed above the view takes the offset with it, one removed on
// screen lets those under it move up; lines inserted with keep_below false
// leave the rows above them where they are.
TEST(LogView, RemovalsAboveAndInsertionsUnderTheViewKeepWhatIsRead) {
  using Rows = std::vector<std::string>;
  // Lines "l0" to "l<n-1>", laid out; their ids.
  auto numbered = [](Harness& h, int n) {
    h.log->set_scroll_bar(false);
    std::vector<LogView::ItemId> ids;
    for (int i = 0; i < n; ++i) ids.push_back(h.log->add_text(StyledText("l" + std::to_string(i))));
    h.draw();
    return ids;
  };
  Harness h(20, 4);
  const std::vector<LogView::ItemId> ids = numbered(h, 20);
  h.log->scroll_to(10);
  EXPECT_EQ(h.draw(), (Rows{"l10", "l11", "l12", "l13"}));
  h.log->remove(ids[2]);
  EXPECT_EQ(h.draw(), (Rows{"l10", "l11", "l12", "l13"}));
  h.log->remove(ids[11]);
  EXPECT_EQ(h.draw(), (Rows{"l10", "l12", "l13", "l14"}));
  h.log->remove(ids[15]);
  EXPECT_EQ(h.draw(), (Rows{"l10", "l12", "l13", "l14"}));
  // Ranges by id: above (l3 to l5), then across the screen's end and below.
  EXPECT_EQ(h.log->remove_range(ids[3], ids[6]), 3u);
  EXPECT_EQ(h.draw(), (Rows{"l10", "l12", "l13", "l14"}));
  EXPECT_EQ(h.log->first_from(ids[3]), ids[6]);
  EXPECT_EQ(h.log->remove_range(ids[13], ids[17]), 3u);  // l13, l14, l16
  EXPECT_EQ(h.draw(), (Rows{"l10", "l12", "l17", "l18"}));
  // Across the screen's top: the lines above it stay above, and those
  // under the removed ones move up to the top of the screen.
  {
    Harness g(20, 4);
    const std::vector<LogView::ItemId> more = numbered(g, 30);
    g.log->scroll_to(10);
    EXPECT_EQ(g.draw(), (Rows{"l10", "l11", "l12", "l13"}));
    EXPECT_EQ(g.log->remove_range(more[8], more[12]), 4u);  // l8, l9 above; l10, l11 shown
    EXPECT_EQ(g.draw(), (Rows{"l12", "l13", "l14", "l15"}));
    EXPECT_EQ(g.log->scroll_y(), 8);
  }
  EXPECT_EQ(h.log->remove_range(ids[19] + 1, ids[19] + 9), 0u);
  EXPECT_EQ(h.log->first_from(ids[19] + 1), 0u);

  struct Case {
    bool keep_below;
    Rows shown;
  };
  for (const Case& c : {Case{true, Rows{"l8", "x0", "x1", "l9"}}, Case{false, Rows{"l6", "l7", "l8", "x0"}}}) {
    Harness g(20, 4);
    g.log->set_scroll_bar(false);
    for (int i = 0; i < 9; ++i) g.log->add_text(StyledText("l" + std::to_string(i)));
    const LogView::ItemId first = g.log->reserve_ids(2);
    for (int i = 9; i < 20; ++i) g.log->add_text(StyledText("l" + std::to_string(i)));
    g.draw();
    g.log->scroll_to(6);
    EXPECT_EQ(g.draw(), (Rows{"l6", "l7", "l8", "l9"}));
    g.log->insert_at(first, [&] {
      g.log->add_text(StyledText("x0"));
      g.log->add_text(StyledText("x1"));
    }, c.keep_below);
    EXPECT_EQ(g.draw(), c.shown) << c.keep_below;
  }
}

// Thousands inserted at once (a jump to the top of a long transcript): their
// rows are guessed, the top shows at once, and each is measured once after
// the frame.
TEST(LogView, ManyInsertedEntriesAreMeasuredAfterTheFrame) {
  LogApp app;
  Pilot p(app, 30, 10);
  int measures = 0, renders = 0;
  constexpr int kItems = 5000;
  const auto first = p.ui([&] {
    app.log->set_scroll_bar(false);
    const LogView::ItemId ids = app.log->reserve_ids(kItems);
    for (int i = 0; i < 100; ++i) app.log->emplace<Probe>(3, &measures, &renders);
    app.render_now();
    measures = 0;
    app.log->insert_at(ids, [&] {
      for (int i = 0; i < kItems; ++i) app.log->emplace<Probe>(2, &measures, &renders);
    });
    app.log->scroll_home();
    app.render_now();
    return measures;
  });
  EXPECT_LT(first, 100);
  EXPECT_EQ(p.row(0).substr(0, 4), "p1.0");
  for (int i = 0; i < 2000 && p.ui([&] { return measures; }) < kItems; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(p.ui([&] { return measures; }), kItems);
  EXPECT_EQ(p.ui([&] { return app.log->total_rows(); }), 2 * kItems + 3 * 100);
  EXPECT_EQ(p.row(0).substr(0, 4), "p1.0");
}

}  // namespace
}  // namespace kestrove::termkit

namespace kestrove::termkit {
namespace {

// Built text that counts its builds.
class Lazy : public LazyTextItem {
 public:
  Lazy(std::string text, int* builds) : text_(std::move(text)), builds_(builds) {}
  void set(std::string text) {
    text_ = std::move(text);
    rebuild();
  }

 private:
  StyledText build() const override {
    ++*builds_;
    return StyledText(text_);
  }
  std::string text_;
  int* builds_;
};

TEST(LogViewDrawn, OnlyRecentItemsKeepTheirDrawnFormAndOthersRebuildIt) {
  Harness h(30, 6);
  int builds = 0;
  std::vector<Lazy*> items;
  const int n = static_cast<int>(LogView::DRAWN_KEPT) + 44;
  for (int i = 0; i < n; ++i) items.push_back(&h.log->emplace<Lazy>("lazy " + std::to_string(i), &builds));
  h.draw();
  // Measuring every item built each one once; the view kept the newest.
  EXPECT_EQ(builds, n);
  builds = 0;
  h.draw();
  EXPECT_EQ(builds, 0) << "the shown items were built again";
  // Back at the top the first items are built again, and show right.
  h.log->scroll_home();
  const auto rows = h.draw();
  EXPECT_EQ(rows[0], "lazy 0");
  EXPECT_EQ(rows[5], "lazy 5");
  EXPECT_GT(builds, 0);
  // A change of the source shows at once; a replaced entry keeps its place.
  items[1]->set("changed");
  EXPECT_EQ(h.draw()[1], "changed");
  int more = 0;
  EXPECT_TRUE(h.log->replace(items[2]->id(), std::make_unique<Lazy>("replacement", &more)));
  EXPECT_EQ(h.draw()[2], "replacement");
  const auto id = h.log->add_text(StyledText("plain"));
  EXPECT_TRUE(h.log->replace(id, std::make_unique<Lazy>("no longer plain", &more)));
  h.log->scroll_end();
  EXPECT_EQ(h.draw().back(), "no longer plain");
  h.log->clear();
  EXPECT_EQ(h.log->size(), 0u);
}

}  // namespace
}  // namespace kestrove::termkit
