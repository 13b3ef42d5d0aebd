// The script-workflow runtime's own costs, with an instant fake step runner
// (no model, no sub-agent):
//   InterpreterStart  a script that returns at once: starting and confining
//                     the interpreter, checking the script, the round trip
//                     and the end of the process (target: under 100 ms);
//   BareInterpreter   the reference: `python3 -I -S -B -c pass` alone;
//   TwoHundredSteps   200 agent steps, 50 sequential and 150 in parallel
//                     groups, with status lines and the resume cache written
//                     after every step (target: under 1 s of overhead);
//   InterruptSpinning a script spinning in `while True: pass` is cancelled:
//                     the time from the cancel flag going up to the run's
//                     return, both interpreter processes ended (target:
//                     under 1 s; the runtime looks at the flag every 50 ms).
//   InterruptFullPipes a task logging without awaiting beside 60 steps
//                     answered with 4 KB reports, so that every pipe is
//                     full, cancelled at its first status line: the time
//                     from the cancel to the run's return (target: under 1 s).
//   HeldSteps         300 steps of one 1,000,000-character prompt handed to
//                     `parallel` at once, each step taking 20 ms: how much
//                     this program's own resident memory grows while they
//                     wait (rss_growth_mb; the script waits once the steps
//                     handed out count 64 MiB, each nine times its texts for
//                     the copies a real sub-agent makes, so the fake runner
//                     here grows by far less than that);
//   LongReport/N      a script returning a report of N million characters:
//                     one line of N MB read from the interpreter (the time
//                     grows with N, not with its square);
//   LongStatus/N      log() of N million characters: only the first 2000
//                     leave the script;
//   FirstStepOfMany/N `parallel` over N steps made by a generator, the
//                     ceiling lifted: the time from the start of the run to
//                     the first step reaching the step runner (the run is
//                     then cancelled); target: under 1 s for 1,000,000;
//   PromptsAlone/N    its reference: python3 making the N prompt texts alone;
//   AllStepsOfMany/N  the same fan-out run to its end with the resume cache,
//                     the instant runner: the time per step stays flat as N
//                     grows.
// Everything lives under a fresh HOME in $TMPDIR (default /tmp).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "common/process.hpp"
#include "kestrove_cli/agents/workflow_runtime.hpp"

namespace {

// This process's resident memory, in MB, as the kernel counts it.
double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// CPU time used by finished child processes (the interpreters), in ms.
double children_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

namespace fs = std::filesystem;
using kestrove::agents::RuntimeOptions;
using kestrove::agents::StepRunner;

fs::path bench_home() {
  static fs::path home = [] {
    const char* tmp = std::getenv("TMPDIR");
    fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / "kestrove-workflow-bench";
    fs::create_directories(dir);
    ::setenv("HOME", dir.c_str(), 1);
    return dir;
  }();
  return home;
}

const StepRunner kInstant = [](const kestrove::engine::Json& input, const kestrove::engine::CancelCheck&) {
  return "report of " + input["prompt"].get<std::string>();
};

void InterpreterStart(benchmark::State& state) {
  fs::path home = bench_home();
  RuntimeOptions options;
  double before = children_cpu_ms();
  for (auto _ : state) {
    std::string out = kestrove::agents::run_workflow_script(
        kInstant, home, "async def workflow(ctx):\n    return 'ok'\n", "", options);
    if (out != "ok") state.SkipWithError(out.c_str());
  }
  state.counters["interpreter_cpu_ms"] =
      benchmark::Counter((children_cpu_ms() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(InterpreterStart)->Unit(benchmark::kMillisecond);

void BareInterpreter(benchmark::State& state) {
  kestrove::common::ProcessOptions o;
  o.argv = {std::string(kestrove::agents::WORKFLOW_PYTHON), "-I", "-S", "-B", "-c", "pass"};
  double before = children_cpu_ms();
  for (auto _ : state) {
    auto r = kestrove::common::run_process(o);
    if (r.exit_code != 0) state.SkipWithError("python3 failed");
  }
  state.counters["interpreter_cpu_ms"] =
      benchmark::Counter((children_cpu_ms() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BareInterpreter)->Unit(benchmark::kMillisecond);

void TwoHundredSteps(benchmark::State& state) {
  fs::path home = bench_home();
  const std::string script = R"(
async def workflow(ctx):
    out = []
    for i in range(50):
        out.append(await agent("sequential %d" % i))
    with phase("fan out"):
        for g in range(3):
            out.extend(await parallel(agent("group %d item %d" % (g, i)) for i in range(50)))
    log("done")
    return str(len(out))
)";
  RuntimeOptions options;
  options.cache_path = home / "cache.json";
  options.status = [](const std::string&) {};
  double before = children_cpu_ms();
  for (auto _ : state) {
    std::string out = kestrove::agents::run_workflow_script(kInstant, home, script, "", options);
    if (out != "200") state.SkipWithError(out.c_str());
  }
  state.counters["interpreter_cpu_ms"] =
      benchmark::Counter((children_cpu_ms() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(TwoHundredSteps)->Unit(benchmark::kMillisecond);

void InterruptSpinning(benchmark::State& state) {
  fs::path home = bench_home();
  const std::string script =
      "async def workflow(ctx):\n    log('spinning')\n    while True:\n        pass\n";
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    std::atomic<bool> cancel{false};
    Clock::time_point raised{};
    RuntimeOptions options;
    options.cancelled = [&] { return cancel.load(); };
    options.status = [&](const std::string&) {
      raised = Clock::now();
      cancel = true;
    };
    std::string out = kestrove::agents::run_workflow_script(kInstant, home, script, "", options);
    const auto ended = Clock::now();
    if (out != "ERROR: workflow interrupted") state.SkipWithError(out.c_str());
    state.SetIterationTime(std::chrono::duration<double>(ended - raised).count());
  }
}
BENCHMARK(InterruptSpinning)->UseManualTime()->Unit(benchmark::kMillisecond);

void InterruptFullPipes(benchmark::State& state) {
  fs::path home = bench_home();
  const std::string script = R"(
async def crunch():
    for i in range(3000):
        sum(range(2000)); log("checked item %d" % i)
    return "crunched"
async def workflow(ctx):
    r = await parallel(*[agent("review file %d" % i) for i in range(60)], crunch())
    return "reviews: %d" % (len(r) - 1)
)";
  const StepRunner reports = [](const kestrove::engine::Json&, const kestrove::engine::CancelCheck&) {
    return std::string(4096, 'r');
  };
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    std::atomic<bool> cancel{false};
    Clock::time_point raised{};
    RuntimeOptions options;
    options.cancelled = [&] { return cancel.load(); };
    options.status = [&](const std::string&) {
      if (!cancel.exchange(true)) raised = Clock::now();
    };
    std::string out = kestrove::agents::run_workflow_script(reports, home, script, "", options);
    const auto ended = Clock::now();
    if (out != "ERROR: workflow interrupted") state.SkipWithError(out.c_str());
    state.SetIterationTime(std::chrono::duration<double>(ended - raised).count());
  }
}
BENCHMARK(InterruptFullPipes)->UseManualTime()->Unit(benchmark::kMillisecond);

void HeldSteps(benchmark::State& state) {
  fs::path home = bench_home();
  const std::string script =
      "async def workflow(ctx):\n"
      "    prompt = 'x' * 1_000_000\n"
      "    reports = await parallel(agent(prompt) for i in range(300))\n"
      "    return str(len(reports))\n";
  std::mutex mu;
  double peak = 0;
  const StepRunner slow = [&](const kestrove::engine::Json&, const kestrove::engine::CancelCheck&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double now = rss_mb();
    std::lock_guard lock(mu);
    peak = std::max(peak, now);
    return std::string("r");
  };
  RuntimeOptions options;
  options.status = [](const std::string&) {};
  double growth = 0;
  for (auto _ : state) {
    const double before = rss_mb();
    peak = before;
    std::string out = kestrove::agents::run_workflow_script(slow, home, script, "", options);
    if (out != "300") state.SkipWithError(out.c_str());
    growth = std::max(growth, peak - before);
  }
  state.counters["rss_growth_mb"] = benchmark::Counter(growth);
}
BENCHMARK(HeldSteps)->Unit(benchmark::kMillisecond)->Iterations(1);

void LongReport(benchmark::State& state) {
  fs::path home = bench_home();
  const std::string script = "async def workflow(ctx):\n    return 'x' * (" + std::to_string(state.range(0)) +
                             " * 1000000)\n";
  RuntimeOptions options;
  for (auto _ : state) {
    std::string out = kestrove::agents::run_workflow_script(kInstant, home, script, "", options);
    if (out.size() != static_cast<std::size_t>(state.range(0)) * 1000000) state.SkipWithError(out.substr(0, 200).c_str());
  }
}
BENCHMARK(LongReport)->Arg(15)->Arg(30)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(2);

void LongStatus(benchmark::State& state) {
  fs::path home = bench_home();
  const std::string script = "async def workflow(ctx):\n    log('x' * (" + std::to_string(state.range(0)) +
                             " * 1000000))\n    return 'ok'\n";
  RuntimeOptions options;
  options.status = [](const std::string&) {};
  for (auto _ : state) {
    std::string out = kestrove::agents::run_workflow_script(kInstant, home, script, "", options);
    if (out != "ok") state.SkipWithError(out.c_str());
  }
}
BENCHMARK(LongStatus)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(2);

void FirstStepOfMany(benchmark::State& state) {
  fs::path home = bench_home();
  const std::string script = "async def workflow(ctx):\n"
                             "    return len(await parallel(agent('t%d' % i) for i in range(" +
                             std::to_string(state.range(0)) + ")))\n";
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    std::atomic<bool> cancel{false};
    Clock::time_point first{};
    const StepRunner stop = [&](const kestrove::engine::Json&, const kestrove::engine::CancelCheck&) {
      if (!cancel.exchange(true)) first = Clock::now();
      return std::string("r");
    };
    RuntimeOptions options;
    options.ceiling = 0;
    options.cancelled = [&] { return cancel.load(); };
    const auto started = Clock::now();
    std::string out = kestrove::agents::run_workflow_script(stop, home, script, "", options);
    if (!cancel.load()) state.SkipWithError(out.c_str());
    state.SetIterationTime(std::chrono::duration<double>(first - started).count());
  }
}
void AllStepsOfMany(benchmark::State& state) {
  fs::path home = bench_home();
  const std::string script = "async def workflow(ctx):\n"
                             "    return len(await parallel(agent('t%d' % i) for i in range(" +
                             std::to_string(state.range(0)) + ")))\n";
  RuntimeOptions options;
  options.ceiling = 0;
  options.cache_path = home / "many.json";
  for (auto _ : state) {
    std::string out = kestrove::agents::run_workflow_script(kInstant, home, script, "", options);
    if (out != std::to_string(state.range(0))) state.SkipWithError(out.substr(0, 200).c_str());
  }
  state.counters["us_per_step"] = benchmark::Counter(
      static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(AllStepsOfMany)->Arg(10000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The reference for FirstStepOfMany: a bare interpreter making the prompts
// alone, which no script that makes that many steps can beat.
void PromptsAlone(benchmark::State& state) {
  kestrove::common::ProcessOptions o;
  o.argv = {std::string(kestrove::agents::WORKFLOW_PYTHON), "-I", "-S", "-B", "-c",
            "p = ['t%d' % i for i in range(" + std::to_string(state.range(0)) + ")]"};
  for (auto _ : state) {
    auto r = kestrove::common::run_process(o);
    if (r.exit_code != 0) state.SkipWithError("python3 failed");
  }
}
BENCHMARK(PromptsAlone)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK(FirstStepOfMany)->Arg(20000)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
