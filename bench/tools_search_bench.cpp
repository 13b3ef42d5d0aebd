// grep and glob on a large tree, side by side with rg and fdfind in one run.
//
//   tools_search_bench [--tree DIR] [benchmark flags]
//
// Without --tree (or KESTROVE_BENCH_TREE) a tree of 52,000 source-like files
// is generated once under $TMPDIR (default /tmp) and reused. Every tool gets
// the same exclusions (the folders grep and glob skip, no ignore files,
// hidden files searched, links not followed, binary files skipped) and a
// pattern that matches fewer lines and files than either cap, so that all of
// them search the whole tree. At the end the two ratios are printed:
// kestrove's time over rg's for grep, and over fdfind's for glob.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "kestrove_cli/tools/search.hpp"

namespace {

namespace fs = std::filesystem;
using kestrove::common::Json;

constexpr int kTopDirs = 40, kSubDirs = 26, kFilesPerDir = 50;  // 52,000 files
std::string g_tree;

const char* const kWords[] = {"let", "value", "count", "return", "if", "else", "for", "while",
                              "self", "items", "result", "config", "path", "error", "index",
                              "buffer", "length", "name", "parse", "render"};

// A file of 30-60 lines of code-like text; every 500th file holds the needle.
std::string file_text(std::mt19937& rng, int serial) {
  std::string out;
  const int lines = std::uniform_int_distribution<int>(30, 60)(rng);
  for (int l = 0; l < lines; ++l) {
    const int words = std::uniform_int_distribution<int>(2, 9)(rng);
    out.append(static_cast<std::size_t>(std::uniform_int_distribution<int>(0, 3)(rng)) * 4, ' ');
    for (int w = 0; w < words; ++w) {
      if (w) out += ' ';
      out += kWords[std::uniform_int_distribution<int>(0, 19)(rng)];
    }
    out += (l % 7 == 0) ? " {\n" : ";\n";
  }
  if (serial % 500 == 0) out += "    call_needle_target(" + std::to_string(serial) + ");\n";
  return out;
}

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string ensure_tree() {
  if (const char* t = std::getenv("KESTROVE_BENCH_TREE"); t && *t && g_tree.empty()) g_tree = t;
  if (!g_tree.empty()) return g_tree;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root = fs::path(tmp && *tmp ? tmp : "/tmp") / "kestrove-search-bench-tree-v1";
  if (fs::exists(root / ".complete")) return root.string();
  std::fprintf(stderr, "generating %d files under %s ...\n", kTopDirs * kSubDirs * kFilesPerDir,
               root.c_str());
  fs::remove_all(root);
  std::mt19937 rng(42);
  int serial = 0;
  const char* exts[] = {".py", ".rs", ".c", ".ts", ".go", ".txt"};
  for (int d = 0; d < kTopDirs; ++d) {
    for (int s = 0; s < kSubDirs; ++s) {
      const fs::path dir = root / ("pkg" + std::to_string(d)) / ("mod" + std::to_string(s));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f, ++serial) {
        // About 300 ".md" files for glob, fewer than its cap.
        const std::string ext = serial % 173 == 0 ? ".md" : exts[serial % 6];
        write(dir / ("file" + std::to_string(f) + ext), file_text(rng, serial));
      }
    }
    // Skipped folders and binary files: all tools must pass them over.
    fs::create_directories(root / ("pkg" + std::to_string(d)) / "node_modules" / "dep");
    write(root / ("pkg" + std::to_string(d)) / "node_modules" / "dep" / "index.md",
          "call_needle_target(0);\n");
    write(root / ("pkg" + std::to_string(d)) / "blob.bin", std::string("call_needle_target\0\1\2", 21));
  }
  write(root / ".complete", "");
  return root.string();
}

const char* const kPattern = "needle_[a-z]+\\(";

std::vector<std::string> skip_args(const char* flag_prefix, bool separate) {
  std::vector<std::string> out;
  for (auto name : kestrove::tools::SKIPPED_FOLDERS) {
    if (separate) {
      out.emplace_back(flag_prefix);
      out.emplace_back(name);
    } else {
      out.push_back(std::string(flag_prefix) + std::string(name));
    }
  }
  return out;
}

std::size_t run_peer(const std::vector<std::string>& argv) {
  kestrove::common::ProcessOptions o;
  o.argv = argv;
  const auto r = kestrove::common::run_process(o);
  if (r.spawn_failed) return static_cast<std::size_t>(-1);
  return r.out.size();
}

void BM_grep_kestrove(benchmark::State& state) {
  const std::string tree = ensure_tree();
  for (auto _ : state) {
    std::string out = kestrove::tools::grep(tree, Json{{"pattern", kPattern}});
    benchmark::DoNotOptimize(out);
    state.counters["hits"] = static_cast<double>(std::count(out.begin(), out.end(), '\n'));
  }
}

void BM_grep_rg(benchmark::State& state) {
  const std::string tree = ensure_tree();
  std::vector<std::string> argv = {"rg", "--no-config", "--no-ignore", "--hidden", "--no-heading",
                                   "-n", "-e", kPattern};
  for (auto& g : skip_args("--glob=!", false)) argv.push_back(g);
  argv.push_back(tree);
  if (kestrove::common::which("rg").empty()) {
    state.SkipWithError("rg not installed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(run_peer(argv));
}

void BM_glob_kestrove(benchmark::State& state) {
  const std::string tree = ensure_tree();
  for (auto _ : state) {
    std::string out = kestrove::tools::glob(tree, Json{{"pattern", "*.md"}});
    benchmark::DoNotOptimize(out);
    state.counters["files"] = static_cast<double>(std::count(out.begin(), out.end(), '\n'));
  }
}

void BM_glob_fdfind(benchmark::State& state) {
  const std::string tree = ensure_tree();
  std::vector<std::string> argv = {"fdfind", "--hidden", "--no-ignore", "--type", "f", "--glob", "*.md"};
  for (auto& e : skip_args("--exclude", true)) argv.push_back(e);
  argv.push_back(tree);
  if (kestrove::common::which("fdfind").empty()) {
    state.SkipWithError("fdfind not installed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(run_peer(argv));
}

BENCHMARK(BM_grep_kestrove)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_grep_rg)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_glob_kestrove)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_glob_fdfind)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Keeps the mean real time of every benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const char* what, const char* peer_name, const std::string& ours,
                   const std::string& peer) const {
    auto a = times_.find(ours), b = times_.find(peer);
    if (a == times_.end() || b == times_.end() || b->second <= 0) {
      std::printf("%s ratio: not measured\n", what);
      return;
    }
    std::printf("%s ratio (kestrove / %s): %.2f\n", what, peer_name, a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--tree" && i + 1 < argc) {
      g_tree = argv[++i];
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  // Warm the page cache so that neither side pays for the first read.
  kestrove::tools::grep(ensure_tree(), Json{{"pattern", kPattern}});
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("grep", "rg", "BM_grep_kestrove/iterations:10/real_time", "BM_grep_rg/iterations:10/real_time");
  reporter.print_ratio("glob", "fdfind", "BM_glob_kestrove/iterations:10/real_time", "BM_glob_fdfind/iterations:10/real_time");
  benchmark::Shutdown();
  return 0;
}
