#pragma once
// Agent types: the personas a sub-agent can take. Four are built in; users
// add more as Markdown files in ~/.kestrove/agents and in the project's
// .kestrove/agents folder (a small front-matter block, the body is the
// persona's system prompt).
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::agents {

/// The four read tools.
inline constexpr std::array<std::string_view, 4> READONLY_TOOLS{"read_file", "list_dir", "glob",
                                                                "grep"};
/// The two web tools.
inline constexpr std::array<std::string_view, 2> WEB_TOOLS{"web_search", "web_fetch"};
/// Every tool an agent file may name, in this order. None of them is a tool
/// the agent loop answers itself, so agent types cannot delegate further.
inline constexpr std::array<std::string_view, 12> ALL_SUBAGENT_TOOLS{
    "read_file",  "list_dir",   "glob",          "grep",        "diagnostics", "write_file",
    "edit_file",  "multi_edit", "notebook_edit", "run_command", "web_search",  "web_fetch"};
/// The tools that change files or run commands.
inline constexpr std::array<std::string_view, 5> SIDE_EFFECTING{
    "edit_file", "multi_edit", "write_file", "run_command", "notebook_edit"};

/// Whether the name is one of SIDE_EFFECTING.
bool is_side_effecting(std::string_view tool);

/// One sub-agent persona.
struct AgentType {
  std::string name;         ///< the `task` tool's subagent_type
  std::string description;  ///< one line
  std::string prompt;       ///< system prompt; "{cwd}" stands for the run folder
  std::vector<std::string> tools;  ///< allow-list: only these are offered and allowed
  std::optional<std::string> model;  ///< pinned model; none: routed
  std::string source = "builtin";    ///< "builtin", "user", "project" or "skill"

  /// True when one of the tools is side-effecting.
  bool writable() const;
};

/// explore (the default type), general, reviewer, web-researcher, in this
/// order. Thread-safe.
const std::vector<AgentType>& builtin_agents();

/// The name of the default type.
inline constexpr std::string_view DEFAULT_AGENT_TYPE = "explore";

/// A `tools` value of an agent file as a tool list: empty, "read-only",
/// "readonly" or "read_only" give READONLY_TOOLS; "*", "all" or "any"
/// ALL_SUBAGENT_TOOLS; "web" or "research" WEB_TOOLS (these words in any
/// case); otherwise the names separated by commas or line breaks that are in
/// ALL_SUBAGENT_TOOLS (compared exactly), in the given order, or
/// READONLY_TOOLS when none is. Pure.
std::vector<std::string> resolve_tools(std::string_view value);

/// An agent file's text as a type: name from the front matter or else
/// file_stem, the description ("Custom agent: <name>" when empty), tools,
/// model (empty is none) and the trimmed body as the prompt. None when the
/// name comes out empty or the body is blank. Pure.
std::optional<AgentType> parse_agent_file(std::string_view text, const std::string& file_stem,
                                          const std::string& source);

/// The types for a working folder: the built-ins, then the `.md` files
/// directly in ~/.kestrove/agents (source "user"), then those of
/// <cwd>/.kestrove/agents (source "project"), each folder's files in
/// ascending name order. A later type replaces an earlier one of the same
/// name in its place; new names follow. Folders are read at every call; an
/// unreadable folder or file adds nothing. Never throws. Thread-safe.
std::vector<AgentType> load_agents(const std::filesystem::path& cwd);

/// The type whose name equals the trimmed name exactly, or none.
/// Thread-safe.
std::optional<AgentType> get_agent(const std::filesystem::path& cwd, std::string_view name);

}  // namespace kestrove::agents
