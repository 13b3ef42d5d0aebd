// ctest-label: tui.dialogs
// The dialogs driven in memory as a person would: keys in, the drawn frame
// and the dialog's result out.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/termkit/pilot.hpp"
#include "kestrove_cli/tui/dialogs.hpp"
#include "kestrove_cli/tui/look.hpp"
#include "kestrove_cli/tui/permissions_screen.hpp"
#include "kestrove_cli/tui/pickers.hpp"
#include "kestrove_cli/tui/question_screen.hpp"
#include "kestrove_cli/tui/session_browser.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tui {
namespace {

using engine::AskAnswer;
using engine::Json;
namespace session = engine::session;

class Host : public termkit::App {
 public:
  void on_mount() override {
    register_theme(kestrove_theme());
    set_theme(THEME_NAME);
    set_view(std::make_unique<termkit::View>("base"));
  }
};

// Pushes a dialog and keeps its result.
template <class V>
struct Open {
  Host host;
  termkit::Pilot pilot{host, 170, 44};
  V* view = nullptr;
  bool done = false;
  std::optional<typename V::Result> result;

  template <class... Args>
  explicit Open(Args&&... args) {
    pilot.ui([&] {
      auto v = std::make_unique<V>(std::forward<Args>(args)...);
      view = v.get();
      host.push_view(std::move(v), [this](std::optional<typename V::Result> r) {
        done = true;
        result = std::move(r);
      });
    });
  }
  void keys(const std::vector<std::string>& names) {
    for (const auto& k : names) {
      if (k.rfind("type:", 0) == 0) pilot.type(k.substr(5));
      else pilot.press(k);
    }
  }
  bool finished() { return pilot.ui([&] { return done; }); }
  std::string screen() { return pilot.screen(); }
};

bool has(const std::string& screen, const std::string& text) { return screen.find(text) != std::string::npos; }

TEST(Dialogs, ApprovalAndChangeKeys) {
  struct Case {
    bool diff;
    const char* key;
    std::optional<bool> want;
  };
  for (const Case& c : {Case{false, "y", true}, Case{false, "n", false}, Case{false, "escape", false},
                        Case{false, "enter", true}, Case{false, "a", std::nullopt}, Case{true, "a", true},
                        Case{true, "y", true}, Case{true, "r", false}, Case{true, "n", false},
                        Case{true, "escape", false}}) {
    SCOPED_TRACE(std::string(c.diff ? "diff " : "confirm ") + c.key);
    std::optional<bool> got;
    bool finished = false;
    if (c.diff) {
      Open<DiffScreen> o("a.txt", "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-beta\n+BETA\n");
      const std::string s = o.screen();
      EXPECT_TRUE(has(s, "Proposed change — a.txt")) << s;
      EXPECT_TRUE(has(s, "+BETA")) << s;
      EXPECT_TRUE(has(s, "Apply  (a)") && has(s, "Reject  (r)")) << s;
      o.keys({c.key});
      finished = o.finished();
      got = o.result;
    } else {
      Open<ConfirmScreen> o("run command", "rm -rf build");
      const std::string s = o.screen();
      EXPECT_TRUE(has(s, "Permission needed")) << s;
      EXPECT_TRUE(has(s, "run command: rm -rf build")) << s;
      EXPECT_TRUE(has(s, "Allow  (y)") && has(s, "Deny  (n)")) << s;
      o.keys({c.key});
      finished = o.finished();
      got = o.result;
    }
    EXPECT_EQ(finished, c.want.has_value());
    if (c.want) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(Dialogs, KeysWithinTheGraceAreDropped) {
  Open<ConfirmScreen> o("run command", "ls");
  o.pilot.ui([&] { o.view->set_key_grace(std::chrono::milliseconds(60000)); });
  // Becoming the top view again starts the grace: push and pop a view.
  o.pilot.ui([&] {
    auto cover = std::make_unique<termkit::View>("cover");
    termkit::View* c = cover.get();
    o.host.push_view(std::move(cover));
    o.host.pop_view(*c);
  });
  o.keys({"y", "enter"});
  EXPECT_FALSE(o.finished());
  o.pilot.ui([&] { o.view->set_key_grace(std::chrono::milliseconds(0)); });
  o.keys({"y"});
  EXPECT_TRUE(o.finished());
  EXPECT_EQ(o.result, true);
}

TEST(Dialogs, KeysTypedOnWithinTheGraceGoOnToWhatWasFocusedAndNeverAnswer) {
  using Clock = std::chrono::steady_clock;
  constexpr auto grace = std::chrono::milliseconds(300);
  Open<ConfirmScreen> o("apply change", "a.txt");
  std::vector<std::string> passed;
  o.pilot.ui([&] {
    o.view->set_key_grace(grace, [&](const termkit::Event& e) {
      if (const auto* k = std::get_if<termkit::KeyEvent>(&e)) passed.push_back(k->key);
      if (const auto* p = std::get_if<termkit::PasteEvent>(&e)) passed.push_back("paste:" + p->text);
    });
  });
  // Shown afresh (a cover pushed and popped), then its first frame: the
  // grace counts from that frame, which comes after before.
  auto before = Clock::now();
  o.pilot.ui([&] {
    auto cover = std::make_unique<termkit::View>("cover");
    termkit::View* c = cover.get();
    o.host.push_view(std::move(cover));
    o.host.pop_view(*c);
  });
  (void)o.screen();
  const auto drawn = Clock::now();
  // A person typing on at 100 ms a key, well past one grace from the
  // frame: every key starts the grace again, so none answers the dialog.
  const std::string word = "yayayay";
  bool steady = true;  // every key came within one grace of the one before
  for (char c : word) {
    std::this_thread::sleep_until(before + std::chrono::milliseconds(100));
    const auto start = Clock::now();
    o.pilot.press(std::string(1, c));
    if (Clock::now() - before >= grace) steady = false;
    before = start;
  }
  o.pilot.paste("more text");
  ASSERT_GE(Clock::now() - drawn, 2 * grace);
  if (steady) {
    EXPECT_FALSE(o.finished()) << "a key typed on answered the dialog";
    EXPECT_EQ(passed, (std::vector<std::string>{"y", "a", "y", "a", "y", "a", "y", "paste:more text"}));
  }
  // A key after a pause of one grace is the dialog's own.
  const auto quiet_from = Clock::now();
  std::this_thread::sleep_until(quiet_from + grace + std::chrono::milliseconds(30));
  o.keys({"y"});
  EXPECT_TRUE(o.finished());
  EXPECT_EQ(o.result, std::optional<bool>(true));
}

TEST(Dialogs, EscapeWithinTheGraceStillRefuses) {
  Open<ConfirmScreen> o("run command", "ls");
  o.pilot.ui([&] { o.view->set_key_grace(std::chrono::milliseconds(60000)); });
  (void)o.screen();
  o.keys({"y", "escape"});
  EXPECT_TRUE(o.finished());
  EXPECT_EQ(o.result, std::optional<bool>(false));
}

TEST(Dialogs, TheApprovalShowsCharactersThatWouldHideOrReorderTheCommand) {
  // A right-to-left override and a zero-width space are drawn as nothing
  // by a terminal; the dialog names them.
  Open<ConfirmScreen> o("run command", "echo harmless \u202e; rm -rf ~/x\u200b");
  const std::string s = o.screen();
  EXPECT_TRUE(has(s, "echo harmless <U+202E>; rm -rf ~/x<U+200B>")) << s;
  Open<DiffScreen> d("a\u2066.txt", "--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y\n");
  const std::string ds = d.screen();
  EXPECT_TRUE(has(ds, "Proposed change — a<U+2066>.txt")) << ds;
}

Json two_questions() {
  return Json::parse(R"([
    {"question": "Which database?", "header": "DB",
     "options": [{"label": "Postgres", "description": "relational"}, {"label": "SQLite", "recommended": true},
                 "Redis"]},
    {"question": "Which extras?", "multiSelect": true, "options": ["Auth", "Cache", "Search"]}
  ])");
}

// Where text starts on the drawn screen, in cells (x, y); (-1, -1) when absent.
std::pair<int, int> where(const std::string& screen, const std::string& text) {
  int y = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t end = screen.find('\n', from);
    const std::string row = screen.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (const auto at = row.find(text); at != std::string::npos)
      return {static_cast<int>(common::display_width(row.substr(0, at))), y};
    if (end == std::string::npos) return {-1, -1};
    from = end + 1;
    ++y;
  }
}

TEST(Dialogs, MouseWithinTheGraceNeitherAnswersNorMovesAnything) {
  // Each gesture is made within a long grace, and, as the control, with no
  // grace at all, where it must act.
  enum class Gesture { click, drag, wheel };
  struct Case {
    const char* name;
    Gesture gesture;
    const char* target;  // text the gesture starts on
  };
  auto act = [](termkit::Pilot& p, Gesture g, std::pair<int, int> at) {
    const auto [x, y] = at;
    if (g == Gesture::click) p.click(x + 1, y);
    else if (g == Gesture::drag) p.drag(x + 1, y, x + 5, y);
    else
      for (int i = 0; i < 3; ++i) p.wheel(x, y, true);
  };
  for (const bool graced : {true, false}) {
    const std::chrono::milliseconds grace(graced ? 60000 : 0);
    // The approval: a press on Allow answers it.
    for (const Case& c : {Case{"click on Allow", Gesture::click, "Allow  (y)"},
                          Case{"drag from Allow", Gesture::drag, "Allow  (y)"}}) {
      SCOPED_TRACE(std::string(c.name) + (graced ? " within the grace" : " with no grace"));
      Open<ConfirmScreen> o("run command", "echo ran > r.txt");
      o.pilot.ui([&] { o.view->set_key_grace(grace); });
      const std::string s = o.screen();
      const auto at = where(s, c.target);
      ASSERT_GE(at.second, 0) << s;
      act(o.pilot, c.gesture, at);
      if (!graced) {
        EXPECT_TRUE(o.finished());
        EXPECT_EQ(o.result, std::optional<bool>(true));
        continue;
      }
      EXPECT_FALSE(o.finished()) << o.screen();
      // Still the dialog's to answer, as if never touched.
      o.pilot.ui([&] { o.view->set_key_grace(std::chrono::milliseconds(0)); });
      o.keys({"n"});
      EXPECT_TRUE(o.finished());
      EXPECT_EQ(o.result, std::optional<bool>(false));
    }
    {
      // A long change: the wheel scrolls it.
      SCOPED_TRACE(std::string("wheel over a change") + (graced ? " within the grace" : " with no grace"));
      std::string diff = "--- a/a.txt\n+++ b/a.txt\n@@ -1,80 +1,80 @@\n";
      for (int i = 0; i < 80; ++i) diff += "+line " + std::to_string(i) + "\n";
      Open<DiffScreen> o("a.txt", diff);
      o.pilot.ui([&] { o.view->set_key_grace(grace); });
      const std::string before = o.screen();
      const auto at = where(before, "+line 3");
      ASSERT_GE(at.second, 0) << before;
      act(o.pilot, Gesture::wheel, at);
      EXPECT_EQ(o.screen() == before, graced) << o.screen();
      EXPECT_FALSE(o.finished());
    }
    {
      // The interview: a click into the typed answer takes the focus there,
      // where "2" is a letter and no longer picks the second option.
      SCOPED_TRACE(std::string("click into the typed answer") + (graced ? " within the grace" : " with no grace"));
      Open<QuestionScreen> o(two_questions());
      o.pilot.ui([&] { o.view->set_key_grace(grace); });
      const std::string s = o.screen();
      const auto at = where(s, "Tab here and type");
      ASSERT_GE(at.second, 0) << s;
      act(o.pilot, Gesture::click, at);
      EXPECT_EQ(o.pilot.ui([&] { return o.view->input().has_focus(); }), !graced);
      o.pilot.ui([&] { o.view->set_key_grace(std::chrono::milliseconds(0)); });
      o.keys({"2"});
      EXPECT_EQ(o.pilot.ui([&] { return o.view->current(); }), graced ? 1u : 0u) << o.screen();
    }
  }
}

TEST(Dialogs, ClicksOnAtAPaceNeverAnswerAndOneAfterAPauseDoes) {
  using Clock = std::chrono::steady_clock;
  constexpr auto grace = std::chrono::milliseconds(300);
  Open<ConfirmScreen> o("run command", "echo ran > r.txt");
  o.pilot.ui([&] { o.view->set_key_grace(grace); });
  auto before = Clock::now();
  o.pilot.ui([&] {
    auto cover = std::make_unique<termkit::View>("cover");
    termkit::View* c = cover.get();
    o.host.push_view(std::move(cover));
    o.host.pop_view(*c);
  });
  const std::string s = o.screen();
  const auto drawn = Clock::now();
  const auto [x, y] = where(s, "Allow  (y)");
  ASSERT_GE(y, 0) << s;
  // A click every 100 ms, on well past one grace from the frame.
  bool steady = true;  // every click came within one grace of the one before
  for (int i = 0; i < 7; ++i) {
    std::this_thread::sleep_until(before + std::chrono::milliseconds(100));
    const auto start = Clock::now();
    o.pilot.click(x + 1, y);
    if (Clock::now() - before >= grace) steady = false;
    before = start;
  }
  ASSERT_GE(Clock::now() - drawn, 2 * grace);
  if (steady) {
    EXPECT_FALSE(o.finished()) << "a click within the pause answered the dialog";
  }
  // After a pause of one grace the click is the dialog's.
  const auto quiet_from = Clock::now();
  std::this_thread::sleep_until(quiet_from + grace + std::chrono::milliseconds(30));
  o.pilot.click(x + 1, y);
  EXPECT_TRUE(o.finished());
  EXPECT_EQ(o.result, std::optional<bool>(true));
}

TEST(Dialogs, QuestionScreenResults) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::optional<std::vector<AskAnswer>> want;
  };
  const std::vector<Case> cases = {
      {"recommended row is highlighted; Enter takes it; multi toggles then confirms",
       {"enter", "1", "3", "enter"},
       std::vector<AskAnswer>{{"Which database?", {"SQLite"}}, {"Which extras?", {"Auth", "Search"}}}},
      {"2 picks and advances; nothing toggled submits an empty list",
       {"2", "enter"},
       std::vector<AskAnswer>{{"Which database?", {"SQLite"}}, {"Which extras?", {}}}},
      {"arrows wrap over the custom row; space toggles in a multi question",
       {"down", "enter", "up", "down", "down", "space", "space", "space", "enter"},
       std::vector<AskAnswer>{{"Which database?", {"Redis"}}, {"Which extras?", {"Cache"}}}},
      {"typed answer of a single question replaces the choice and moves on",
       {"tab", "type:MySQL", "enter", "enter"},
       std::vector<AskAnswer>{{"Which database?", {"MySQL"}}, {"Which extras?", {}}}},
      {"going back and choosing keeps the typed text after the option",
       {"tab", "type:MySQL", "enter", "left", "1", "enter"},
       std::vector<AskAnswer>{{"Which database?", {"Postgres", "MySQL"}}, {"Which extras?", {}}}},
      {"the custom row moves to the input; typed text in a multi question keeps the toggles",
       {"enter", "2", "4", "type: Billing ", "enter", "up", "enter"},
       std::vector<AskAnswer>{{"Which database?", {"SQLite"}}, {"Which extras?", {"Cache", "Billing"}}}},
      {"right on the last question does not submit; left on the first does nothing",
       {"left", "right", "right", "right", "left", "4"},
       std::nullopt},
      {"escape cancels from the body", {"2", "escape"}, std::nullopt},
      {"escape cancels from the input", {"tab", "type:x", "escape"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open<QuestionScreen> o(two_questions());
    o.keys(c.keys);
    const bool cancelled_case = std::string(c.name).rfind("escape", 0) == 0;
    if (c.want) {
      ASSERT_TRUE(o.finished()) << o.screen();
      ASSERT_TRUE(o.result.has_value());
      EXPECT_EQ(*o.result, *c.want);
    } else if (cancelled_case) {
      EXPECT_TRUE(o.finished());
      EXPECT_FALSE(o.result.has_value());
    } else {
      EXPECT_FALSE(o.finished()) << o.screen();
    }
  }
}

TEST(Dialogs, QuestionScreenDrawsTabsRowsAndHints) {
  Open<QuestionScreen> o(two_questions());
  std::string s = o.screen();
  EXPECT_TRUE(has(s, "←   ▣ DB   ☐ Q2  Submit →")) << s;
  EXPECT_TRUE(has(s, "Which database?")) << s;
  EXPECT_TRUE(has(s, "│      1. Postgres   ")) << s;
  EXPECT_TRUE(has(s, "      relational")) << s;
  EXPECT_TRUE(has(s, "   2. SQLite (Recommended) ")) << s;
  EXPECT_TRUE(has(s, "  ✎ 4. Other — type your own")) << s;
  EXPECT_TRUE(has(s, "↑↓ move · 1-9 pick · ⏎ select · tab type your own · esc cancel")) << s;
  EXPECT_TRUE(has(s, "…or Tab here and type your own answer, then Enter")) << s;
  o.keys({"2"});
  s = o.screen();
  EXPECT_TRUE(has(s, "←  ✓ DB   ▣ Q2   Submit →")) << s;
  EXPECT_TRUE(has(s, "○ 2. Cache")) << s;
  EXPECT_TRUE(has(s, "↑↓ move · space toggle · 1-9 toggle · ⏎ confirm · tab type your own · esc cancel")) << s;
  o.keys({"2"});
  EXPECT_TRUE(has(o.screen(), "◉ 2. Cache")) << o.screen();
  // A question answered only by typed text keeps an unticked tab.
  o.keys({"left", "tab", "type:Mongo", "enter"});
  s = o.screen();
  EXPECT_TRUE(has(s, "☐ DB   ▣ Q2")) << s;
  o.keys({"left"});
  s = o.screen();
  EXPECT_TRUE(has(s, "✎ your answer: Mongo")) << s;

  // One question: no navigation line.
  Open<QuestionScreen> one(Json::parse(R"([{"question": "Sure?", "options": ["Yes", "No"]}])"));
  s = one.screen();
  EXPECT_FALSE(has(s, "Submit →")) << s;
  one.keys({"2"});
  ASSERT_TRUE(one.finished());
  EXPECT_EQ(*one.result, (std::vector<AskAnswer>{{"Sure?", {"No"}}}));
}

session::SessionRecord record(const std::string& id, double updated, const std::string& cwd, const std::string& text,
                              const std::string& root = {}) {
  session::SessionRecord r;
  r.id = id;
  r.updated = updated;
  r.cwd = cwd;
  r.root = root;
  r.model = "kimi-k3";
  r.messages = std::vector<Json>{Json{{"role", "user"}, {"content", text}}};
  return r;
}

TEST(Dialogs, SessionBrowserFilterGroupsAndScope) {
  const std::string here = testing::make_dir("here").string();
  const std::string there = testing::make_dir("there").string();
  const double now = 1.9e9;
  std::vector<session::SessionRecord> rows = {
      record("20260101-100000-aaaaaa", now - 10, here, "fix the parser"),
      record("20260101-110000-bbbbbb", now - 5, here, "parser fork one", "20260101-100000-aaaaaa"),
      record("20260101-120000-cccccc", now - 1, here, "parser fork two", "20260101-100000-aaaaaa"),
      record("20260101-090000-dddddd", now - 100, here, "write docs"),
      record("20260101-080000-eeeeee", now - 50, there, "other project work"),
  };
  {
    Open<SessionBrowser> o(rows, here);
    std::string s = o.screen();
    EXPECT_TRUE(has(s, "Resume a session — this folder only · Enter resume · →/← expand · / search · Ctrl+A scope · "
                       "Esc cancel"))
        << s;
    EXPECT_TRUE(has(s, "type to search (name, or paste a PR URL)…")) << s;
    EXPECT_TRUE(has(s, "This folder")) << s;
    EXPECT_FALSE(has(s, "Other folders")) << s;
    EXPECT_FALSE(has(s, "other project work")) << s;
    // The newest of the family leads, collapsed, with its count.
    EXPECT_TRUE(has(s, "▸ ")) << s;
    EXPECT_TRUE(has(s, "parser fork two")) << s;
    EXPECT_TRUE(has(s, "(+2 branches)")) << s;
    EXPECT_FALSE(has(s, "fix the parser")) << s;
    EXPECT_TRUE(has(s, "  ")) << s;
    // Right expands the highlighted group: the others follow, newest first.
    o.keys({"right"});
    s = o.screen();
    EXPECT_TRUE(has(s, "▾ ")) << s;
    const auto one = s.find("↳ "), fork_one = s.find("parser fork one"), fix = s.find("fix the parser");
    EXPECT_NE(one, std::string::npos) << s;
    EXPECT_LT(fork_one, fix) << s;
    // Enter on a branch row answers the branch's own id.
    o.keys({"down", "down", "enter"});
    ASSERT_TRUE(o.finished());
    EXPECT_EQ(o.result, std::optional<std::string>("20260101-100000-aaaaaa"));
  }
  {
    // Search filters; Escape in the field only returns to the list.
    Open<SessionBrowser> o(rows, here);
    o.keys({"/", "type:docs"});
    std::string s = o.screen();
    EXPECT_TRUE(has(s, "write docs")) << s;
    EXPECT_FALSE(has(s, "parser")) << s;
    o.keys({"type:zzz"});
    EXPECT_TRUE(has(o.screen(), "No matching sessions")) << o.screen();
    o.keys({"escape"});
    EXPECT_FALSE(o.finished());
    o.keys({"escape"});
    EXPECT_TRUE(o.finished());
    EXPECT_FALSE(o.result.has_value());
  }
  {
    // Nothing for this folder: "No matching sessions", and Ctrl+A shows the
    // others under their heading.
    Open<SessionBrowser> o(std::vector<session::SessionRecord>{rows[4]}, here);
    std::string s = o.screen();
    EXPECT_TRUE(has(s, "No matching sessions")) << s;
    o.keys({"enter"});
    EXPECT_FALSE(o.finished());
    o.keys({"ctrl+a"});
    s = o.screen();
    EXPECT_TRUE(has(s, "this folder + others")) << s;
    EXPECT_TRUE(has(s, "Other folders")) << s;
    EXPECT_FALSE(has(s, "This folder\n")) << s;
    o.keys({"enter"});
    ASSERT_TRUE(o.finished());
    EXPECT_EQ(o.result, std::optional<std::string>("20260101-080000-eeeeee"));
  }
}

// The worker that reads the rest of the session list, while it runs.
termkit::WorkerPtr session_list_worker(Open<SessionBrowser>& o) {
  return o.pilot.ui([&] {
    for (const auto& w : o.host.workers().running())
      if (w->name() == "session-list") return w;
    return termkit::WorkerPtr();
  });
}

TEST(Dialogs, SessionBrowserShowsItsStartAndFillsTheRestWithoutHoldingTheUi) {
  const std::string here = testing::make_dir("here").string();
  const std::string there = testing::make_dir("there").string();
  const double now = 1.9e9;
  const std::vector<session::SessionRecord> all = {
      record("20260101-120000-aaaaaa", now - 1, here, "fresh work"),
      record("20260101-110000-bbbbbb", now - 50, here, "older parser work"),
      record("20260101-100000-cccccc", now - 60, here, "parser fork", "20260101-110000-bbbbbb"),
      record("20260101-090000-dddddd", now - 5, there, "other folder work"),
  };
  {
    // The loader is held until the test lets it go: every frame and key
    // below is answered while the worker still reads.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    Open<SessionBrowser> o(std::vector<session::SessionRecord>{all[0]}, here, false, SessionBrowser::Loader([all, open] {
                             open.wait();
                             return all;
                           }));
    std::string s = o.screen();
    EXPECT_TRUE(has(s, "fresh work")) << s;
    EXPECT_TRUE(has(s, "Loading more sessions…")) << s;
    auto worker = session_list_worker(o);
    ASSERT_TRUE(worker);
    // A search before the rest arrives covers what has arrived, and says
    // more is coming rather than that nothing matches.
    o.keys({"/", "type:parser"});
    s = o.screen();
    EXPECT_FALSE(has(s, "fresh work")) << s;
    EXPECT_TRUE(has(s, "Loading more sessions…")) << s;
    EXPECT_FALSE(has(s, "No matching sessions")) << s;
    EXPECT_TRUE(o.pilot.ui([&] { return o.view->loading(); }));
    gate.set_value();
    ASSERT_TRUE(worker->wait_returned(std::chrono::seconds(30)));
    o.pilot.settle();
    // The same search over the whole list, families grouped as ever.
    s = o.screen();
    EXPECT_FALSE(o.pilot.ui([&] { return o.view->loading(); }));
    EXPECT_FALSE(has(s, "Loading more sessions…")) << s;
    EXPECT_TRUE(has(s, "older parser work")) << s;
    EXPECT_TRUE(has(s, "(+1 branch)")) << s;
    o.keys({"type:zzz"});
    EXPECT_TRUE(has(o.screen(), "No matching sessions")) << o.screen();
    o.keys({"escape", "escape"});
    EXPECT_TRUE(o.finished());
  }
  {
    // Closed before the rest arrives: the list is dropped, nothing breaks.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    Open<SessionBrowser> o(std::vector<session::SessionRecord>{all[0]}, here, false, SessionBrowser::Loader([all, open] {
                             open.wait();
                             return all;
                           }));
    auto worker = session_list_worker(o);
    ASSERT_TRUE(worker);
    o.keys({"escape"});
    ASSERT_TRUE(o.finished());
    gate.set_value();
    ASSERT_TRUE(worker->wait_returned(std::chrono::seconds(30)));
    o.pilot.settle();
    EXPECT_FALSE(o.result.has_value());
    EXPECT_FALSE(has(o.screen(), "fresh work")) << o.screen();
  }
}

TEST(Dialogs, SessionBrowserMakesRowsAsTheHighlightComesNearAndReachesTheLast) {
  const std::string here = testing::make_dir("here").string();
  std::vector<session::SessionRecord> rows;
  char id[32];
  for (int i = 0; i < 450; ++i) {
    std::snprintf(id, sizeof id, "20260101-000000-%06d", i);
    rows.push_back(record(id, 1.9e9 - i, here, "task " + std::to_string(i)));
  }
  Open<SessionBrowser> o(rows, here);
  const std::size_t made = o.pilot.ui([&] { return o.view->list().option_count(); });
  EXPECT_LT(made, rows.size());
  // Down to the oldest session: the rows on the way are made in order.
  for (int i = 0; i < 449; ++i) o.keys({"down"});
  EXPECT_EQ(o.pilot.ui([&] { return o.view->list().option_count(); }), rows.size() + 1);
  EXPECT_TRUE(has(o.screen(), "task 449")) << o.screen();
  o.keys({"enter"});
  ASSERT_TRUE(o.finished());
  EXPECT_EQ(o.result, std::optional<std::string>("20260101-000000-000449"));
}

TEST(Dialogs, ModelAndModePickers) {
  {
    Open<ModelPicker> o(std::vector<std::string>{"glm-5.3-flash", "kimi-k3"}, "kimi-k3");
    const std::string s = o.screen();
    EXPECT_TRUE(has(s, "Select a model  Enter select · Esc cancel")) << s;
    EXPECT_TRUE(has(s, "  glm-5.3-flash  · " + engine::provider_for("glm-5.3-flash"))) << s;
    EXPECT_TRUE(has(s, "● kimi-k3  · ")) << s;
    o.keys({"up", "enter"});
    ASSERT_TRUE(o.finished());
    EXPECT_EQ(o.result, std::optional<std::string>("glm-5.3-flash"));
  }
  {
    Open<ModePicker> o(std::vector<std::string>{"default", "acceptEdits", "plan", "auto", "odd"}, "plan");
    const std::string s = o.screen();
    EXPECT_TRUE(has(s, "Approval mode  Enter select · Esc cancel")) << s;
    EXPECT_TRUE(has(s, "  default  · prompt before each side-effecting action")) << s;
    EXPECT_TRUE(has(s, "● plan  · read-only — research + propose, make no changes")) << s;
    EXPECT_TRUE(has(s, "  auto  · auto-approve actions (deny rules + dangerous-command guard still apply)")) << s;
    o.keys({"down", "enter"});
    ASSERT_TRUE(o.finished());
    EXPECT_EQ(o.result, std::optional<std::string>("auto"));
  }
  {
    Open<ModePicker> o(std::vector<std::string>{"default"}, "default");
    o.keys({"escape"});
    ASSERT_TRUE(o.finished());
    EXPECT_FALSE(o.result.has_value());
  }
}

TEST(Dialogs, RewindNumbersTheNewestHighestAndListsItFirst) {
  std::vector<engine::UserTurn> turns = {{0, "first   question\nwith  breaks", std::nullopt, {}},
                                         {4, "", std::nullopt, {}},
                                         {9, std::string(100, 'x'), std::nullopt, {}}};
  Open<RewindScreen> o(turns);
  const std::string s = o.screen();
  EXPECT_TRUE(has(s, "Rewind to a message  Enter select · Esc cancel — drops it and everything after")) << s;
  EXPECT_FALSE(has(s, std::string(81, 'x'))) << s;
  const auto n3 = s.find("#3  " + std::string(80, 'x')), n2 = s.find("#2  (image)"),
             n1 = s.find("#1  first question with breaks");
  ASSERT_NE(n3, std::string::npos) << s;
  ASSERT_NE(n2, std::string::npos) << s;
  ASSERT_NE(n1, std::string::npos) << s;
  EXPECT_LT(n3, n2);
  EXPECT_LT(n2, n1);
  o.keys({"down", "enter"});
  ASSERT_TRUE(o.finished());
  EXPECT_EQ(o.result, std::optional<long>(4));
}

TEST(Dialogs, RuleEditorWritesTheSettingsFiles) {
  const auto project = testing::make_dir("proj");
  using Notices = std::vector<std::pair<std::string, std::string>>;
  Notices notices;
  Open<PermissionsScreen> o(project, [&](const std::string& m, const std::string& sev) { notices.emplace_back(sev, m); });
  std::string s = o.screen();
  EXPECT_TRUE(has(s, "Permissions — add-scope: user · allow/ask/deny <rule> · remove <rule> · scope user|project · Esc "
                     "close"))
      << s;
  EXPECT_TRUE(has(s, "No rules yet. Add one above.")) << s;

  struct Step {
    const char* line;
    std::pair<std::string, std::string> notice;  // severity, message ("" for none)
  };
  const std::vector<Step> steps = {
      {"allow run_command(git status)", {"information", "allow: run_command(git status)  (in user)"}},
      {"allow run_command(git status)", {"information", "allow: run_command(git status)  (in user)"}},
      {"scope project", {"", ""}},
      {"DENY run_command(git status)", {"information", "deny: run_command(git status)  (in project)"}},
      {"ask web_fetch", {"information", "ask: web_fetch  (in project)"}},
      {"scope nowhere", {"warning", "Usage: allow/ask/deny <rule> · remove <rule> · scope user|project"}},
      {"allow", {"warning", "Usage: allow/ask/deny <rule> · remove <rule> · scope user|project"}},
      {"frobnicate x", {"warning", "Usage: allow/ask/deny <rule> · remove <rule> · scope user|project"}},
      // Rules that match nothing are not saved as if they protected something.
      {"allow (((((", {"warning", "Not a rule: ((((( — use a tool name, Name(argument), bash:<text> or "
                                  "mcp__<server>__<tool>"}},
      {"deny run_command(rm", {"warning", "Not a rule: run_command(rm — use a tool name, Name(argument), "
                                          "bash:<text> or mcp__<server>__<tool>"}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.line);
    notices.clear();
    o.keys({"type:" + std::string(st.line), "enter"});
    const Notices want = st.notice.first.empty() ? Notices{} : Notices{st.notice};
    EXPECT_EQ(o.pilot.ui([&] { return notices; }), want);
    EXPECT_EQ(o.pilot.ui([&] { return o.view->field().value(); }), "");
  }
  s = o.screen();
  EXPECT_TRUE(has(s, "add-scope: project")) << s;
  EXPECT_TRUE(has(s, "allow run_command(git status)  · user")) << s;
  EXPECT_TRUE(has(s, "deny  run_command(git status)  · project")) << s;
  EXPECT_TRUE(has(s, "ask   web_fetch  · project")) << s;
  // Deny comes before ask within a scope, the user's scope first.
  EXPECT_LT(s.find("allow run_command"), s.find("deny  run_command")) << s;
  EXPECT_LT(s.find("deny  run_command"), s.find("ask   web_fetch")) << s;
  EXPECT_EQ(engine::read_scope_permissions("user", project).allow, std::vector<std::string>{"run_command(git status)"});

  // remove takes it from both scopes; a second remove finds nothing.
  notices.clear();
  o.keys({"type:rm run_command(git status)", "enter"});
  EXPECT_EQ(o.pilot.ui([&] { return notices; }),
            (Notices{{"information", "removed: run_command(git status)"}}));
  EXPECT_TRUE(engine::read_scope_permissions("user", project).allow.empty());
  EXPECT_TRUE(engine::read_scope_permissions("project", project).deny.empty());
  notices.clear();
  o.keys({"type:remove run_command(git status)", "enter"});
  EXPECT_EQ(o.pilot.ui([&] { return notices; }), (Notices{{"warning", "not found: run_command(git status)"}}));

  // A settings file that cannot be written: a warning, and nothing changes.
  const auto settings = project / ".kestrove" / "settings.json";
  testing::write_text(settings, "{ not json");
  notices.clear();
  o.keys({"type:deny run_command(rm)", "enter"});
  ASSERT_EQ(o.pilot.ui([&] { return notices.size(); }), 1u);
  EXPECT_EQ(notices[0].first, "warning");
  EXPECT_EQ(notices[0].second.rfind("Couldn't save the rule: ", 0), 0u) << notices[0].second;
  EXPECT_EQ(testing::read_text(settings), "{ not json");

  o.keys({"escape"});
  EXPECT_TRUE(o.finished());
}

}  // namespace
}  // namespace kestrove::tui
