#pragma once
// Script workflows: a Python program that defines `async def workflow(ctx)`
// and reaches sub-agents only through agent/parallel/pipeline/phase/log.
// The script runs in Debian's /usr/bin/python3, started in a session of its
// own with its standard streams on pipes. The interpreter is two processes:
// a relay that keeps the channel to this program and never runs script code,
// and the script process it forks. Both confine themselves before the script
// runs: resource limits, a parent-death signal, Landlock (file reads only
// beneath the Python installation; no TCP, no signals out of the domain),
// no capabilities and a seccomp allow-list (workflow_sandbox.hpp), and where
// user namespaces allow it a private mount namespace whose whole file system
// is the Python installation, read-only (under Landlock it hides the
// metadata Landlock leaves visible; without Landlock it is the file wall
// alone; without either a script is refused). The script's names are
// checked as a first filter and it runs in a namespace with a short list of
// built-ins. Every agent step comes back to this process through the relay
// and runs here through the agent's sub-agent runner, at most `concurrency`
// at once, with a ceiling on the number of steps and a resume cache for
// re-runs. Neither this program nor the relay waits on a full pipe: their
// lines are queued and written as the pipe takes them, so a script that
// does not read holds nothing up, the cancel check included.
#include <chrono>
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

/// The most one agent step may hold: its prompt, type and description, in
/// UTF-8 bytes. A larger step is refused when the script creates it.
inline constexpr std::size_t MAX_STEP_BYTES = 4u << 20;
/// The most this program may hold for the steps handed to it and not
/// answered yet (waiting for a slot or running). A step counts its texts
/// HELD_STEP_COPIES times and 1 KiB besides. The interpreter's memory limit
/// does not cover them, so past this the script waits for room, with one
/// status line saying so; a single step always goes.
inline constexpr std::size_t MAX_HELD_STEP_BYTES = 64u << 20;
/// How many times over a step's texts are held while it runs: its input,
/// and the sub-agent's own copies (its prompt, its conversation, each model
/// request as built and as sent); about 8.5 measured with real sub-agents.
inline constexpr std::size_t HELD_STEP_COPIES = 9;
/// The longest status line a script sends, in characters; longer ones are
/// cut before they leave the script.
inline constexpr std::size_t MAX_STATUS_TEXT = 2000;
/// The longest line of the channel to the interpreter, in bytes.
inline constexpr std::size_t MAX_PROTOCOL_LINE = 64u << 20;
/// How a run ends when the interpreter breaks the channel's rules (a line
/// that is not a well-formed message, a number out of range, a line or a
/// step over its limit).
inline constexpr std::string_view WORKFLOW_PROTOCOL_ERROR =
    "ERROR: the workflow script broke the runtime's protocol";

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

/// Status output of one run, bounded: each line is cut at MAX_STATUS_CHARS
/// characters and at most MAX_STATUS_PER_SECOND lines a second are shown;
/// the lines past that are counted and shown as one line "… N status lines
/// skipped" before the next line shown and when the run ends. Owned by one
/// thread.
class StatusThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t MAX_STATUS_CHARS = 500;
  static constexpr int MAX_STATUS_PER_SECOND = 20;

  explicit StatusThrottle(std::function<void(const std::string&)> out) : out_(std::move(out)) {}
  void line(const std::string& text, Clock::time_point now = Clock::now());
  /// Shows the count of lines skipped since the last line shown, if any.
  void finish();

 private:
  std::function<void(const std::string&)> out_;
  bool started_ = false;
  Clock::time_point window_{};
  int shown_ = 0;
  long long skipped_ = 0;
};

/// Ways around the walls, for the tests of each wall alone; nothing else
/// sets them.
struct RuntimeTesting {
  /// No namespace check, and the real open, os and ctypes in the script's
  /// namespace: only the operating system stands in the way.
  bool real_modules = false;
  bool without_seccomp = false;
  /// Neither Landlock nor the private mount namespace.
  bool without_landlock = false;
  /// Behave as on a kernel without Landlock, and without private mount
  /// namespaces too.
  bool landlock_missing = false;
  bool mount_namespace_missing = false;
};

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
  RuntimeTesting testing;  ///< tests only
  std::string python = std::string(WORKFLOW_PYTHON);
  int cpu_seconds = 600;  ///< the interpreter's own CPU time (not the agents')
  std::size_t memory_bytes = 1u << 30;  ///< the address space of each interpreter process
  std::size_t step_bytes = MAX_STEP_BYTES;
  std::size_t held_step_bytes = MAX_HELD_STEP_BYTES;
};

/// One run of a script. Never throws: the report, or a text beginning
/// "ERROR: " (a workflow failure: interruption, the ceiling, a script
/// without `workflow`, a refused name, an interpreter that could not be
/// confined), "ERROR: workflow script has a syntax error: …", or "ERROR
/// running workflow: <type>: <message>" (anything else the script raised, a
/// sub-agent's rate limit included, or an interpreter that died). The
/// cancel check ends the interpreter's process group at once with "ERROR:
/// workflow interrupted"; the CPU limit ends it with a text naming it; a
/// broken channel ends it with WORKFLOW_PROTOCOL_ERROR. A failed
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
