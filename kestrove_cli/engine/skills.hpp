#pragma once
// Skills: packaged instruction bundles the model invokes by name. Five are
// built in; more come from SKILL.md files in skill folders. Only a catalogue
// of names and one-line descriptions goes into the system prompt; the full
// text is rendered when a skill is invoked.
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_cli/engine/services.hpp"

namespace kestrove::engine {

/// A skill record: name, description, body, folder (none for built-ins),
/// source ("builtin", "user" or "project"), the sub-agent flag, and the
/// model and allowed tools of a sub-agent skill.
using Skill = SkillInfo;

/// A built-in skill as compiled into the program.
struct BuiltinSkill {
  std::string_view name;
  std::string_view description;
  bool subagent;
  std::span<const std::string_view> allowed_tools;
  std::string_view body;
};

/// commit, pr, review, changelog, test-fix, in this order.
extern const std::array<BuiltinSkill, 5> BUILTIN_SKILLS;

/// The built-in skills as records, in BUILTIN_SKILLS order. Thread-safe.
std::vector<Skill> builtin_skills();

/// SKILL.md split into its front matter and body.
struct SkillFile {
  /// The "key: value" lines, keys lower-cased and trimmed, values trimmed
  /// (quotes kept), in file order; a later duplicate wins on lookup.
  std::vector<std::pair<std::string, std::string>> front_matter;
  /// The text after the front matter, leading line breaks removed.
  std::string body;
  /// The file starts with "---" but no closing line follows: the whole
  /// file is the body.
  bool unterminated = false;

  /// The value of the last line with that (lower-case) key, or none.
  std::optional<std::string> get(std::string_view key) const;
};

/// Splits a SKILL.md text. A text that does not start with "---", or whose
/// front matter never ends, has no front matter and is all body. Pure.
SkillFile parse_skill_file(std::string_view text);

/// A tool-list value as written in front matter: brackets and blanks
/// stripped, "*"/"all" the twelve ordinary tools, "read-only"/"readonly"
/// the four read tools, else the comma-separated items unquoted. Pure.
std::vector<std::string> parse_tool_list(std::string_view value);

/// The skills of folder (the run's folder): the built-ins, then
/// ~/.claude/skills (user) and <folder>/.claude/skills (project), then
/// ~/.kestrove/skills (user) and <folder>/.kestrove/skills (project). A
/// later skill replaces an earlier one of the same name in its place; new
/// names follow in the order they appear. Never throws. Each skipped
/// SKILL.md (unreadable, without a name or body) and each front matter
/// without a closing line adds one line to notices when given.
/// Thread-safe.
std::vector<Skill> load_skills(const std::filesystem::path& folder,
                               std::vector<std::string>* notices = nullptr);

/// The catalogue for the system prompt: a blank line, "## Available
/// skills", one line of instruction, then "- <name>: <description>" per
/// skill. Empty when there are no skills. Never throws. Thread-safe.
std::string catalog(const std::filesystem::path& folder);

/// The skill whose name equals name (surrounding blanks removed), or none.
/// Thread-safe.
std::optional<Skill> get_skill(const std::filesystem::path& folder, const std::string& name);

/// The text handed to the model when skill is invoked inline: heading,
/// description, the bundle folder and up to 40 bundled files when it has a
/// folder, a blank line and the body. Never throws. Thread-safe.
std::string render(const Skill& skill);

/// The skills service of the agent loop, backed by the functions above
/// (the folders are read at every call). Thread-safe.
class ProjectSkills : public Skills {
 public:
  std::vector<std::string> names(const std::filesystem::path& cwd) const override;
  std::optional<SkillInfo> get(const std::filesystem::path& cwd,
                               const std::string& name) const override;
  std::string render(const SkillInfo& skill) const override;
};

}  // namespace kestrove::engine
