#pragma once
// Hooks: shell commands the user attaches to points of a session (before and
// after a side-effecting tool call, session start and end, prompt submission,
// compaction, task and sub-agent stop). They are configured under `hooks` in
// the user's and the project's settings files, run through /bin/sh in the
// working folder with the hook variables added to the environment, and can
// add text to the model's context, show a message, or refuse a tool call or
// a prompt through their exit status.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrove::engine {

/// The events that are fired. Other event names in a settings file are
/// loaded and never fired.
namespace hook_event {
inline constexpr std::string_view PreToolUse = "PreToolUse";
inline constexpr std::string_view PostToolUse = "PostToolUse";
inline constexpr std::string_view UserPromptSubmit = "UserPromptSubmit";
inline constexpr std::string_view SessionStart = "SessionStart";
inline constexpr std::string_view SessionEnd = "SessionEnd";
inline constexpr std::string_view PreCompact = "PreCompact";
inline constexpr std::string_view Stop = "Stop";
inline constexpr std::string_view SubagentStop = "SubagentStop";
}  // namespace hook_event

/// How long one hook command may run before it is killed with everything it
/// started (a hook runs in an enclosure of its own, dies with the program,
/// and ends at once when a stop signal arrives while it runs).
inline constexpr std::chrono::milliseconds HOOK_TIMEOUT{60000};

/// The largest hook variable value (in bytes) put into the environment.
/// Linux refuses to start a program when one environment entry reaches
/// 128 KiB; a larger value (or one holding a NUL byte) is written to a
/// private temporary file instead, named by the variable <NAME>_FILE, while
/// <NAME> itself is set empty.
inline constexpr std::size_t HOOK_ENV_VALUE_LIMIT = 120 * 1024;

/// One configured hook.
struct HookRule {
  /// The shell command text (never empty in a loaded table).
  std::string command;
  /// For tool events: a regular expression searched anywhere in the tool
  /// name; empty matches every tool. Lifecycle events ignore it.
  std::string matcher;

  bool operator==(const HookRule&) const = default;
};

/// The outcome of running the hooks of one event.
struct HookResult {
  /// False only when a PreToolUse hook (tool hooks) or a UserPromptSubmit
  /// hook (lifecycle hooks) exited with a non-zero status.
  bool allowed = true;
  /// The non-empty messages: joined by "; " for tool hooks, by a line break
  /// for lifecycle hooks.
  std::string text;
  /// Warnings about how the hooks were run (a variable passed through a
  /// file). The caller shows each as a yellow status line whatever the
  /// event, also when it ignores text.
  std::vector<std::string> notices;
};

/// Hook variables added to the environment of a lifecycle hook, in order
/// (a later entry of the same name wins).
using HookVariables = std::vector<std::pair<std::string, std::string>>;

/// The hooks of one agent: event name to rules in run order. Built once
/// (load_hooks) and then only read: run and run_lifecycle are const and may
/// be called from several threads at once.
class HookTable {
 public:
  HookTable() = default;

  /// Appends a rule to an event (a rule with an empty command is ignored).
  void add(std::string_view event, HookRule rule);
  /// The rules of an event, in run order (empty when it has none).
  const std::vector<HookRule>& rules(std::string_view event) const;
  /// Every event with at least one rule.
  const std::map<std::string, std::vector<HookRule>, std::less<>>& events() const { return events_; }

  /// The per-command time limit (HOOK_TIMEOUT unless changed; tests
  /// shorten it).
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  /// The environment value limit (HOOK_ENV_VALUE_LIMIT unless changed).
  void set_env_value_limit(std::size_t bytes) { env_value_limit_ = bytes; }

  /// Runs the tool hooks of event (PreToolUse, PostToolUse) for one call:
  /// every rule whose matcher (a valid regular expression) is found in the
  /// tool name, in order, with KESTROVE_EVENT, KESTROVE_TOOL,
  /// KESTROVE_TOOL_INPUT (the input as one-line JSON, ", " and ": "
  /// separators, non-ASCII as \u escapes) and KESTROVE_FILE (the input's
  /// `path`). A PreToolUse hook exiting non-zero refuses the call (message:
  /// its first 500 characters of output, or "blocked by hook (exit <n>)");
  /// other non-empty output adds its first 300 characters; a hook that cannot
  /// start or times out adds "hook error: <description>" and refuses nothing.
  /// All matching rules run. Never throws.
  HookResult run(std::string_view event, std::string_view tool, const nlohmann::ordered_json& input,
                 const std::filesystem::path& cwd) const;

  /// Runs every rule of a lifecycle event in order (matchers are not
  /// consulted) with KESTROVE_EVENT and the given variables. A
  /// UserPromptSubmit hook exiting non-zero refuses the prompt (text: its
  /// first 500 characters of output, or "prompt blocked by hook (exit <n>)");
  /// other non-empty output adds its first 2000 characters; start failures
  /// and time-outs add "hook error: <description>". Never throws.
  HookResult run_lifecycle(std::string_view event, const std::filesystem::path& cwd,
                           const HookVariables& extra = {}) const;

 private:
  std::map<std::string, std::vector<HookRule>, std::less<>> events_;
  std::chrono::milliseconds timeout_ = HOOK_TIMEOUT;
  std::size_t env_value_limit_ = HOOK_ENV_VALUE_LIMIT;
};

/// The hooks table of a working folder: the user's settings file, then the
/// project's (for every event the user's rules come first). A file that is
/// missing, unreadable, not valid JSON or not an object adds nothing; so do
/// a `hooks` value that is not an object, an event value that is not a list,
/// and rules that are not objects, whose command is not a non-empty text or
/// whose matcher is neither a text nor null (each of those also makes its
/// file a settings problem: see hook_entry_problem). Never throws.
/// Thread-safe.
HookTable load_hooks(const std::filesystem::path& cwd);

/// Why one entry of a settings file's `hooks.<event>` list cannot guard
/// anything, "" when it can: not an object, a `command` that is missing or
/// not a non-empty text, a `matcher` that is neither null nor a text, or one
/// that is not a valid regular expression. Such a file is a settings
/// problem (the run fails closed), not a hook skipped without a word.
std::string hook_entry_problem(std::string_view event, std::size_t index, const nlohmann::ordered_json& entry);

/// Appends hook text to the pending context of the next prompt, joined to
/// earlier pending text by one line break; empty text changes nothing.
void append_pending_context(std::string& pending, std::string_view text);

}  // namespace kestrove::engine
