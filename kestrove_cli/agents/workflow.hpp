#pragma once
// Workflows: several sub-agents in a fixed shape doing one larger job. A
// static workflow is an ordered list of stages whose agents run in
// parallel; each stage's combined report reaches the next through "{prev}",
// and "{args}" carries the task text. Static workflows come from five
// built-ins, from `<name>.md` files in the project's .kestrove/workflows
// folder (front matter and a JSON body), or from inline stages the model
// writes. Script workflows (`<name>.py`, the built-in deep-review) share the
// folder and the catalogue; they are run by the script runtime.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_cli/engine/adapters/base.hpp"

namespace kestrove::agents {

/// One agent entry of a stage.
struct StageAgent {
  std::string type = "explore";  ///< the agent type (subagent_type)
  std::string prompt;            ///< may hold "{args}" and "{prev}"
};

/// One stage: its agents run in parallel.
struct Stage {
  std::string name;
  std::vector<StageAgent> agents;
  bool verify = false;  ///< passed to every agent of the stage
};

/// A static workflow.
struct Workflow {
  std::string name;
  std::string description;
  std::vector<Stage> stages;
  std::string source = "builtin";  ///< "builtin", "project" or "adhoc"
};

/// A script workflow (run by the script runtime).
struct ScriptWorkflow {
  std::string name;
  std::string description;
  std::string script;
  std::string source = "builtin";  ///< "builtin" or "project"
};

/// The five static built-ins: review-changes, implement, research,
/// refactor, test-fix, in this order. Thread-safe.
const std::vector<Workflow>& builtin_workflows();

/// The built-in script workflows: deep-review. Thread-safe.
const std::vector<ScriptWorkflow>& dynamic_builtins();

/// The project's workflow folder: <cwd>/.kestrove/workflows.
std::filesystem::path workflow_dir(const std::filesystem::path& cwd);

/// A workflow file's text as a workflow, or why it is invalid.
struct ParsedWorkflowFile {
  std::optional<Workflow> workflow;
  std::string problem;  ///< empty when valid
};

/// Reads a `<name>.md` workflow: front matter as an agent file's (`name`,
/// default file_stem; `description`, default empty) and a body that is one
/// JSON object whose `stages` lists stage objects. Stages that are not
/// objects, agent entries that are not objects with a non-empty `prompt`,
/// and stages left without agents are dropped. Invalid when the body is not
/// a JSON object or no stage remains. Pure.
ParsedWorkflowFile parse_workflow_file(std::string_view text, const std::string& file_stem);

/// The description of a workflow script, from its leading comment lines
/// ("description:" lines or the first non-empty comment), else "dynamic
/// workflow". Pure.
std::string script_description(std::string_view script);

/// The static workflow of that (trimmed) name: the valid project file
/// `<name>.md`, else the last valid project file (in file-name order) whose
/// front matter names it so, else the built-in; none otherwise. A name
/// holding "/" or NUL, and "." or "..", match no file. Never throws.
std::optional<Workflow> load_workflow(const std::filesystem::path& cwd, std::string_view name);

/// The script workflow of that (trimmed) name: the project file
/// `<name>.py` when it is not blank (an unreadable one counts as blank),
/// else the built-in script of that name; none otherwise. Never throws.
std::optional<ScriptWorkflow> load_script_workflow(const std::filesystem::path& cwd,
                                                   std::string_view name);

/// A workflow from the model's inline stages: an object whose `stages`
/// holds the list, or the list itself. Each stage object takes its agents
/// from `agents`, or from `parallel` when that is absent or empty; agents
/// without a prompt and stages without agents are dropped; a stage without
/// a name is "stage<n>" (n its place among the kept stages). None when no
/// stage is kept; otherwise "workflow", "ad-hoc workflow", source "adhoc".
/// Pure.
std::optional<Workflow> from_spec(const engine::Json& inline_stages);

/// The number of agents over all stages. Pure.
std::size_t agent_count(const Workflow& workflow);

/// One catalogue line.
struct CatalogueEntry {
  std::string name;
  std::string description;
};

/// The catalogue of a working folder, in this order: the static built-ins;
/// the script built-ins (" (dynamic)"); the valid `.md` files in file-name
/// order under their given name (" (project)"); the non-blank `.py` files
/// in file-name order under their file name (" (project · dynamic)"). A
/// later entry of a name replaces the earlier one's description in its
/// place. Invalid files are left out; problems, when given, gets one line
/// per left-out file: "<file>: <why>". Never throws.
std::vector<CatalogueEntry> list_workflows(const std::filesystem::path& cwd,
                                           std::vector<std::string>* problems = nullptr);

/// The catalogue's names, in order.
std::vector<std::string> catalogue_names(const std::filesystem::path& cwd);

/// "<file>: <why>" when the project file `<name>.md` exists and is invalid;
/// empty otherwise.
std::string workflow_file_problem(const std::filesystem::path& cwd, std::string_view name);

}  // namespace kestrove::agents
