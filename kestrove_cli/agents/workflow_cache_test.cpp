// The resume cache of script workflows: reading what a run left (torn lines,
// the whole-map form), how a run writes it, and what survives a killed run.
#include "kestrove_cli/agents/workflow_cache.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove_cli/agents/workflow_runtime.hpp"
#include "tests/support/test_env.hpp"

// ctest-label: agents.script

namespace kestrove::agents {
namespace {

namespace fs = std::filesystem;
using engine::Json;
using testing::read_text;
using testing::write_text;

// index -> report, of what a cache file reads as.
std::map<std::string, std::string> reports_of(const fs::path& path) {
  std::map<std::string, std::string> out;
  for (const auto& [key, entry] : read_resume_cache(path)) out[key] = entry.value("report", "(none)");
  return out;
}

std::string line(int index, const std::string& report, const std::string& digest = "d") {
  return Json{{std::to_string(index), {{"h", digest}, {"report", report}}}}.dump() + "\n";
}

TEST(ResumeCacheRead, TakesEveryWholeLineAndPassesOverBrokenOnes) {
  const std::string two = line(0, "zero") + line(1, "one");
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"lines", two, {{"0", "zero"}, {"1", "one"}}},
      {"the whole map as one object, no line end",
       R"({"0":{"h":"d","report":"zero"},"1":{"h":"d","report":"one"}})",
       {{"0", "zero"}, {"1", "one"}}},
      {"a last line torn by a crash", two + line(2, "two").substr(0, 20), {{"0", "zero"}, {"1", "one"}}},
      {"a last line torn just before its line end", two + line(2, "two").substr(0, line(2, "two").size() - 2),
       {{"0", "zero"}, {"1", "one"}}},
      {"a last line whole but without its line end", two + line(2, "two").substr(0, line(2, "two").size() - 1),
       {{"0", "zero"}, {"1", "one"}, {"2", "two"}}},
      {"zeros where a power cut left the end unwritten", two + std::string(4096, '\0'),
       {{"0", "zero"}, {"1", "one"}}},
      {"a broken line between whole ones", line(0, "zero") + "{\"1\":{\"h\n" + line(2, "two"),
       {{"0", "zero"}, {"2", "two"}}},
      {"a later line for an index wins", two + line(0, "again"), {{"0", "again"}, {"1", "one"}}},
      {"values that are not objects are dropped", "{\"0\":5,\"1\":{\"h\":\"d\"}}\n[1,2]\n\"x\"\n",
       {{"1", "(none)"}}},
      {"an empty file", "", {}},
  };
  for (const auto& c : cases) {
    const fs::path path = testing::home() / "cache.json";
    write_text(path, c.text);
    EXPECT_EQ(reports_of(path), c.want) << c.name;
  }
  EXPECT_TRUE(read_resume_cache(testing::home() / "missing.json").empty());
  // A FIFO in the file's place reads as empty at once, never waited on.
  const fs::path fifo = testing::home() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(read_resume_cache(fifo).empty());
}

TEST(ResumeCacheRead, ALongLineIsReadAcrossManyReads) {
  // Several times the reader's chunk, with lines on both sides.
  const std::string big(5u << 20, 'x');
  const fs::path path = testing::home() / "big.json";
  write_text(path, line(0, "zero") + line(1, big) + line(2, "two"));
  auto got = reports_of(path);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got["1"], big);
  EXPECT_EQ(got["2"], "two");
}

TEST(ResumeCacheWriter, StartsTheFileAnewAtTheFirstStepThatRanThenAppends) {
  const fs::path path = testing::home() / "runs" / "k.json";
  // What a failed run left: steps 0-2, and a step 5 the script no longer makes.
  write_text(path, line(0, "zero", "h0") + line(1, "one", "h1") + line(2, "two", "h2") + line(5, "five"));
  const std::string before = read_text(path);
  {
    ResumeCacheWriter cache(path);
    cache.add(0, "h0", "zero", false);
    cache.add(1, "h1", "one", false);
    EXPECT_EQ(read_text(path), before);  // steps taken from the cache change nothing yet
    cache.add(3, "h3", "three", true);
    EXPECT_EQ(reports_of(path), (std::map<std::string, std::string>{{"0", "zero"}, {"1", "one"}, {"3", "three"}}));
    cache.add(2, "h2", "two", false);  // taken from the cache after the start: appended
    cache.add(4, "h4", "four", true);
    EXPECT_EQ(read_text(path), line(0, "zero", "h0") + line(1, "one", "h1") + line(3, "three", "h3") +
                                   line(2, "two", "h2") + line(4, "four", "h4"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    cache.remove();
    EXPECT_FALSE(fs::exists(path));
    cache.add(6, "h6", "six", true);  // nothing after the removal
    EXPECT_FALSE(fs::exists(path));
  }
  // No temporary file is left beside it.
  for (const auto& e : fs::directory_iterator(path.parent_path())) ADD_FAILURE() << e.path();
}

// A workflow of N steps whose reports are R bytes each, with the fake
// runner: a runtime that rewrote the whole cache per step wrote about
// N * N * R / 2 bytes (180 MB here).
TEST(ResumeCacheRun, AFanOutWritesInProportionToItsSteps) {
  constexpr int kSteps = 300;
  const std::string report(4000, 'r');
  RuntimeOptions options;
  options.cache_path = testing::home() / "fan.json";
  // Step 299 fails, so the run keeps its cache for a look.
  StepRunner runner = [&](const Json& in, const engine::CancelCheck&) -> std::string {
    if (in["prompt"] == "t299") {
      // Only once every other step has finished, so that their lines are written.
      std::error_code ec;
      for (int i = 0; i < 2000; ++i) {
        const auto size = fs::file_size(*options.cache_path, ec);
        if (!ec && size >= (kSteps - 1) * report.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      throw std::runtime_error("last");
    }
    return report;
  };
  auto written = [] {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
      if (key == "wchar:") return value;
    return -1LL;
  };
  const long long before = written();
  if (before < 0) GTEST_SKIP() << "the kernel keeps no I/O counts (/proc/self/io)";
  const std::string result = run_workflow_script(
      runner, testing::make_dir("project"),
      "async def workflow(ctx):\n    return len(await parallel(agent('t%d' % i) for i in range(300)))\n", "",
      options);
  EXPECT_EQ(result, "ERROR running workflow: RuntimeError: last");
  const long long total = written() - before;
  EXPECT_EQ(read_resume_cache(*options.cache_path).size(), static_cast<std::size_t>(kSteps - 1));
  // The cache once and each report handed back to the script once, with
  // room to spare; the whole rewrite was over a hundred times this.
  EXPECT_LT(total, 4LL * kSteps * static_cast<long long>(report.size())) << total;
}

const std::string kFiveSteps = R"(
async def workflow(ctx):
    out = []
    for p in ["one", "two", "three", "four", "five"]:
        out.append(await agent(p))
    return ",".join(out)
)";

TEST(ResumeCacheRun, AKilledRunIsResumedFromWhatItWrote) {
  RuntimeOptions options;
  options.cache_path = testing::home() / "killed.json";
  const fs::path cwd = testing::make_dir("project");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The program dies at step four, with no chance to write anything more.
    StepRunner runner = [](const Json& in, const engine::CancelCheck&) -> std::string {
      if (in["prompt"] == "four") ::kill(::getpid(), SIGKILL);
      return "R:" + in["prompt"].get<std::string>();
    };
    run_workflow_script(runner, cwd, kFiveSteps, "", options);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // A crash in the middle of the next line leaves it torn.
  {
    std::ofstream torn(*options.cache_path, std::ios::app);
    torn << line(3, "R:four", step_digest("explore", false, "four")).substr(0, 30);
  }

  std::vector<std::string> statuses, ran;
  options.status = [&](const std::string& s) { statuses.push_back(s); };
  StepRunner runner = [&](const Json& in, const engine::CancelCheck&) -> std::string {
    ran.push_back(in["prompt"]);
    return "R:" + in["prompt"].get<std::string>();
  };
  EXPECT_EQ(run_workflow_script(runner, cwd, kFiveSteps, "", options), "R:one,R:two,R:three,R:four,R:five");
  EXPECT_EQ(statuses, (std::vector<std::string>{"↺ step 1 resumed from cache", "↺ step 2 resumed from cache",
                                                "↺ step 3 resumed from cache"}));
  EXPECT_EQ(ran, (std::vector<std::string>{"four", "five"}));
  EXPECT_FALSE(fs::exists(*options.cache_path));
}

}  // namespace
}  // namespace kestrove::agents
