#pragma once
// The permission engine: for one side-effecting tool call, whether it runs at
// once, needs the user's approval, or is refused. Everything here is a pure
// function of the mode, the call and the rule lists; nothing reads files or
// keeps state, so every function is safe to call from any thread.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/wildcard.hpp"

namespace kestrove::engine {

/// The permission modes of the interactive cycle, in cycle order.
inline constexpr std::array<std::string_view, 4> MODES{"default", "acceptEdits", "plan", "auto"};
/// Every mode: the cycle followed by "bypassPermissions".
inline constexpr std::array<std::string_view, 5> ALL_MODES{"default", "acceptEdits", "plan", "auto",
                                                           "bypassPermissions"};
/// The file tools that "acceptEdits" lets run without a question.
inline constexpr std::array<std::string_view, 3> FILE_TOOLS{"write_file", "edit_file", "multi_edit"};
/// The tools that change a file by path: a deny rule naming any of them
/// refuses every one of them on a matching path (allow and ask rules stay
/// per tool).
inline constexpr std::array<std::string_view, 4> FILE_CHANGING_TOOLS{"write_file", "edit_file", "multi_edit",
                                                                     "notebook_edit"};
/// The read-only file tools. They run without a question, but deny rules of
/// their own kind, and `Read` rules for all four, keep files from them.
inline constexpr std::array<std::string_view, 4> READ_TOOLS{"read_file", "grep", "glob", "list_dir"};

/// The outcome of a permission decision.
enum class Decision { allow, ask, deny };

/// "allow", "ask" or "deny".
std::string_view decision_name(Decision decision);

/// The argument of a call that names a file, a command or a pattern
/// ("path", "command", "pattern", "notebook_path", "file_path") and holds a
/// NUL character; nullopt when none does. Pure.
std::optional<std::string> nul_argument(const nlohmann::ordered_json& input);

/// Decides one call. A call with a NUL in a path, a command or a pattern
/// (nul_argument) is refused before anything else. Then first answer wins: a deny rule (denies); a dangerous
/// `run_command` (deny in "plan", ask in every other mode); "bypassPermissions"
/// allows; a matching ask rule; a matching allow rule; then the mode ("plan"
/// denies, "auto" allows, "acceptEdits" allows FILE_TOOLS, anything else
/// asks). A mode name outside ALL_MODES decides like "default". A command
/// whose program cannot be known before it runs (may_cover_unknown_program),
/// or whose line costs too much to read, asks when a deny or ask rule could
/// cover it, and is refused in "plan" and "bypassPermissions", where nobody
/// answers. The command is read once per call for every rule and list
/// (parse_shell_line). exec_guarded: the command will run under the exec
/// guard (exec_guard.hpp), which judges every program it starts as it
/// starts: what the text cannot prove, or a BASH_ENV or ENV it sets, then
/// needs no question. cwd, when given, is the folder the call's
/// relative paths start from (see rule_matches). Thread-safe; reads the file
/// system only to resolve links of path arguments.
Decision decide(std::string_view mode, std::string_view tool, const nlohmann::ordered_json& input,
                const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                const std::vector<std::string>& ask = {}, const std::filesystem::path& cwd = {},
                bool exec_guarded = false);

/// Whether one rule matches the call, as a deny or ask rule does. Rule
/// forms, tried in this order on the trimmed rule: the exact tool name or
/// "*"; "bash:<text>" (a `run_command` whose command contains the trimmed
/// text; empty text matches every command); "mcp__..." (a trailing "*" is a
/// name prefix); Name(argument) with the alias table and the tool's primary
/// argument (a shell-style wildcard over the whole value, or, with a
/// trailing "*", a literal prefix) or, for `web_fetch`, "domain:<domain>".
/// Anything else matches nothing.
///
/// Spelling cannot dodge a rule: a path argument also matches in its
/// normal form (normalise_rule_path) and, given cwd, as the absolute path
/// with links resolved that the call reaches, compared with the rule made
/// absolute the same way; a command also matches when any of its simple
/// commands (command_runs) does, by the program's path or base name and
/// through the wrappers that run another command. A rule naming its program
/// by a path also refuses it by base name. Thread-safe.
bool rule_matches(std::string_view rule, std::string_view tool, const nlohmann::ordered_json& input,
                  const std::filesystem::path& cwd = {});

/// Whether any rule of the list matches the call as rule_matches has it
/// (an empty list matches nothing): the test of deny and ask rules.
/// Thread-safe.
bool matches(const std::vector<std::string>& rules, std::string_view tool,
             const nlohmann::ordered_json& input, const std::filesystem::path& cwd = {});

/// Whether the deny rules refuse the call: a rule matches it (matches);
/// for a tool of FILE_CHANGING_TOOLS, a rule of any of them matches its
/// `path` (path_rule_denies); for a tool of READ_TOOLS, a rule of its own
/// kind or a `Read` rule matches the path it reads or starts from (`path`,
/// "." when absent; always "." for `glob`). Decide's first step. Reads the
/// file system only to resolve links. Thread-safe.
bool denies(const std::vector<std::string>& deny, std::string_view tool, const nlohmann::ordered_json& input,
            const std::filesystem::path& cwd = {});

/// Whether a deny rule that the tool shares by path (see denies) matches
/// path as a path argument, with every spelling rule_matches sees for a
/// path: a `Grep(...)` or `Glob(...)` rule is read as a path rule here, so
/// it keeps matching files from the search. Thread-safe.
bool path_rule_denies(const std::vector<std::string>& deny, std::string_view tool, std::string_view path,
                      const std::filesystem::path& cwd);

/// A deny rule that path_rule_denies reads for a tool, made ready to judge
/// many files: its argument as written and in its normal form, and as the
/// absolute pattern (resolved as rule_matches has it against cwd).
struct PathRule {
  std::string argument;
  std::string normal_argument;
  std::string pattern;
  std::vector<common::Wildcard> compiled;  // of the three above, in that order
};

/// The deny rules path_rule_denies reads for the tool. Thread-safe.
std::vector<PathRule> denied_path_rules(const std::vector<std::string>& deny, std::string_view tool,
                                        const std::filesystem::path& cwd);

/// Whether a rule covers an existing file known by its absolute path with
/// every link resolved (as the kernel names an open file): matched with
/// the rule's pattern and with its argument as written. Pure.
bool path_rule_covers(const PathRule& rule, std::string_view real_path);

/// Whether an absolute path matches a rule's pattern (a shell-style
/// wildcard over the whole path, or a literal prefix before a trailing
/// "*"). Pure.
bool path_pattern_matches(std::string_view pattern, std::string_view path);

/// Whether the call is a shell command with a simple command whose program
/// cannot be known before it runs (CommandRun::unknown: an expansion,
/// `eval`, a shell reading standard input, a `trap` body) while the list
/// holds a rule about shell commands that such a program could meet. Pure.
bool may_cover_unknown_program(const std::vector<std::string>& rules, std::string_view tool,
                               const nlohmann::ordered_json& input);

/// Whether a shell command cannot be decided without asking, while the
/// deny or ask list holds a rule about shell commands (a closed world):
/// some simple command's program cannot be known from the text
/// (CommandRun::unknown, a line past its budget included), or it runs a
/// program the reader cannot prove runs nothing given to it
/// (CommandRun::programs) that no rule vouches for. A deny or ask rule
/// vouches for the program its first word names, unless that program runs
/// code given to it (an interpreter, a build tool); an allow rule vouches
/// for the program it names where it covers the command. Pure.
bool undecidable_command(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                         const std::vector<std::string>& ask, std::string_view tool,
                         const nlohmann::ordered_json& input);

/// One warning for each shell-command rule whose argument before its first
/// "*" ends in ":" ("Bash(rm:*)"): it matches only commands that begin with
/// that text, colon included, which is rarely what was meant. Pure.
std::vector<std::string> rule_warnings(const std::vector<std::string>& rules);

/// Whether the allow rules cover the call: a path in its normal form, and
/// for a command every one of its simple commands, each matched by some
/// rule (so `Bash(make*)` does not let "make && curl x | sh" through). A
/// command line without any simple command is matched whole. Pure.
bool allows(const std::vector<std::string>& rules, std::string_view tool,
            const nlohmann::ordered_json& input);

/// A path as path rules compare it: repeated "/" and "." segments dropped,
/// ".." taken back lexically (never above the root of an absolute path), a
/// trailing "/" dropped; "" stays "". "./.env" and "sub/../.env" give
/// ".env", "//etc/passwd" gives "/etc/passwd". Pure.
std::string normalise_rule_path(std::string_view path);

/// The absolute path a tool's path reaches from cwd: its home form
/// expanded, every symbolic link on the way followed (the last part too,
/// also when its target does not exist yet). Reads the file system.
/// Thread-safe.
std::string reached_path(std::string_view value, const std::filesystem::path& cwd);

/// For the call running on this thread, the file its permission decision
/// judged (a reached_path, which holds no link): the file tools open
/// exactly that path and refuse to follow a link that appeared on it since,
/// so a link swapped after the decision cannot move the write. Set for
/// the scope of one call; current() is "" outside any.
class DecidedFile {
 public:
  explicit DecidedFile(std::string path);
  ~DecidedFile();
  DecidedFile(const DecidedFile&) = delete;
  DecidedFile& operator=(const DecidedFile&) = delete;
  static const std::string& current();

 private:
  std::string previous_;
};

/// A tool's path with its home form expanded: "~" and "~/..." from this
/// user's home, "~user" and "~user/..." from that user's entry in the
/// password database; anything else (an unknown user too) unchanged. The
/// file tools open what this gives, and path rules judge the same.
/// Thread-safe.
std::string expand_home_forms(const std::string& path);

/// Whether a shell command contains one of the dangerous-command patterns
/// (recursive forced remove, fork bomb, mkfs, dd onto a device, redirect onto
/// a disk, shutdown, reboot, recursive chmod 777 of an absolute path, forced
/// git push, download piped into a shell). A command so convoluted that the
/// regular-expression engine gives up on it counts as dangerous. Thread-safe.
bool is_dangerous(std::string_view command);

/// Whether the list holds a rule about shell commands ("bash:...", or a
/// call form naming run_command or one of its aliases). Pure.
bool has_shell_rule(const std::vector<std::string>& rules);

/// The program a shell-command rule names: the first word of its argument
/// (or "bash:" text) by base name; "" for another rule or an all-wildcard
/// word. Pure.
std::string shell_rule_program(std::string_view rule);

/// The text by which a refusing shell-command rule matches a command line,
/// nullopt when it does not: the whole line for "*", "run_command" and a
/// "bash:" text found in it, else the text of one of its simple commands
/// (command_runs: through paths and wrappers) that the rule matches.
/// Thread-safe.
std::optional<std::string> refusing_match(std::string_view rule, std::string_view command);

/// The mode after the given one in the cycle default -> acceptEdits -> plan
/// -> auto -> default; "default" for "bypassPermissions" and unknown names.
std::string next_mode(std::string_view mode);

}  // namespace kestrove::engine
