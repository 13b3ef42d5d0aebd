#pragma once
// The inside of the command-line reader, shared by its three parts: the
// reader of words and nesting (shell_line.cpp), what one simple command
// runs (shell_runs.cpp) and the tables of programs (shell_programs.cpp).
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kestrove::engine::shell_detail {

using Forms = std::vector<std::string>;

/// Nesting of "$(...)", backquotes and `sh -c` followed; deeper text is
/// taken as one simple command.
constexpr int MAX_SHELL_DEPTH = 64;

/// The work one line may cost: bytes read and produced (a fixed allowance
/// and so many per byte of the line) and simple commands found. A model's
/// command line nests two or three levels; a line built to multiply the
/// work stops here and runs under the exec guard (or asks, where there is
/// none). A line longer than MAX_LINE_BYTES is not read at all: no command
/// a person would read is that long, and the guard judges what it starts.
constexpr std::size_t MAX_WORK_BYTES = 1 << 20;
constexpr std::size_t MAX_WORK_PER_BYTE = 8;
constexpr std::size_t MAX_WORK_PARTS = 4096;
constexpr std::size_t MAX_LINE_BYTES = 1 << 18;


struct ShellWord {
  std::string text;       // quotes and escapes removed
  std::size_t begin = 0;  // offsets of the word as written
  std::size_t end = 0;
  bool assignment = false;  // NAME=value with the name unquoted
  bool expands = false;     // holds an expansion: "$", a backquote, a glob or a brace list
};

/// One simple command: its texts as written and without quotes (forms),
/// what it runs seen through paths and wrappers (runs), and whether its
/// program cannot be known before it runs.
struct Part {
  Forms forms;
  Forms runs;
  /// Programs it runs that the tables cannot vouch for (base names).
  Forms programs;
  bool unknown = false;
  bool git = false;  // it runs git

};

using PartList = std::vector<Part>;

/// One reading of a command line: the simple commands found so far, the
/// texts already read (a "$(...)" met again as the word of `sh -c` or
/// `eval` adds nothing new, so nesting costs no more than its length), and
/// the work done against the line's budget. Past the budget the reading
/// stops and the line is undecidable.
struct Ctx {
  PartList parts;
  std::unordered_set<std::string> seen;
  std::size_t parses = 0;
  std::size_t bytes = 0;
  std::size_t byte_cap = 0;
  std::size_t part_cap = 0;
  bool over = false;
  /// The line holds a byte or a construct the reader does not model
  /// exactly (a control character, a blank outside ASCII, nested
  /// backquotes, arithmetic on variables, a function): what it runs cannot
  /// be proven.
  bool unmodelled = false;
  /// A command other than git names a file of git's: a later git may run
  /// what that file names.
  bool touches_git = false;
  /// The line assigns BASH_ENV or ENV, a script a later shell runs first.
  bool startup_env = false;

  /// Counts n bytes read or produced; false once the budget is spent.
  /// Work past the budget is not done, so the count never passes it.
  bool charge(std::size_t n) {
    if (over || n > byte_cap - bytes) {
      over = true;
      return false;
    }
    bytes += n;
    return true;
  }
  void push_back(Part part) {
    if (over) return;
    if (parts.size() >= part_cap) {
      over = true;
      return;
    }
    parts.push_back(std::move(part));
  }
};

void split_shell_line(std::string_view line, int depth, Ctx& out);
/// Adds the commands of the "$(...)" and backquoted parts of text (the
/// body of an expanding here-document).
void scan_expansions(std::string_view text, int depth, Ctx& out);

/// Reads a command line nested in another (a "$(...)", a "-c" value) at
/// the given depth; a text read before adds nothing.
void nested_line(std::string_view inner, int depth, Ctx& out);
void split_shell_line(std::string_view line, int depth, Ctx& out);
/// Adds the commands of the "$(...)" and backquoted parts of text (the
/// body of an expanding here-document).
void scan_expansions(std::string_view text, int depth, Ctx& out);
/// One simple command's words: its texts, and what it runs.
void finish_command(std::string_view line, const std::vector<ShellWord>& words, int depth, Ctx& out);

bool is_assignment(std::string_view written);
std::string_view base_name(std::string_view program);
bool one_of(std::string_view w, std::initializer_list<std::string_view> names);

enum class Takes {
  command,      // the first operand after its options and fixed operands
  joined,       // the operands, joined, are a command line (watch, parallel)
  string_only,  // only through a command-string option (su -c, script -c)
};

/// A program that runs another command, and its options. Option lists are
/// space-separated: "-x" or "--name" a flag (short flags cluster), then a
/// suffix: ":" takes a value ("--name=v", "-xv" or the next word), "::" two
/// words, "?" an optional value only when attached, "!" a value that is a
/// command line, "#" nothing runs (a look-up, a listing), "*" what runs
/// cannot be known from the text, ">" the command follows, "$" without a
/// command a shell reads its input. "--*" takes any long flag, "--*=" any
/// long option written with "=", "-N" a number ("nice -10"). An option the
/// list does not know makes the program unknown: it may take a value that
/// hides the command.
struct Wrapper {
  std::string_view name;
  std::string_view options;
  int operands = 0;  // fixed operands before the command (timeout's duration)
  Takes takes = Takes::command;
  bool shell_without_command = false;  // with nothing to run, a shell reads its input
};


const Wrapper* find_wrapper(std::string_view program);

struct WrapperReading {
  std::size_t command = 0;
  bool runs_none = false;
  bool shell = false;
  bool rest = false;
};


/// The options of wrapper w from j; nested command lines (a "-c" value)
/// are read into out. Marks part unknown for an option it does not know.
WrapperReading read_wrapper(const Wrapper& w, const std::vector<ShellWord>& words, std::size_t j,
                            std::size_t end, int depth, Ctx& out, Part& part);

/// What the table of programs that run nothing given to them says of the
/// command words[k, end), its program named by a bare name or in a system
/// folder.
enum class Listed {
  no,             // not on the table
  runs_nothing,   // on it, with options that run nothing
  unknown_option  // on it, but an option makes it run something or name a variable
};
Listed runs_nothing_listed(std::string_view program, const std::vector<ShellWord>& words, std::size_t k,
                           std::size_t end);

/// Whether git's options or subcommand at words[k, end) (after the program)
/// can run another program: "-c", an alias, "config", an exec hook.
bool git_runs_other(const std::vector<ShellWord>& words, std::size_t k, std::size_t end);

/// A variable whose value changes which program runs or what it runs
/// (PATH, LD_PRELOAD, PAGER, GIT_SSH_COMMAND, ...).
bool steers_programs(std::string_view name);

}  // namespace kestrove::engine::shell_detail
