// The full-screen application's transcript at 100,000 lines, built from its
// own line kinds (user turns, Markdown answers with copy buttons, tool lines,
// expandable tool results, numbered file edits, plans, status lines):
//
// - BM_ChunkFrame: a streamed chunk appended to the open answer and the
//   frame drawn (layout, the visible rows, the diff renderer); target under
//   2 ms. Counter "ratio": heap the transcript holds divided by the bytes of
//   the text given to it, each message once (target under 2).
// - BM_ExpandOutput: Ctrl+R on a 5,000-line tool output in that transcript
//   and the frame after it, then the collapse and its frame; target under
//   50 ms for the expansion.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "kestrove_cli/termkit/layout.hpp"
#include "kestrove_cli/termkit/markdown.hpp"
#include "kestrove_cli/termkit/renderer.hpp"
#include "kestrove_cli/tui/transcript.hpp"

#include "bench/heap_counter.hpp"
#include "bench/words.hpp"

using namespace kestrove;
using namespace kestrove::termkit;
using tui::ConversationLog;
using tui::LineClass;

namespace {

constexpr int W = 160, H = 50;
constexpr int LINES = 100000;

using kestrove::bench::sentence;

struct Transcript {
  View view;
  ConversationLog* log = nullptr;
  std::size_t text_bytes = 0;
  std::size_t lines = 0;

  Transcript() {
    view.emplace<Header>();
    view.emplace<Footer>();
    log = &view.emplace<ConversationLog>();
  }
};

// A turn as the application draws it: about 30 lines.
void add_turn(Transcript& t, unsigned& seed) {
  const std::string prompt = sentence(seed, 50);
  t.log->add_copy_button(t.log->add_line(StyledText(prompt), LineClass::user), "⧉ copy");
  t.log->add_line(tui::tool_line("read_file", sentence(seed, 30)), LineClass::tool);
  std::string out;
  for (int i = 0; i < 8; ++i) out += sentence(seed, 60) + "\n";
  t.log->emplace<tui::ToolResult>(sentence(seed, 40), out, tui::fg(tui::colors::DIM), 8);
  t.log->add_line(tui::tool_line("edit_file", "src/main.cpp"), LineClass::tool);
  std::string diff = "--- a/src/main.cpp\n+++ b/src/main.cpp\n@@ -10,4 +10,5 @@\n";
  for (int i = 0; i < 4; ++i) diff += " " + sentence(seed, 40) + "\n";
  diff += "-" + sentence(seed, 40) + "\n+" + sentence(seed, 40) + "\n+" + sentence(seed, 30) + "\n";
  t.log->emplace<tui::FileDiff>("src/main.cpp", diff);
  std::string answer;
  for (int i = 0; i < 8; ++i) answer += sentence(seed, 70) + (i % 3 == 2 ? "\n\n" : " ");
  answer += "\n```python\ndef f(x):\n    return x + 1  # one more\n```\n";
  auto& md = t.log->emplace<MarkdownItem>(answer, tui::markdown_palette(), tui::line_look(LineClass::assistant));
  t.log->add_copy_button(md.id(), "⧉ copy response");
  t.log->add_line(StyledText("· " + sentence(seed, 40), tui::fg(tui::colors::DIM)), LineClass::status);
  t.log->add_line(StyledText("✓ done", tui::fg(tui::colors::GREEN)), LineClass::done);
  // The text of the turn, each message once: what the transcript shows and
  // keeps to expand or copy.
  t.text_bytes += prompt.size() + 30 + 40 + out.size() + 20 + diff.size() + answer.size() + 40 + 6;
  t.lines += 1 + 1 + 1 + 9 + 1 + 8 + 14 + 1 + 1 + 1;
}

void draw(Transcript& t, Screen& s, Renderer& r) {
  const Rect full{0, 0, W, H};
  s.clear();
  LayoutEngine::place(t.view, full);
  LayoutEngine::draw(t.view, s, full, {}, Theme::default_dark(), nullptr);
  const std::string out = r.render(s);
  benchmark::DoNotOptimize(out.data());
}

void BM_ChunkFrame(benchmark::State& state) {
  Screen screen(W, H);
  Renderer renderer;
  const long long before = bench::g_live.load();
  auto t = std::make_unique<Transcript>();
  unsigned seed = 1;
  while (t->lines < static_cast<std::size_t>(LINES)) add_turn(*t, seed);
  const auto answer = t->log->add_line(StyledText(), LineClass::assistant);
  draw(*t, screen, renderer);  // the first frame measures everything
  const long long held = bench::g_live.load() - before;
  for (auto _ : state) {
    const std::string chunk = sentence(seed, 12) + " ";
    t->log->append_text(answer, chunk);
    t->log->scroll_log();
    draw(*t, screen, renderer);
  }
  state.counters["ratio"] = static_cast<double>(held) / static_cast<double>(t->text_bytes);
  state.counters["lines"] = static_cast<double>(t->lines);
  state.counters["rows"] = static_cast<double>(t->log->total_rows());
  state.counters["text_MB"] = static_cast<double>(t->text_bytes) / 1e6;
}
BENCHMARK(BM_ChunkFrame)->Unit(benchmark::kMicrosecond);

void BM_ExpandOutput(benchmark::State& state) {
  Screen screen(W, H);
  Renderer renderer;
  Transcript t;
  unsigned seed = 3;
  while (t.lines < static_cast<std::size_t>(LINES)) add_turn(t, seed);
  std::string out;
  for (int i = 0; i < 5000; ++i) out += std::to_string(i) + " " + sentence(seed, 70) + "\n";
  auto& big = t.log->emplace<tui::ToolResult>("$ make", out, tui::fg(tui::colors::DIM), 5000);
  draw(t, screen, renderer);
  for (auto _ : state) {
    big.toggle();  // expand
    draw(t, screen, renderer);
    state.PauseTiming();
    big.toggle();  // collapse
    draw(t, screen, renderer);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExpandOutput)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
