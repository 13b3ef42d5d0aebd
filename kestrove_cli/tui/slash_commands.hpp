#pragma once
// The pure side of the full-screen application's slash commands: how a
// command line is parsed, which commands may run while a task is busy, and
// the argument grammars and texts of the commands that have one. The
// application (kestrove_app_commands.cpp) does the effects.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_cli/engine/agent.hpp"

namespace kestrove::tui {

/// A command line split once: the lower-cased name (empty for a lone "/")
/// and the trimmed argument text, its case kept.
struct SlashLine {
  std::string name;
  std::string args;
};

/// Parses "/name args" (the leading "/" optional). Pure.
SlashLine parse_slash(std::string_view text);

/// The commands that run at any time, also while busy or without an agent.
bool runs_any_time(std::string_view name);

/// The built-in commands refused while busy (table order). Pure.
bool is_busy_refused_builtin(std::string_view name);

/// What /unattended's argument asks for: true on, false off, none a usage
/// error (only a bare command or an explicit on-word switches bypass on).
std::optional<bool> unattended_wanted(std::string_view args);
inline constexpr std::string_view UNATTENDED_USAGE = "Usage: /unattended [on | off]";

/// The strict-grounding flag /grounded's argument asks for: nothing or an
/// on-word on, an off-word off, none for any other value (an error that
/// changes nothing: a slip of the keyboard must not turn grounding off).
std::optional<bool> grounded_wanted(std::string_view args);

/// The scroll direction /scroll's argument asks for: true natural, false
/// traditional, the opposite of natural for nothing, none for any other
/// value (an error that changes nothing).
std::optional<bool> natural_scroll_wanted(std::string_view args, bool natural);

/// The prompt and time text of "/schedule add <text>", or none when the
/// text holds no time.
struct ScheduleAdd {
  std::string prompt;
  std::string when;
};
std::optional<ScheduleAdd> parse_schedule_add(std::string_view text);

/// One line of the scheduled-task listing: "  <id> [every 5m, in ~3m] <prompt>"
/// (an interval under a minute in seconds: "every 20s").
std::string schedule_row(const std::string& id, std::optional<long long> interval_seconds,
                         double next_run, double now, const std::string& prompt);

/// /skills new: the name reduced to lower-case letters, digits, "-" and "_".
std::string skill_folder_name(std::string_view name);
/// The scaffolded SKILL.md for a name.
std::string skill_scaffold(const std::string& name);

/// The prompt that applies a skill: the instruction, the rendered skill and
/// the argument text, trailing white space removed.
std::string skill_prompt(const std::string& skill_name, const std::string& rendered, const std::string& args);

/// "/agents ..." read: list, send to a peer, or a usage error.
struct AgentsArgs {
  enum Kind { list, send, usage } kind = list;
  std::string peer;
  std::string message;
};
AgentsArgs parse_agents_args(std::string_view args);

/// A message /copy may pick.
struct CopyCandidate {
  std::string role;
  std::string text;
};
/// The user and assistant messages of a dumped conversation with non-blank
/// text, oldest first.
std::vector<CopyCandidate> copy_candidates(const std::vector<engine::Json>& messages);
/// What /copy picks: the candidate's index, or none with *missing set to
/// the N asked for, as a number of any length, when it is out of range.
/// Candidates must not be empty.
std::optional<std::size_t> pick_copy(const std::vector<CopyCandidate>& candidates, std::string_view args,
                                     std::string* missing);

/// A message from a peer agent waiting in this session's inbox.
struct PeerNote {
  std::string from_name;
  std::string text;
};
/// The prompt that delivers peer messages, and the user turn shown for it.
std::string peer_prompt(const std::vector<PeerNote>& notes);
std::string peer_display(const std::vector<PeerNote>& notes);

/// Local time as YYYYmmdd-HHMMSS.
std::string local_stamp();

}  // namespace kestrove::tui
