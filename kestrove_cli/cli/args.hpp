#pragma once
// The task command line: every command line that is not a sub-command is
// parsed into an option record (getopt_long: long options, unique prefixes,
// "--opt=value", an optional value for --resume) and then into the run's
// Config, with the permission mode and the saved switches settled.
#include <optional>
#include <string>
#include <vector>

#include "common/style.hpp"
#include "kestrove_cli/engine/config.hpp"

namespace kestrove::cli {

/// The option record of one task command line.
struct TaskOptions {
  std::vector<std::string> task_words;
  bool headless = false;  ///< -p / --print
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> cwd;
  bool auto_mode = false;
  bool accept_edits = false;
  bool plan = false;
  bool default_mode = false;
  bool bypass_permissions = false;  ///< --unattended
  bool cont = false;                ///< -c / --continue
  /// --resume's value: the id given, or "__pick__" when it came without one.
  std::optional<std::string> resume;
  bool fork = false;
  std::optional<bool> browser;  ///< --browser / --no-browser, the last one wins
  bool chrome = false;
  bool headed = false;
  std::optional<int> max_iterations;
  std::optional<bool> mouse;  ///< --mouse / --no-mouse, the last one wins
  bool inline_ui = false;
  bool tui = false;
};

/// The outcome of parsing: either options to run with, or a status with the
/// text to print (help and version on standard output, usage errors on
/// standard error).
struct ParseResult {
  std::optional<TaskOptions> options;
  int status = 0;
  std::string out;
  std::string err;
};

/// Parses the arguments after the program name. Help and version end with
/// status 0; an unknown or ambiguous option, a missing or malformed value
/// and stray words end with status 2. Not thread-safe (getopt_long keeps
/// global state).
ParseResult parse_args(const std::vector<std::string>& args);

/// The whole --help text (usage, description, options, command list).
std::string help_text();

/// The one-line usage synopsis.
std::string usage_line();

/// The run a task command line asks for, or why there is none.
struct RunPlan {
  std::optional<engine::Config> config;
  /// Whether a front end other than the headless one runs (no -p and
  /// standard output is a terminal).
  bool interactive = false;
  bool inline_ui = false;
  /// When config is none: the exit status and the line for standard error.
  int status = 0;
  std::vector<common::Span> error;
};

/// Builds the run's Config from the option record: the task, the
/// interactive choice, the resume value, the permission mode (--unattended,
/// --plan, --accept-edits, --default, else "auto"; KESTROVE_MODE plays no
/// part), --max-iterations only when given, and the browser, chrome, headed
/// and mouse switches (an option first; else, when the switch's variable is
/// absent from the environment, the saved setting). Reads the environment
/// and the settings files. Thread-safe.
RunPlan plan_run(const TaskOptions& options, bool stdout_is_tty);

}  // namespace kestrove::cli
