// ctest-label: termkit.app
#include "kestrove_cli/termkit/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "common/base64.hpp"
#include "kestrove_cli/termkit/command_palette.hpp"
#include "kestrove_cli/termkit/log_view.hpp"
#include "kestrove_cli/termkit/pilot.hpp"
#include "kestrove_cli/termkit/text_area.hpp"
#include "kestrove_cli/termkit/widgets.hpp"

namespace kestrove::termkit {
namespace {

using namespace std::chrono_literals;

// A yes/no dialog: "y" allows, "n" or Escape denies.
class AskDialog : public ModalView<bool> {
 public:
  explicit AskDialog(std::string question) : ModalView<bool>("ask") {
    props().align_h = AlignH::center;
    props().align_v = AlignV::middle;
    auto& box = emplace<Container>(Axis::vertical, "ask-box");
    box.props().width = Size::cells(30);
    box.props().height = Size::automatic();
    box.props().border.kind = BorderKind::round;
    box.emplace<Static>(StyledText(std::move(question)));
    auto& row = box.emplace<Container>(Axis::horizontal);
    row.props().height = Size::cells(1);
    auto& yes = row.emplace<Button>("Allow  (y)", Button::Variant::success, "yes");
    yes.on_press = [this] { dismiss(true); };
    auto& no = row.emplace<Button>("Deny  (n)", Button::Variant::error, "no");
    no.on_press = [this] { dismiss(false); };
    bind("y", [this] { dismiss(true); }, "Allow");
    bind("n", [this] { dismiss(false); }, "Deny");
    bind("escape", [this] { dismiss(false); }, "Deny", false);
  }
};

// An application with a header, a transcript, a composer and a footer.
class TestApp : public App {
 public:
  TextArea* composer = nullptr;
  LogView* log = nullptr;
  Static* status = nullptr;
  std::vector<std::string> events;  // UI thread
  std::atomic<bool> off_thread{false};
  std::atomic<int> unmounted{0};

  TestApp() {
    set_title("Test app");
    set_subtitle("sub");
    bind("ctrl+q", [this] { exit(0); }, "Quit");
    bind("pageup", [this] { events.push_back("pageup"); }, "Scroll up", false, true);
    bind("ctrl+k", [this] { events.push_back("app ctrl+k"); }, "Kill", false);
    bind("ctrl+r", [this] { events.push_back("expand"); }, "Expand");
  }

  void on_mount() override {
    auto v = std::make_unique<View>("main");
    v->emplace<Header>();
    auto& foot = v->emplace<Footer>();
    (void)foot;
    composer = &v->emplace<TextArea>("prompt");
    composer->props().dock = Dock::bottom;
    composer->props().max_height = Size::cells(5);
    composer->props().border.kind = BorderKind::round;
    status = &v->emplace<Static>(StyledText("ready"), "status");
    status->props().dock = Dock::bottom;
    status->set_selectable(true);
    log = &v->emplace<LogView>("log");
    v->set_auto_focus(composer);
    set_view(std::move(v));
  }

  void on_unmount() override {
    if (!is_ui_thread()) off_thread = true;
    ++unmounted;
  }

  bool on_key(const KeyEvent& key) override {
    events.push_back("app key " + key.key);
    return false;
  }

  void on_worker_state_changed(Worker& w, WorkerState s) override {
    if (!is_ui_thread()) off_thread = true;
    events.push_back(w.name() + ":" + worker_state_name(s));
  }

  std::vector<Command> get_system_commands() override {
    auto list = App::get_system_commands();
    list.push_back({"Clear conversation", "Remove all messages from the view", [this] {
                      events.push_back("cleared");
                    }});
    list.push_back({"Cycle approval mode", "default → acceptEdits → plan → auto", [this] {
                      events.push_back("cycled");
                    }});
    return list;
  }
};

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST(App, DocksHeaderFooterAndComposerAroundTheTranscript) {
  TestApp app;
  Pilot p(app, 40, 10);
  p.ui([&] {
    app.log->emplace<TextItem>(StyledText("first line"));
    app.log->emplace<TextItem>(StyledText("second line"));
  });
  auto rows = lines_of(p.screen());
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_NE(rows[0].find("Test app — sub"), std::string::npos) << rows[0];
  EXPECT_EQ(rows[1], "first line");
  EXPECT_EQ(rows[2], "second line");
  EXPECT_EQ(rows[5], "ready");
  EXPECT_EQ(rows[6].rfind("╭──", 0), 0u) << rows[6];
  EXPECT_EQ(rows[8].rfind("╰──", 0), 0u) << rows[8];
  // The footer lists the shown bindings and the palette key.
  EXPECT_NE(rows[9].find("^q Quit"), std::string::npos) << rows[9];
  EXPECT_NE(rows[9].find("^r Expand"), std::string::npos) << rows[9];
  EXPECT_EQ(rows[9].find("Scroll up"), std::string::npos) << rows[9];
  EXPECT_NE(rows[9].find("^p palette"), std::string::npos) << rows[9];

  // The composer grows with its text up to its maximum (5 rows with the
  // border), pushing the rest up.
  p.type("a\nb\nc");
  rows = lines_of(p.screen());
  EXPECT_EQ(rows[3], "ready");
  EXPECT_EQ(rows[4].rfind("╭──", 0), 0u) << rows[4];
  EXPECT_EQ(rows[5].rfind("│a ", 0), 0u) << rows[5];
  EXPECT_EQ(rows[7].rfind("│c ", 0), 0u) << rows[7];
  EXPECT_EQ(p.ui([&] { return app.composer->text(); }), "a\nb\nc");
  // Beyond the maximum it scrolls, keeping the cursor in view.
  p.type("\nd");
  rows = lines_of(p.screen());
  EXPECT_EQ(rows[4].rfind("╭──", 0), 0u) << rows[4];
  EXPECT_EQ(rows[5].rfind("│b ", 0), 0u) << rows[5];
  EXPECT_EQ(rows[7].rfind("│d ", 0), 0u) << rows[7];
  EXPECT_EQ(p.ui([&] { return app.screen().cursor_y(); }), 7);
  EXPECT_EQ(p.ui([&] { return app.screen().cursor_x(); }), 2);
}

TEST(App, PriorityBindingsActWhileTheEditorHasTheFocus) {
  TestApp app;
  Pilot p(app);
  p.type("hello");
  p.press({"home"});
  // The editor takes ctrl+k (delete to the end of the line) before the
  // application's ordinary binding for it.
  p.press({"ctrl+k"});
  EXPECT_EQ(p.ui([&] { return app.composer->text(); }), "");
  // A priority binding acts before the editor sees the key.
  p.press({"pageup"});
  // Keys nobody took reach the application, then its ordinary bindings.
  p.press({"ctrl+r"});
  auto events = p.ui([&] { return app.events; });
  EXPECT_EQ(events, (std::vector<std::string>{"pageup", "app key ctrl+r", "expand"}));
}

TEST(App, ModalViewsReturnResultsAndGiveTheFocusBack) {
  TestApp app;
  Pilot p(app, 60, 16);
  std::vector<std::string> results;  // UI thread
  auto ask = [&] {
    p.ui([&] {
      app.push_view(std::make_unique<AskDialog>("Run ls?"), [&](std::optional<bool> r) {
        results.push_back(!r ? "none" : *r ? "yes" : "no");
      });
    });
  };
  p.type("draft");
  ask();
  auto screen = p.screen();
  EXPECT_NE(screen.find("Run ls?"), std::string::npos) << screen;
  auto rows = lines_of(screen);
  // Centred: a 30-cell box on 60 columns starts at column 15.
  int box_row = -1;
  for (std::size_t y = 0; y < rows.size(); ++y)
    if (rows[y].find("╭") != std::string::npos && y > 0 && y < 10) box_row = static_cast<int>(y);
  ASSERT_GE(box_row, 0) << screen;
  EXPECT_EQ(p.ui([&] { return app.screen().cell(15, box_row).text; }), "╭");
  // The dialog's bindings show in the footer while it is on top.
  EXPECT_NE(rows.back().find("y Allow"), std::string::npos) << rows.back();
  // Keys go to the dialog, not to the composer below.
  p.type("y");
  ask();
  p.press({"escape"});
  ask();
  p.press({"tab"});  // focus moves from the first button to the second
  p.press({"enter"});
  EXPECT_EQ(p.ui([&] { return results; }), (std::vector<std::string>{"yes", "no", "no"}));
  EXPECT_EQ(p.ui([&] { return app.view_count(); }), 1u);
  // The composer has the focus again and kept its text.
  p.type("!");
  EXPECT_EQ(p.ui([&] { return app.composer->text(); }), "draft!");

  // Dismissed from outside (an answer that came from elsewhere): no result.
  ask();
  p.ui([&] { app.pop_view(*app.top_view()); });
  EXPECT_EQ(p.ui([&] { return results.size(); }), 3u);
  EXPECT_EQ(p.ui([&] { return app.focused(); }), p.ui([&] { return static_cast<Widget*>(app.composer); }));
}

TEST(App, AHandleClosesOnlyTheVeryDialogItWasMadeFrom) {
  TestApp app;
  Pilot p(app, 60, 16);
  std::vector<std::string> results;  // UI thread
  auto ask = [&](const std::string& tag) {
    return p.ui([&] {
      auto dialog = std::make_unique<AskDialog>("Question " + tag);
      ViewHandle h = app.handle_of(*dialog);
      app.push_view(std::move(dialog), [&, tag](std::optional<bool> r) {
        results.push_back(tag + ":" + (!r ? "none" : *r ? "yes" : "no"));
      });
      return h;
    });
  };
  ViewHandle first = ask("1");
  p.type("y");  // answered locally; its memory may be reused by the next
  p.settle();
  ViewHandle second = ask("2");
  // A late close through the first handle finds nothing to close.
  EXPECT_FALSE(p.ui([&] { return app.close_view(first); }));
  EXPECT_EQ(p.ui([&] { return app.view_count(); }), 2u);
  EXPECT_NE(p.screen().find("Question 2"), std::string::npos);
  // The second handle closes its dialog, which hears "no result".
  EXPECT_TRUE(p.ui([&] { return app.close_view(second); }));
  EXPECT_FALSE(p.ui([&] { return app.close_view(second); }));
  EXPECT_EQ(p.ui([&] { return results; }), (std::vector<std::string>{"1:yes", "2:none"}));
  // The base view is never closed by a handle.
  EXPECT_FALSE(p.ui([&] { return app.close_view(app.handle_of(*app.base_view())); }));
}

TEST(App, UnderADialogOrdinaryAppBindingsRestAndDeclinedPriorityKeysReachIt) {
  TestApp app;
  Pilot p(app, 60, 16);
  int dialogs = 0;  // UI thread
  std::vector<std::string> seen;  // UI thread
  p.ui([&] {
    // An ordinary binding that opens a dialog, and a priority binding that
    // leaves the key to a dialog on top.
    app.bind("ctrl+d", [&] {
      ++dialogs;
      auto d = std::make_unique<AskDialog>("Open?");
      d->bind("pagedown", [&] { seen.push_back("dialog pagedown"); }, "", false);
      app.push_view(std::move(d), [](std::optional<bool>) {});
    });
    Binding b;
    b.key = "pagedown";
    b.priority = true;
    b.show = false;
    b.handler = [&] {
      if (app.top_view()->modal()) return false;
      seen.push_back("app pagedown");
      return true;
    };
    app.bind(std::move(b));
  });
  p.press({"pagedown"});
  p.press({"ctrl+d"});
  EXPECT_EQ(p.ui([&] { return app.view_count(); }), 2u);
  // Under the dialog: no second dialog, no palette, and PageDown reaches
  // the dialog's own binding.
  p.press({"ctrl+d"});
  p.press({"ctrl+p"});
  p.press({"pagedown"});
  EXPECT_EQ(p.ui([&] { return app.view_count(); }), 2u);
  EXPECT_EQ(p.ui([&] { return dialogs; }), 1);
  EXPECT_EQ(p.ui([&] { return seen; }), (std::vector<std::string>{"app pagedown", "dialog pagedown"}));
  // A priority application binding that does not decline still acts.
  p.press({"pageup"});
  EXPECT_EQ(p.ui([&] { return app.events.back(); }), "pageup");
}

TEST(App, LeavingAnswersOpenDialogsSoAWaitingWorkerIsReleased) {
  struct LeavingApp : TestApp {
    std::vector<std::string> order;  // UI thread, then the run's thread
    void on_unmount() override {
      order.push_back(std::string("unmount, views ") + std::to_string(view_count()));
      TestApp::on_unmount();
    }
    void on_stopped() override {
      order.push_back(std::string("stopped, live threads ") + std::to_string(workers().live_threads()));
    }
  };
  LeavingApp app;
  std::optional<Pilot> p(std::in_place, app, 60, 16);
  std::atomic<int> answer{-1};
  p->ui([&] {
    app.run_worker("agent", [&](Worker&) {
      // An approval: the dialog is pushed on the UI thread, the worker waits
      // for its answer.
      auto done = std::make_shared<std::promise<std::optional<bool>>>();
      app.call([&, done] {
        app.push_view(std::make_unique<AskDialog>("Allow?"),
                      [done](std::optional<bool> r) { done->set_value(r); });
      });
      auto r = done->get_future().get();
      answer = !r ? 0 : *r ? 2 : 1;
      return std::any();
    });
  });
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       p->ui([&] { return app.view_count(); }) < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(p->ui([&] { return app.view_count(); }), 2u);
  p->press({"ctrl+q"});  // does nothing under the dialog
  EXPECT_TRUE(p->running());
  p->ui([&] { app.exit(0); });
  EXPECT_EQ(p->wait_exit(), 0);
  p.reset();
  EXPECT_EQ(answer.load(), 0);  // "no result": refused
  EXPECT_EQ(app.order, (std::vector<std::string>{"unmount, views 1", "stopped, live threads 0"}));
}

TEST(App, TabMovesTheFocusInTreeOrder) {
  App app;
  Pilot p(app);
  std::vector<std::string> order;
  p.ui([&] {
    auto v = std::make_unique<View>();
    v->emplace<Input>("a");
    auto& box = v->emplace<Container>();
    box.emplace<Button>("b", Button::Variant::normal, "b");
    box.emplace<Static>(StyledText("not focusable"));
    auto& hidden = box.emplace<Button>("hidden", Button::Variant::normal, "hidden");
    hidden.set_visible(false);
    v->emplace<TextArea>("c");
    app.set_view(std::move(v));
  });
  auto focused_id = [&] { return p.ui([&] { return app.focused() ? app.focused()->id() : std::string("-"); }); };
  p.ui([&] { app.set_focus(app.base_view()->find("a")); });
  for (const char* want : {"b", "c", "a"}) {
    p.press({"tab"});
    EXPECT_EQ(focused_id(), want);
  }
  p.press({"shift+tab"});
  EXPECT_EQ(focused_id(), "c");
  // A click focuses the focusable widget under the pointer.
  p.screen();
  const Rect r = p.ui([&] { return app.base_view()->find("b")->region(); });
  p.click(r.x, r.y);
  EXPECT_EQ(focused_id(), "b");
}

TEST(App, CommandPaletteSearchesAndRunsCommands) {
  TestApp app;
  Pilot p(app, 70, 20);
  p.press({"ctrl+p"});
  auto screen = p.screen();
  EXPECT_NE(screen.find("Quit"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Clear conversation"), std::string::npos);
  EXPECT_NE(screen.find("Remove all messages from the view"), std::string::npos);
  p.type("cyc");
  screen = p.screen();
  EXPECT_EQ(screen.find("Clear conversation"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Cycle approval mode"), std::string::npos);
  p.press({"enter"});
  EXPECT_EQ(p.ui([&] { return app.events; }), (std::vector<std::string>{"cycled"}));
  EXPECT_EQ(p.ui([&] { return app.view_count(); }), 1u);
  // Escape closes without running anything.
  p.press({"ctrl+p"});
  p.press({"escape"});
  EXPECT_EQ(p.ui([&] { return app.view_count(); }), 1u);
  EXPECT_EQ(p.ui([&] { return app.events.size(); }), 1u);
  // The framework's own "Quit" leaves the application.
  p.press({"ctrl+p"});
  p.type("quit");
  p.press({"enter"});
  EXPECT_EQ(p.wait_exit(), 0);
  EXPECT_EQ(app.unmounted.load(), 1);
  EXPECT_FALSE(app.off_thread.load());
}

TEST(App, CallsFromEightThreadsReachTheTranscriptInEachThreadsOrder) {
  TestApp app;
  Pilot p(app, 80, 24);
  constexpr int THREADS = 8, EACH = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        auto add = [&, t, i] { app.log->emplace<TextItem>(StyledText(std::to_string(t) + ":" + std::to_string(i))); };
        if (i % 2) app.call(add);
        else app.post(add);
      }
    });
  }
  for (auto& th : threads) th.join();
  p.settle();
  auto texts = p.ui([&] {
    std::vector<std::string> out;
    for (LogView::ItemId id = 1; id <= static_cast<LogView::ItemId>(THREADS * EACH); ++id)
      if (auto* it = app.log->item_as<TextItem>(id)) out.push_back(it->text().text());
    return out;
  });
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(THREADS * EACH));
  std::vector<int> next(THREADS, 0);
  for (const auto& s : texts) {
    const int t = std::stoi(s.substr(0, s.find(':')));
    const int i = std::stoi(s.substr(s.find(':') + 1));
    EXPECT_EQ(i, next[t]) << s;
    next[t] = i + 1;
  }
  // The transcript follows the newest line.
  auto rows = lines_of(p.screen());
  EXPECT_TRUE(rows[rows.size() - 6 - 1].find(':') != std::string::npos);
}

TEST(App, WorkersReportOnTheUiThreadAndExclusiveOnesCancelTheirGroup) {
  TestApp app;
  Pilot p(app);
  std::atomic<bool> release{false};
  p.ui([&] {
    app.run_worker("voice", [&](Worker&) {
      while (!release) std::this_thread::sleep_for(1ms);
      return std::any();
    });
    app.run_worker("agent", [](Worker&) { return std::any(std::string("ok")); }, {"default", true});
  });
  release = true;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       p.ui([&] { return app.events.size(); }) < 4 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(p.ui([&] { return app.events; }),
            (std::vector<std::string>{"voice:running", "voice:cancelled", "agent:running", "agent:success"}));
  EXPECT_FALSE(app.off_thread.load());
}

TEST(App, ADraggedSelectionIsCopiedWithOsc52AndClearedByAClick) {
  TestApp app;
  Pilot p(app, 40, 10);
  p.ui([&] { app.status->update(StyledText("copy this text")); });
  p.screen();
  const Rect r = p.ui([&] { return app.status->region(); });
  p.driver().clear_output();
  p.drag(r.x + 5, r.y, r.x + 8, r.y);
  EXPECT_EQ(p.ui([&] { return app.selected_text(); }), "this");
  EXPECT_NE(p.driver().output().find("\x1b]52;c;" + common::base64_encode("this") + "\x07"), std::string::npos);
  p.screen();
  EXPECT_EQ(p.ui([&] { return app.screen().cell(r.x + 6, r.y).style.attrs & ATTR_REVERSE; }), ATTR_REVERSE);
  p.click(r.x, r.y);
  EXPECT_EQ(p.ui([&] { return app.selected_text(); }), "");
}

TEST(App, TimersAndAfterRefreshRunOnTheUiThread) {
  TestApp app;
  Pilot p(app);
  std::atomic<int> ticks{0};
  std::atomic<bool> after{false};
  std::atomic<bool> wrong{false};
  std::atomic<TimerId> id{0};
  p.ui([&] {
    id = app.set_interval(10ms, [&] {
      if (!app.is_ui_thread()) wrong = true;
      if (++ticks == 3) app.cancel_timer(id);
    });
    app.call_after_refresh([&] {
      if (!app.is_ui_thread()) wrong = true;
      after = true;
    });
  });
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       (ticks < 3 || !after) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(ticks.load(), 3);
  EXPECT_TRUE(after.load());
  EXPECT_FALSE(wrong.load());
}

// An animation's step costs no frame of its own while it may wait for one
// drawn for another reason; with a short slack it is drawn on its own.
TEST(App, AnAnimationWaitsForTheNextFrameUpToItsSlack) {
  TestApp app;
  Pilot p(app);
  std::atomic<int> ticks{0};
  std::atomic<TimerId> id{0};
  // Steps further apart than frames, so that the frame asked for by this
  // call is out before the first step.
  p.ui([&] {
    id = app.set_animation(20ms, std::chrono::hours(1), [&] {
      app.status->update(StyledText("step " + std::to_string(++ticks)));
    });
  });
  auto wait_ticks = [&](int n) {
    for (int i = 0; i < 2000 && ticks < n; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_GE(ticks.load(), n);
  };
  wait_ticks(2);
  const std::size_t before = p.driver().output().size();
  wait_ticks(5);
  EXPECT_EQ(p.driver().output().size(), before) << "a step drew a frame of its own";
  // A frame drawn for something else shows the latest step.
  const std::string shown = p.ui([&] {
    app.cancel_timer(id);
    return "step " + std::to_string(ticks.load());
  });
  EXPECT_NE(p.screen().find(shown), std::string::npos) << p.screen();

  std::atomic<int> alone{0};
  const std::uint64_t start = p.ui([&] { return app.frames_written(); });
  p.ui([&] {
    id = app.set_animation(20ms, 1ms, [&] { app.status->update(StyledText("alone " + std::to_string(++alone))); });
  });
  auto frames_since = [&] { return p.ui([&] { return app.frames_written(); }) - start; };
  for (int i = 0; i < 2000 && frames_since() < 3; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_GE(frames_since(), 3u) << "steps with nothing else to draw were not drawn";
  p.ui([&] { app.cancel_timer(id); });
}

}  // namespace
}  // namespace kestrove::termkit
