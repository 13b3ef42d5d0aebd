// ctest-label: tui.shell
// The application shell driven in memory: keys in, the drawn frame out,
// with agents on a scripted adapter.
#include "kestrove_cli/tui/kestrove_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kestrove_cli/engine/permissions.hpp"
#include "kestrove_cli/termkit/pilot.hpp"
#include "kestrove_cli/tui/bridge.hpp"
#include "kestrove_cli/tui/run_status.hpp"
#include "tests/support/scripted_adapter.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tui {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedAdapter;
using testing::ScriptedTurn;

// What every adapter of a test reports: how many turns run at once.
struct Probe {
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::atomic<int> turns{0};
  std::atomic<bool> gate_open{true};
  std::atomic<int> built{0};
  std::atomic<int> closed{0};
  std::atomic<long> estimate{0};
};

// A scripted adapter whose turns wait at a gate (without looking at the
// cancel flag, like a slow tool step) and count overlaps.
class ProbeAdapter : public ScriptedAdapter {
 public:
  explicit ProbeAdapter(Probe& p) : probe_(p) {
    push(ScriptedTurn::text("hello there"));
    set_repeat_last(true);
  }
  engine::TurnResult run_turn(const std::vector<engine::Json>& tools, const engine::TextCallback& on_text,
                              const engine::CancelCheck& should_cancel,
                              const engine::TextCallback& on_thinking) override {
    const int now = ++probe_.in_flight;
    int seen = probe_.max_in_flight.load();
    while (now > seen && !probe_.max_in_flight.compare_exchange_weak(seen, now)) {
    }
    ++probe_.turns;
    while (!probe_.gate_open.load()) std::this_thread::sleep_for(1ms);
    auto r = ScriptedAdapter::run_turn(tools, on_text, should_cancel, on_thinking);
    --probe_.in_flight;
    return r;
  }
  long estimate_tokens() const override { return probe_.estimate.load(); }
  void close() override {
    ++probe_.closed;
    ScriptedAdapter::close();
  }

 private:
  Probe& probe_;
};

struct Shell {
  Probe probe;
  std::atomic<double> clock{1000.0};
  std::atomic<bool> fail_build{false};
  std::optional<std::string> staged;
  std::unique_ptr<KestroveApp> app;
  std::unique_ptr<termkit::Pilot> pilot;

  explicit Shell(std::string mode = "auto") {
    engine::ConfigOptions o;
    o.model = "kimi-k3";
    o.cwd = testing::make_dir("project").string();
    o.permission_mode = mode;
    TuiServices s;
    s.build_agent = [this](engine::SharedConfig& c, engine::AgentUI& ui) -> std::unique_ptr<engine::Agent> {
      if (fail_build) throw std::runtime_error("no such model here");
      ++probe.built;
      return std::make_unique<engine::Agent>(c, ui, std::make_unique<ProbeAdapter>(probe));
    };
    s.now = [this] { return clock.load(); };
    s.staged_version = [this] { return staged; };
    s.dialog_grace = std::chrono::milliseconds(0);
    app = std::make_unique<KestroveApp>(engine::Config(o), std::move(s));
  }
  void start(int w = 100, int h = 30) { pilot = std::make_unique<termkit::Pilot>(*app, w, h); }
  ~Shell() {
    probe.gate_open = true;
    pilot.reset();
  }
  termkit::Pilot& p() { return *pilot; }
  std::string wait_for(const std::string& text, bool present = true) {
    std::string s;
    for (int i = 0; i < 400; ++i) {
      s = pilot->screen();
      if ((s.find(text) != std::string::npos) == present) return s;
      std::this_thread::sleep_for(5ms);
    }
    return s;
  }
  template <class F>
  bool wait_until(F&& cond) {
    for (int i = 0; i < 400; ++i) {
      if (pilot->ui(cond)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

std::vector<std::string> rows_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

TEST(Shell, HeaderPlaceholderModeLineAndModeCycling) {
  Shell sh;
  sh.start();
  std::string screen = sh.wait_for("⏵⏵ auto mode on · shift+tab to cycle");
  auto rows = rows_of(screen);
  const std::string cwd = sh.app->config().snapshot().cwd.string();
  EXPECT_NE(rows[0].find("Kestrove CLI v0.9.53 — kimi-k3 (fireworks) · " + cwd + " · auto"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Ask Kestrove…   Enter to send · Shift+Enter newline"), std::string::npos) << screen;
  EXPECT_NE(rows.back().find("^q Quit"), std::string::npos) << rows.back();
  EXPECT_NE(rows.back().find("^c Copy/Stop"), std::string::npos) << rows.back();
  EXPECT_EQ(rows.back().find("Scroll up"), std::string::npos) << rows.back();
  // The mode line sits under the composer, above the footer.
  EXPECT_NE(rows[rows.size() - 2].find("⏵⏵ auto mode on"), std::string::npos) << screen;
  EXPECT_EQ(sh.p().ui([&] { return sh.app->focused(); }),
            sh.p().ui([&] { return static_cast<termkit::Widget*>(&sh.app->prompt()); }));

  // Shift+Tab in the composer walks the cycle and the subtitle follows.
  std::string mode = "auto";
  for (int i = 0; i < 4; ++i) {
    sh.p().press("shift+tab");
    mode = engine::next_mode(mode);
    EXPECT_EQ(sh.app->config().snapshot().permission_mode, mode);
    screen = sh.wait_for("⏵⏵ " + mode_label(mode) + " mode on");
    EXPECT_NE(screen.find(" · " + mode + "\n"), std::string::npos) << screen;
  }
  EXPECT_EQ(mode, "auto");
}

// A short terminal keeps the composer's input row: the header, the mode line
// and the composer's margin give way first, and so does an open plan panel;
// they come back when it grows.
TEST(Shell, ShortScreensKeepTheComposerInputRow) {
  const std::string input = "Ask Kestrove…";
  const std::vector<PlanItem> plan = {
      {"read the code", "completed"}, {"write it", "in_progress"}, {"test it", "pending"}, {"ship it", "pending"}};
  const struct {
    int rows;
    bool header, modeline, footer;
  } cases[] = {
      {4, false, false, true}, {5, false, false, true}, {6, false, false, true},
      {7, false, false, true}, {8, false, true, true},  {9, true, true, true},
  };
  for (const bool with_plan : {false, true}) {
    for (const auto& c : cases) {
      Shell sh;
      sh.start(100, c.rows);
      if (with_plan) sh.p().ui([&] { sh.app->set_todos(plan); });
      const std::string screen = sh.wait_for(input);
      const std::string what = std::to_string(c.rows) + " rows" + (with_plan ? ", plan open\n" : "\n") + screen;
      EXPECT_NE(screen.find(input), std::string::npos) << what;
      EXPECT_EQ(screen.find("Kestrove CLI v") != std::string::npos, c.header) << what;
      EXPECT_EQ(screen.find("auto mode on") != std::string::npos, c.modeline) << what;
      EXPECT_EQ(screen.find("^q Quit") != std::string::npos, c.footer) << what;
    }
  }
  Shell sh;
  sh.start(100, 30);
  sh.wait_for("Kestrove CLI v");
  sh.p().ui([&] { sh.app->set_todos(plan); });
  sh.wait_for("ship it");
  sh.p().resize(100, 6);
  std::string screen = sh.wait_for("Kestrove CLI v", false);
  EXPECT_NE(screen.find(input), std::string::npos) << screen;
  sh.p().resize(100, 30);
  screen = sh.wait_for("Kestrove CLI v");
  EXPECT_NE(screen.find("auto mode on"), std::string::npos) << screen;
  EXPECT_NE(screen.find(input), std::string::npos) << screen;
  EXPECT_NE(screen.find("ship it"), std::string::npos) << screen;
}

TEST(Shell, ARunShowsTheBusyLineThenDoneAndRingsAfterTenSeconds) {
  Shell sh;
  sh.start();
  sh.probe.gate_open = false;
  sh.p().type("say hi");
  sh.p().press("enter");
  std::string screen = sh.wait_for("esc to interrupt");
  EXPECT_NE(screen.find("Thinking… (0s) · esc to interrupt  ⏵⏵ auto mode shift+tab"), std::string::npos) << screen;
  EXPECT_NE(screen.find("say hi"), std::string::npos) << screen;
  EXPECT_TRUE(sh.app->busy());
  // The status bar is hidden and the composer is empty while busy.
  EXPECT_EQ(sh.p().ui([&] { return sh.app->prompt().text(); }), "");
  sh.clock = 1004.0;
  screen = sh.wait_for("Crunching… (4s)");
  EXPECT_NE(screen.find("Crunching… (4s)"), std::string::npos) << screen;
  sh.clock = 1012.0;
  sh.p().driver().clear_output();
  sh.probe.gate_open = true;
  screen = sh.wait_for("✓ done");
  EXPECT_NE(screen.find("hello there"), std::string::npos) << screen;
  EXPECT_TRUE(sh.wait_until([&] { return !sh.app->busy(); }));
  screen = sh.wait_for("⏵⏵ auto mode on · shift+tab to cycle");
  EXPECT_NE(screen.find("⏵⏵ auto mode on"), std::string::npos) << screen;
  EXPECT_NE(sh.p().driver().output().find('\a'), std::string::npos) << "no bell after 12 s";

  // A run of 9 seconds ends silently.
  sh.p().driver().clear_output();
  sh.probe.gate_open = false;
  sh.p().type("again");
  sh.p().press("enter");
  sh.wait_for("esc to interrupt");
  sh.clock = 1021.0;
  sh.probe.gate_open = true;
  EXPECT_TRUE(sh.wait_until([&] { return !sh.app->busy(); }));
  sh.p().screen();
  EXPECT_EQ(sh.p().driver().output().find('\a'), std::string::npos) << "bell after 9 s";
}

TEST(Shell, EscapeInterruptsAndTheTeardownRunsAtOnce) {
  Shell sh;
  sh.start();
  sh.probe.gate_open = false;
  sh.p().type("long job");
  sh.p().press("enter");
  sh.wait_for("esc to interrupt");
  ASSERT_TRUE(sh.wait_until([&] { return sh.probe.in_flight.load() == 1; }));
  sh.p().press("escape");
  // Busy ends at the interrupt although the engine's thread still runs.
  EXPECT_TRUE(sh.wait_until([&] { return !sh.app->busy(); }));
  EXPECT_EQ(sh.probe.in_flight.load(), 1);
  sh.probe.gate_open = true;
  std::string screen = sh.wait_for("stopped");
  EXPECT_NE(screen.find("stopped"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("✓ done"), std::string::npos) << screen;
}

TEST(Shell, AQueuedPromptAfterAnInterruptNeverOverlapsTheOldRun) {
  Shell sh;
  sh.start();
  sh.probe.gate_open = false;
  sh.p().type("first");
  sh.p().press("enter");
  sh.wait_for("esc to interrupt");
  ASSERT_TRUE(sh.wait_until([&] { return sh.probe.in_flight.load() == 1; }));
  sh.p().type("second");
  sh.p().press("enter");
  std::string screen = sh.wait_for("⏳ queued: second · Esc to cancel queued");
  EXPECT_NE(screen.find("esc cancels 1 queued · ctrl+c interrupts"), std::string::npos) << screen;
  // Ctrl+C interrupts: the teardown starts the queued prompt at once, but
  // its run waits for the first run's thread.
  sh.p().press("ctrl+c");
  EXPECT_TRUE(sh.wait_until([&] { return sh.app->busy() && sh.app->queued() == 0; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sh.probe.turns.load(), 1) << "the second run drove the agent while the first still ran";
  sh.probe.gate_open = true;
  screen = sh.wait_for("✓ done");
  EXPECT_NE(screen.find("✓ done"), std::string::npos) << screen;
  EXPECT_EQ(sh.probe.turns.load(), 2);
  EXPECT_EQ(sh.probe.max_in_flight.load(), 1);
}

TEST(Shell, EscapeDropsQueuedPromptsFirst) {
  Shell sh;
  sh.start();
  sh.probe.gate_open = false;
  sh.p().type("first");
  sh.p().press("enter");
  for (const char* q : {"two", "three"}) {
    sh.p().type(q);
    sh.p().press("enter");
  }
  std::string screen = sh.wait_for("(+1 more)");
  EXPECT_NE(screen.find("⏳ queued: two (+1 more) · Esc to cancel queued"), std::string::npos) << screen;
  EXPECT_NE(screen.find("esc cancels 2 queued"), std::string::npos) << screen;
  sh.p().press("escape");
  screen = sh.wait_for("⏳ queued", false);
  EXPECT_TRUE(sh.app->busy());
  EXPECT_EQ(sh.app->queued(), 0u);
  // The prompts were the user's: their going leaves a line.
  screen = sh.wait_for("Cancelled 2 queued messages.");
  EXPECT_NE(screen.find("Cancelled 2 queued messages."), std::string::npos) << screen;
  sh.probe.gate_open = true;
  EXPECT_TRUE(sh.wait_until([&] { return !sh.app->busy(); }));
  EXPECT_EQ(sh.probe.turns.load(), 1);
}

TEST(Shell, RunsCancelOnlyRunWorkers) {
  Shell sh;
  sh.start();
  std::atomic<bool> release{false};
  termkit::WorkerPtr voice, pr;
  sh.p().ui([&] {
    auto wait = [&](termkit::Worker&) {
      while (!release) std::this_thread::sleep_for(1ms);
      return std::any();
    };
    voice = sh.app->start_worker("voice", wait);
    pr = sh.app->start_worker("code_pr", wait);
    sh.app->_run_task("go");
  });
  EXPECT_TRUE(sh.wait_until([&] { return !sh.app->busy(); }));
  EXPECT_EQ(sh.p().ui([&] { return voice->state(); }), termkit::WorkerState::running);
  EXPECT_EQ(sh.p().ui([&] { return pr->state(); }), termkit::WorkerState::running);
  // A second run (exclusive) cancels the first run's worker only.
  sh.probe.gate_open = false;
  termkit::WorkerPtr first;
  sh.p().ui([&] {
    sh.app->_run_task("one");
    first = sh.app->workers().running().back();
    sh.app->start_worker("bash", [](termkit::Worker&) { return std::any(std::string("out")); });
  });
  EXPECT_TRUE(sh.wait_until([&] { return first->state() == termkit::WorkerState::cancelled; }));
  EXPECT_EQ(sh.p().ui([&] { return voice->state(); }), termkit::WorkerState::running);
  release = true;
  sh.probe.gate_open = true;
}

TEST(Shell, AFailedModelSwitchKeepsTheOldModelEverywhere) {
  Shell sh;
  sh.start();
  sh.wait_for("⏵⏵ auto mode on");
  engine::Agent* before = sh.p().ui([&] { return sh.app->agent(); });
  sh.fail_build = true;
  sh.p().ui([&] { sh.app->_switch_model("glm-5.3-flash"); });
  std::string screen = sh.wait_for("· Error: no such model here");
  EXPECT_NE(screen.find("· Error: no such model here"), std::string::npos) << screen;
  EXPECT_EQ(sh.app->config().snapshot().model, "kimi-k3");
  EXPECT_NE(screen.find("kimi-k3 (fireworks)"), std::string::npos) << screen;
  EXPECT_EQ(sh.p().ui([&] { return sh.app->agent(); }), before);

  // A switch that works replaces the agent, clears the view and closes the
  // old agent once nothing runs on it.
  sh.fail_build = false;
  sh.p().ui([&] { sh.app->_switch_model("glm-5.3-flash"); });
  screen = sh.wait_for("glm-5.3-flash (fireworks)");
  EXPECT_EQ(screen.find("no such model here"), std::string::npos) << screen;
  EXPECT_EQ(sh.app->config().snapshot().model, "glm-5.3-flash");
  EXPECT_NE(sh.p().ui([&] { return sh.app->agent(); }), before);
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       sh.probe.closed.load() < 1 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sh.probe.closed.load(), 1);
  // While busy a switch is refused.
  sh.probe.gate_open = false;
  sh.p().ui([&] { sh.app->_run_task("x"); });
  sh.p().ui([&] { sh.app->_switch_model("kimi-k3"); });
  screen = sh.wait_for("· Busy — finish the current task first.");
  EXPECT_EQ(sh.app->config().snapshot().model, "glm-5.3-flash");
}

TEST(Shell, ApprovalsAreRefusedByAnInterruptAndWhenTheApplicationLeaves) {
  Shell sh;
  sh.start();
  sh.wait_for("⏵⏵ auto mode on");
  auto ask = [&] {
    auto answer = std::make_shared<std::atomic<int>>(-1);
    std::thread([&sh, answer] {
      *answer = sh.app->agent_slot()->ui().confirm("run ls", "ls -la") ? 1 : 0;
    }).detach();
    EXPECT_TRUE(sh.wait_until([&] { return sh.app->open_approvals() == 1; }));
    return answer;
  };
  auto a = ask();
  EXPECT_NE(sh.wait_for("Permission needed").find("run ls: ls -la"), std::string::npos);
  sh.p().ui([&] { sh.app->_interrupt(); });
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       a->load() < 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(a->load(), 0);
  auto b = ask();
  sh.p().press("y");
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       b->load() < 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(b->load(), 1);
  auto c = ask();
  sh.p().ui([&] { sh.app->exit(0); });
  EXPECT_EQ(sh.p().wait_exit(), 0);
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       c->load() < 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(c->load(), 0);
  // The agent was closed after the loop stopped.
  EXPECT_EQ(sh.probe.closed.load(), 1);
}

TEST(Shell, NoticesPaletteContextMeterAndUpdateNotice) {
  Shell sh;
  sh.staged = "0.9.60";
  sh.probe.estimate = 64000;  // half of the backend models' 128000
  sh.start();
  std::string screen = sh.wait_for("downloaded");
  EXPECT_NE(screen.find("⬆ Kestrove v0.9.60 downloaded — quit (Ctrl+Q) and relaunch to use it. You're on v0.9.53."),
            std::string::npos)
      << screen;
  sh.p().ui([&] {
    sh.app->notify("just so you know");
    sh.app->notify("[b]careful[/b]", {}, "warning");
    sh.app->notify("broken", {}, "error");
  });
  screen = sh.p().screen();
  EXPECT_EQ(screen.find("just so you know"), std::string::npos);
  EXPECT_NE(screen.find("· [b]careful[/b]"), std::string::npos) << screen;
  EXPECT_NE(screen.find("· broken"), std::string::npos);

  std::vector<std::string> titles;
  for (const auto& c : sh.p().ui([&] { return sh.app->get_system_commands(); })) titles.push_back(c.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Quit", "Cycle approval mode", "Resume session…",
                                              "Clear conversation", "Model: DeepSeek V4 Flash Vision",
                                              "Model: DeepSeek V4.1 Flash", "Model: GLM 5.3 Flash",
                                              "Model: Kimi K3"}));
  // Clear conversation empties the view only.
  engine::Agent* agent = sh.p().ui([&] { return sh.app->agent(); });
  sh.p().ui([&] { sh.app->get_system_commands()[3].run(); });
  screen = sh.p().screen();
  EXPECT_EQ(screen.find("· broken"), std::string::npos) << screen;
  EXPECT_EQ(sh.p().ui([&] { return sh.app->agent(); }), agent);

  // The context meter is computed when a run ends.
  EXPECT_EQ(screen.find("ctx "), std::string::npos);
  sh.p().type("measure");
  sh.p().press("enter");
  EXPECT_TRUE(sh.wait_until([&] { return !sh.app->busy() && sh.app->ctx_pct() == 50; }));
  screen = sh.wait_for("ctx 50%");
  EXPECT_NE(screen.find("ctx 50%"), std::string::npos) << screen;
}

TEST(Shell, WithoutAnAgentPromptsDoNothing) {
  Shell sh;
  sh.fail_build = true;
  sh.start();
  std::string screen = sh.wait_for("Error: no such model here");
  EXPECT_NE(screen.find("Error: no such model here"), std::string::npos) << screen;
  sh.p().type("hello");
  sh.p().press("enter");
  EXPECT_FALSE(sh.app->busy());
  EXPECT_EQ(sh.p().ui([&] { return sh.app->prompt().text(); }), "hello");
}

}  // namespace
}  // namespace kestrove::tui
