// grep and glob side by side with rg and fdfind in one run, on two trees:
// /usr/include (about 25,000 files on Debian with the project's packages)
// and a generated tree of 52,000 source-like files.
//
//   tools_search_bench [--tree DIR] [benchmark flags]
//
// Without --tree (or KESTROVE_BENCH_TREE) the large tree is generated once
// under $TMPDIR (default /tmp) and reused (see ensure_tree: 40 x 26 folders
// of 50 files of 30-60 lines, every 500th file holding the needle, and in
// every top folder a node_modules folder and a binary file that all tools
// must pass over). Every tool gets the same exclusions (the folders grep and
// glob skip, no ignore files, hidden files searched, links not followed,
// binary files skipped) and patterns that match fewer lines and files than
// either cap, so that all of them search the whole tree. The page cache is
// warmed first. Before timing, each pair's results are compared (file and
// line of every hit; every file found) and a difference is reported. At the
// end the ratios are printed: kestrove's time over the peer's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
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

// The exact peer command lines.
std::vector<std::string> rg_argv(const std::string& tree, const std::string& pattern) {
  std::vector<std::string> argv = {"rg", "--no-config", "--no-ignore", "--hidden", "--no-heading",
                                   "--with-filename", "-n", "-e", pattern};
  for (auto& g : skip_args("--glob=!", false)) argv.push_back(g);
  argv.push_back(tree);
  return argv;
}

std::vector<std::string> fd_argv(const std::string& tree, const std::string& pattern) {
  std::vector<std::string> argv = {"fdfind", "--hidden", "--no-ignore", "--type", "f", "--glob", pattern};
  for (auto& e : skip_args("--exclude", true)) argv.push_back(e);
  argv.push_back(tree);
  return argv;
}

std::string run_peer(const std::vector<std::string>& argv) {
  kestrove::common::ProcessOptions o;
  o.argv = argv;
  const auto r = kestrove::common::run_process(o);
  return r.spawn_failed ? std::string() : r.out;
}

// One search: a tree, a pattern for grep (or glob), and the peer's form.
struct Search {
  std::string label;     // e.g. "usr-include/literal"
  std::string tree;
  std::string pattern;
  bool is_glob = false;
};

std::string ours(const Search& s) {
  return s.is_glob ? kestrove::tools::glob(s.tree, Json{{"pattern", s.pattern}})
                   : kestrove::tools::grep(s.tree, Json{{"pattern", s.pattern}});
}

std::vector<std::string> peer_argv(const Search& s) {
  return s.is_glob ? fd_argv(s.tree, s.pattern) : rg_argv(s.tree, s.pattern);
}

// Results as sorted "file:line" (grep) or "file" (glob) keys, paths relative
// to the tree.
std::vector<std::string> our_keys(const Search& s, const std::string& out) {
  std::vector<std::string> keys;
  std::size_t pos = out.find('\n');  // past the heading line
  while (pos != std::string::npos && pos < out.size()) {
    const std::size_t start = pos + 1;
    pos = out.find('\n', start);
    std::string line = out.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    if (line.rfind("\xE2\x80\xA6", 0) == 0) continue;  // the cap note
    if (!s.is_glob) line = line.substr(0, line.find(':', line.find(':') + 1));
    keys.push_back(line);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> peer_keys(const Search& s, const std::string& out) {
  std::vector<std::string> keys;
  const std::string prefix = s.tree + "/";
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.rfind(prefix, 0) == 0) line = line.substr(prefix.size());
    if (!s.is_glob) line = line.substr(0, line.find(':', line.find(':') + 1));
    keys.push_back(line);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

void BM_ours(benchmark::State& state, const Search& s) {
  std::size_t results = 0;
  for (auto _ : state) {
    std::string out = ours(s);
    benchmark::DoNotOptimize(out);
    results = std::count(out.begin(), out.end(), '\n');
  }
  state.counters["results"] = static_cast<double>(results);
}

void BM_peer(benchmark::State& state, const Search& s) {
  const auto argv = peer_argv(s);
  if (kestrove::common::which(argv[0]).empty()) {
    state.SkipWithError((argv[0] + " not installed").c_str());
    return;
  }
  std::size_t results = 0;
  for (auto _ : state) {
    std::string out = run_peer(argv);
    benchmark::DoNotOptimize(out);
    results = std::count(out.begin(), out.end(), '\n');
  }
  state.counters["results"] = static_cast<double>(results);
}

std::vector<Search> searches() {
  std::vector<Search> out;
  if (fs::is_directory("/usr/include")) {
    out.push_back({"usr-include/literal", "/usr/include", "PTHREAD_MUTEX_INITIALIZER"});
    out.push_back({"usr-include/regex", "/usr/include", "pthread_[a-z]+_timedwait"});
    out.push_back({"usr-include/caseless", "/usr/include", "(?i)sigaltstack"});
    out.push_back({"usr-include/glob", "/usr/include", "*.tcc", true});
  }
  const std::string tree = ensure_tree();
  out.push_back({"large/literal", tree, "call_needle_target"});
  out.push_back({"large/regex", tree, "needle_[a-z]+\\("});
  out.push_back({"large/caseless", tree, "(?i)CALL_NEEDLE_TARGET"});
  out.push_back({"large/glob", tree, "*.md", true});
  return out;
}

// Keeps the mean real time of every benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const Search& s) const {
    const char* peer = s.is_glob ? "fdfind" : "rg";
    auto a = times_.find("kestrove/" + s.label), b = times_.find(std::string(peer) + "/" + s.label);
    if (a == times_.end() || b == times_.end() || b->second <= 0) {
      std::printf("%-22s ratio: not measured\n", s.label.c_str());
      return;
    }
    std::printf("%-22s kestrove / %-6s = %.2f  (%.1f ms vs %.1f ms)\n", s.label.c_str(), peer,
                a->second / b->second, a->second, b->second);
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
  static const std::vector<Search> all = searches();
  for (const Search& s : all) {
    // Warms the page cache, and checks that both sides find the same.
    const std::string mine = ours(s), theirs = run_peer(peer_argv(s));
    const auto a = our_keys(s, mine), b = peer_keys(s, theirs);
    if (a != b)
      std::fprintf(stderr, "%s: results differ (kestrove %zu, peer %zu)\n", s.label.c_str(), a.size(),
                   b.size());
    else
      std::fprintf(stderr, "%s: same %zu results\n", s.label.c_str(), a.size());
    const char* peer = s.is_glob ? "fdfind/" : "rg/";
    benchmark::RegisterBenchmark(("kestrove/" + s.label).c_str(), BM_ours, s)
        ->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
    benchmark::RegisterBenchmark((peer + s.label).c_str(), BM_peer, s)
        ->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nnproc: %u\n", std::thread::hardware_concurrency());
  for (const Search& s : all) reporter.print_ratio(s);
  benchmark::Shutdown();
  return 0;
}
