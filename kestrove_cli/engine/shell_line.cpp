#include "kestrove_cli/engine/shell_line.hpp"

#include <algorithm>
#include <cctype>

#include "common/text.hpp"

namespace kestrove::engine {

namespace {

using Forms = std::vector<std::string>;

/// Nesting of "$(...)", backquotes and `sh -c` followed; deeper text is
/// taken as one simple command.
constexpr int MAX_SHELL_DEPTH = 64;

struct ShellWord {
  std::string text;       // quotes and escapes removed
  std::size_t begin = 0;  // offsets of the word as written
  std::size_t end = 0;
  bool assignment = false;  // NAME=value with the name unquoted
};

using PartList = std::vector<Forms>;

void split_shell_line(std::string_view line, int depth, PartList& out);
/// Adds the commands of the "$(...)" and backquoted parts of text (the
/// body of an expanding here-document).
void scan_expansions(std::string_view text, int depth, PartList& out);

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
               Forms& forms) {
  std::string written(common::trim_view(line.substr(words[from].begin, words.back().end - words[from].begin)));
  std::string joined;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) joined += ' ';
    joined += words[i].text;
  }
  forms.push_back(std::move(written));
  if (joined != forms.back()) forms.push_back(std::move(joined));
}

void nested_line(std::string_view inner, int depth, PartList& out) {
  if (depth >= MAX_SHELL_DEPTH) {
    out.push_back({std::string(common::trim_view(inner))});
    return;
  }
  split_shell_line(inner, depth + 1, out);
}

/// One simple command's words: its texts, and what `env` and `sh -c` run.
void finish_command(std::string_view line, const std::vector<ShellWord>& words, int depth,
                    PartList& out) {
  std::size_t k = 0;
  while (k < words.size() && is_opening_word(words[k].text)) ++k;
  while (k < words.size() && words[k].assignment) ++k;
  if (k == words.size()) return;
  if (k + 1 == words.size() && is_closing_word(words[k].text)) return;

  Forms forms;
  add_forms(line, words, k, forms);
  while (true) {
    const std::string_view program = base_name(words[k].text);
    if (program == "env") {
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
      add_forms(line, words, k, forms);
      continue;
    }
    if (is_shell_program(program)) {
      // sh [options] -c 'command line' [name [args]]
      bool c_flag = false;
      for (std::size_t j = k + 1; j < words.size(); ++j) {
        const std::string& w = words[j].text;
        if ((w == "-o" || w == "+o" || w == "-O" || w == "+O") && j + 1 < words.size()) {
          ++j;
          continue;
        }
        if (w.size() > 1 && (w[0] == '-' || w[0] == '+') && w != "--") {
          if (w[0] == '-' && w[1] != '-' && w.find('c') != std::string::npos) c_flag = true;
          continue;
        }
        if (w == "--") continue;
        if (c_flag) nested_line(w, depth, out);
        break;
      }
    }
    break;
  }
  out.push_back(std::move(forms));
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

void split_shell_line(std::string_view line, int depth, PartList& out) {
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
    word.assignment = is_assignment(line.substr(word.begin, at - word.begin));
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
    return next;
  };
  auto backquoted = [&](std::size_t i) {
    const std::size_t close = closing_backquote(line, i + 1);
    nested_line(line.substr(i + 1, close - (i + 1)), depth, out);
    const std::size_t next = std::min(close + 1, line.size());
    word.text.append(line.substr(i, next - i));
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
  while (i < line.size()) {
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
        word.text += c;
        ++i;
        break;
    }
  }
  end_command(line.size());
  if (!here_docs.empty()) skip_here_docs(line.size());
}

void scan_expansions(std::string_view text, int depth, PartList& out) {
  std::size_t i = 0;
  while (i < text.size()) {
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

std::vector<std::vector<std::string>> command_parts(std::string_view line) {
  PartList out;
  split_shell_line(line, 0, out);
  return out;
}

}  // namespace kestrove::engine
