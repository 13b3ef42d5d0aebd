// What deny rules cost the read-only tools: grep and glob over one
// generated tree of 10,000 files (100 folders of 100), with no rule, with a
// rule on one folder, with a wildcard rule every file's path is compared
// with, and with that rule on a tree whose files all have a second name (a
// hard link each, as some package managers lay out their stores), where
// the covered files are found once per call.
//
//   read_rules_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove_cli/engine/denied_files.hpp"
#include "kestrove_cli/tools/search.hpp"

namespace {

namespace fs = std::filesystem;
using kestrove::common::Json;

constexpr int kDirs = 100, kFiles = 100;

fs::path make_tree(const std::string& name, bool hard_links) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root = fs::path(tmp && *tmp ? tmp : "/tmp") / name;
  if (fs::exists(root / ".complete")) return root;
  fs::remove_all(root);
  for (int d = 0; d < kDirs; ++d) {
    const fs::path dir = root / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFiles; ++f) {
      const fs::path file = dir / ("f" + std::to_string(f) + ".py");
      std::ofstream(file) << "value = " << f << "\nresult = parse(value)\n"
                          << (f == 7 ? "needle()\n" : "") << "return result\n";
      if (hard_links) fs::create_hard_link(file, root / ("d" + std::to_string(d)) / ("h" + std::to_string(f) + ".txt"));
    }
  }
  std::ofstream(root / ".complete") << "";
  return root;
}

const std::vector<std::vector<std::string>> kRules = {
    {}, {"Read(d7/*)"}, {"Read(*.env)"}};

void run(benchmark::State& state, const std::string& tool, bool hard_links) {
  const fs::path root = make_tree(hard_links ? "kestrove-read-rules-bench-hard" : "kestrove-read-rules-bench",
                                  hard_links);
  const auto& deny = kRules[static_cast<std::size_t>(state.range(0))];
  const Json grep_input{{"pattern", "needle"}};
  const Json glob_input{{"pattern", "*.py"}};
  for (auto _ : state) {
    kestrove::engine::DeniedFiles denied(deny, tool, root);
    std::string out = tool == "grep" ? kestrove::tools::grep(root.string(), grep_input)
                                     : kestrove::tools::glob(root.string(), glob_input);
    benchmark::DoNotOptimize(out);
  }
}

void BM_Grep(benchmark::State& state) { run(state, "grep", false); }
void BM_Glob(benchmark::State& state) { run(state, "glob", false); }
void BM_GrepHardLinked(benchmark::State& state) { run(state, "grep", true); }

// Arguments: 0 no rule, 1 a rule on one folder, 2 a wildcard rule.
BENCHMARK(BM_Grep)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Glob)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepHardLinked)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
