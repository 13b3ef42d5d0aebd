// ctest-label: tui.transcript
// The transcript's lines, its scrolling and the bridge's events that fill
// it, on the application driven in memory.
#include "kestrove_cli/tui/transcript.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/session.hpp"
#include "kestrove_cli/termkit/pilot.hpp"
#include "kestrove_cli/termkit/scroll_bar.hpp"
#include "kestrove_cli/tui/bridge.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scripted_adapter.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tui {
namespace {

using namespace std::chrono_literals;
using engine::Json;
using termkit::StyledText;

// The style of the first occurrence of what in t.
termkit::Style style_at(const StyledText& t, std::string_view what) {
  const auto at = t.text().find(what);
  EXPECT_NE(at, std::string::npos) << what << " not in " << t.text();
  termkit::Style found;
  if (at != std::string::npos)
    t.for_each_piece(at, at + 1, [&](std::string_view, const termkit::Style& s, std::uint32_t) { found = s; });
  return found;
}

// ---------------------------------------------------------------- tool results

TEST(ToolResultLine, ExpandableOnlyWithAnOutputBeyondTheSummary) {
  struct Case {
    std::string full;
    int further;
    bool expandable;
    std::string shown;
  } cases[] = {
      {std::string(201, 'x'), 0, true, "  ⎿  sum · ctrl+r to expand"},
      {std::string(200, 'x'), 0, false, "  ⎿  sum"},
      // 201 characters of two bytes each: counted in characters.
      {[] { std::string s; for (int i = 0; i < 150; ++i) s += "é"; return s; }(), 0, false, "  ⎿  sum"},
      {"a\nb\nc", 2, true, "  ⎿  sum (+2 lines) · ctrl+r to expand"},
      // Further lines but no output to show: the count and no hint.
      {"", 3, false, "  ⎿  sum (+3 lines)"},
  };
  for (const auto& c : cases) {
    ToolResult r("sum", c.full, fg(colors::DIM), c.further);
    EXPECT_EQ(r.expandable(), c.expandable) << c.full.size();
    EXPECT_EQ(r.text().text(), c.shown);
    EXPECT_EQ(r.toggle(), c.expandable);
    if (c.expandable) EXPECT_EQ(r.text().text(), "  ⎿  " + c.full);
    else EXPECT_EQ(r.text().text(), c.shown);
  }
  // The summary is cut to 200 characters; an error is red.
  ToolResult long_one(std::string(300, 's'), "", fg(colors::RED), 0);
  EXPECT_EQ(long_one.text().text(), "  ⎿  " + std::string(200, 's'));
  EXPECT_EQ(style_at(long_one.text(), "s").fg, colors::RED);
  EXPECT_EQ(style_at(long_one.text(), "⎿").fg, colors::FAINT);
}

// ---------------------------------------------------------------- diffs

std::string lines(int from, int n, const std::string& prefix) {
  std::string s;
  for (int i = from; i < from + n; ++i) s += prefix + "line " + std::to_string(i) + "\n";
  return s;
}

TEST(FileDiffLine, CountsHeaderAndPreview) {
  struct Case {
    int additions, removals;
    std::string text;
  } cases[] = {
      {1, 2, "Updated a.txt with 1 addition and 2 removals"},
      {0, 0, "Updated a.txt"},
      {3, 0, "Updated a.txt with 3 additions"},
      {0, 1, "Updated a.txt with 1 removal"},
  };
  for (const auto& c : cases) EXPECT_EQ(updated_text("a.txt", {c.additions, c.removals}), c.text);

  const std::string headers = "--- a/a.txt\n+++ b/a.txt\n";
  EXPECT_EQ(count_diff(headers + "@@ -1,3 +1,2 @@\n-x\n-y\n+z\n ctx\n"), (DiffCounts{1, 2}));

  // 15 changed lines and two headers: 14 shown, then "…".
  FileDiff big("a.txt", headers + "@@ -0,0 +1,15 @@\n" + lines(1, 15, "+"));
  EXPECT_TRUE(big.expandable());
  const std::string collapsed = big.text().text();
  EXPECT_NE(collapsed.find("Updated a.txt with 15 additions · ctrl+r to expand\n"), std::string::npos) << collapsed;
  EXPECT_NE(collapsed.find("    " + std::string("    14 + line 14")), std::string::npos) << collapsed;
  EXPECT_EQ(collapsed.find("line 15"), std::string::npos) << collapsed;
  EXPECT_TRUE(collapsed.ends_with("\n           …")) << collapsed;
  ASSERT_TRUE(big.toggle());
  EXPECT_NE(big.text().text().find("    15 + line 15"), std::string::npos);
  EXPECT_EQ(big.text().text().find("ctrl+r"), std::string::npos);
  EXPECT_EQ(big.text().text().find("…"), std::string::npos);

  // 13 shown lines and two headers count 15: the hint, and expanding shows
  // the same 13 lines.
  FileDiff mid("a.txt", headers + "@@ -1,13 +1,13 @@\n" + lines(1, 13, " "));
  EXPECT_TRUE(mid.expandable());
  const std::string before = mid.text().text();
  EXPECT_NE(before.find("· ctrl+r to expand"), std::string::npos);
  EXPECT_EQ(before.find("…"), std::string::npos);
  mid.toggle();
  std::string after = mid.text().text();
  EXPECT_EQ(after, [&] {
    std::string s = before;
    s.erase(s.find(" · ctrl+r to expand"), std::string(" · ctrl+r to expand").size());
    return s;
  }());
}

TEST(FileDiffLine, NumbersFollowHunkHeaders) {
  // Before any hunk header added lines count from 0; a header without
  // "+<digits>" keeps the number; removed lines carry none.
  const StyledText body = diff_body("+zero\n+one\n@@ -5,2 +10,3 @@\n ctx\n-gone\n+new\n@@ weird header @@\n+more\n");
  EXPECT_EQ(body.text(),
            "     0 + zero\n"
            "     1 + one\n"
            "    10   ctx\n"
            "       - gone\n"
            "    11 + new\n"
            "    12 + more");
  EXPECT_EQ(style_at(body, "+ new").fg, colors::GREEN);
  EXPECT_EQ(style_at(body, "- gone").fg, colors::RED);
  EXPECT_EQ(style_at(body, "ctx").fg, colors::DIM);
  EXPECT_EQ(style_at(body, "10").fg, colors::FAINT);
  // Header and marker lines are skipped and not counted.
  EXPECT_EQ(diff_line_count("diff --git a b\nindex 1..2\n--- a\n+++ b\n@@ -1 +1 @@\n-a\n+b\n\\ No newline at end\n"), 4);
}

// ---------------------------------------------------------------- scroll bar

TEST(ScrollBarThumb, RoundsHalvesToEven) {
  struct Case {
    int track;
    double content, visible, position;
    bool shown;
    int start, size;
  } cases[] = {
      {10, 20, 5, 0, true, 0, 2},      // 2.5 cells → 2
      {10, 40, 14, 0, true, 0, 4},     // 3.5 → 4
      {10, 100, 1, 0, true, 0, 1},     // at least one cell
      {10, 20, 10, 10, true, 5, 5},    // at the end
      {10, 20, 10, 5, true, 2, 5},     // start 2.5 → 2
      {10, 20, 10, 7, true, 4, 5},     // start 3.5 → 4
      {10, 10, 10, 0, false, 0, 0},    // content that fits the track
      {10, 0, 10, 0, false, 0, 0},
      {0, 20, 10, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    const termkit::Thumb t = termkit::scroll_thumb(c.track, c.content, c.visible, c.position);
    EXPECT_EQ(t.shown, c.shown) << c.content << " " << c.visible << " " << c.position;
    if (!c.shown) continue;
    EXPECT_EQ(t.start, c.start) << c.content << " " << c.visible << " " << c.position;
    EXPECT_EQ(t.size, c.size) << c.content << " " << c.visible << " " << c.position;
  }
}

// ---------------------------------------------------------------- plan

TEST(PlanPanelText, CollapsedAndExpanded) {
  const std::vector<PlanItem> items = plan_items(Json::parse(R"([
    {"content": "read [the] code", "status": "completed"},
    {"content": "write it", "status": "in_progress"},
    {"content": "test it"},
    "loose item"
  ])"));
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[2].status, "pending");
  EXPECT_EQ(items[3], (PlanItem{"loose item", "pending"}));
  EXPECT_EQ(PlanPanel::render_items(items, true).text(),
            "▸ Plan · 1/4 done — write it  (Ctrl+O to expand)");
  const StyledText open = PlanPanel::render_items(items, false);
  EXPECT_EQ(open.text(),
            "▾ Plan · 1/4 done · Ctrl+O to collapse\n"
            "  ✔ read [the] code\n"
            "  ▸ write it\n"
            "  ○ test it\n"
            "  ○ loose item");
  EXPECT_EQ(style_at(open, "read").attrs & termkit::ATTR_STRIKE, termkit::ATTR_STRIKE);
  EXPECT_EQ(style_at(open, "▸ write").fg, colors::YELLOW);

  // All done: no active item, no " — ".
  std::vector<PlanItem> done = {{"a", "completed"}, {"b", "completed"}};
  EXPECT_EQ(PlanPanel::render_items(done, true).text(), "▸ Plan · 2/2 done  (Ctrl+O to expand)");

  // Finalizing completes started items only.
  PlanPanel panel;
  panel.set_items(items);
  EXPECT_TRUE(panel.visible());
  panel.finalize();
  EXPECT_EQ(panel.items()[1].status, "completed");
  EXPECT_EQ(panel.items()[2].status, "pending");
  panel.set_items({});
  EXPECT_FALSE(panel.visible());
  panel.toggle();
  EXPECT_FALSE(panel.collapsed()) << "toggled without items";

  EXPECT_EQ(inline_plan(items).text(), "  ⎿  ☒ read [the] code\n     ☐ write it\n     ☐ test it\n     ☐ loose item");
}

TEST(ToolLine, LabelAndDetailAreLiteral) {
  const StyledText t = tool_line("read_file", "[bold]x\x1b[31m");
  EXPECT_EQ(t.text(), "⏺ Read([bold]x\x1b[31m)");
  EXPECT_EQ(style_at(t, "⏺").fg, colors::CLAY);
  EXPECT_EQ(tool_line("mystery", "").text(), "⏺ mystery");
}

// ---------------------------------------------------------------- the application

class NoTurnAdapter : public testing::ScriptedAdapter {
 public:
  NoTurnAdapter() {
    push(testing::ScriptedTurn::text("ok"));
    set_repeat_last(true);
  }
};

struct App {
  std::unique_ptr<KestroveApp> app;
  std::unique_ptr<termkit::Pilot> pilot;
  TuiUI* bridge = nullptr;

  explicit App(int w = 90, int h = 24, TuiServices s = {}) {
    engine::ConfigOptions o;
    o.model = "kimi-k3";
    o.cwd = testing::make_dir("project").string();
    o.permission_mode = "auto";
    s.build_agent = [](engine::SharedConfig& c, engine::AgentUI& ui) -> std::unique_ptr<engine::Agent> {
      return std::make_unique<engine::Agent>(c, ui, std::make_unique<NoTurnAdapter>());
    };
    app = std::make_unique<KestroveApp>(engine::Config(o), std::move(s));
    pilot = std::make_unique<termkit::Pilot>(*app, w, h);
    bridge = pilot->ui([&] { return dynamic_cast<TuiUI*>(&app->agent_slot()->ui()); });
  }
  ~App() { pilot.reset(); }
  termkit::Pilot& p() { return *pilot; }
  // Runs events through the bridge from a thread of its own, as the agent
  // does.
  template <class F>
  void agent(F&& fn) {
    std::thread t(std::forward<F>(fn));
    t.join();
  }
  std::string wait_for(const std::string& text, bool present = true) {
    std::string s;
    for (int i = 0; i < 400; ++i) {
      s = pilot->screen();
      if ((s.find(text) != std::string::npos) == present) return s;
      std::this_thread::sleep_for(5ms);
    }
    return s;
  }
};

TEST(Transcript, FollowsUntilScrolledUpThenCountsAndJumps) {
  App a;
  a.agent([&] {
    for (int i = 0; i < 60; ++i) a.bridge->status("line " + std::to_string(i));
  });
  std::string screen = a.wait_for("· line 59");
  EXPECT_EQ(screen.find("jump to latest"), std::string::npos) << screen;

  // One row up keeps following (within one row of the bottom).
  a.p().press("shift+up");
  EXPECT_TRUE(a.p().ui([&] { return a.app->log().following(); }));
  a.p().press("shift+up");
  EXPECT_FALSE(a.p().ui([&] { return a.app->log().following(); }));
  screen = a.wait_for("↓ jump to latest");
  EXPECT_NE(screen.find("↓ jump to latest"), std::string::npos) << screen;

  // Scrolled up, each new line counts; the view stays where it is.
  a.p().press("pageup");
  const int offset = a.p().ui([&] { return a.app->log().scroll_y(); });
  a.agent([&] {
    a.bridge->status("new one");
    a.bridge->status("new two");
  });
  screen = a.wait_for("↓ 2 new · jump to latest");
  EXPECT_NE(screen.find("↓ 2 new · jump to latest"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("new two"), std::string::npos) << screen;
  EXPECT_EQ(a.p().ui([&] { return a.app->log().scroll_y(); }), offset);

  // Ctrl+End jumps, hides the indicator and gives the composer the focus.
  a.p().press("ctrl+end");
  screen = a.wait_for("· new two");
  EXPECT_EQ(screen.find("jump to latest"), std::string::npos) << screen;
  EXPECT_EQ(a.p().ui([&] { return a.app->log().unseen(); }), 0);
  EXPECT_TRUE(a.p().ui([&] { return a.app->prompt().has_focus(); }));

  // Scrolling back down to the bottom resumes following.
  a.p().press({"pageup", "pagedown", "pagedown"});
  EXPECT_TRUE(a.p().ui([&] { return a.app->log().following(); }));
  screen = a.wait_for("jump to latest", false);
  EXPECT_EQ(screen.find("jump to latest"), std::string::npos) << screen;
}

TEST(Transcript, NaturalScrollingInvertsTheWheelEverywhere) {
  for (const char* value : {"natural", " NaTuRaL  ", "reverse"}) {
    testing::ScopedEnv env;
    env.set("KESTROVE_SCROLL", value);
    App a;
    a.agent([&] {
      for (int i = 0; i < 80; ++i) a.bridge->status("row " + std::to_string(i));
    });
    a.wait_for("· row 79");
    const int bottom = a.p().ui([&] { return a.app->log().scroll_y(); });
    // Wheel-down over the transcript, then over the header.
    a.p().wheel(10, 8, true);
    a.p().wheel(10, 0, true);
    const int now = a.p().ui([&] { return a.app->log().scroll_y(); });
    if (std::string(value) == "reverse") EXPECT_EQ(now, bottom) << value;
    else EXPECT_EQ(now, bottom - 2 * WHEEL_STEP) << value;
  }
}

TEST(Transcript, CtrlRReachesTheNewestFiftyAndNothingAfterClearing) {
  App a;
  a.agent([&] {
    for (int i = 0; i < 51; ++i)
      a.bridge->tool_result("result " + std::to_string(i), 1, false, "result " + std::to_string(i) + "\nmore");
    // A result without an output is passed over.
    a.bridge->tool_result("bare", 4, false, std::nullopt);
  });
  EXPECT_EQ(a.p().ui([&] { return a.app->last_results(); }), 50u);
  a.p().press("ctrl+r");
  std::string screen = a.wait_for("result 50\n  more");
  EXPECT_NE(screen.find("⎿  result 50\n  more"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  ⎿  bare (+4 lines)\n"), std::string::npos) << screen;
  a.p().press("ctrl+r");
  screen = a.wait_for("result 50 (+1 lines) · ctrl+r to expand");
  EXPECT_NE(screen.find("result 50 (+1 lines) · ctrl+r to expand"), std::string::npos) << screen;

  // The first result is out of Ctrl+R's reach; a click still toggles it.
  a.p().press("ctrl+home");
  screen = a.wait_for("result 0 (+1 lines)");
  int row = -1;
  for (int y = 0; y < 24 && row < 0; ++y)
    if (a.p().row(y).find("result 0 (+1 lines)") != std::string::npos) row = y;
  ASSERT_GE(row, 0) << screen;
  a.p().click(10, row);
  screen = a.wait_for("result 0\n  more");
  EXPECT_NE(screen.find("⎿  result 0\n  more"), std::string::npos) << screen;

  a.p().ui([&] { a.app->_clear_log(); });
  EXPECT_EQ(a.p().ui([&] { return a.app->last_results(); }), 0u);
  a.p().press("ctrl+r");
  EXPECT_EQ(a.p().ui([&] { return a.app->log().size(); }), 0u);
}

TEST(Transcript, AnswersBecomeMarkdownWithACopyButtonAndColouredCode) {
  App a(90, 30);
  a.agent([&] {
    a.bridge->thinking("weighing ");
    a.bridge->thinking("options");
    a.bridge->agent_text("Here is **code**:\n\n```python\ndef f(x):\n    return 42  # answer\n```\n");
    a.bridge->agent_text_end();
    a.bridge->agent_text("   \n");
    a.bridge->agent_text_end();
  });
  std::string screen = a.wait_for("⧉ copy response");
  EXPECT_NE(screen.find("✶ weighing options"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Here is code:"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("```"), std::string::npos) << screen;
  // Only the answer with text got a button.
  EXPECT_EQ(screen.find("⧉ copy response"), screen.rfind("⧉ copy response")) << screen;
  // The keyword and the number are coloured by the code theme.
  const termkit::Screen& s = a.app->screen();
  auto cell_of = [&](const std::string& word) -> const termkit::Cell* {
    for (int y = 0; y < s.height(); ++y) {
      const auto at = s.row_text(y).find(word);
      if (at == std::string::npos) continue;
      // Columns: count the cells before the byte offset.
      const int x = static_cast<int>(termkit::text_width(s.row_text(y).substr(0, at)));
      return &s.cell(x, y);
    }
    return nullptr;
  };
  const auto theme = markdown_palette().code_theme;
  a.p().ui([&] {
    const termkit::Cell* def = cell_of("def f");
    const termkit::Cell* num = cell_of("42  # answer");  // not a "42" in the folder name
    const termkit::Cell* comment = cell_of("# answer");
    ASSERT_TRUE(def && num && comment);
    EXPECT_EQ(def->style.fg, theme.keyword.fg);
    EXPECT_EQ(num->style.fg, theme.number.fg);
    EXPECT_EQ(comment->style.fg, theme.comment.fg);
  });
  // A second reasoning after an answer opens a new block.
  a.agent([&] { a.bridge->thinking("again"); });
  screen = a.wait_for("✶ again");
  EXPECT_NE(screen.find("✶ again"), std::string::npos) << screen;
}

TEST(Transcript, PlanFileDiffAndFinish) {
  App a(90, 40);
  a.agent([&] {
    a.bridge->tool_call("todo_write", "");
    a.bridge->todos(Json::parse(R"([{"content": "step one", "status": "in_progress"},
                                    {"content": "step two", "status": "pending"}])"));
    a.bridge->tool_call("edit_file", "a.txt");
    a.bridge->file_diff("a.txt", "--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n-old\n+new\n same\n");
    a.bridge->finish(true);
  });
  std::string screen = a.wait_for("✓ done");
  EXPECT_NE(screen.find("▾ Plan · 1/2 done · Ctrl+O to collapse"), std::string::npos) << screen;
  EXPECT_NE(screen.find("    ⎿  ☐ step one\n       ☐ step two"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  ⎿  Updated a.txt with 1 addition and 1 removal\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\n             - old\n           1 + new\n           2   same"), std::string::npos) << screen;
  a.p().press("ctrl+o");
  screen = a.wait_for("▸ Plan");
  EXPECT_NE(screen.find("▸ Plan · 1/2 done — step two  (Ctrl+O to expand)"), std::string::npos) << screen;
}

TEST(Transcript, ReplayDrawsTheConversationAndTheDivider) {
  App a(100, 40);
  const std::vector<Json> messages = {
      Json::parse(R"({"role": "system", "content": "hidden"})"),
      Json::parse(R"({"role": "user", "content": "  fix [the] bug  "})"),
      Json::parse(R"({"role": "user", "content": "   "})"),
      Json::parse(R"({"role": "user", "content": [{"type": "text", "text": "parts draw nothing"}]})"),
      Json::parse(R"({"role": "assistant", "content": "Done **now**.", "tool_calls": [
          {"id": "c1", "type": "function", "function": {"name": "read_file", "arguments": "{\"path\": \"a.txt\"}"}},
          {"id": "c2", "type": "function", "function": {"name": "bash", "arguments": ""}}]})"),
      Json::parse(R"({"role": "tool", "tool_call_id": "c1", "content": "file text"})"),
  };
  a.agent([&] { a.bridge->replay(messages); });
  std::string screen = a.wait_for("resumed; continue below");
  EXPECT_EQ(screen.find("hidden"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("parts draw nothing"), std::string::npos) << screen;
  EXPECT_NE(screen.find("fix [the] bug"), std::string::npos) << screen;
  EXPECT_NE(screen.find("⧉ copy\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Done now."), std::string::npos) << screen;
  EXPECT_NE(screen.find("⧉ copy response"), std::string::npos) << screen;
  EXPECT_NE(screen.find("⏺ Read({\"path\": \"a.txt\"})"), std::string::npos) << screen;
  EXPECT_NE(screen.find("⏺ bash\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  ⎿  file text"), std::string::npos) << screen;
  EXPECT_NE(screen.find("─── resumed; continue below ───"), std::string::npos) << screen;

  // An empty replay draws no divider.
  a.p().ui([&] { a.app->_clear_log(); });
  a.agent([&] { a.bridge->replay({}); });
  EXPECT_EQ(a.p().ui([&] { return a.app->log().size(); }), 0u);
}

// The lines of a replayed conversation as records: written out to a file
// without a name as they are read (nothing of them left in memory, nothing
// left in the folder), read back the same, and the same again in memory
// where no file can be made.
TEST(ReplayRecordsTest, WrittenOutOrKeptTheyReadBackAlike) {
  std::vector<Json> messages;
  for (int i = 0; i < 3000; ++i) {
    messages.push_back(Json{{"role", "user"}, {"content", "  prompt " + std::to_string(i) + "  "}});
    messages.push_back(Json{{"role", "assistant"}, {"content", std::string(700, 'a' + i % 26)},
                            {"tool_calls", Json::array({Json{{"function", Json{{"name", "read_file"},
                                                                                {"arguments", "{\"path\": \"f\"}"}}}}})}});
    messages.push_back(Json{{"role", "tool"}, {"content", std::string(500, 'r')}});
  }
  const auto dir = testing::make_dir("spill");
  const ReplayRecords kept = ReplayRecords::of(messages);
  const ReplayRecords written = ReplayRecords::of(messages, 0, messages.size(), dir);
  const ReplayRecords nowhere = ReplayRecords::of(messages, 0, messages.size(), dir / "missing");
  ASSERT_EQ(kept.size(), 4u * 3000);
  EXPECT_GT(kept.text_in_memory(), 3000u * 900);
  EXPECT_EQ(written.text_in_memory(), 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 0);
  for (const ReplayRecords* r : {&written, &nowhere}) {
    ASSERT_EQ(r->size(), kept.size());
    const ReplayRecords back = r->slice(0, r->size());
    for (std::size_t i = 0; i < kept.size(); i += 7) {
      ASSERT_EQ(back.kind(i), kept.kind(i)) << i;
      ASSERT_EQ(back.text(i), kept.text(i)) << i;
      ASSERT_EQ(back.detail(i), kept.detail(i)) << i;
    }
  }
  EXPECT_EQ(kept.text(0), "prompt 0");
  EXPECT_EQ(kept.text(2), "read_file");
  EXPECT_EQ(kept.detail(2), "{\"path\": \"f\"}");
  EXPECT_EQ(kept.text(3), std::string(RESULT_CHARS, 'r'));
  // A slice in the middle, read back from the file.
  const ReplayRecords mid = written.slice(4000, 5000);
  ASSERT_EQ(mid.size(), 1000u);
  EXPECT_EQ(mid.text(0), kept.text(4000));
  EXPECT_EQ(mid.text(999), kept.text(4999));
}

// Pages through the transcript of app with key ("pagedown", "pageup")
// until the view stops moving, and answers the numbers of the "prompt N"
// lines on the screens shown, in the order they were first seen. Every
// page must show a prompt not seen before (a view thrown back to lines
// already read fails).
std::vector<int> page_through(termkit::Pilot& p, KestroveApp& app, std::string_view key,
                              std::size_t* most_entries = nullptr) {
  std::vector<int> seen;
  std::vector<bool> have;
  int offset = -1;
  std::size_t before = 0;
  for (int step = 0; step < 20000; ++step) {
    if (step > 0) p.press(key);
    p.settle();
    const std::string screen = p.screen();
    std::vector<int> shown;
    for (std::size_t at = screen.find("prompt "); at != std::string::npos; at = screen.find("prompt ", at + 1)) {
      std::size_t end = at + 7;
      while (end < screen.size() && std::isdigit(static_cast<unsigned char>(screen[end]))) ++end;
      if (end == at + 7 || end >= screen.size() || screen[end] != '\n') continue;
      shown.push_back(std::stoi(screen.substr(at + 7, end - at - 7)));
    }
    // In the order the view meets them.
    if (key == "pageup") std::reverse(shown.begin(), shown.end());
    for (const int n : shown) {
      if (static_cast<std::size_t>(n) >= have.size()) have.resize(n + 1);
      if (!have[n]) seen.push_back(n);
      have[n] = true;
    }
    const auto [now, entries] = p.ui([&] { return std::make_pair(app.log().scroll_y(), app.log().size()); });
    if (most_entries) *most_entries = std::max(*most_entries, entries);
    if (now == offset) break;
    if (step > 0) {
      EXPECT_GT(seen.size(), before) << "page " << step << " showed no new line:\n" << screen;
    }
    before = seen.size();
    offset = now;
  }
  return seen;
}

// "prompt i" and "answer i" for i in [0, n).
std::vector<Json> prompt_pairs(int n) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(Json{{"role", "user"}, {"content", "prompt " + std::to_string(i)}});
    out.push_back(Json{{"role", "assistant"}, {"content", "answer " + std::to_string(i)}});
  }
  return out;
}

// The texts the transcript's copy buttons copy, in the order of their
// lines: each "prompt i" must be followed by "answer i", with i rising.
// Answers the pairs' numbers.
std::vector<int> copied_pairs(termkit::Pilot& p, KestroveApp& app) {
  const std::vector<std::string> copied = p.ui([&] {
    std::vector<std::string> out;
    for (termkit::LogView::ItemId id = 1; id < 100000; ++id)
      if (auto t = app.log().copy_text(id); !t.empty()) out.push_back(t);
    return out;
  });
  std::vector<int> pairs;
  EXPECT_EQ(copied.size() % 2, 0u);
  for (std::size_t i = 0; i + 1 < copied.size(); i += 2) {
    const int n = std::stoi(copied[i].substr(copied[i].find(' ') + 1));
    EXPECT_EQ(copied[i], "prompt " + std::to_string(n));
    EXPECT_EQ(copied[i + 1], "answer " + std::to_string(n));
    if (!pairs.empty()) {
      EXPECT_GT(n, pairs.back());
    }
    pairs.push_back(n);
  }
  return pairs;
}

std::vector<int> numbers(int from, int to) {  // from, ..., to (either way)
  std::vector<int> out;
  for (int i = from;; i += from <= to ? 1 : -1) {
    out.push_back(i);
    if (i == to) break;
  }
  return out;
}

// A long conversation: its end shows at once, the older lines are made
// when the view comes near the top (what is on screen does not move) or
// goes to the top, in order, each with its working copy button.
TEST(Transcript, ALongReplayMakesItsOlderLinesWhenScrolledTo) {
  App a(100, 30);
  constexpr int kPairs = 1500;
  const std::vector<Json> messages = prompt_pairs(kPairs);
  a.agent([&] { a.bridge->replay(messages); });
  std::string screen = a.wait_for("resumed; continue below");
  EXPECT_NE(screen.find("answer 1499"), std::string::npos) << screen;
  auto entries = [&] { return a.p().ui([&] { return a.app->log().size(); }); };
  const std::size_t at_first = entries();
  EXPECT_LT(at_first, 1000u);  // the newest messages' lines, not all 6,000

  // Near the top: more lines go above, and the rows shown stay.
  const std::string near_top = a.p().ui([&] {
    a.app->log().scroll_to(3);
    a.app->render_now();
    return a.app->screen_text();
  });
  for (int i = 0; i < 400 && entries() == at_first; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GT(entries(), at_first);
  EXPECT_EQ(a.p().ui([&] {
    a.app->render_now();
    return a.app->screen_text();
  }), near_top);
  EXPECT_EQ(a.p().ui([&] { return a.app->log().unseen(); }), 0);

  // To the top: the first line at the top, and only the lines near it
  // made there.
  a.p().ui([&] { a.app->action_scroll_transcript("home"); });
  screen = a.wait_for("prompt 0\n");
  EXPECT_NE(screen.find("prompt 0\n"), std::string::npos) << screen;
  EXPECT_LT(entries(), 2u * kPairs);
  // Paged down from there, every line shows, in order: those in between
  // are made before the view reaches them.
  EXPECT_EQ(page_through(a.p(), *a.app, "pagedown"), numbers(0, kPairs - 1));
  // The copy buttons of the lines kept, in the order of their lines, copy
  // their messages; those far above were let go.
  const std::vector<int> pairs = copied_pairs(a.p(), *a.app);
  ASSERT_FALSE(pairs.empty());
  EXPECT_GT(pairs.front(), 0);
  EXPECT_EQ(pairs, numbers(pairs.front(), kPairs - 1));
  EXPECT_LT(entries(), 4u * kPairs + 1);
}

// After a jump to the top, the scroll bar dropped in the middle of the
// lines not made yet: they are made until the view shows lines, and from
// there each line shows once, in order, both ways.
TEST(Transcript, AJumpIntoTheMiddleOfALongReplayShowsItsLines) {
  App a(100, 30);
  constexpr int kPairs = 3000;
  const std::vector<Json> messages = prompt_pairs(kPairs);
  a.agent([&] { a.bridge->replay(messages); });
  a.wait_for("resumed; continue below");
  a.p().press("ctrl+home");
  a.wait_for("prompt 0\n");
  a.p().ui([&] { a.app->log().scroll_to(static_cast<int>(a.app->log().total_rows() / 2)); });
  std::string screen;
  for (int i = 0; i < 6000 && screen.find("prompt ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
    screen = a.p().screen();
  }
  ASSERT_NE(screen.find("prompt "), std::string::npos) << screen;
  // Made from the top down to the view, not beyond.
  EXPECT_LT(a.p().ui([&] { return a.app->log().size(); }), 3u * kPairs);
  // However far it goes, the transcript keeps the lines of a few thousand
  // records at most (12,001 lines in all).
  std::size_t most = 0;
  const std::vector<int> down = page_through(a.p(), *a.app, "pagedown", &most);
  ASSERT_FALSE(down.empty());
  EXPECT_GT(down.front(), 0);
  EXPECT_EQ(down, numbers(down.front(), kPairs - 1));
  EXPECT_EQ(page_through(a.p(), *a.app, "pageup", &most), numbers(kPairs - 1, 0));
  EXPECT_LT(most, 6000u);
  const std::vector<int> pairs = copied_pairs(a.p(), *a.app);
  ASSERT_FALSE(pairs.empty());
  EXPECT_EQ(pairs.front(), 0);
  EXPECT_EQ(pairs.back(), kPairs - 1);
}

// A long session resumed newest first: its end shows at once, and Ctrl+Home
// reaches every line, in order, each with its copy button, as a session
// read whole does; the agent then holds the whole conversation.
TEST(Transcript, ASessionResumedNewestFirstReachesEveryLineInOrder) {
  constexpr int kPairs = 1500;
  const std::vector<Json> messages = prompt_pairs(kPairs);
  const std::string folder = testing::make_dir("project").string();
  const engine::session::Session stored(engine::session::make_session_id());
  stored.save(messages, "kimi-k3", "fireworks", folder);
  engine::ConfigOptions o;
  o.model = "kimi-k3";
  o.cwd = folder;
  o.permission_mode = "auto";
  o.resume = stored.id();
  TuiServices s;
  s.build_agent = [](engine::SharedConfig& c, engine::AgentUI& ui) {
    engine::AgentDeps d;
    d.adapter_factory = [](const engine::Config&, const std::string&) -> std::unique_ptr<engine::Adapter> {
      return std::make_unique<NoTurnAdapter>();
    };
    d.mcp_servers = [](const engine::Config&) { return Json::object(); };
    d.resume_newest = 100;
    return engine::make_agent(c, ui, std::move(d));
  };
  KestroveApp app(engine::Config(o), std::move(s));
  termkit::Pilot pilot(app, 100, 30);
  auto wait_for = [&](const std::string& text) {
    std::string screen;
    for (int i = 0; i < 600; ++i) {
      screen = pilot.screen();
      if (screen.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(5ms);
    }
    return screen;
  };
  std::string screen = wait_for("resumed; continue below");
  EXPECT_NE(screen.find("answer 1499"), std::string::npos) << screen;

  pilot.press("ctrl+home");
  screen = wait_for("prompt 0\n");
  EXPECT_NE(screen.find("prompt 0\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("resumed session " + stored.id() + " (3000 messages)"), std::string::npos) << screen;
  // Back down from the top and up again from the bottom: the lines in
  // between are made from either side, and each shows once, in order.
  pilot.press("pagedown");
  pilot.press("pagedown");
  pilot.press("ctrl+end");
  EXPECT_EQ(page_through(pilot, app, "pageup"), numbers(kPairs - 1, 0));
  const std::vector<int> pairs = copied_pairs(pilot, app);
  ASSERT_FALSE(pairs.empty());
  EXPECT_EQ(pairs.front(), 0);
  EXPECT_EQ(pairs.back(), kPairs - 1);
  std::vector<Json> held = pilot.ui([&] { return app.agent_slot()->agent().adapter().dump_messages(); });
  EXPECT_EQ(held, messages);
}

// The newest messages draw nothing (parts and blocks): the older lines are
// made after the first frame, there being nothing to scroll up with.
TEST(Transcript, AReplayWhoseNewestMessagesDrawNothingShowsTheOlderOnes) {
  App a(100, 30);
  std::vector<Json> messages = prompt_pairs(1000);
  for (int i = 0; i < 450; ++i)
    messages.push_back(Json::parse(R"({"role": "user", "content": [{"type": "text", "text": "parts"}]})"));
  a.agent([&] { a.bridge->replay(messages); });
  const std::string screen = a.wait_for("answer 999");
  EXPECT_NE(screen.find("answer 999"), std::string::npos) << screen;
  EXPECT_NE(screen.find("resumed; continue below"), std::string::npos) << screen;
}

TEST(Transcript, CopyButtonsUseTheClipboardProgramsThenTheTerminal) {
  // A fake wl-copy first on PATH keeps what it was given.
  const auto bin = testing::make_dir("bin");
  const auto kept = testing::make_dir("kept") / "copied";
  testing::write_text(bin / "wl-copy", "#!/bin/sh\ncat > '" + kept.string() + "'\n");
  std::filesystem::permissions(bin / "wl-copy", std::filesystem::perms::owner_all);
  {
    testing::ScopedEnv path;
    path.set("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
    App a;
    a.agent([&] {
      a.bridge->agent_text("copy me");
      a.bridge->agent_text_end();
    });
    std::string screen = a.wait_for("⧉ copy response");
    int row = -1;
    for (int y = 0; y < 24 && row < 0; ++y)
      if (a.p().row(y).find("⧉ copy response") != std::string::npos) row = y;
    ASSERT_GE(row, 0);
    const int col = static_cast<int>(termkit::text_width(a.p().row(row).substr(0, a.p().row(row).find("⧉"))));
    a.p().click(col + 1, row);
    screen = a.wait_for("✓ copied");
    EXPECT_NE(screen.find("✓ copied"), std::string::npos) << screen;
    EXPECT_EQ(testing::read_text(kept), "copy me");
  }
  {
    // No program: the terminal's escape, with the tmux caveat inside tmux.
    testing::ScopedEnv path;
    path.set("PATH", testing::make_dir("empty").string().c_str());
    testing::ScopedEnv tmux;
    tmux.set("TMUX", "/tmp/tmux-0/default,1,0");
    App a;
    std::atomic<int> result{-1};
    a.p().ui([&] { a.app->_clipboard_copy("via osc", [&](bool ok) { result = ok ? 1 : 0; }); });
    a.p().settle();
    EXPECT_EQ(result.load(), 1);
    EXPECT_NE(a.p().driver().output().find("\x1b]52;c;dmlhIG9zYw=="), std::string::npos);
    const std::string screen = a.wait_for("inside tmux");
    EXPECT_NE(screen.find("may not reach the system clipboard"), std::string::npos) << screen;
  }
}

TEST(Transcript, ArtifactsSayWhenThereIsNoStoreAndListWhenThereIs) {
  {
    App a;
    a.p().ui([&] { a.app->_list_artifacts(); });
    const std::string screen = a.wait_for("Artifacts aren't available");
    EXPECT_NE(screen.find("· Artifacts aren't available in this build yet."), std::string::npos) << screen;
  }
  TuiServices s;
  s.artifacts.list_local = [&](const std::string&) {
    return std::vector<ArtifactRef>{{"report", "/x/report.html", "html"}, {"[odd]", "/x/odd.md", "md"}};
  };
  s.artifacts.share = [](const std::string& ref, const std::string&) -> std::optional<std::string> {
    if (ref == "report") return std::string("https://example.invalid/p/1");
    return std::nullopt;
  };
  App a(90, 30, std::move(s));
  a.p().ui([&] { a.app->_list_artifacts(); });
  std::string screen = a.wait_for("/artifact open");
  EXPECT_NE(screen.find("Artifacts (this project)\n    ◈ report.html\n    ◈ [odd].md\n  /artifact open <name> to open"),
            std::string::npos)
      << screen;
  a.p().ui([&] {
    a.app->_share_artifact("report", true);
    a.app->_share_artifact("nothing", true);
  });
  a.wait_for("(not found or signed out)");
  screen = a.wait_for("to revoke");
  EXPECT_NE(screen.find("◈ Public link (anyone with it can open)\n    https://example.invalid/p/1\n    /unshare report "
                        "to revoke"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("· Couldn't share 'nothing' (not found or signed out)."), std::string::npos) << screen;
}

}  // namespace
}  // namespace kestrove::tui
