// The full-screen application's costs measured in process, on the memory
// driver (what the program writes to its terminal, without a terminal):
//
//   BM_StartToFirstFrame    construction to the first drawn frame (target
//                           under 100 ms).
//   BM_KeystrokeToFrame     one typed key handled and its frame drawn
//                           (target: within one frame, under 16 ms).
//   BM_StreamChunk/<n>/<b>/<ms>/<count>
//                           an answer of count chunks streamed one every ms
//                           milliseconds by a running turn, as a user watches
//                           it, with n messages already in the transcript;
//                           chunks of a word each (b = 0) or of b bytes of
//                           text (whole characters, words cut anywhere):
//                           "bytes_beyond_text_per_chunk" is what the
//                           application writes to the terminal per chunk
//                           beyond the chunk's text (target under 40 on
//                           average; it must not grow with n), frames
//                           included that the spinner or a wrap cost.
//
// Idle wake-ups and resident memory of the real program, side by side with
// a headless run, are measured by bench/tui_shell.sh.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/termkit/pilot.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"
#include "bench/words.hpp"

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

using BuildAgent = std::function<std::unique_ptr<engine::Agent>(engine::SharedConfig&, engine::AgentUI&)>;

std::unique_ptr<tui::KestroveApp> make_app(BuildAgent build = {}) {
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
  s.build_agent = build ? std::move(build) : [](engine::SharedConfig& c, engine::AgentUI& ui) {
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

// An answer streamed as the model sends it while the application runs a turn
// on its own: chunks of one or two words from the adapter's thread, 20 ms
// apart (50 a second), frames paced by the application's own loop, the busy
// line's spinner running. Counted from the first chunk until the last one's
// frame is out, so the turn's start and end are not in the figure.
struct Stream {
  std::vector<std::string> chunks;
  std::chrono::milliseconds gap{20};
  std::atomic<bool> in_turn{false}, go{false}, streamed{false}, finish{false};
};

class StreamAdapter : public engine::Adapter {
 public:
  explicit StreamAdapter(Stream& s) : Adapter("system"), s_(s) {}
  void add_user(const std::string&) override {}
  engine::TurnResult run_turn(const std::vector<engine::Json>&, const engine::TextCallback& on_text,
                              const engine::CancelCheck&, const engine::TextCallback&) override {
    engine::TurnResult r;
    s_.in_turn = true;
    while (!s_.go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto next = std::chrono::steady_clock::now();
    for (const auto& c : s_.chunks) {
      std::this_thread::sleep_until(next);
      next += s_.gap;
      on_text(c);
      r.text += c;
    }
    s_.streamed = true;
    while (!s_.finish) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return r;
  }
  void add_tool_results(const std::vector<engine::ToolOutcome>&) override {}
  std::vector<engine::Json> dump_messages() const override { return {}; }
  void restore_messages(const std::vector<engine::Json>&) override {}

 private:
  Stream& s_;
};

void BM_StreamChunk(benchmark::State& state) {
  Stream stream;
  unsigned seed = 42;
  std::size_t text_bytes = 0;
  const auto chunk_bytes = static_cast<std::size_t>(state.range(1));
  stream.gap = std::chrono::milliseconds(state.range(2));
  const auto count = static_cast<std::size_t>(state.range(3));
  std::string text;
  while (stream.chunks.size() < count) {
    std::string c;
    if (chunk_bytes == 0) {
      c = bench::sentence(seed, 1) + " ";  // a word, as a model streams its tokens
    } else {
      // A few tokens' worth: cut at a character's start near chunk_bytes.
      while (text.size() < 2 * chunk_bytes) text += bench::sentence(seed, 200) + " ";
      std::size_t cut = chunk_bytes;
      while (cut > 1 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      c = text.substr(0, cut);
      text.erase(0, cut);
    }
    text_bytes += c.size();
    stream.chunks.push_back(std::move(c));
  }
  auto app = make_app([&](engine::SharedConfig& c, engine::AgentUI& ui) {
    return std::make_unique<engine::Agent>(c, ui, std::make_unique<StreamAdapter>(stream));
  });
  termkit::Pilot pilot(*app, 120, 40);
  const int n = static_cast<int>(state.range(0));
  pilot.ui([&] {
    for (int i = 0; i < n; ++i) {
      app->add_line(termkit::StyledText("prompt number " + std::to_string(i)), tui::LineClass::user);
      app->add_line(termkit::StyledText("An answer of a few words, number " + std::to_string(i) +
                                        ", that wraps nowhere."),
                    tui::LineClass::assistant);
    }
  });
  std::size_t bytes = 0, chunks = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    stream.in_turn = stream.go = stream.streamed = stream.finish = false;
    pilot.type("stream please");
    pilot.press("enter");
    while (!stream.in_turn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the turn's first frames
    pilot.driver().clear_output();
    const std::uint64_t frames_before = pilot.ui([&] { return app->frames_written(); });
    stream.go = true;
    while (!stream.streamed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // the last chunk's frame
    const std::string out = pilot.driver().output();
    bytes += out.size();
    frames += pilot.ui([&] { return app->frames_written(); }) - frames_before;
    chunks += stream.chunks.size();
    stream.finish = true;
    for (int i = 0; i < 5000 && pilot.ui([&] { return app->screen_text(); }).find("shift+tab to cycle") ==
                                    std::string::npos;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double per_chunk_text = static_cast<double>(text_bytes) / static_cast<double>(stream.chunks.size());
  state.counters["text_bytes_per_chunk"] = per_chunk_text;
  state.counters["bytes_beyond_text_per_chunk"] =
      static_cast<double>(bytes) / static_cast<double>(std::max<std::size_t>(1, chunks)) - per_chunk_text;
  state.counters["frames_written_per_chunk"] =
      static_cast<double>(frames) / static_cast<double>(std::max<std::size_t>(1, chunks));
}
BENCHMARK(BM_StreamChunk)
    ->Args({100, 0, 20, 250})
    ->Args({10000, 0, 20, 250})
    ->Args({100, 18, 40, 300})
    ->Args({10000, 18, 40, 300})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
