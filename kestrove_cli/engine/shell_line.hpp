#pragma once
// How permission rules read a shell command line: the simple commands it
// runs, however they are joined, quoted or wrapped.
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::engine {

/// The simple commands of a shell command line, each as the texts a command
/// rule is matched against: as written and as words with quotes removed,
/// both without leading variable assignments (and shell words such as "if",
/// "then", "!" or "{" that only open a compound command). The line is split
/// on ";", "&", "&&", "||", "|", "|&", newlines and parentheses outside
/// quotes; "$(...)" and backquoted commands, also inside double quotes, add
/// their own simple commands; `env` adds the command it runs as a further
/// text of the same simple command; `sh -c`, `bash -c` (and the other common
/// shells) add the simple commands of their argument. Redirections such as
/// "2>&1" do not split, comments are dropped, and a here-document's body is
/// no command, though the "$(...)" of an expanding one is. Unbalanced quotes
/// and parentheses end at the end of the text; nesting deeper than 64 levels
/// is kept as one text. Pure; the work is bounded as parse_shell_line has it.
std::vector<std::vector<std::string>> command_parts(std::string_view line);

/// One simple command as a refusing rule reads it.
struct CommandRun {
  /// The texts of command_parts, then what the command runs seen through
  /// its program's folder ("/usr/bin/touch M" also as "touch M"), through
  /// the programs that run another command (`env`, `sudo`, `nice`,
  /// `timeout`, `xargs`, `find -exec`, `flock`, `su -c`, `watch` and the
  /// rest of one table, each with the options it takes), and through names
  /// the line gave earlier (`alias`, `hash -p`).
  std::vector<std::string> texts;
  /// How many of texts, from the first, are the command's own texts as
  /// command_parts gives them (what an allow rule must cover).
  std::size_t forms = 0;
  /// The program cannot be known before the line runs: its word is an
  /// expansion ("$t", "${X:-touch}", "$(echo touch)", a glob or a brace
  /// list), a shell (or `source`) reads its script from standard input, a
  /// here-document or a file the line wrote, a wrapper has an option the
  /// table does not know, or `eval` or a `trap` body holds an expansion.
  bool unknown = false;
};

/// The simple commands of a line as command_parts finds them, each with the
/// texts and flag of CommandRun; the text of `eval` and of `trap` bodies
/// adds its own simple commands. Pure.
std::vector<CommandRun> command_runs(std::string_view line);

/// One reading of a command line, made once and matched against every rule.
struct ShellLine {
  std::vector<CommandRun> runs;
  /// The line cost more than its budget (bytes read and produced, simple
  /// commands found): reading stopped, and a last run is unknown. A text
  /// is read once however often it is nested, so an honest line stays far
  /// below; one built to multiply the work ends here.
  bool undecidable = false;
  /// The line assigns BASH_ENV or ENV: a shell it starts may first run a
  /// script the rules never see.
  bool sets_startup_env = false;
  /// Texts read and bytes read or produced, for the budget's tests.
  std::size_t parses = 0;
  std::size_t bytes = 0;
};

/// Reads a command line into its simple commands (command_runs). The work
/// is linear in the line's length: at most 1 MiB plus 32 bytes per byte of
/// the line, and 4096 simple commands plus one per byte. Pure.
ShellLine parse_shell_line(std::string_view line);

/// How many lines parse_shell_line has read on the calling thread (so
/// that a test can see a decision read its command once).
std::size_t shell_lines_parsed();

}  // namespace kestrove::engine
