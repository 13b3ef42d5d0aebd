// Renderer costs on a 200x60 screen: a frame in which one line changed (bytes
// written and time), a streamed token at different amounts of text on the
// screen (bytes per token must not grow with it), and a full first frame.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kestrove_cli/termkit/renderer.hpp"
#include "kestrove_cli/termkit/screen.hpp"

using namespace kestrove::termkit;

namespace {

constexpr int W = 200, H = 60;

Style body() {
  Style s;
  s.fg = Color::hex("#e9e4dd");
  s.bg = Color::hex("#141210");
  return s;
}

void fill(Screen& s) {
  for (int y = 0; y < H; ++y) {
    std::string line = "row " + std::to_string(y) + ": ";
    while (static_cast<int>(line.size()) < W) line += "lorem ipsum 中文 ";
    s.put_text(0, y, line, body());
  }
}

void BM_OneLineChanged(benchmark::State& state) {
  Screen s(W, H);
  Renderer r;
  fill(s);
  r.render(s);
  const std::string a(W, '#'), b(W, '=');
  std::size_t bytes = 0, frames = 0;
  for (auto _ : state) {
    s.put_text(0, H / 2, frames % 2 ? a : b, body());
    std::string out = r.render(s);
    bytes += out.size();
    ++frames;
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(frames);
}
BENCHMARK(BM_OneLineChanged)->Unit(benchmark::kMicrosecond);

// A transcript streams tokens into its last line and scrolls; arg 0 is how
// many earlier lines sit above the answer when streaming starts.
void BM_StreamedToken(benchmark::State& state) {
  Screen s(W, H);
  Renderer r;
  std::vector<std::string> lines;
  for (int i = 0; i < state.range(0); ++i) lines.push_back("earlier line " + std::to_string(i) + " of the conversation");
  lines.emplace_back();
  auto draw = [&] {
    s.clear();
    s.put_text(0, 0, "Kestrove CLI", body());
    const int rows = H - 3;
    const int first = std::max(0, static_cast<int>(lines.size()) - rows);
    for (int i = first; i < static_cast<int>(lines.size()); ++i) s.put_text(0, 1 + i - first, lines[i]);
    s.put_text(0, H - 2, "> ", body());
    s.put_text(0, H - 1, "⏵⏵ default mode on · shift+tab to cycle");
    return r.render(s);
  };
  draw();
  std::size_t bytes = 0, tokens = 0;
  for (auto _ : state) {
    lines.back() += "token" + std::to_string(tokens % 7) + " ";
    if (lines.back().size() > 180) lines.emplace_back();
    std::string out = draw();
    bytes += out.size();
    ++tokens;
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes_per_token"] = static_cast<double>(bytes) / static_cast<double>(tokens);
}
BENCHMARK(BM_StreamedToken)->Arg(0)->Arg(20)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_FullFrame(benchmark::State& state) {
  Screen s(W, H);
  Renderer r;
  fill(s);
  std::size_t bytes = 0, frames = 0;
  for (auto _ : state) {
    r.invalidate();
    std::string out = r.render(s);
    bytes += out.size();
    ++frames;
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(frames);
}
BENCHMARK(BM_FullFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
