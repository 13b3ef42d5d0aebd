#pragma once
// What the interactive front ends share about slash commands (the built-in
// table, the help text, the menu list with skills and custom commands, the
// fixed init and design prompts) and the expansion of "@path" mentions that
// the agent applies to every prompt. Each front end dispatches commands
// itself; this module gives names, descriptions and texts only.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove_cli/engine/services.hpp"

namespace kestrove::engine {

/// One built-in slash command: name (without "/") and menu description.
struct SlashCommand {
  std::string_view name;
  std::string_view description;
};

/// The built-in commands in menu order (35 rows; `agents` stands twice, with
/// two descriptions).
extern const std::array<SlashCommand, 35> SLASH_COMMANDS;

/// The help text of /help.
extern const std::string_view BUILTIN_HELP;

/// The task of `init` and /init: write a KESTROVE.md for the repository.
extern const std::string_view INIT_PROMPT;

/// The task of `design` and /design, with the placeholders "{brief}" and
/// "{out}" (the output file's absolute path).
extern const std::string_view DESIGN_PROMPT;

/// DESIGN_PROMPT with "{brief}" and "{out}" filled in one pass, so a brief
/// that itself contains "{out}" stays as written. Pure.
std::string fill_design_prompt(std::string_view brief, std::string_view out);

/// At most this many characters (code points) of each mentioned file are
/// included.
inline constexpr std::size_t MENTION_CAP = 20000;

/// A menu row: name and description.
using CommandRow = std::pair<std::string, std::string>;

/// The rows the menus offer for folder: every SLASH_COMMANDS row, then each
/// skill whose name is new ("skill · <description>"), then each custom
/// command whose name is new ("custom command"), the project's before the
/// user's, each folder sorted by file name. Never throws. Thread-safe.
std::vector<CommandRow> list_slash_commands(const std::filesystem::path& folder);

/// The template of custom command name: <folder>/.kestrove/commands/<name>.md
/// when that is a regular file, else ~/.kestrove/commands/<name>.md; none
/// when neither can be read or the name could leave the commands folder
/// (empty, ".", "..", or holding "/" or a NUL). Thread-safe.
std::optional<std::string> load_custom_command(const std::string& name,
                                               const std::filesystem::path& folder);

/// The prompt of a custom command: every "$ARGUMENTS" replaced by args;
/// without the placeholder, the template (trailing white space removed), an
/// empty line and args, trailing white space removed from the whole. Pure.
std::string render_custom_command(std::string_view template_text, std::string_view args);

/// The prompt with the files it mentions ("@path" at the start or after
/// white space; trailing ".,;:)" dropped; "~" expanded; relative to folder)
/// appended as "--- Referenced file: <path> ---" blocks of at most
/// MENTION_CAP characters, each file once. Missing, unreadable and binary
/// files (a NUL byte near the start), folders and devices are left as
/// plain text. The prompt itself is unchanged. Never throws. Thread-safe.
std::string expand_mentions(const std::string& prompt, const std::filesystem::path& folder);

/// The mentions service of the agent loop (expand_mentions). Thread-safe.
class FileMentions : public Mentions {
 public:
  std::string expand(const std::string& prompt, const std::filesystem::path& cwd) const override;
};

}  // namespace kestrove::engine
