// The session store's three costs that users feel:
//   Save10k     saving a 10,000-message conversation (about 20 MB), git branch
//               look-up and the synced atomic write included;
//   Load10k     loading it back; the counter gives the peak heap growth as a
//               multiple of the file size (the file's text is read into a
//               separate mapping, freed before the load returns);
//   ...FreshProcess  the same two, each in a new process, with the peak
//               resident growth (text and tree together) over the file size;
//   SaveTurnWithMirror  saving it after one more turn with the interop
//               mirror on, against the same save when an earlier message
//               changed and the mirror is rewritten whole;
//   PickerPage  the resume picker's first page over 1,000 saved sessions
//               (sessions_for_picker, the folder filter, grouping and the
//               rows of the first page), with a warm page cache.
//   CrowdedPicker  the full-screen picker's work over 10,000 sessions of
//               one folder (each 20-60 messages, about 30 KB): its first
//               frame in a new process (the start of the list and the rows
//               on screen; goal 200 ms), a typed pull-request query and a
//               plain one over the whole list (goal 50 ms), and the fill
//               that reads the whole list after the first frame. The
//               program exits 1 when a goal is missed by more than twice.
// Everything lives under a fresh HOME in $TMPDIR (default /tmp).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>


#include "common/paths.hpp"
#include "common/process.hpp"
#include "kestrove_cli/engine/session.hpp"
#include "kestrove_cli/interop/claude_export.hpp"
#include "kestrove_cli/interop/store_interop.hpp"

// ---- heap accounting ----------------------------------------------------------

namespace {
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  note_free(p);
  std::free(p);
}

namespace {

namespace fs = std::filesystem;
namespace ss = kestrove::engine::session;
using Json = nlohmann::ordered_json;

fs::path g_home;

void ensure_home() {
  if (!g_home.empty()) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrove-session-bench-XXXXXX";
  if (!mkdtemp(templ.data())) std::abort();
  g_home = templ;
  ::setenv("HOME", g_home.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_home, ec);
  });
}

// Code-like text with some non-ASCII, as conversations about code carry.
std::string code_text(std::mt19937& rng, std::size_t bytes) {
  static const char* const lines[] = {
      "    for (const auto& item : items) total += item.size();\n",
      "    if (!result) return std::nullopt;  // nothing found\n",
      "def parse(value):\n    return json.loads(value)\n",
      "    \"name\": \"kestrove\", \"version\": \"0.9.53\",\n",
      "// caf\xc3\xa9 r\xc3\xa9sum\xc3\xa9 \xe2\x80\x94 na\xc3\xafve \xf0\x9f\x99\x82\n",
      "\tconst path = require('path'); // \xe8\xb7\xaf\xe5\xbe\x84\n",
  };
  std::string out;
  while (out.size() < bytes) out += lines[rng() % 6];
  return out;
}

// A conversation of n messages in the chat-completions shape, ~2 KB each.
std::vector<Json> conversation(std::size_t n, std::size_t bytes_per_message, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Json> msgs;
  msgs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Json m = Json::object();
    switch (i % 4) {
      case 0:
        m["role"] = "user";
        m["content"] = "Please look at the parser and fix the failing test #" + std::to_string(i) +
                       " https://github.com/org/repo/pull/" + std::to_string(i % 50);
        break;
      case 1:
        m["role"] = "assistant";
        m["content"] = code_text(rng, bytes_per_message / 2);
        m["tool_calls"] = Json::array(
            {Json{{"id", "call_" + std::to_string(i)},
                  {"type", "function"},
                  {"function", Json{{"name", "read_file"},
                                    {"arguments", "{\"path\":\"src/parser.cpp\",\"offset\":" +
                                                      std::to_string(i) + "}"}}}}});
        break;
      case 2:
        m["role"] = "tool";
        m["tool_call_id"] = "call_" + std::to_string(i - 1);
        m["content"] = code_text(rng, bytes_per_message * 2);
        break;
      default:
        m["role"] = "assistant";
        m["content"] = code_text(rng, bytes_per_message);
        break;
    }
    msgs.push_back(std::move(m));
  }
  return msgs;
}

const std::string kBigId = "20240101-000000-b16b16";

const std::vector<Json>& big_conversation() {
  static const std::vector<Json> msgs = conversation(10000, 1900, 7);
  return msgs;
}

void BM_Save10k(benchmark::State& state) {
  ensure_home();
  fs::path cwd = g_home / "project";
  fs::create_directories(cwd);
  const auto& msgs = big_conversation();
  ss::Session s(kBigId);
  for (auto _ : state) s.save(msgs, "accounts/fireworks/models/x", "fireworks", cwd.string());
  state.counters["file_MB"] = static_cast<double>(fs::file_size(s.path())) / 1e6;
}
BENCHMARK(BM_Save10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// A 10,000-message session saved after a turn of four more messages, with
// the interop mirror on (its copy in the other assistant's format, about
// 25 MB): "grown" is that save, which appends the turn to the mirror;
// "rewritten" the same save after an earlier message changed (a rewind or a
// compaction; before the mirror was appended to, every save cost this);
// "no_mirror" the same save with the mirror switched off. The three
// alternate in every round; medians of the rounds and of the per-round
// ratios.
void BM_SaveTurnWithMirror(benchmark::State& state) {
  ensure_home();
  kestrove::interop::install_session_interop();
  fs::path cwd = g_home / "project";
  fs::create_directories(cwd);
  std::vector<Json> msgs = big_conversation();
  ss::Session s("20240101-000000-m1rr0r");
  const std::string model = "accounts/fireworks/models/x";
  s.save(msgs, model, "fireworks", cwd.string());
  std::vector<double> grown, rewritten, plain, ratio;
  unsigned turn = 0;
  auto timed = [&](const std::vector<Json>& m) {
    const auto t0 = std::chrono::steady_clock::now();
    s.save(m, model, "fireworks", cwd.string());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    for (Json& m : conversation(4, 1900, 100 + turn++)) msgs.push_back(std::move(m));
    const double g = timed(msgs);
    std::vector<Json> changed = msgs;
    changed[0]["content"] = "an earlier message, changed in round " + std::to_string(turn);
    const double r = timed(changed);
    ::setenv("KESTROVE_NO_CLAUDE_COMPAT", "1", 1);
    const double p = timed(changed);
    ::unsetenv("KESTROVE_NO_CLAUDE_COMPAT");
    state.PauseTiming();
    s.save(msgs, model, "fireworks", cwd.string());  // the mirror as the session grew
    state.ResumeTiming();
    state.SetIterationTime(g);
    grown.push_back(g);
    rewritten.push_back(r);
    plain.push_back(p);
    ratio.push_back(r / g);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  state.counters["grown_ms"] = median(grown) * 1e3;
  state.counters["rewritten_ms"] = median(rewritten) * 1e3;
  state.counters["rewritten_x_grown"] = median(ratio);
  state.counters["no_mirror_ms"] = median(plain) * 1e3;
  state.counters["session_MB"] = static_cast<double>(fs::file_size(s.path())) / 1e6;
  kestrove::engine::SavedRecord rec;
  rec.id = s.id();
  rec.cwd = cwd.string();
  if (auto mirror = kestrove::interop::mirror_path(rec))
    state.counters["mirror_MB"] = static_cast<double>(fs::file_size(*mirror)) / 1e6;
  kestrove::engine::set_session_interop(nullptr);
}
BENCHMARK(BM_SaveTurnWithMirror)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

long long proc_status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  }
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

fs::path ensure_big_file() {
  fs::path file = ss::sessions_dir() / (kBigId + ".json");
  if (!fs::exists(file)) {
    ss::Session(kBigId).save(big_conversation(), "m", "fireworks", (g_home / "project").string());
  }
  return file;
}

void BM_Load10k(benchmark::State& state) {
  ensure_home();
  fs::path file = ensure_big_file();
  const double size = static_cast<double>(fs::file_size(file));
  double heap_ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const long long live_before = g_live.load();
    g_peak.store(live_before);
    state.ResumeTiming();

    auto rec = ss::load(kBigId);

    state.PauseTiming();
    if (!rec || rec->messages->size() != 10000) state.SkipWithError("load failed");
    heap_ratio = std::max(heap_ratio, static_cast<double>(g_peak.load() - live_before) / size);
    rec.reset();
    state.ResumeTiming();
  }
  state.counters["file_MB"] = size / 1e6;
  state.counters["peak_heap_x_file"] = heap_ratio;
}
BENCHMARK(BM_Load10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The same in a new process (this program run again), as a resume at
// start-up or a one-shot headless run sees it: every page the work touches
// faults in anew. The child times its own work and prints the seconds and
// its resident-memory growth over the file size. huge_heap runs the child
// with the C library's heap on transparent huge pages.
void in_fresh_process(benchmark::State& state, const char* what, bool huge_heap = false) {
  double growth = 0;
  for (auto _ : state) {
    kestrove::common::ProcessOptions o;
    o.argv = {"/proc/self/exe", "--fresh-child", what};
    if (huge_heap) o.env_add["GLIBC_TUNABLES"] = "glibc.malloc.hugetlb=1";
    auto r = kestrove::common::run_process(o);
    double secs = -1, g = 0;
    if (r.exit_code != 0 || std::sscanf(r.out.c_str(), "%lf %lf", &secs, &g) != 2 || secs <= 0) {
      state.SkipWithError(("child failed: " + r.err).c_str());
      break;
    }
    growth = std::max(growth, g);
    state.SetIterationTime(secs);
  }
  state.counters["peak_rss_x_file"] = growth;
}

std::size_t crowded_first_frame(const std::string& folder, bool whole);

int fresh_child(const std::string& what, const char* arg) {
  if (what == "crowded-first" || what == "crowded-whole") {
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t rows = crowded_first_frame(arg, what == "crowded-whole");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.6f %zu\n", secs, rows);
    return 0;
  }
  const std::string cwd = (kestrove::common::home_dir() / "project").string();
  const fs::path file = ss::sessions_dir() / (kBigId + ".json");
  std::vector<Json> msgs;
  if (what == "save") msgs = conversation(10000, 1900, 7);
  reset_peak_rss();
  const long long rss_before = proc_status_kb("VmRSS:");
  auto t0 = std::chrono::steady_clock::now();
  if (what == "save") {
    ss::Session(kBigId).save(msgs, "m", "fireworks", cwd);
  } else {
    auto rec = ss::load(kBigId);
    if (!rec || rec->messages->size() != 10000) return 1;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double growth = static_cast<double>(proc_status_kb("VmHWM:") - rss_before) * 1024 /
                        static_cast<double>(fs::file_size(file));
  std::printf("%.6f %.4f\n", secs, growth);
  return 0;
}

void BM_Save10kFreshProcess(benchmark::State& state) {
  ensure_home();
  in_fresh_process(state, "save");
}
BENCHMARK(BM_Save10kFreshProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_Load10kFreshProcess(benchmark::State& state) {
  ensure_home();
  ensure_big_file();
  in_fresh_process(state, "load");
}
BENCHMARK(BM_Load10kFreshProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_Load10kFreshProcessHugeHeap(benchmark::State& state) {
  ensure_home();
  ensure_big_file();
  in_fresh_process(state, "load", true);
}
BENCHMARK(BM_Load10kFreshProcessHugeHeap)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

// 1,000 sessions in 20 folders: nine in ten of 10-60 messages, one in ten of
// 400-600 (about 1 MB).
const std::vector<fs::path>& picker_store() {
  static std::vector<fs::path> folders = [] {
    std::vector<fs::path> f;
    for (int i = 0; i < 20; ++i) {
      f.push_back(g_home / "work" / ("project-" + std::to_string(i)));
      fs::create_directories(f.back());
    }
    std::mt19937 rng(42);
    std::size_t total = 0;
    for (int i = 0; i < 1000; ++i) {
      bool big = i % 10 == 3;
      std::size_t n = big ? 400 + rng() % 200 : 10 + rng() % 50;
      ss::Session s = (i % 7 == 0 && i > 0) ? ss::new_session(std::string("parent"), std::string("r" + std::to_string(i / 14)))
                                            : ss::new_session();
      s.save(conversation(n, 1200, static_cast<unsigned>(i)), "model-" + std::to_string(i % 3),
             "fireworks", f[static_cast<std::size_t>(i) % f.size()].string());
      total += fs::file_size(s.path());
    }
    std::fprintf(stderr, "picker store: 1000 sessions, %.1f MB\n", static_cast<double>(total) / 1e6);
    return f;
  }();
  return folders;
}

void BM_PickerFirstPage(benchmark::State& state) {
  ensure_home();
  const std::string folder = picker_store()[0].string();
  const std::size_t page = static_cast<std::size_t>(state.range(0));
  std::size_t rows = 0;
  for (auto _ : state) {
    auto records = ss::sessions_for_picker(folder, 50);
    auto mine = ss::filter_sessions(records, folder, false);
    auto groups = ss::group_sessions(mine);
    rows = 0;
    for (const auto& g : groups) {
      if (rows++ == page) break;
      benchmark::DoNotOptimize(ss::session_row(g.head));
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_PickerFirstPage)->Arg(25)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 sessions of one folder, written straight as files (a save each
// would take minutes of syncs); under HOME/crowded.
const fs::path& crowded_store() {
  static fs::path home = [] {
    fs::path h = g_home / "crowded";
    const fs::path dir = h / ".kestrove" / "sessions";
    fs::create_directories(dir);
    fs::create_directories(g_home / "crowded-project");
    std::mt19937 rng(10000);
    std::size_t total = 0;
    for (int i = 0; i < 10000; ++i) {
      char id[64];
      std::snprintf(id, sizeof id, "20261201-%06d-%06x", i, static_cast<unsigned>(rng() & 0xFFFFFF));
      Json rec = Json::object();
      rec["id"] = id;
      rec["created"] = 1.7e9 + i * 60.0;
      rec["updated"] = 1.7e9 + i * 60.0 + 30;
      rec["model"] = "model-" + std::to_string(i % 3);
      rec["provider"] = "fireworks";
      rec["cwd"] = (g_home / "crowded-project").string();
      rec["branch"] = "main";
      rec["parent"] = nullptr;
      rec["root"] = id;
      auto msgs = conversation(20 + rng() % 40, 500, static_cast<unsigned>(i));
      if (i % 50 == 0)
        msgs.push_back({{"role", "assistant"},
                        {"content", "Opened https://github.com/acme/widgets/pull/" + std::to_string(i)}});
      rec["messages"] = msgs;
      const std::string text = rec.dump(-1, ' ', true);
      const fs::path file = dir / (std::string(id) + ".json");
      std::ofstream(file) << text;
      // Stamped as a save leaves it: written just after its `updated`.
      const double written = rec["updated"].get<double>() + 0.01;
      struct timespec times[2];
      times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(written);
      times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((written - std::floor(written)) * 1e9);
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
      total += text.size();
    }
    std::fprintf(stderr, "crowded store: 10000 sessions, %.1f MB\n", static_cast<double>(total) / 1e6);
    return h;
  }();
  return home;
}

// The picker's first screen: this many families at most (a tall terminal).
constexpr std::size_t kScreenRows = 100;

// The first frame's work: the start of the list, the filter, this folder's
// families and the rows of those on the screen. whole: as the picker did
// before it opened on a start, the whole list and the row of every family.
std::size_t crowded_first_frame(const std::string& folder, bool whole) {
  const auto records = whole ? ss::sessions_for_picker(folder) : ss::picker_start(folder, kScreenRows).records;
  const auto shown = ss::filter_sessions(records, folder, false, "");
  std::size_t rows = 0;
  for (const auto& g : ss::group_sessions(shown)) {
    if (!whole && rows == kScreenRows) break;
    benchmark::DoNotOptimize(ss::session_row(g.head));
    ++rows;
  }
  return rows;
}

// What a goal's check reads after the run: the median of each case, in ms.
double g_first_frame_ms = -1, g_query_ms = -1, g_plain_query_ms = -1;

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// /0: the first frame, each in a new process, so nothing is remembered
// from an earlier open (the page cache is warm). /1: a typed pull-request
// query and /2 a plain query that every session matches (its branch), over
// the whole list with its facts read (as the fill leaves it): the filter,
// the families and the rows on the screen, as the list is refilled on each
// keystroke. /3: the fill itself, off the UI thread: every file's head and
// facts (the first iteration reads them, the others find them remembered).
// /4: for reference, /0 done the way it was before the picker opened on a
// start: the whole list and every family's row, in a new process.
void BM_CrowdedPicker(benchmark::State& state) {
  ensure_home();
  const fs::path home = crowded_store();
  ::setenv("HOME", home.c_str(), 1);
  const std::string folder = (g_home / "crowded-project").string();
  const int which = static_cast<int>(state.range(0));
  std::size_t rows = 0;
  std::vector<double> times;
  std::vector<ss::SessionRecord> records;
  if (which == 1 || which == 2) records = ss::sessions_for_picker(folder, 50, true);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (which == 0 || which == 4) {
      kestrove::common::ProcessOptions o;
      o.argv = {"/proc/self/exe", "--fresh-child", which == 0 ? "crowded-first" : "crowded-whole", folder};
      auto r = kestrove::common::run_process(o);
      double secs = -1;
      if (r.exit_code != 0 || std::sscanf(r.out.c_str(), "%lf %zu", &secs, &rows) != 2 || secs <= 0) {
        state.SkipWithError(("child failed: " + r.err).c_str());
        break;
      }
      state.SetIterationTime(secs);
      times.push_back(secs * 1000);
      continue;
    }
    if (which == 3) {
      rows = ss::sessions_for_picker(folder, 50, true).size();
    } else {
      // As the browser refills: the filter over all folders, this folder's
      // part grouped, and the rows of the families on the screen.
      std::vector<std::size_t> mine;
      for (std::size_t i : ss::filter_session_positions(records, folder, true,
                                                        which == 1 ? "github.com/acme/widgets/pull/4" : "main"))
        if (records[i].cwd == folder) mine.push_back(i);
      const auto groups = ss::group_session_positions(records, mine);
      rows = groups.size();
      for (std::size_t k = 0; k < groups.size() && k < kScreenRows; ++k)
        benchmark::DoNotOptimize(ss::session_row(records[groups[k].head]));
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    times.push_back(secs * 1000);
  }
  ::setenv("HOME", g_home.c_str(), 1);
  state.counters["rows"] = static_cast<double>(rows);
  const double med = median_of(times);
  if (which == 0) g_first_frame_ms = med;
  if (which == 1) g_query_ms = med;
  if (which == 2) g_plain_query_ms = med;
}
BENCHMARK(BM_CrowdedPicker)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// A goal missed by more than twice is a failure of the run.
int check_goals() {
  int rc = 0;
  auto check = [&](const char* what, double ms, double goal) {
    if (ms < 0) return;
    const bool missed = ms > 2 * goal;
    std::fprintf(stderr, "%s: %.1f ms (goal %.0f ms)%s\n", what, ms, goal, missed ? " -- MISSED by over 2x" : "");
    if (missed) rc = 1;
  };
  check("crowded picker, first frame", g_first_frame_ms, 200);
  check("crowded picker, pull-request query", g_query_ms, 50);
  check("crowded picker, query matching all", g_plain_query_ms, 50);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--fresh-child") return fresh_child(argv[2], argc > 3 ? argv[3] : "");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return check_goals();
}
