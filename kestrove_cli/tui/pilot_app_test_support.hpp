#pragma once
// Test support: the full-screen application driven in memory through the
// Pilot, with a scripted model whose turns wait at a gate and a clock the
// test moves.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrove_cli/engine/cancel_scope.hpp"
#include "kestrove_cli/termkit/pilot.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"
#include "tests/support/scripted_adapter.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tui::testing_support {

/// A scripted adapter ("answered" for every turn) whose turns wait until
/// the gate opens, or, when cancel_passes, until the turn is cancelled.
class GateAdapter : public testing::ScriptedAdapter {
 public:
  GateAdapter(std::atomic<bool>& gate, bool cancel_passes) : gate_(gate), cancel_passes_(cancel_passes) {
    push(testing::ScriptedTurn::text("answered"));
    set_repeat_last(true);
  }
  engine::TurnResult run_turn(const std::vector<engine::Json>& tools, const engine::TextCallback& on_text,
                              const engine::CancelCheck& should_cancel,
                              const engine::TextCallback& on_thinking) override {
    while (!gate_.load() && !(cancel_passes_ && should_cancel()))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ScriptedAdapter::run_turn(tools, on_text, should_cancel, on_thinking);
  }
  /// With compaction_waits set, a compaction's summary request waits at the
  /// gate too; a stop of the calling thread's work ends it with nothing
  /// changed, as a real request does.
  std::optional<int> maybe_compact(long limit, bool aggressive = false) override {
    ++compactions_started;
    while (compaction_waits.load() && !gate_.load()) {
      if (engine::thread_cancel_requested()) {
        ++compactions_ended;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::optional<int> out = ScriptedAdapter::maybe_compact(limit, aggressive);
    ++compactions_ended;
    return out;
  }
  std::atomic<bool> compaction_waits{false};
  std::atomic<int> compactions_started{0};
  std::atomic<int> compactions_ended{0};

 private:
  std::atomic<bool>& gate_;
  const bool cancel_passes_;
};

/// The application on kimi-k3 in "auto" mode in a fresh project folder,
/// its agent on a GateAdapter, its clock at clock.
struct PilotApp {
  struct Options {
    int cols = 120, rows = 40;
    bool mouse = false;
    bool cancel_passes = false;
  };

  std::atomic<bool> gate{true};
  std::atomic<double> clock{1000.0};
  GateAdapter* adapter = nullptr;  // owned by the agent
  std::filesystem::path project = testing::make_dir("project");
  std::unique_ptr<KestroveApp> app;
  std::unique_ptr<termkit::Pilot> pilot;

  explicit PilotApp(Options opts, TuiServices s = {}) : opts_(opts) {
    engine::ConfigOptions o;
    o.model = "kimi-k3";
    o.cwd = project.string();
    o.permission_mode = "auto";
    if (opts.mouse) o.mouse = true;
    s.build_agent = [this](engine::SharedConfig& c, engine::AgentUI& ui) -> std::unique_ptr<engine::Agent> {
      auto a = std::make_unique<GateAdapter>(gate, opts_.cancel_passes);
      adapter = a.get();
      return std::make_unique<engine::Agent>(c, ui, std::move(a));
    };
    s.now = [this] { return clock.load(); };
    app = std::make_unique<KestroveApp>(engine::Config(o), std::move(s));
  }
  PilotApp(const PilotApp&) = delete;
  PilotApp& operator=(const PilotApp&) = delete;
  ~PilotApp() {
    gate = true;
    pilot.reset();
  }

  /// Draws the first frame and waits for the prompt's footer.
  void start() {
    pilot = std::make_unique<termkit::Pilot>(*app, opts_.cols, opts_.rows);
    wait_for("shift+tab to cycle");
  }
  termkit::Pilot& p() { return *pilot; }
  /// Waits up to 3 s for s to show (or, present false, to go); the last
  /// screen read.
  std::string wait_for(const std::string& s, bool present = true) {
    std::string screen;
    for (int i = 0; i < 600; ++i) {
      screen = pilot->screen();
      if ((screen.find(s) != std::string::npos) == present) return screen;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return screen;
  }
  /// Waits up to 3 s for cond, asked on the UI thread.
  template <class F>
  bool wait_until(F&& cond) {
    for (int i = 0; i < 600; ++i) {
      if (pilot->ui(cond)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool idle() {
    return wait_until([&] { return !app->busy(); });
  }

 private:
  const Options opts_;
};

}  // namespace kestrove::tui::testing_support
