// Reading JSON from outside with many keys in one object (an MCP reply, tool
// arguments, a socket.io packet, a stored session): the readers must stay
// linear in the text. Each benchmark parses one object of N keys with short
// numeric values:
//   Unordered    the library's unordered tree (the baseline: a hash map),
//   Outside      parse_outside_json (the reader of server and peer replies),
//   TryParse     try_parse (stored files),
//   FastParse    fast_parse (the session reader).
// The ordered readers must stay within twice the unordered parse at 200k keys.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "common/json_compact.hpp"
#include "common/json_forms.hpp"
#include "common/outside_json.hpp"

namespace {

std::string object_of(int n) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) {
    if (i) text += ',';
    text += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

void Unordered(benchmark::State& state) {
  const std::string text = object_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}

void Outside(benchmark::State& state) {
  const std::string text = object_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    kestrove::common::Json out;
    if (!kestrove::common::parse_outside_json(text, out)) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(out);
  }
}

void TryParse(benchmark::State& state) {
  const std::string text = object_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    kestrove::common::Json out;
    if (!kestrove::common::try_parse(text, out)) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(out);
  }
}

void FastParse(benchmark::State& state) {
  const std::string text = object_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    kestrove::common::Json out;
    if (!kestrove::common::fast_parse(text, out)) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(Unordered)->Arg(10000)->Arg(200000)->Arg(700000)->Unit(benchmark::kMillisecond);
BENCHMARK(Outside)->Arg(10000)->Arg(200000)->Arg(700000)->Unit(benchmark::kMillisecond);
BENCHMARK(TryParse)->Arg(10000)->Arg(200000)->Arg(700000)->Unit(benchmark::kMillisecond);
BENCHMARK(FastParse)->Arg(10000)->Arg(200000)->Arg(700000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
