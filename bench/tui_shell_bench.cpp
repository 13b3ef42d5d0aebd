// The full-screen application's costs measured in process, on the memory
// driver (what the program writes to its terminal, without a terminal):
//
//   BM_StartToFirstFrame    construction to the first drawn frame (target
//                           under 100 ms).
//   BM_KeystrokeToFrame     one typed key handled and its frame drawn
//                           (target: within one frame, under 16 ms).
//   BM_StreamChunk/<n>      one streamed chunk of an answer delivered as the
//                           agent delivers it (a blocking call onto the UI
//                           thread) and its frame drawn, with n messages
//                           already in the transcript. "bytes_per_chunk"
//                           must not grow with n.
//
// Idle wake-ups and resident memory of the real program, side by side with
// a headless run, are measured by bench/tui_shell.sh.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/termkit/pilot.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"

namespace {

using namespace kestrove;

// An adapter that never talks to a model: the benchmarks drive the bridge.
class IdleAdapter : public engine::Adapter {
 public:
  IdleAdapter() : Adapter("system") {}
  void add_user(const std::string&) override {}
  engine::TurnResult run_turn(const std::vector<engine::Json>&, const engine::TextCallback&,
                              const engine::CancelCheck&, const engine::TextCallback&) override {
    return {};
  }
  void add_tool_results(const std::vector<engine::ToolOutcome>&) override {}
  std::vector<engine::Json> dump_messages() const override { return {}; }
  void restore_messages(const std::vector<engine::Json>&) override {}
};

std::unique_ptr<tui::KestroveApp> make_app() {
  static const std::string home = [] {
    char tmpl[] = "/tmp/kestrove-bench-XXXXXX";
    std::string h = ::mkdtemp(tmpl);
    ::setenv("HOME", h.c_str(), 1);
    return h;
  }();
  engine::ConfigOptions o;
  o.model = "kimi-k3";
  o.cwd = home;
  tui::TuiServices s;
  s.build_agent = [](engine::SharedConfig& c, engine::AgentUI& ui) {
    return std::make_unique<engine::Agent>(c, ui, std::make_unique<IdleAdapter>());
  };
  return std::make_unique<tui::KestroveApp>(engine::Config(o), std::move(s));
}

void BM_StartToFirstFrame(benchmark::State& state) {
  for (auto _ : state) {
    auto app = make_app();
    termkit::Pilot pilot(*app, 120, 40);  // returns once mounted and drawn
    benchmark::DoNotOptimize(pilot.app().frames());
    state.PauseTiming();
    pilot.ui([&] { pilot.app().exit(0); });
    pilot.wait_exit();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_KeystrokeToFrame(benchmark::State& state) {
  auto app = make_app();
  termkit::Pilot pilot(*app, 120, 40);
  const termkit::KeyEvent key = termkit::make_key("a");
  for (auto _ : state) {
    pilot.ui([&] {
      app->dispatch(key);
      app->render_now();
    });
  }
}
BENCHMARK(BM_KeystrokeToFrame)->Unit(benchmark::kMicrosecond);

void BM_StreamChunk(benchmark::State& state) {
  auto app = make_app();
  termkit::Pilot pilot(*app, 120, 40);
  const int n = static_cast<int>(state.range(0));
  pilot.ui([&] {
    for (int i = 0; i < n; ++i) {
      app->add_line(termkit::StyledText("prompt number " + std::to_string(i)), tui::LineClass::user);
      app->add_line(termkit::StyledText("An answer of a few words, number " + std::to_string(i) +
                                        ", that wraps nowhere."),
                    tui::LineClass::assistant);
    }
    app->render_now();
  });
  engine::AgentUI& ui = app->agent_slot()->ui();
  ui.agent_text("Start of a streamed answer. ");
  pilot.ui([&] { app->render_now(); });
  pilot.driver().clear_output();
  std::size_t chunks = 0;
  for (auto _ : state) {
    ui.agent_text("more words arrive ");
    pilot.ui([&] { app->render_now(); });
    ++chunks;
  }
  state.counters["bytes_per_chunk"] =
      static_cast<double>(pilot.driver().output().size()) / static_cast<double>(std::max<std::size_t>(1, chunks));
}
BENCHMARK(BM_StreamChunk)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
