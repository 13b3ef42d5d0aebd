// What the exec guard costs a shell command: the same run_command with and
// without the guard (a deny rule on git push, as a user would have), for a
// command that starts nothing (`true`), one that starts 200 programs, and
// the same with 1, 10 and 100 rules (the cost per start must not grow with
// the rules beyond their lookup).
//
//   exec_guard_bench [benchmark flags]
//   exec_guard_bench --run [--guard] COMMAND   one run_command of COMMAND in
//                                              the current folder (for
//                                              bench/exec_guard.sh)
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove_cli/engine/exec_guard.hpp"
#include "kestrove_cli/tools/shell.hpp"

namespace {

using kestrove::engine::ExecGuardPolicy;
using kestrove::engine::ExecGuardScope;

std::shared_ptr<const ExecGuardPolicy> policy_with(int rules) {
  auto policy = std::make_shared<ExecGuardPolicy>();
  policy->deny.push_back("Bash(git push*)");
  for (int i = 1; i < rules; ++i) policy->deny.push_back("Bash(program" + std::to_string(i) + " *)");
  policy->can_answer = false;
  return policy;
}

std::string run(const std::string& command, bool guard, int rules = 1) {
  ExecGuardScope scope(guard ? policy_with(rules) : nullptr);
  // A build may take long: the call's time-out is not the figure.
  return kestrove::tools::run_command(std::filesystem::current_path().string(),
                                      kestrove::common::Json{{"command", command}, {"timeout", 7200}});
}

void BM_RunTrue(benchmark::State& state) {
  const bool guard = state.range(0) != 0;
  run("true", guard);  // the machine's one-time probe is not the figure
  for (auto _ : state) benchmark::DoNotOptimize(run("true", guard));
}
BENCHMARK(BM_RunTrue)->ArgName("guard")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_TwoHundredStarts(benchmark::State& state) {
  const bool guard = state.range(0) != 0;
  const int rules = static_cast<int>(state.range(1));
  const std::string command = "i=0; while [ $i -lt 200 ]; do /bin/true; i=$((i+1)); done";
  run("true", guard, rules);
  for (auto _ : state) benchmark::DoNotOptimize(run(command, guard, rules));
}
BENCHMARK(BM_TwoHundredStarts)
    ->ArgNames({"guard", "rules"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 10})
    ->Args({1, 100})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--run") == 0) {
    const bool guard = std::strcmp(argv[2], "--guard") == 0;
    if (guard && argc < 4) return 2;
    const std::string out = run(argv[guard ? 3 : 2], guard);
    if (out.find("(exit code 0)") == std::string::npos) {
      std::cerr << out << "\n";
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
