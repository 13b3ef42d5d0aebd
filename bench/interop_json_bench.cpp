// The interop's readers of JSON with many keys in one object, against the
// library's unordered parse of the same object (the baseline):
//   Unordered        nlohmann::json::parse of the object's text,
//   MirrorArguments  to_anthropic_messages of a call whose arguments are that
//                    text (what every save does for the mirror),
//   Backfill         a dry run of export-sessions over one saved record whose
//                    tool input is that object (read, parsed, converted).
// Each must stay within about twice the baseline at 200k keys; before, the
// arguments and records were parsed into the ordered type directly, whose
// key lookup made them quadratic (141x the baseline at 50k keys). The
// counter `faults` is the page faults per iteration: when the allocator has
// handed the large buffers of the last iteration back to the kernel, the
// next one takes them again page by page, which on a loaded virtual machine
// costs more than the parse (the baseline's small nodes never go back).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "common/paths.hpp"
#include "kestrove_cli/interop/claude_export.hpp"

namespace {

namespace fs = std::filesystem;
using kestrove::common::Json;

std::string object_of(int n) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) {
    if (i) text += ',';
    text += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

long minor_faults() {
  rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Page faults per iteration since `from`.
void count_faults(benchmark::State& state, long from) {
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(minor_faults() - from), benchmark::Counter::kAvgIterations);
}

void Unordered(benchmark::State& state) {
  const std::string text = object_of(static_cast<int>(state.range(0)));
  const long faults = minor_faults();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  count_faults(state, faults);
}

void MirrorArguments(benchmark::State& state) {
  const std::vector<Json> messages = {
      {{"role", "user"}, {"content", "go"}},
      {{"role", "assistant"},
       {"content", ""},
       {"tool_calls",
        {{{"id", "call_1"},
          {"type", "function"},
          {"function", {{"name", "Write"}, {"arguments", object_of(static_cast<int>(state.range(0)))}}}}}}},
      {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "ok"}},
  };
  const long faults = minor_faults();
  for (auto _ : state) {
    auto out = kestrove::interop::to_anthropic_messages(messages);
    if (out.size() != 3 || out[1]["content"][0]["input"].size() != static_cast<std::size_t>(state.range(0)))
      state.SkipWithError("arguments not read");
    benchmark::DoNotOptimize(out);
  }
  count_faults(state, faults);
}

void Backfill(benchmark::State& state) {
  const fs::path dir = kestrove::common::state_dir() / "sessions";
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    std::ofstream f(dir / "20260101-000000-bench.json");
    f << R"({"id":"20260101-000000-bench","created":1767225600,"updated":1767225600,"model":"m","cwd":"/tmp",)"
      << R"("messages":[{"role":"user","content":"go"},{"role":"assistant","content":[{"type":"tool_use",)"
      << R"("id":"toolu_1","name":"Write","input":)" << object_of(static_cast<int>(state.range(0)))
      << R"(}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"ok"}]}]})";
  }
  const long faults = minor_faults();
  for (auto _ : state) {
    const auto counts = kestrove::interop::backfill(true);
    if (counts.mirrored != 1) state.SkipWithError("record not read");
  }
  count_faults(state, faults);
}

}  // namespace

BENCHMARK(Unordered)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(MirrorArguments)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(Backfill)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // The record lives in a home of its own.
  char tmpl[] = "/tmp/interop-json-bench-XXXXXX";
  const char* home = ::mkdtemp(tmpl);
  if (!home) return 1;
  ::setenv("HOME", home, 1);
  ::unsetenv("KESTROVE_NO_CLAUDE_COMPAT");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
