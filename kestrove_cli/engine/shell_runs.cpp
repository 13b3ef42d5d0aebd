// What one simple command runs: its texts, its program seen through its
// folder and through the wrappers that run another command.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "kestrove_cli/engine/shell_line_reading.hpp"

namespace kestrove::engine::shell_detail {

bool is_assignment(std::string_view written) {
  if (written.empty() || !(std::isalpha(static_cast<unsigned char>(written[0])) || written[0] == '_'))
    return false;
  for (std::size_t i = 1; i < written.size(); ++i) {
    const char c = written[i];
    if (c == '=') return true;
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return false;
}

/// Words that open or continue a compound command and precede a simple one.
bool is_opening_word(std::string_view w) {
  for (std::string_view k : {"!", "{", "if", "then", "elif", "else", "do", "while", "until", "time", "coproc"})
    if (w == k) return true;
  return false;
}

/// Words that close a compound command and run nothing themselves.
bool is_closing_word(std::string_view w) {
  for (std::string_view k : {"}", "fi", "done", "esac"})
    if (w == k) return true;
  return false;
}

std::string_view base_name(std::string_view program) {
  const auto slash = program.rfind('/');
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

bool one_of(std::string_view w, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), w) != names.end();
}

namespace {


void add_forms(std::string_view line, const std::vector<ShellWord>& words, std::size_t from,
               Forms& forms, Ctx& ctx) {
  std::string written(common::trim_view(line.substr(words[from].begin, words.back().end - words[from].begin)));
  std::string joined;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) joined += ' ';
    joined += words[i].text;
  }
  if (!ctx.charge(written.size() + joined.size())) return;
  forms.push_back(std::move(written));
  if (joined != forms.back()) forms.push_back(std::move(joined));
}

void push_unique(Forms& forms, std::string text, Ctx& ctx) {
  // The scan of the list is work too: a chain of wrappers must not make
  // it grow with the square of the line.
  if (!ctx.charge(text.size() + forms.size())) return;
  if (std::find(forms.begin(), forms.end(), text) == forms.end()) forms.push_back(std::move(text));
}

std::string joined_words(const std::vector<ShellWord>& words, std::size_t from, std::size_t end) {
  std::string joined;
  for (std::size_t i = from; i < end; ++i) {
    if (i > from) joined += ' ';
    joined += words[i].text;
  }
  return joined;
}

/// A program named by a bare name (found on the search path) or by a path
/// in one of the system's program folders.
bool is_system_program(std::string_view word) {
  const auto slash = word.rfind('/');
  if (slash == std::string_view::npos) return true;
  const std::string_view folder = word.substr(0, slash);
  return one_of(folder, {"/bin", "/usr/bin", "/usr/local/bin", "/sbin", "/usr/sbin", "/usr/local/sbin"});
}

bool is_option(const std::string& w) { return w.size() > 1 && w[0] == '-' && w != "--"; }


/// Whether a word is a redirection ("2>&1", "<<EOF", "> file"), and
/// whether it is the operator alone, its target being the next word.
bool is_redirection(const std::string& w, bool& needs_target) {
  std::size_t i = 0;
  while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i;
  if (i == 0 && w.size() > 1 && w[0] == '&' && w[1] == '>') i = 1;
  if (i == 0 && !w.empty() && w[0] == '{') {
    // {name}>file: the shell picks a descriptor and names it.
    const std::size_t close = w.find('}');
    if (close != std::string::npos && close > 1 && is_assignment(w.substr(1, close - 1) + "="))
      i = close + 1;
  }
  if (i >= w.size() || (w[i] != '<' && w[i] != '>')) return false;
  needs_target = w.find_first_not_of("<>&|-", i) == std::string::npos;
  return true;
}

/// The words of a command without its redirections.
std::vector<ShellWord> without_redirections(const std::vector<ShellWord>& words, std::size_t from) {
  std::vector<ShellWord> out;
  for (std::size_t i = from; i < words.size(); ++i) {
    bool needs_target = false;
    if (is_redirection(words[i].text, needs_target)) {
      if (needs_target) ++i;
      continue;
    }
    out.push_back(words[i]);
  }
  return out;
}


/// The shells whose "-c" takes a command line.
bool is_shell_program(std::string_view program) {
  for (std::string_view k : {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh", "rbash", "fish",
                             "yash", "posh", "lksh", "pdksh", "ksh93", "oksh", "loksh", "csh",
                             "tcsh", "rc", "es"})
    if (program == k) return true;
  return false;
}

/// A shell's own options: "-c" makes its first operand a command line;
/// without it, the first operand is a script file and without one the
/// shell reads its input.
void shell_runs(const std::vector<ShellWord>& words, std::size_t j, std::size_t end, int depth,
                Ctx& out, Part& part) {
  bool reads_input = false;
  bool c_flag = false;
  for (; j < end; ++j) {
    const std::string& w = words[j].text;
    if (w == "-" || w == "--") {
      if (w == "-") {
        reads_input = true;
        break;
      }
      ++j;
      break;
    }
    if (w.size() > 2 && w[0] == '-' && w[1] == '-') {
      const std::size_t eq = w.find('=');
      const std::string name = w.substr(0, eq);
      if (name == "--command" || name == "--init-command") {  // fish
        if (eq != std::string::npos) {
          nested_line(std::string_view(w).substr(eq + 1), depth, out);
        } else if (j + 1 < end) {
          part.unknown |= words[j + 1].expands;
          nested_line(words[++j].text, depth, out);
        }
        c_flag |= name == "--command";
        continue;
      }
      if (one_of(name, {"--rcfile", "--init-file"})) {
        part.unknown = true;  // a start-up script of the caller's choice
        if (eq == std::string::npos) ++j;
        continue;
      }
      if (one_of(name, {"--profile", "--debug", "--debug-output", "--features"})) {
        if (eq == std::string::npos) ++j;
        continue;
      }
      if (!one_of(name, {"--login", "--interactive", "--noprofile", "--norc", "--posix",
                         "--restricted", "--verbose", "--noediting", "--debugger",
                         "--dump-strings", "--dump-po-strings", "--wordexp", "--no-execute",
                         "--private", "--no-config", "--version", "--help", "--pretty-print"}))
        part.unknown = true;  // an option that may take the word that follows
      continue;
    }
    if (w.size() > 1 && (w[0] == '-' || w[0] == '+')) {
      for (std::size_t c = 1; c < w.size(); ++c) {
        if (w[c] == 'c') c_flag = true;
        if (w[c] == 's') reads_input = true;
        if ((w[c] == 'o' || w[c] == 'O') && c + 1 == w.size()) ++j;  // -o name
      }
      continue;
    }
    break;
  }
  if (c_flag) {
    // sh -c 'command line' [name [args]]
    if (j < end) {
      part.unknown |= words[j].expands;
      nested_line(words[j].text, depth, out);
    }
    return;
  }
  // A script, named or read from the input, runs what only its text says.
  (void)reads_input;
  part.unknown = true;
}

/// Adds what the command at words[k, end) runs to part: its texts, its
/// program's base name, and the command of a wrapper, looked through until
/// a program that wraps nothing (or one that cannot be known).
void add_runs(std::string_view line, const std::vector<ShellWord>& words, std::size_t k,
              std::size_t end, int depth, Ctx& out, Part& part) {
  if (depth >= MAX_SHELL_DEPTH) {
    part.unknown = true;
    return;
  }
  while (k < end && !out.over) {
    for (; k < end && words[k].assignment; ++k) {
      const std::string& w = words[k].text;
      std::string name = w.substr(0, w.find('='));
      if (!name.empty() && name.back() == '+') name.pop_back();
      if (steers_programs(name)) part.unknown = true;
    }
    if (k >= end) return;
    const ShellWord& word = words[k];
    if (word.expands || word.text.find("{}") != std::string::npos) {
      part.unknown = true;
      return;
    }
    const std::string joined = joined_words(words, k, end);
    if (!out.charge(joined.size())) return;
    push_unique(part.runs, joined, out);
    const std::string_view program = base_name(word.text);
    if (program.size() != word.text.size())
      push_unique(part.runs, std::string(program) + joined.substr(word.text.size()), out);

    // A program named by a path outside the system's folders may be any
    // file, whatever its name: only a rule can vouch for it.
    const bool system_program = is_system_program(word.text);
    if (!system_program) push_unique(part.programs, std::string(program), out);

    std::size_t j = k + 1;
    if (program == "find") {
      for (std::size_t i = j; i < end; ++i) {
        if (!one_of(words[i].text, {"-exec", "-execdir", "-ok", "-okdir"})) continue;
        std::size_t stop = i + 1;
        while (stop < end && words[stop].text != ";" && words[stop].text != "+") ++stop;
        add_runs(line, words, i + 1, stop, depth + 1, out, part);
        i = stop;
      }
      return;
    }
    if (program == "eval") {
      // Its words are read again as a command line: an expansion among
      // them can make it anything.
      if (j < end && words[j].text == "--") ++j;
      for (std::size_t i = j; i < end; ++i) part.unknown |= words[i].expands;
      nested_line(joined_words(words, j, end), depth, out);
      return;
    }
    if (program == "trap") {
      for (; j < end && is_option(words[j].text); ++j)
        if (words[j].text == "-p" || words[j].text == "-l") return;  // prints only
      if (j < end && words[j].text == "--") ++j;
      if (j < end) {
        part.unknown |= words[j].expands;
        nested_line(words[j].text, depth, out);
      }
      return;
    }
    if (program == "source" || program == ".") {
      part.unknown = true;  // a script runs what only its text says
      return;
    }
    if (is_shell_program(program)) {
      shell_runs(words, j, end, depth, out, part);
      return;
    }
    if (program == "start-stop-daemon") {
      // The program is an option's value; its arguments follow "--".
      std::string program_path;
      std::size_t args = end;
      for (std::size_t i = j; i < end; ++i) {
        const std::string& w = words[i].text;
        if (w == "--") {
          args = i + 1;
          break;
        }
        for (std::string_view opt : {"--exec", "--startas", "-x", "-a"}) {
          if (w == opt && i + 1 < end) {
            part.unknown |= words[i + 1].expands;
            program_path = words[i + 1].text;
          } else if (opt.size() > 2 && w.rfind(std::string(opt) + "=", 0) == 0) {
            program_path = w.substr(opt.size() + 1);
          }
        }
      }
      if (program_path.empty()) return;
      push_unique(part.programs, std::string(base_name(program_path)), out);
      std::string text = program_path;
      if (args < end) text += " " + joined_words(words, args, end);
      push_unique(part.runs, text, out);
      push_unique(part.runs, std::string(base_name(program_path)) + text.substr(program_path.size()), out);
      return;
    }
    if (program == "gdb") {
      push_unique(part.programs, "gdb", out);
      // gdb runs the program given after --args; its own commands (-ex, a
      // command file, its input) can run anything.
      std::size_t args = end;
      for (std::size_t i = j; i < end && args == end; ++i) {
        const std::string& w = words[i].text;
        if (w == "--args" || w == "-args") args = i + 1;
        if (one_of(w, {"-ex", "-iex", "-x", "-ix", "--ex", "--iex", "--x", "--ix", "-eval-command",
                       "--eval-command", "-init-eval-command", "--init-eval-command", "-command",
                       "--command", "-init-command", "--init-command"}) ||
            w.rfind("--eval-command=", 0) == 0 || w.rfind("--command=", 0) == 0)
          part.unknown = true;
      }
      if (args >= end) part.unknown = true;
      if (part.unknown) return;
      k = args;
      continue;
    }
    const Wrapper* w = find_wrapper(program);
    if (w == nullptr) {
      if (program == "git") {
        part.git = true;
        if (git_runs_other(words, j, end)) part.unknown = true;
        push_unique(part.programs, "git", out);
        return;
      }
      const Listed listed = runs_nothing_listed(program, words, k, end);
      if (listed == Listed::unknown_option) part.unknown = true;
      if (listed == Listed::no) push_unique(part.programs, std::string(program), out);
      return;
    }
    const WrapperReading r = read_wrapper(*w, words, j, end, depth, out, part);
    if (part.unknown || r.runs_none) return;
    j = r.command;
    if (program == "command" || program == "builtin") {
      if (j < end && !part.unknown) {
        k = j;
        continue;
      }
      return;
    }
    const Takes takes = r.rest ? Takes::command : w->takes;
    if (j >= end || takes == Takes::string_only) {
      if (w->shell_without_command || r.shell) part.unknown = true;
      return;
    }
    if (takes == Takes::joined) {
      std::size_t stop = j;
      while (stop < end && words[stop].text.rfind(":::", 0) != 0) ++stop;
      for (std::size_t i = j; i < stop; ++i) part.unknown |= words[i].expands;
      nested_line(joined_words(words, j, stop), depth, out);
      return;
    }
    k = j;
  }
}

/// Whether a word begins with an opening that makes the words after it a
/// compound command (for `coproc NAME { ...; }`).

bool opens_compound(std::string_view w) {
  for (std::string_view k : {"{", "while", "until", "if", "for", "case", "select", "[[", "(("})
    if (w == k) return true;
  return false;
}

/// What one simple command leaves for the commands after it: a start-up
/// script it names, a variable that changes which program runs, a file of
/// git's it touches (its configuration or hooks name programs).
void note_effects(const std::vector<ShellWord>& words, std::size_t k, Ctx& out) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    // Also as `export BASH_ENV=...` or `env ENV=...`.
    if (w.rfind("BASH_ENV=", 0) == 0 || w.rfind("ENV=", 0) == 0 || w.rfind("BASH_ENV+=", 0) == 0 ||
        w.rfind("ENV+=", 0) == 0)
      out.startup_env = true;
    if (i < k && words[i].assignment) {
      std::string name = w.substr(0, w.find('='));
      if (!name.empty() && name.back() == '+') name.pop_back();
      if (steers_programs(name)) out.unmodelled = true;
    }
  }
  if (k < words.size() && base_name(words[k].text) == "git") return;
  for (std::size_t i = k; i < words.size(); ++i)
    if (words[i].text.find(".git") != std::string::npos) out.touches_git = true;
}

/// One simple command's words: its texts, and what `env` and `sh -c` run.

}  // namespace

void finish_command(std::string_view line, const std::vector<ShellWord>& words, int depth,
                    Ctx& out) {
  std::size_t k = 0;
  while (k < words.size() && is_opening_word(words[k].text)) {
    const std::string& opening = words[k].text;
    ++k;
    if (opening == "coproc" && k + 1 < words.size() && opens_compound(words[k + 1].text))
      ++k;  // its name
    if (opening == "time") {
      // An option other than -p is the time program's, not the keyword's
      // (dash has no keyword): it is read as a wrapper.
      if (k < words.size() && is_option(words[k].text) && words[k].text != "-p") {
        --k;
        break;
      }
      while (k < words.size() && (words[k].text == "-p" || words[k].text == "--")) ++k;
    }
  }
  while (k < words.size() && words[k].assignment) ++k;
  note_effects(words, k, out);
  if (k == words.size()) return;
  if (k + 1 == words.size() && is_closing_word(words[k].text)) return;

  Part part;
  Forms& forms = part.forms;
  add_forms(line, words, k, forms, out);
  const std::vector<ShellWord> plain = without_redirections(words, k);
  add_runs(line, plain, 0, plain.size(), depth, out, part);
  while (true) {
    const std::string_view program = base_name(words[k].text);
    if (program == "env" && !out.over) {
      // env [options] [NAME=value ...] command: the command is what runs.
      std::size_t j = k + 1;
      while (j < words.size()) {
        const std::string& w = words[j].text;
        if (w == "--") {
          ++j;
          break;
        }
        if (w.size() > 1 && w[0] == '-') {
          if (w == "-u" || w == "-C" || w == "--unset" || w == "--chdir") ++j;
          ++j;
          continue;
        }
        if (words[j].assignment) {
          ++j;
          continue;
        }
        break;
      }
      if (j >= words.size()) break;
      k = j;
      add_forms(line, words, k, forms, out);
      continue;
    }
    break;
  }
  out.push_back(std::move(part));
}

/// The index of the ")" that closes a "(" just before i, skipping quoted

}  // namespace kestrove::engine::shell_detail
