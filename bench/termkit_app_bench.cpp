// The transcript view under a 100,000-line transcript: appending one
// streamed chunk and drawing the frame (layout, the visible rows, the diff
// renderer), and the memory the transcript holds against its text.
//
// Counters: "extra_bytes_median" and "extra_bytes_mean" are the bytes a
// frame writes beyond the streamed chunk's text (target under 40 for the
// median chunk, which lands within its line); "ratio" is the heap the transcript added divided by the bytes
// of text it holds (must stay under 2); "entries" and "text_MB" describe the
// transcript. Two shapes: a transcript as the application writes it (turns
// of a prompt, a multi-line answer, tool lines and results, a copy button
// and a done line) and the worst case of one entry per line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestrove_cli/termkit/layout.hpp"
#include "kestrove_cli/termkit/log_view.hpp"
#include "kestrove_cli/termkit/renderer.hpp"
#include "kestrove_cli/termkit/widgets.hpp"

#include "bench/heap_counter.hpp"
#include "bench/words.hpp"

using namespace kestrove::termkit;

namespace {

constexpr int W = 200, H = 60;
constexpr int LINES = 100000;

using kestrove::bench::sentence;

struct Transcript {
  View view;
  LogView* log = nullptr;
  std::size_t text_bytes = 0;
  std::size_t entries = 0;
  LogView::ItemId streaming = 0;

  Transcript() {
    view.emplace<Header>();
    view.emplace<Footer>();
    log = &view.emplace<LogView>("log");
  }
  void add(const StyledText& t, const TextLook& look = {}) {
    log->add_text(t, look);
    text_bytes += t.size();
    ++entries;
  }
};

// Fills the transcript up to LINES lines.
void build(Transcript& t, bool one_per_line) {
  unsigned seed = 1;
  Style bold, dim, clay, green;
  bold.attrs = ATTR_BOLD;
  dim.attrs = ATTR_DIM;
  clay.fg = Color::hex("#d97757");
  green.fg = Color::hex("#5bbd82");
  TextLook user;
  user.bar = Color::hex("#d97757");
  user.pad_left = 1;
  user.margin_bottom = 1;
  TextLook spaced;
  spaced.margin_bottom = 1;
  TextLook button;
  button.align = AlignH::right;
  int lines = 0;
  if (one_per_line) {
    for (; lines < LINES; ++lines) t.add(StyledText(sentence(seed, 70), dim));
    return;
  }
  while (lines < LINES) {
    t.add(StyledText(sentence(seed, 50)), user);
    std::string answer;
    for (int i = 0; i < 10; ++i) answer += sentence(seed, 70) + (i < 9 ? "\n" : "");
    t.add(StyledText(answer), spaced);
    t.add(StyledText("⧉ copy response", dim), button);
    for (int k = 0; k < 3; ++k) {
      StyledText tool;
      tool.append("⏺ ", clay).append("Read", bold).append("(", dim).append(sentence(seed, 35), clay).append(")", dim);
      t.add(tool);
      StyledText result;
      result.append("  ⎿  ", dim).append(sentence(seed, 55), dim);
      t.add(result, spaced);
    }
    t.add(StyledText("✓ done", green), spaced);
    lines += 1 + 10 + 6 + 1 + 1;
  }
}

// Draws a frame; the bytes written to the terminal.
std::size_t draw(Transcript& t, Screen& s, Renderer& r, benchmark::State* state = nullptr) {
  const Rect full{0, 0, W, H};
  s.clear();
  LayoutEngine::place(t.view, full);
  LayoutEngine::draw(t.view, s, full, {}, Theme::default_dark(), nullptr);
  const std::string out = r.render(s);
  if (state) benchmark::DoNotOptimize(out.data());
  return out.size();
}

void BM_StreamChunkAndFrame(benchmark::State& state) {
  const bool one_per_line = state.range(0) == 1;
  Screen screen(W, H);
  Renderer renderer;
  const long long before = kestrove::bench::g_live.load();
  auto t = std::make_unique<Transcript>();
  build(*t, one_per_line);
  t->streaming = t->log->add_text(StyledText(""));
  draw(*t, screen, renderer);  // the first frame measures everything
  const long long held = kestrove::bench::g_live.load() - before;
  const double ratio = static_cast<double>(held) / static_cast<double>(t->text_bytes);

  unsigned seed = 7;
  std::size_t appended = 0, written = 0;
  std::vector<std::size_t> extra;  // bytes per frame beyond the chunk's text
  for (auto _ : state) {
    std::string chunk = sentence(seed, 12) + " ";
    appended += chunk.size();
    t->log->append_text(t->streaming, chunk);
    const std::size_t n = draw(*t, screen, renderer, &state);
    written += n;
    extra.push_back(n > chunk.size() ? n - chunk.size() : 0);
  }
  std::sort(extra.begin(), extra.end());
  // The median chunk lands within its line; the mean includes the frames in
  // which the answer wraps to a new line and the transcript scrolls.
  state.counters["extra_bytes_median"] = extra.empty() ? 0.0 : static_cast<double>(extra[extra.size() / 2]);
  state.counters["extra_bytes_mean"] =
      appended ? static_cast<double>(written - std::min(written, appended)) / static_cast<double>(extra.size()) : 0.0;
  state.counters["ratio"] = ratio;
  state.counters["entries"] = static_cast<double>(t->entries);
  state.counters["text_MB"] = static_cast<double>(t->text_bytes) / 1e6;
  state.counters["rows"] = static_cast<double>(t->log->total_rows());
  state.SetLabel(one_per_line ? "one entry per line" : "application transcript");
}
BENCHMARK(BM_StreamChunkAndFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Scrolled up in the middle of the transcript while the answer streams:
// the frame does not change, the entry still grows.
void BM_StreamWhileScrolledUp(benchmark::State& state) {
  Screen screen(W, H);
  Renderer renderer;
  Transcript t;
  build(t, false);
  t.streaming = t.log->add_text(StyledText(""));
  draw(t, screen, renderer);
  t.log->scroll_to(t.log->max_scroll() / 2);
  unsigned seed = 9;
  for (auto _ : state) {
    t.log->append_text(t.streaming, sentence(seed, 12) + " ");
    draw(t, screen, renderer, &state);
  }
}
BENCHMARK(BM_StreamWhileScrolledUp)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
