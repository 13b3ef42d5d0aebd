#include "kestrove_cli/engine/shell_line.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "common/text.hpp"

namespace kestrove::engine {

namespace {

using Forms = std::vector<std::string>;

/// Nesting of "$(...)", backquotes and `sh -c` followed; deeper text is
/// taken as one simple command.
constexpr int MAX_SHELL_DEPTH = 64;

/// The work one line may cost: bytes read and produced (a fixed allowance
/// and so many per byte of the line) and simple commands found. A model's
/// command line nests two or three levels; a line built to multiply the
/// work stops here and asks instead.
constexpr std::size_t MAX_WORK_BYTES = 1 << 20;
constexpr std::size_t MAX_WORK_PER_BYTE = 32;
constexpr std::size_t MAX_WORK_PARTS = 4096;

thread_local std::size_t lines_parsed = 0;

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
  bool unknown = false;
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

  /// Counts n bytes read or produced; false once the budget is spent.
  bool charge(std::size_t n) {
    bytes += n;
    if (bytes > byte_cap) over = true;
    return !over;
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
  for (std::string_view k : {"!", "{", "if", "then", "elif", "else", "do", "while", "until", "time"})
    if (w == k) return true;
  return false;
}

/// Words that close a compound command and run nothing themselves.
bool is_closing_word(std::string_view w) {
  for (std::string_view k : {"}", "fi", "done", "esac"})
    if (w == k) return true;
  return false;
}

bool is_shell_program(std::string_view program) {
  for (std::string_view k : {"sh", "bash", "dash", "zsh", "ksh", "ash", "mksh"})
    if (program == k) return true;
  return false;
}

std::string_view base_name(std::string_view program) {
  const auto slash = program.rfind('/');
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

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

void nested_line(std::string_view inner, int depth, Ctx& out) {
  if (out.over) return;
  if (depth >= MAX_SHELL_DEPTH) {
    Part part;
    const std::string_view trimmed = common::trim_view(inner);
    if (!out.charge(trimmed.size())) return;
    part.forms.push_back(std::string(trimmed));
    part.unknown = true;
    out.push_back(std::move(part));
    return;
  }
  // Its commands are in the list already when the same text was read
  // before, at any depth.
  if (!out.charge(inner.size()) || !out.seen.insert(std::string(inner)).second) return;
  split_shell_line(inner, depth + 1, out);
}

void push_unique(Forms& forms, std::string text, Ctx& ctx) {
  if (!ctx.charge(text.size())) return;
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

bool is_option(const std::string& w) { return w.size() > 1 && w[0] == '-' && w != "--"; }

bool one_of(std::string_view w, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), w) != names.end();
}

/// Skips the options of a wrapper from j: those named in with_value take
/// the next word as their value (unless written "--name=value"). Returns
/// the index of the first operand, past a "--".
std::size_t skip_options(const std::vector<ShellWord>& words, std::size_t j, std::size_t end,
                         std::initializer_list<std::string_view> with_value) {
  while (j < end && is_option(words[j].text)) {
    const std::string& w = words[j].text;
    j += one_of(w, with_value) ? 2 : 1;
  }
  if (j < end && words[j].text == "--") ++j;
  return std::min(j, end);
}

/// Whether a word is a redirection ("2>&1", "<<EOF", "> file"), and
/// whether it is the operator alone, its target being the next word.
bool is_redirection(const std::string& w, bool& needs_target) {
  std::size_t i = 0;
  while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i;
  if (i == 0 && w.size() > 1 && w[0] == '&' && w[1] == '>') i = 1;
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
    while (k < end && words[k].assignment) ++k;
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

    std::size_t j = k + 1;
    if (program == "command") {
      for (; j < end && is_option(words[j].text); ++j)
        if (words[j].text.find_first_of("vV") != std::string::npos) return;  // only looks it up
      if (j < end && words[j].text == "--") ++j;
    } else if (program == "exec") {
      j = skip_options(words, j, end, {"-a"});
    } else if (program == "nohup" || program == "setsid") {
      j = skip_options(words, j, end, {});
    } else if (program == "nice") {
      j = skip_options(words, j, end, {"-n", "--adjustment"});
    } else if (program == "timeout") {
      j = skip_options(words, j, end, {"-s", "-k", "--signal", "--kill-after"});
      ++j;  // the duration
    } else if (program == "stdbuf") {
      j = skip_options(words, j, end, {"-i", "-o", "-e", "--input", "--output", "--error"});
    } else if (program == "sudo") {
      bool shell = false;
      while (j < end && is_option(words[j].text)) {
        const std::string& w = words[j].text;
        if (w == "-s" || w == "-i" || w == "--shell" || w == "--login") shell = true;
        j += one_of(w, {"-u", "-g", "-h", "-p", "-C", "-D", "-r", "-t", "-T", "-U", "--user",
                        "--group", "--host", "--prompt", "--close-from", "--chdir", "--role",
                        "--type", "--command-timeout", "--other-user"})
                 ? 2
                 : 1;
      }
      if (j < end && words[j].text == "--") ++j;
      while (j < end && words[j].assignment) ++j;
      if (j >= end && shell) part.unknown = true;  // a shell reading its input
    } else if (program == "env") {
      while (j < end) {
        const std::string& w = words[j].text;
        if (w == "--") {
          ++j;
          break;
        }
        if (w == "-S" || w == "--split-string") {
          // The value is a command line of its own.
          if (j + 1 < end) {
            if (words[j + 1].expands) part.unknown = true;
            nested_line(words[j + 1].text, depth, out);
          }
          j += 2;
          continue;
        }
        if (is_option(w)) {
          j += one_of(w, {"-u", "-C", "--unset", "--chdir"}) ? 2 : 1;
          continue;
        }
        if (words[j].assignment) {
          ++j;
          continue;
        }
        break;
      }
    } else if (program == "xargs") {
      j = skip_options(words, j, end,
                       {"-I", "-L", "-n", "-P", "-s", "-d", "-E", "-a", "--arg-file",
                        "--delimiter", "--max-args", "--max-lines", "--max-procs", "--max-chars",
                        "--process-slot-var"});
    } else if (program == "find") {
      for (std::size_t i = j; i < end; ++i) {
        if (!one_of(words[i].text, {"-exec", "-execdir", "-ok", "-okdir"})) continue;
        std::size_t stop = i + 1;
        while (stop < end && words[stop].text != ";" && words[stop].text != "+") ++stop;
        add_runs(line, words, i + 1, stop, depth + 1, out, part);
        i = stop;
      }
      return;
    } else if (program == "eval") {
      // Its words are read again as a command line: an expansion among
      // them can make it anything.
      for (std::size_t i = j; i < end; ++i) part.unknown |= words[i].expands;
      nested_line(joined_words(words, j, end), depth, out);
      return;
    } else if (program == "trap") {
      for (; j < end && is_option(words[j].text); ++j)
        if (words[j].text == "-p" || words[j].text == "-l") return;  // prints only
      if (j < end && words[j].text == "--") ++j;
      if (j < end) {
        part.unknown |= words[j].expands;
        nested_line(words[j].text, depth, out);
      }
      return;
    } else if (is_shell_program(program)) {
      // Without -c and without a script file a shell reads its commands
      // from standard input (a pipe, a here-document): unknown here.
      bool reads_input = false;
      bool c_flag = false;
      for (; j < end; ++j) {
        const std::string& w = words[j].text;
        if ((w == "-o" || w == "+o" || w == "-O" || w == "+O") && j + 1 < end) {
          ++j;
          continue;
        }
        if (w == "-" || w == "--") {
          reads_input |= w == "-";
          if (w == "-") break;
          continue;
        }
        if (w.size() > 1 && (w[0] == '-' || w[0] == '+')) {
          if (w[0] == '-' && w[1] != '-') {
            c_flag |= w.find('c') != std::string::npos;
            reads_input |= w.find('s') != std::string::npos;
          }
          continue;
        }
        break;
      }
      if (c_flag && j < end) {
        // sh -c 'command line' [name [args]]
        nested_line(words[j].text, depth, out);
      } else if (!c_flag && (reads_input || j >= end)) {
        part.unknown = true;
      }
      return;
    } else {
      return;
    }
    if (j >= end) return;
    k = j;
  }
}

/// One simple command's words: its texts, and what `env` and `sh -c` run.
void finish_command(std::string_view line, const std::vector<ShellWord>& words, int depth,
                    Ctx& out) {
  std::size_t k = 0;
  while (k < words.size() && is_opening_word(words[k].text)) ++k;
  while (k < words.size() && words[k].assignment) ++k;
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
/// text; line.size() when there is none.
std::size_t closing_paren(std::string_view line, std::size_t i) {
  int level = 1;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '\'') {
      const auto e = line.find('\'', i + 1);
      if (e == std::string_view::npos) return line.size();
      i = e + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    if (c == '(') ++level;
    if (c == ')' && --level == 0) return i;
    ++i;
  }
  return line.size();
}

/// The index of the backquote that closes one just before i; line.size()
/// when there is none.
std::size_t closing_backquote(std::string_view line, std::size_t i) {
  while (i < line.size() && line[i] != '`') i += line[i] == '\\' ? 2 : 1;
  return std::min(i, line.size());
}

void split_shell_line(std::string_view line, int depth, Ctx& out) {
  ++out.parses;
  if (!out.charge(line.size())) return;
  std::vector<ShellWord> words;
  ShellWord word;
  bool in_word = false;
  auto start_word = [&](std::size_t at) {
    if (!in_word) {
      in_word = true;
      word = ShellWord{};
      word.begin = at;
    }
  };
  auto end_word = [&](std::size_t at) {
    if (!in_word) return;
    word.end = at;
    const std::string_view written = line.substr(word.begin, at - word.begin);
    word.assignment = is_assignment(written);
    const auto brace = written.find('{');
    if (brace != std::string_view::npos) {
      const auto close = written.find('}', brace);
      const std::string_view inside =
          written.substr(brace, close == std::string_view::npos ? 0 : close - brace);
      if (inside.find(',') != std::string_view::npos || inside.find("..") != std::string_view::npos)
        word.expands = true;  // a brace list
    }
    const auto bracket = written.find('[');
    if (bracket != std::string_view::npos && written.find(']', bracket + 1) != std::string_view::npos)
      word.expands = true;  // a glob
    words.push_back(std::move(word));
    in_word = false;
  };
  auto end_command = [&](std::size_t at) {
    end_word(at);
    if (!words.empty()) finish_command(line, words, depth, out);
    words.clear();
  };
  // "$(" at i: the inner line adds its commands; the word keeps the text.
  // "$((" is arithmetic and runs nothing.
  auto substitution = [&](std::size_t i) {
    const std::size_t close = closing_paren(line, i + 2);
    if (i + 2 >= line.size() || line[i + 2] != '(')
      nested_line(line.substr(i + 2, close - (i + 2)), depth, out);
    const std::size_t next = std::min(close + 1, line.size());
    word.text.append(line.substr(i, next - i));
    word.expands = true;
    return next;
  };
  auto backquoted = [&](std::size_t i) {
    const std::size_t close = closing_backquote(line, i + 1);
    nested_line(line.substr(i + 1, close - (i + 1)), depth, out);
    const std::size_t next = std::min(close + 1, line.size());
    word.text.append(line.substr(i, next - i));
    word.expands = true;
    return next;
  };

  // Here-documents whose bodies follow the current line: the delimiter,
  // whether leading tabs are stripped ("<<-"), and whether the body is
  // expanded (an unquoted delimiter), so that its "$(...)" runs.
  struct HereDoc {
    std::string delimiter;
    bool strip_tabs = false;
    bool expands = true;
  };
  std::vector<HereDoc> here_docs;
  auto skip_here_docs = [&](std::size_t at) {
    for (const HereDoc& doc : here_docs) {
      const std::size_t body = at;
      std::size_t body_end = line.size();
      while (at < line.size()) {
        auto eol = line.find('\n', at);
        if (eol == std::string_view::npos) eol = line.size();
        std::string_view text = line.substr(at, eol - at);
        if (doc.strip_tabs) text.remove_prefix(std::min(text.find_first_not_of('\t'), text.size()));
        const std::size_t line_start = at;
        at = std::min(eol + 1, line.size());
        if (text == doc.delimiter) {
          body_end = line_start;
          break;
        }
      }
      if (doc.expands) scan_expansions(line.substr(body, body_end - body), depth, out);
    }
    here_docs.clear();
    return at;
  };

  std::size_t i = 0;
  while (i < line.size() && !out.over) {
    const char c = line[i];
    const char next = i + 1 < line.size() ? line[i + 1] : '\0';
    switch (c) {
      case '#':
        if (in_word) {
          word.text += c;
          ++i;
        } else {
          i = std::min(line.find('\n', i), line.size());  // a comment
        }
        break;
      case '<':
        start_word(i);
        if (next == '<' && (i + 2 >= line.size() || line[i + 2] != '<')) {
          const std::size_t op = i;
          HereDoc doc;
          i += 2;
          if (i < line.size() && line[i] == '-') {
            doc.strip_tabs = true;
            ++i;
          }
          while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
          while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) &&
                 std::string_view(";&|()<>").find(line[i]) == std::string_view::npos) {
            if (line[i] == '\'' || line[i] == '"' || line[i] == '\\') {
              doc.expands = false;
            } else {
              doc.delimiter += line[i];
            }
            ++i;
          }
          word.text.append(line.substr(op, i - op));
          end_word(i);
          if (!doc.delimiter.empty()) here_docs.push_back(std::move(doc));
        } else {
          word.text += c;
          ++i;
        }
        break;
      case ' ':
      case '\t':
      case '\r':
        end_word(i);
        ++i;
        break;
      case '\n':
        end_command(i);
        ++i;
        if (!here_docs.empty()) i = skip_here_docs(i);
        break;
      case ';':
      case '(':
      case ')':
        end_command(i);
        ++i;
        break;
      case '&':
        if (next == '&') {
          end_command(i);
          i += 2;
        } else if (next == '>' || (in_word && !word.text.empty() &&
                                   (word.text.back() == '>' || word.text.back() == '<'))) {
          // A redirection ("&>file", "2>&1"), not a separator.
          start_word(i);
          word.text += c;
          ++i;
        } else {
          end_command(i);
          ++i;
        }
        break;
      case '|':
        end_command(i);
        i += (next == '|' || next == '&') ? 2 : 1;
        break;
      case '\\':
        if (next == '\n') {
          i += 2;  // a continued line
          break;
        }
        start_word(i);
        if (next != '\0') word.text += next;
        i += 2;
        break;
      case '\'': {
        start_word(i);
        auto close = line.find('\'', i + 1);
        if (close == std::string_view::npos) close = line.size();
        word.text.append(line.substr(i + 1, close - (i + 1)));
        i = close + 1;
        break;
      }
      case '"': {
        start_word(i);
        ++i;
        while (i < line.size() && line[i] != '"') {
          const char d = line[i];
          const char after = i + 1 < line.size() ? line[i + 1] : '\0';
          if (d == '\\' && (after == '"' || after == '\\' || after == '$' || after == '`')) {
            word.text += after;
            i += 2;
          } else if (d == '\\' && after == '\n') {
            i += 2;
          } else if (d == '$' && after == '(') {
            i = substitution(i);
          } else if (d == '$' && after != '"' && after != '\0' &&
                     !std::isspace(static_cast<unsigned char>(after))) {
            word.expands = true;
            word.text += d;
            ++i;
          } else if (d == '`') {
            i = backquoted(i);
          } else {
            word.text += d;
            ++i;
          }
        }
        ++i;
        break;
      }
      case '$':
        start_word(i);
        if (next == '(') {
          i = substitution(i);
        } else {
          if (next != '\0' && !std::isspace(static_cast<unsigned char>(next))) word.expands = true;
          word.text += c;
          ++i;
        }
        break;
      case '`':
        start_word(i);
        i = backquoted(i);
        break;
      default:
        start_word(i);
        if (c == '*' || c == '?') word.expands = true;  // a glob
        word.text += c;
        ++i;
        break;
    }
  }
  end_command(line.size());
  if (!here_docs.empty()) skip_here_docs(line.size());
}

void scan_expansions(std::string_view text, int depth, Ctx& out) {
  if (!out.charge(text.size())) return;
  std::size_t i = 0;
  while (i < text.size() && !out.over) {
    if (text[i] == '\\') {
      i += 2;
    } else if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '(') {
      const std::size_t close = closing_paren(text, i + 2);
      if (i + 2 >= text.size() || text[i + 2] != '(')
        nested_line(text.substr(i + 2, close - (i + 2)), depth, out);
      i = close + 1;
    } else if (text[i] == '`') {
      const std::size_t close = closing_backquote(text, i + 1);
      nested_line(text.substr(i + 1, close - (i + 1)), depth, out);
      i = close + 1;
    } else {
      ++i;
    }
  }
}

}  // namespace

ShellLine parse_shell_line(std::string_view line) {
  ++lines_parsed;
  Ctx ctx;
  ctx.byte_cap = MAX_WORK_BYTES + MAX_WORK_PER_BYTE * line.size();
  ctx.part_cap = MAX_WORK_PARTS + line.size();
  split_shell_line(line, 0, ctx);
  ShellLine out;
  out.parses = ctx.parses;
  out.bytes = ctx.bytes;
  out.undecidable = ctx.over;
  out.runs.reserve(ctx.parts.size() + 1);
  for (Part& part : ctx.parts) {
    CommandRun run;
    run.forms = part.forms.size();
    run.texts = std::move(part.forms);
    for (std::string& text : part.runs)
      if (std::find(run.texts.begin(), run.texts.end(), text) == run.texts.end())
        run.texts.push_back(std::move(text));
    run.unknown = part.unknown;
    out.runs.push_back(std::move(run));
  }
  if (out.undecidable) {
    CommandRun run;
    run.unknown = true;
    out.runs.push_back(std::move(run));
  }
  return out;
}

std::size_t shell_lines_parsed() { return lines_parsed; }

std::vector<std::vector<std::string>> command_parts(std::string_view line) {
  ShellLine parsed = parse_shell_line(line);
  std::vector<std::vector<std::string>> out;
  out.reserve(parsed.runs.size());
  for (CommandRun& run : parsed.runs) {
    if (run.forms == 0) continue;
    run.texts.resize(run.forms);
    out.push_back(std::move(run.texts));
  }
  return out;
}

std::vector<CommandRun> command_runs(std::string_view line) { return parse_shell_line(line).runs; }

}  // namespace kestrove::engine
