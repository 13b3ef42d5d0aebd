// The reader of a command line: its words, quotes, separators, here-
// documents and nested command lines. What each simple command runs is
// read in shell_runs.cpp, against the tables of shell_programs.cpp.
#include "kestrove_cli/engine/shell_line.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "common/text.hpp"
#include "kestrove_cli/engine/shell_line_reading.hpp"

namespace kestrove::engine {

namespace shell_detail {


thread_local std::size_t lines_parsed = 0;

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

namespace {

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

/// Whether the "$(" at i, closed at close, is arithmetic "$((...))": the
/// shell reads "$((" that does not end in "))" as a command substitution
/// of a subshell.
bool is_arithmetic(std::string_view text, std::size_t i, std::size_t close) {
  return i + 2 < text.size() && text[i + 2] == '(' && close < text.size() && close > i + 3 &&
         text[close - 1] == ')';
}

/// The index of the backquote that closes one just before i; line.size()
/// when there is none.
std::size_t closing_backquote(std::string_view line, std::size_t i) {
  while (i < line.size() && line[i] != '`') i += line[i] == '\\' ? 2 : 1;
  return std::min(i, line.size());
}

/// Reads a $'...' word part from i (past the quote) into word, escapes
/// decoded as the shell does; returns the index past the closing quote.
std::size_t ansi_c_quoted(std::string_view line, std::size_t i, ShellWord& word) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (i < line.size() && line[i] != '\'') {
    if (line[i] != '\\' || i + 1 >= line.size()) {
      word.text += line[i++];
      continue;
    }
    const char e = line[i + 1];
    i += 2;
    switch (e) {
      case 'a': word.text += '\a'; break;
      case 'b': word.text += '\b'; break;
      case 'e':
      case 'E': word.text += '\x1b'; break;
      case 'f': word.text += '\f'; break;
      case 'n': word.text += '\n'; break;
      case 'r': word.text += '\r'; break;
      case 't': word.text += '\t'; break;
      case 'v': word.text += '\v'; break;
      case 'c':
        if (i < line.size()) word.text += static_cast<char>(line[i++] & 0x1f);
        break;
      case 'x': {
        int value = 0, n = 0;
        while (n < 2 && i < line.size() && hex(line[i]) >= 0) value = value * 16 + hex(line[i++]), ++n;
        if (n == 0) word.text += "\\x";
        else word.text += static_cast<char>(value);
        break;
      }
      case 'u':
      case 'U':
        word.expands = true;  // a character by its code point: not followed here
        word.text += '\\';
        word.text += e;
        break;
      default:
        if (e >= '0' && e <= '7') {
          int value = e - '0', n = 1;
          while (n < 3 && i < line.size() && line[i] >= '0' && line[i] <= '7')
            value = value * 8 + (line[i++] - '0'), ++n;
          word.text += static_cast<char>(value);
        } else if (e == '\\' || e == '\'' || e == '"' || e == '?') {
          word.text += e;
        } else {
          word.text += '\\';
          word.text += e;
        }
    }
  }
  return std::min(i + 1, line.size() + 1);
}


/// Arithmetic that reads a variable: bash evaluates a variable's value as
/// an expression again, and an array subscript in it may hold "$(...)".
bool arithmetic_on_variables(std::string_view body) {
  return body.find_first_not_of("0123456789+-*/%<>=!&|^~?:() \t\n") != std::string_view::npos;
}

/// A "${...}" at i whose form the reader does not model: a transformation
/// ("${x@P}"), an indirection ("${!x}"), an array subscript or a substring
/// (arithmetic on what the variables hold).
bool unmodelled_parameter(std::string_view text, std::size_t i, Ctx& out) {
  if (i + 2 >= text.size() || text[i + 1] != '{') return false;
  const std::size_t close = text.find('}', i + 2);
  // The scan is work: many "${" without a close must not cost the square
  // of the line.
  if (!out.charge((close == std::string_view::npos ? text.size() : close) - i)) return true;
  const std::string_view inside = text.substr(i + 2, close == std::string_view::npos ? text.size() : close - (i + 2));
  if (inside.empty()) return true;
  if (inside.find_first_of("@[!$`") != std::string_view::npos) return true;
  const std::size_t colon = inside.find(':');
  return colon != std::string_view::npos &&
         (colon + 1 >= inside.size() || std::string_view("-=?+").find(inside[colon + 1]) == std::string_view::npos);
}

/// A byte the reader does not model as the shell does: a control
/// character other than tab and newline, or a blank outside ASCII (the
/// shell takes neither as a blank; a reader that did would split words
/// the shell keeps whole).
bool has_unmodelled_byte(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return true;
    if (c < 0x80) continue;
    const std::string_view rest = text.substr(i);
    for (std::string_view blank : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe1\xa0\x8e",
                                   "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                                   "\xe2\x81\x9f", "\xe3\x80\x80", "\xef\xbb\xbf"})
      if (rest.substr(0, blank.size()) == blank) return true;
    if (rest.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(rest[1]) == 0x80 &&
        static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8b)
      return true;  // U+2000 to U+200B
  }
  return false;
}

/// A here-document delimiter of plain characters only.
bool plain_delimiter(std::string_view d) {
  return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

}  // namespace

namespace {

/// One reading of one line (split_shell_line): the words of the simple
/// command being read, the here-documents whose bodies follow the current
/// line, and a method for each construct with a job of its own.
class LineReader {
 public:
  LineReader(std::string_view line, int depth, Ctx& out) : line_(line), depth_(depth), out_(out) {}

  void read() {
    std::size_t i = 0;
    while (i < line_.size() && !out_.over) i = step(i);
    end_command(line_.size());
    if (!here_docs_.empty()) skip_here_docs(line_.size());
  }

 private:
  /// A here-document: its delimiter, whether leading tabs are stripped
  /// ("<<-"), and whether the body is expanded (an unquoted delimiter), so
  /// that its "$(...)" runs.
  struct HereDoc {
    std::string delimiter;
    bool strip_tabs = false;
    bool expands = true;
  };

  char at(std::size_t i) const { return i < line_.size() ? line_[i] : '\0'; }

  void start_word(std::size_t at) {
    if (in_word_) return;
    in_word_ = true;
    word_ = ShellWord{};
    word_.begin = at;
  }

  void end_word(std::size_t at) {
    if (!in_word_) return;
    word_.end = at;
    const std::string_view written = line_.substr(word_.begin, at - word_.begin);
    word_.assignment = is_assignment(written);
    const auto brace = written.find('{');
    if (brace != std::string_view::npos) {
      const auto close = written.find('}', brace);
      const std::string_view inside = written.substr(brace, close == std::string_view::npos ? 0 : close - brace);
      if (inside.find(',') != std::string_view::npos || inside.find("..") != std::string_view::npos)
        word_.expands = true;  // a brace list
    }
    const auto bracket = written.find('[');
    if (bracket != std::string_view::npos && written.find(']', bracket + 1) != std::string_view::npos)
      word_.expands = true;  // a glob
    words_.push_back(std::move(word_));
    in_word_ = false;
  }

  void end_command(std::size_t at) {
    end_word(at);
    if (!words_.empty()) finish_command(line_, words_, depth_, out_);
    words_.clear();
  }

  /// "$(" at i: the inner line adds its commands; the word keeps the text.
  /// "$((" is arithmetic and runs nothing.
  std::size_t substitution(std::size_t i) {
    const std::size_t close = closing_paren(line_, i + 2);
    if (is_arithmetic(line_, i, close)) {
      if (arithmetic_on_variables(line_.substr(i + 3, close - (i + 3)))) out_.unmodelled = true;
      scan_expansions(line_.substr(i + 3, close - (i + 3)), depth_, out_);
    } else {
      nested_line(line_.substr(i + 2, close - (i + 2)), depth_, out_);
    }
    const std::size_t next = std::min(close + 1, line_.size());
    word_.text.append(line_.substr(i, next - i));
    word_.expands = true;
    return next;
  }

  std::size_t backquoted(std::size_t i) {
    const std::size_t close = closing_backquote(line_, i + 1);
    // Backquotes nested by escaping unescape a level the reader does not
    // take off.
    if (line_.substr(i + 1, close - (i + 1)).find("\\`") != std::string_view::npos) out_.unmodelled = true;
    nested_line(line_.substr(i + 1, close - (i + 1)), depth_, out_);
    const std::size_t next = std::min(close + 1, line_.size());
    word_.text.append(line_.substr(i, next - i));
    word_.expands = true;
    return next;
  }

  /// The bodies of the pending here-documents, from at: an expanding one's
  /// "$(...)" adds its commands. Where the next line starts.
  std::size_t skip_here_docs(std::size_t at) {
    for (const HereDoc& doc : here_docs_) {
      const std::size_t body = at;
      std::size_t body_end = line_.size();
      while (at < line_.size()) {
        auto eol = line_.find('\n', at);
        if (eol == std::string_view::npos) eol = line_.size();
        std::string_view text = line_.substr(at, eol - at);
        if (doc.strip_tabs) text.remove_prefix(std::min(text.find_first_not_of('\t'), text.size()));
        const std::size_t line_start = at;
        at = std::min(eol + 1, line_.size());
        if (text == doc.delimiter) {
          body_end = line_start;
          break;
        }
      }
      if (doc.expands) scan_expansions(line_.substr(body, body_end - body), depth_, out_);
    }
    here_docs_.clear();
    return at;
  }

  /// "<<" or "<<-" at i and the delimiter word after it (quoted parts may
  /// hold blanks; any quoting keeps the body from expanding).
  std::size_t here_doc(std::size_t i) {
    const std::size_t op = i;
    HereDoc doc;
    i += 2;
    if (at(i) == '-') {
      doc.strip_tabs = true;
      ++i;
    }
    while (at(i) == ' ' || at(i) == '\t') ++i;
    while (i < line_.size() && !std::isspace(static_cast<unsigned char>(line_[i])) &&
           std::string_view(";&|()<>").find(line_[i]) == std::string_view::npos) {
      const char d = line_[i];
      if (d == '\'') {
        doc.expands = false;
        const std::size_t e = std::min(line_.find('\'', i + 1), line_.size());
        doc.delimiter.append(line_.substr(i + 1, e - (i + 1)));
        i = e + 1;
      } else if (d == '"') {
        doc.expands = false;
        ++i;
        while (i < line_.size() && line_[i] != '"') {
          if (line_[i] == '\\' && i + 1 < line_.size()) ++i;
          doc.delimiter += line_[i++];
        }
        ++i;
      } else if (d == '\\') {
        doc.expands = false;
        if (i + 1 < line_.size()) doc.delimiter += line_[i + 1];
        i += 2;
      } else {
        doc.delimiter += d;
        ++i;
      }
    }
    i = std::min(i, line_.size());
    word_.text.append(line_.substr(op, i - op));
    end_word(i);
    if (!plain_delimiter(doc.delimiter)) out_.unmodelled = true;
    if (!doc.delimiter.empty()) here_docs_.push_back(std::move(doc));
    return i;
  }

  /// '<' at i: a here-string, a here-document, or a redirection's first
  /// character.
  std::size_t less_than(std::size_t i) {
    start_word(i);
    if (at(i + 1) == '<' && at(i + 2) == '<') {
      word_.text += "<<<";  // a here-string: its word follows, no body
      return i + 3;
    }
    if (at(i + 1) == '<') return here_doc(i);
    word_.text += '<';
    return i + 1;
  }

  /// '(' at i: "((" opens bash arithmetic and "name ()" a function, whose
  /// body runs wherever the name is used later; both are beyond the model.
  std::size_t open_paren(std::size_t i) {
    const std::size_t after = line_.find_first_not_of(" \t", i + 1);
    if ((at(i + 1) == '(' && !in_word_ && words_.empty()) ||
        (after != std::string_view::npos && line_[after] == ')'))
      out_.unmodelled = true;
    end_command(i);
    return i + 1;
  }

  /// '&' at i: "&&", a redirection ("&>file", "2>&1"), or a background
  /// job's end.
  std::size_t ampersand(std::size_t i) {
    if (at(i + 1) == '&') {
      end_command(i);
      return i + 2;
    }
    if (at(i + 1) == '>' ||
        (in_word_ && !word_.text.empty() && (word_.text.back() == '>' || word_.text.back() == '<'))) {
      start_word(i);
      word_.text += '&';
      return i + 1;
    }
    end_command(i);
    return i + 1;
  }

  std::size_t single_quoted(std::size_t i) {
    start_word(i);
    auto close = line_.find('\'', i + 1);
    if (close == std::string_view::npos) close = line_.size();
    word_.text.append(line_.substr(i + 1, close - (i + 1)));
    return close + 1;
  }

  /// '"' at i: up to the closing quote, where "$(...)", backquotes and
  /// parameters still expand.
  std::size_t double_quoted(std::size_t i) {
    start_word(i);
    ++i;
    while (i < line_.size() && line_[i] != '"') {
      const char d = line_[i];
      const char after = at(i + 1);
      if (d == '\\' && (after == '"' || after == '\\' || after == '$' || after == '`')) {
        word_.text += after;
        i += 2;
      } else if (d == '\\' && after == '\n') {
        i += 2;
      } else if (d == '$' && after == '(') {
        i = substitution(i);
      } else if (d == '$' && after != '"' && after != '\0' && !std::isspace(static_cast<unsigned char>(after))) {
        if (after == '[' || unmodelled_parameter(line_, i, out_)) out_.unmodelled = true;
        word_.expands = true;
        word_.text += d;
        ++i;
      } else if (d == '`') {
        i = backquoted(i);
      } else {
        word_.text += d;
        ++i;
      }
    }
    return i + 1;
  }

  /// '$' at i outside quotes: a substitution, an ANSI-C string or a
  /// parameter.
  std::size_t dollar(std::size_t i) {
    start_word(i);
    const char next = at(i + 1);
    if (next == '(') return substitution(i);
    if (next == '\'') return ansi_c_quoted(line_, i + 2, word_);
    if (next == '[' || unmodelled_parameter(line_, i, out_)) out_.unmodelled = true;
    if (next != '\0' && !std::isspace(static_cast<unsigned char>(next))) word_.expands = true;
    word_.text += '$';
    return i + 1;
  }

  /// Reads the construct at i; where the next one starts.
  std::size_t step(std::size_t i) {
    const char c = line_[i];
    const char next = at(i + 1);
    switch (c) {
      case '#':
        if (!in_word_) return std::min(line_.find('\n', i), line_.size());  // a comment
        word_.text += c;
        return i + 1;
      case '<':
        return less_than(i);
      case ' ':
      case '\t':
        end_word(i);
        return i + 1;
      case '\n':
        end_command(i);
        return here_docs_.empty() ? i + 1 : skip_here_docs(i + 1);
      case '(':
        return open_paren(i);
      case ';':
      case ')':
        end_command(i);
        return i + 1;
      case '&':
        return ampersand(i);
      case '|':
        end_command(i);
        return i + ((next == '|' || next == '&') ? 2 : 1);
      case '\\':
        if (next == '\n') return i + 2;  // a continued line
        start_word(i);
        if (next != '\0') word_.text += next;
        return i + 2;
      case '\'':
        return single_quoted(i);
      case '"':
        return double_quoted(i);
      case '$':
        return dollar(i);
      case '`':
        start_word(i);
        return backquoted(i);
      default:
        start_word(i);
        if (c == '*' || c == '?') word_.expands = true;  // a glob
        word_.text += c;
        return i + 1;
    }
  }

  std::string_view line_;
  int depth_;
  Ctx& out_;
  std::vector<ShellWord> words_;
  ShellWord word_;
  bool in_word_ = false;
  std::vector<HereDoc> here_docs_;
};

}  // namespace

void split_shell_line(std::string_view line, int depth, Ctx& out) {
  ++out.parses;
  if (!out.charge(line.size())) return;
  if (has_unmodelled_byte(line)) out.unmodelled = true;
  LineReader(line, depth, out).read();
}

void scan_expansions(std::string_view text, int depth, Ctx& out) {
  if (!out.charge(text.size())) return;
  std::size_t i = 0;
  while (i < text.size() && !out.over) {
    if (text[i] == '\\') {
      i += 2;
    } else if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '(') {
      const std::size_t close = closing_paren(text, i + 2);
      if (is_arithmetic(text, i, close)) {
        if (arithmetic_on_variables(text.substr(i + 3, close - (i + 3)))) out.unmodelled = true;
        i += 3;  // what it holds is read on
        continue;
      }
      nested_line(text.substr(i + 2, close - (i + 2)), depth, out);
      i = close + 1;
    } else if (text[i] == '$' && unmodelled_parameter(text, i, out)) {
      out.unmodelled = true;
      ++i;
    } else if (text[i] == '`') {
      const std::size_t close = closing_backquote(text, i + 1);
      if (text.substr(i + 1, close - (i + 1)).find("\\`") != std::string_view::npos) out.unmodelled = true;
      nested_line(text.substr(i + 1, close - (i + 1)), depth, out);
      i = close + 1;
    } else {
      ++i;
    }
  }
}


}  // namespace shell_detail

using namespace shell_detail;

ShellLine parse_shell_line(std::string_view line) {
  ++lines_parsed;
  Ctx ctx;
  ctx.byte_cap = MAX_WORK_BYTES + MAX_WORK_PER_BYTE * line.size();
  ctx.part_cap = MAX_WORK_PARTS + line.size();
  if (line.size() > MAX_LINE_BYTES)
    ctx.over = true;
  else
    split_shell_line(line, 0, ctx);
  ShellLine out;
  out.parses = ctx.parses;
  out.bytes = ctx.bytes;
  out.undecidable = ctx.over;
  out.sets_startup_env = ctx.startup_env;
  out.runs.reserve(ctx.parts.size() + 1);
  for (Part& part : ctx.parts) {
    CommandRun run;
    run.forms = part.forms.size();
    run.texts = std::move(part.forms);
    std::unordered_set<std::string> have(run.texts.begin(), run.texts.end());
    for (std::string& text : part.runs)
      if (have.insert(text).second) run.texts.push_back(std::move(text));
    run.programs = std::move(part.programs);
    // git reads its configuration and hooks from files the line touched.
    run.unknown = part.unknown || (part.git && ctx.touches_git);
    out.runs.push_back(std::move(run));
  }
  if (ctx.unmodelled && !ctx.over) {
    CommandRun run;
    run.unknown = true;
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