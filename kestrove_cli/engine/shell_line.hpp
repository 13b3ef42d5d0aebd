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
  /// its program's folder ("/usr/bin/touch M" also as "touch M") and
  /// through the programs that run another command (`env`, `sudo`, `nice`,
  /// `timeout`, `xargs`, `find -exec`, `flock`, `su -c`, `watch` and the
  /// rest of one table, each with the options it takes).
  std::vector<std::string> texts;
  /// The programs it runs (base names) that the reader cannot prove run
  /// nothing given to them: neither a wrapper whose command it read nor a
  /// program of the table of those that run nothing (`ls`, `cat`, `grep`,
  /// ...), named bare or in a system folder. Only a rule can vouch for
  /// them.
  std::vector<std::string> programs;
  /// How many of texts, from the first, are the command's own texts as
  /// command_parts gives them (what an allow rule must cover).
  std::size_t forms = 0;
  /// What it runs cannot be proven from the text: its program's word is an
  /// expansion ("$t", "${X:-touch}", "$(echo touch)", a glob or a brace
  /// list), a shell (or `source`) runs a script, a wrapper or a program of
  /// the tables has an option that runs something the text does not show,
  /// `eval` or a `trap` body holds an expansion, a variable that steers
  /// programs is set (PATH, LD_PRELOAD, ...), git is given configuration
  /// or an alias. A line with a byte or construct the reader does not
  /// model exactly (a control character other than tab and newline, a
  /// blank outside ASCII, nested backquotes, arithmetic on variables,
  /// "${...}" transformations, a function, a here-document delimiter of
  /// other than plain characters) ends in a run that is unknown.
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
/// is linear in the line's length: at most 1 MiB plus 8 bytes per byte of
/// the line, and 4096 simple commands plus one per byte; a line longer than
/// 256 KiB is not read (undecidable at once). Pure.
ShellLine parse_shell_line(std::string_view line);

/// Whether a program runs whatever code it is given (an interpreter, a
/// build tool, an editor, an archiver with hooks): a rule naming it proves
/// nothing about what it runs. Pure.
bool runs_given_code(std::string_view program);

/// How many lines parse_shell_line has read on the calling thread (so
/// that a test can see a decision read its command once).
std::size_t shell_lines_parsed();

}  // namespace kestrove::engine
