#pragma once
// Script workflows: a Python program that defines `async def workflow(ctx)`
// and reaches sub-agents only through agent/parallel/pipeline/phase/log.
// The script runs in Debian's /usr/bin/python3 as a child process that
// confines itself (resource limits, no new privileges, a system-call filter
// that forbids starting processes, opening files for writing and opening
// sockets) before the script is even parsed; the script's names are
// checked, and it runs in a namespace with a short list of built-ins. Every
// agent step comes back to this process over a private pipe and runs here
// through the agent's sub-agent runner, at most `concurrency` at once, with
// a ceiling on the number of steps and a resume cache for re-runs.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove_cli/engine/adapters/base.hpp"

namespace kestrove::agents {

/// The interpreter of workflow scripts: Debian's, never the first python3
/// on PATH.
inline constexpr std::string_view WORKFLOW_PYTHON = "/usr/bin/python3";

/// Runs one sub-agent for a SubagentCall input ({description, prompt,
/// subagent_type, verify}) with a cancel check and returns its report; may
/// throw engine::RateLimited. Called on pool threads.
using StepRunner =
    std::function<std::string(const engine::Json& input, const engine::CancelCheck& cancel)>;

/// The settings read from the environment when a runtime is made:
/// KESTROVE_WORKFLOW_CONCURRENCY (default 16, at least 1),
/// KESTROVE_WORKFLOW_MAX_AGENTS (default 1000; 0 or less: no ceiling) and
/// KESTROVE_WORKFLOW_NO_RESUME ("1", "true" or "on": no resume cache).
struct WorkflowSettings {
  int concurrency = 16;
  long long max_agents = 1000;
  bool no_resume = false;
  static WorkflowSettings from_env();
};

/// The resume cache key of a run: the first 16 lower-case hexadecimal
/// digits of the SHA-1 of the script, NUL, the argument text, NUL and the
/// working folder (so another project never reuses this one's steps). Pure.
std::string resume_key(std::string_view script, std::string_view args,
                       const std::filesystem::path& cwd);

/// ~/.kestrove/workflow_runs/<key>.json.
std::filesystem::path resume_cache_path(const std::string& key);

/// The input digest of a step: 40-digit SHA-1 of type, NUL, "1" or "0" for
/// verify, NUL and the prompt. Pure.
std::string step_digest(std::string_view type, bool verify, std::string_view prompt);

/// The system-call filter the interpreter installs on itself, as the bytes
/// of a classic BPF program for this machine. Throws std::runtime_error when
/// it cannot be built. Thread-safe.
std::string interpreter_filter();

/// How one run behaves.
struct RuntimeOptions {
  /// Status lines ("▸ <phase>", log/print, "↺ step N resumed from cache"),
  /// called on the calling thread only.
  std::function<void(const std::string&)> status;
  /// The agent's cancel flag; polled on the calling thread only.
  engine::CancelCheck cancelled;
  int concurrency = 16;
  long long ceiling = 1000;  ///< 0 or less: none
  std::optional<std::filesystem::path> cache_path;  ///< none: no resume cache
  /// Check the script's names before running it. Only tests of the
  /// process confinement turn this off.
  bool check_names = true;
  std::string python = std::string(WORKFLOW_PYTHON);
  int cpu_seconds = 600;  ///< the interpreter's own CPU time (not the agents')
};

/// One run of a script. Never throws: the report, or a text beginning
/// "ERROR: " (a workflow failure: interruption, the ceiling, a script
/// without `workflow`, a refused name, an interpreter that could not be
/// confined), "ERROR: workflow script has a syntax error: …", or "ERROR
/// running workflow: <type>: <message>" (anything else the script raised, a
/// sub-agent's rate limit included, or an interpreter that died). A failed
/// run tells its running sub-agents to stop and waits for them before it
/// returns; the cache file is deleted on success and kept on failure.
std::string run_workflow_script(const StepRunner& runner, const std::filesystem::path& cwd,
                                const std::string& script, const std::string& args,
                                const RuntimeOptions& options);

/// run_workflow_script with the settings of the environment and the resume
/// cache of (script, args, cwd).
std::string run_dynamic_workflow(const StepRunner& runner, const std::filesystem::path& cwd,
                                 const std::string& script, const std::string& args,
                                 const std::function<void(const std::string&)>& status,
                                 const engine::CancelCheck& cancelled);

/// The Python side of the runtime (workflow_driver.py). Defined in a file
/// generated at build time.
extern const char* const WORKFLOW_DRIVER;

}  // namespace kestrove::agents
