#include "kestrove_cli/termkit/highlight.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include "common/text.hpp"

namespace kestrove::termkit {

namespace {

// One language of the lexer. Word lists are space-separated.
struct Lang {
  std::string_view name;
  std::string_view aliases;  // other fence names
  std::string_view keywords;
  std::string_view types;
  std::string_view literals;
  std::string_view line_comments;  // space-separated prefixes
  std::string_view block_open, block_close;
  std::string_view quotes;  // characters that open a string
  bool triple_quotes = false;   // """ and ''' strings (Python)
  bool multiline_quotes = false;  // strings may span lines (backticks, shell)
  bool dollar_vars = false;  // $NAME and ${...} (shell)
  bool at_words = false;     // @decorator / @annotation
  bool tags = false;         // <tag attr="..."> (markup)
  bool key_colons = false;   // "name:" at a line's start is a key (YAML, TOML)
  bool case_insensitive = false;  // keywords in any case (SQL)
};

constexpr std::string_view C_KEYWORDS =
    "auto break case catch class const constexpr consteval constinit continue co_await co_return co_yield "
    "decltype default delete do else enum explicit export extern final for friend goto if inline mutable "
    "namespace new noexcept operator override private protected public register requires return sizeof "
    "static static_assert static_cast dynamic_cast reinterpret_cast const_cast struct switch template this "
    "throw try typedef typename union using virtual volatile while #include #define #if #ifdef #ifndef "
    "#else #elif #endif #pragma #undef";
constexpr std::string_view C_TYPES =
    "bool char char8_t char16_t char32_t double float int long short signed unsigned void wchar_t size_t "
    "ssize_t int8_t int16_t int32_t int64_t uint8_t uint16_t uint32_t uint64_t std string string_view vector "
    "map unordered_map optional unique_ptr shared_ptr";

const std::array<Lang, 15> LANGS = {{
    {"cpp", "c c++ cc cxx h hpp hh cuda objc", C_KEYWORDS, C_TYPES, "true false nullptr NULL", "//", "/*", "*/",
     "\"'", false, false, false, false, false, false, false},
    {"python", "py python3 py3 gyp", "and as assert async await break class continue def del elif else except "
     "finally for from global if import in is lambda match case nonlocal not or pass raise return try while with "
     "yield print", "int float str bytes list dict set tuple object bool type self cls", "True False None", "#",
     "", "", "\"'", true, false, false, true, false, false, false},
    {"javascript", "js jsx mjs cjs node typescript ts tsx", "async await break case catch class const continue "
     "debugger default delete do else export extends finally for from function if import in instanceof interface "
     "let new of return static super switch this throw try typeof var void while with yield type enum "
     "implements declare readonly as", "string number boolean any unknown never object Array Promise Map Set "
     "Record", "true false null undefined NaN Infinity", "//", "/*", "*/", "\"'`", false, true, false, true,
     false, false, false},
    {"go", "golang", "break case chan const continue default defer else fallthrough for func go goto if import "
     "interface map package range return select struct switch type var", "bool byte complex64 complex128 error "
     "float32 float64 int int8 int16 int32 int64 rune string uint uint8 uint16 uint32 uint64 uintptr any",
     "true false nil iota", "//", "/*", "*/", "\"'`", false, true, false, false, false, false, false},
    {"rust", "rs", "as async await break const continue crate dyn else enum extern fn for if impl in let loop "
     "match mod move mut pub ref return self Self static struct super trait type unsafe use where while",
     "bool char f32 f64 i8 i16 i32 i64 i128 isize str u8 u16 u32 u64 u128 usize String Vec Option Result Box",
     "true false None Some Ok Err", "//", "/*", "*/", "\"", false, false, false, false, false, false, false},
    {"java", "kotlin kt scala cs csharp c# swift dart", "abstract assert break case catch class continue default "
     "do else enum extends final finally for if implements import instanceof interface native new package private "
     "protected public return static super switch synchronized this throw throws transient try volatile while "
     "fun val var when override open data object namespace using", "boolean byte char double float int long short "
     "void String Integer Object List Map", "true false null", "//", "/*", "*/", "\"'", false, false, false, true,
     false, false, false},
    {"bash", "sh shell zsh ksh console shellsession fish dockerfile docker makefile make", "if then else elif fi "
     "case esac for while until do done in function return local export readonly declare set unset shift exit "
     "break continue source alias echo cd eval exec trap FROM RUN CMD COPY ADD ENV WORKDIR ENTRYPOINT ARG "
     "EXPOSE", "", "true false", "#", "", "", "\"'", false, true, true, false, false, false, false},
    {"json", "jsonc json5 jsonl geojson", "", "", "true false null", "//", "/*", "*/", "\"", false, false, false,
     false, false, false, false},
    {"yaml", "yml", "", "", "true false null yes no on off ~", "#", "", "", "\"'", false, false, false, false,
     false, true, false},
    {"toml", "ini cfg conf properties editorconfig", "", "", "true false", "# ;", "", "", "\"'", true, false,
     false, false, false, true, false},
    {"sql", "mysql postgres postgresql sqlite plsql", "select from where and or not insert into values update "
     "set delete create table drop alter add index primary key foreign references join left right inner outer on "
     "group by order having limit offset as distinct union all case when then else end begin commit rollback "
     "view with returning if exists in is like between", "int integer bigint smallint text varchar char boolean "
     "date timestamp real float double numeric serial blob", "true false null", "--", "/*", "*/", "'\"", false,
     false, false, false, false, false, true},
    {"html", "xml svg xhtml vue", "", "", "", "", "<!--", "-->", "\"'", false, false, false, false,
     true, false, false},
    {"ruby", "rb", "alias and begin break case class def defined? do else elsif end ensure for if in module next "
     "not or redo rescue retry return self super then undef unless until when while yield require attr_reader "
     "attr_accessor", "", "true false nil", "#", "", "", "\"'", false, false, false, false, false, false, false},
    {"lua", "", "and break do else elseif end for function goto if in local not or repeat return then until "
     "while", "", "true false nil", "--", "--[[", "]]", "\"'", false, false, false, false, false, false, false},
    {"php", "", "abstract and as break case catch class const continue declare default do echo else elseif "
     "extends final finally fn for foreach function global if implements include interface namespace new or "
     "private protected public require return static switch throw trait try use var while yield", "", "true "
     "false null", "// #", "/*", "*/", "\"'", false, false, true, false, false, false, false},
}};

bool has_word(std::string_view list, std::string_view word, bool fold) {
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find(' ', pos);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view w = list.substr(pos, end - pos);
    if (w.size() == word.size()) {
      bool same = true;
      for (std::size_t i = 0; i < w.size() && same; ++i) {
        char a = w[i], b = word[i];
        if (fold) {
          if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
          if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        }
        same = a == b;
      }
      if (same) return true;
    }
    pos = end + 1;
  }
  return false;
}

const Lang* find_lang(std::string_view name) {
  if (name.empty()) return nullptr;
  const std::string n = common::to_lower(name);
  for (const Lang& l : LANGS)
    if (l.name == n || has_word(l.aliases, n, false)) return &l;
  return nullptr;
}

bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool starts(std::string_view s, std::size_t pos, std::string_view prefix) {
  return !prefix.empty() && s.substr(pos, prefix.size()) == prefix;
}

// The line comment prefix that starts at pos, or "".
std::string_view line_comment_at(const Lang& l, std::string_view s, std::size_t pos) {
  std::size_t p = 0;
  while (p < l.line_comments.size()) {
    std::size_t end = l.line_comments.find(' ', p);
    if (end == std::string_view::npos) end = l.line_comments.size();
    const std::string_view prefix = l.line_comments.substr(p, end - p);
    if (starts(s, pos, prefix)) {
      // A shell "#" only starts a comment at a word's start ("a#b" is a word).
      if (prefix == "#" && l.dollar_vars && pos > 0 && s[pos - 1] != ' ' && s[pos - 1] != '\t' &&
          s[pos - 1] != '\n' && s[pos - 1] != ';')
        return {};
      // Lua's "--[[" opens a block comment instead.
      if (!l.block_open.empty() && starts(s, pos, l.block_open)) return {};
      return prefix;
    }
    p = end + 1;
  }
  return {};
}

class Lexer {
 public:
  Lexer(const Lang& l, std::string_view s, const CodeTheme& t, const Style& base)
      : l_(l), s_(s), t_(t), base_(base) {}

  StyledText run() {
    std::size_t i = 0;
    bool line_start = true;
    while (i < s_.size()) {
      const char c = s_[i];
      if (c == '\n') {
        emit(i, i + 1, nullptr);
        ++i;
        line_start = true;
        continue;
      }
      if (line_start && l_.key_colons) {
        // "key:" / "key =" at the start of a line (after indentation).
        std::size_t j = i;
        while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
        if (j > i) {
          emit(i, j, nullptr);
          i = j;
        }
        std::size_t k = j;
        if (k < s_.size() && s_[k] == '-' && k + 1 < s_.size() && s_[k + 1] == ' ') k += 2;  // list item
        std::size_t e = k;
        while (e < s_.size() && (ident_char(s_[e]) || s_[e] == '-' || s_[e] == '.')) ++e;
        if (e > k && e < s_.size() && (s_[e] == ':' || (l_.name == "toml" && (s_[e] == '=' || s_[e] == ' ')))) {
          emit(j, k, nullptr);
          emit(k, e, &t_.keyword);
          i = e;
        }
        line_start = false;
        continue;
      }
      line_start = false;
      if (!l_.block_open.empty() && starts(s_, i, l_.block_open)) {
        std::size_t end = s_.find(l_.block_close, i + l_.block_open.size());
        end = end == std::string_view::npos ? s_.size() : end + l_.block_close.size();
        emit_lines(i, end, &t_.comment);
        i = end;
        continue;
      }
      if (const std::string_view lc = line_comment_at(l_, s_, i); !lc.empty()) {
        std::size_t end = s_.find('\n', i);
        if (end == std::string_view::npos) end = s_.size();
        emit(i, end, &t_.comment);
        i = end;
        continue;
      }
      if (l_.quotes.find(c) != std::string_view::npos) {
        i = string_at(i);
        continue;
      }
      if (l_.tags && c == '<') {
        std::size_t j = i + 1;
        if (j < s_.size() && (s_[j] == '/' || s_[j] == '!' || s_[j] == '?')) ++j;
        std::size_t e = j;
        while (e < s_.size() && (ident_char(s_[e]) || s_[e] == '-' || s_[e] == ':' || s_[e] == '.')) ++e;
        if (e > j) {
          emit(i, e, &t_.keyword);
          i = e;
          continue;
        }
      }
      if (l_.dollar_vars && c == '$' && i + 1 < s_.size()) {
        std::size_t e = i + 1;
        if (s_[e] == '{') {
          const std::size_t close = s_.find('}', e);
          e = close == std::string_view::npos || s_.substr(e, close - e).find('\n') != std::string_view::npos
                  ? e + 1
                  : close + 1;
        } else if (ident_start(s_[e])) {
          while (e < s_.size() && ident_char(s_[e])) ++e;
        } else if (std::string_view("?@#!*$-0123456789").find(s_[e]) != std::string_view::npos) {
          ++e;
        }
        if (e > i + 1) {
          emit(i, e, &t_.builtin);
          i = e;
          continue;
        }
      }
      if (l_.at_words && c == '@' && i + 1 < s_.size() && ident_start(s_[i + 1])) {
        std::size_t e = i + 1;
        while (e < s_.size() && (ident_char(s_[e]) || s_[e] == '.')) ++e;
        emit(i, e, &t_.builtin);
        i = e;
        continue;
      }
      if (digit(c) && (i == 0 || !ident_char(s_[i - 1]))) {
        std::size_t e = i + 1;
        while (e < s_.size() && (ident_char(s_[e]) || s_[e] == '.' ||
                                 ((s_[e] == '+' || s_[e] == '-') && (s_[e - 1] == 'e' || s_[e - 1] == 'E'))))
          ++e;
        emit(i, e, &t_.number);
        i = e;
        continue;
      }
      if (ident_start(c) || (c == '#' && l_.name == "cpp")) {
        std::size_t e = i + 1;
        while (e < s_.size() && ident_char(s_[e])) ++e;
        if (e < s_.size() && s_[e] == '?' && l_.name == "ruby") ++e;
        const std::string_view w = s_.substr(i, e - i);
        const bool fold = l_.case_insensitive;
        const Style* st = nullptr;
        if (has_word(l_.keywords, w, fold)) st = &t_.keyword;
        else if (has_word(l_.types, w, fold)) st = &t_.type;
        else if (has_word(l_.literals, w, fold)) st = &t_.literal;
        emit(i, e, st);
        i = e;
        continue;
      }
      // Anything else, up to the next character that may start a token.
      std::size_t e = i + 1;
      while (e < s_.size() && !ident_char(s_[e]) && s_[e] != '\n' && l_.quotes.find(s_[e]) == std::string_view::npos &&
             s_[e] != '$' && s_[e] != '@' && s_[e] != '<' && s_[e] != '#' && s_[e] != '/' && s_[e] != '-' &&
             s_[e] != ';')
        ++e;
      emit(i, e, nullptr);
      i = e;
    }
    return std::move(out_);
  }

 private:
  // A string opened at i; answers where it ends.
  std::size_t string_at(std::size_t i) {
    const char q = s_[i];
    if (l_.triple_quotes && s_.substr(i, 3) == std::string(3, q)) {
      const std::size_t close = s_.find(std::string(3, q), i + 3);
      const std::size_t end = close == std::string_view::npos ? s_.size() : close + 3;
      emit_lines(i, end, &t_.string);
      return end;
    }
    const bool multiline = l_.multiline_quotes && (q == '`' || l_.dollar_vars);
    std::size_t e = i + 1;
    std::size_t from = i;  // start of the part not emitted yet
    while (e < s_.size()) {
      // Variables inside a shell's double quotes are expanded: they show as
      // variables.
      if (l_.dollar_vars && q == '"' && s_[e] == '$' && e + 1 < s_.size() &&
          (ident_start(s_[e + 1]) || s_[e + 1] == '{')) {
        std::size_t v = e + 1;
        if (s_[v] == '{') {
          const std::size_t close = s_.find('}', v);
          v = close == std::string_view::npos ? v + 1 : close + 1;
        } else {
          while (v < s_.size() && ident_char(s_[v])) ++v;
        }
        emit_lines(from, e, &t_.string);
        emit_lines(e, v, &t_.builtin);
        from = e = v;
        continue;
      }
      if (s_[e] == '\\' && e + 1 < s_.size() && !(l_.dollar_vars && q == '\'')) {
        e += 2;
        continue;
      }
      if (s_[e] == q) {
        ++e;
        break;
      }
      if (s_[e] == '\n' && !multiline) break;
      ++e;
    }
    e = std::min(e, s_.size());
    emit_lines(from, e, &t_.string);
    return e;
  }

  // Emits [b, e) in style, with line breaks unstyled so that a long
  // comment or string never colours the blank after a row's end.
  void emit_lines(std::size_t b, std::size_t e, const Style* st) {
    while (b < e) {
      std::size_t nl = s_.find('\n', b);
      if (nl == std::string_view::npos || nl >= e) {
        emit(b, e, st);
        return;
      }
      emit(b, nl, st);
      emit(nl, nl + 1, nullptr);
      b = nl + 1;
    }
  }

  void emit(std::size_t b, std::size_t e, const Style* st) {
    if (e <= b) return;
    out_.append(s_.substr(b, e - b), st ? StyledText::merge(base_, *st) : base_);
  }

  const Lang& l_;
  std::string_view s_;
  const CodeTheme& t_;
  Style base_;
  StyledText out_;
};

Style ansi(std::uint8_t index, std::uint8_t attrs = 0) {
  Style s;
  s.fg = Color::index(index);
  s.attrs = attrs;
  return s;
}

}  // namespace

CodeTheme CodeTheme::ansi_dark() {
  CodeTheme t;
  t.keyword = ansi(5);          // magenta
  t.type = ansi(6);             // cyan
  t.literal = ansi(3);          // yellow
  t.string = ansi(2);           // green
  t.number = ansi(3);           // yellow
  t.comment = ansi(8, ATTR_ITALIC);  // bright black
  t.builtin = ansi(4);          // blue
  t.diff_add = ansi(2);
  t.diff_remove = ansi(1);
  t.diff_hunk = ansi(6);
  t.diff_header = ansi(15, ATTR_BOLD);
  return t;
}

std::string language_of(std::string_view info) {
  // The first word of the info string ("python title=x" → "python").
  while (!info.empty() && (info.front() == ' ' || info.front() == '\t' || info.front() == '{' || info.front() == '.'))
    info.remove_prefix(1);
  std::size_t end = 0;
  while (end < info.size() && info[end] != ' ' && info[end] != '\t' && info[end] != ',' && info[end] != '}') ++end;
  const std::string word = common::to_lower(info.substr(0, end));
  if (word == "diff" || word == "patch" || word == "udiff") return "diff";
  const Lang* l = find_lang(word);
  return l ? std::string(l->name) : std::string();
}

Style diff_line_style(std::string_view line, const CodeTheme& t, const Style& base) {
  auto starts_with = [&](std::string_view p) { return line.substr(0, p.size()) == p; };
  if (starts_with("+++") || starts_with("---") || starts_with("diff ") || starts_with("index "))
    return StyledText::merge(base, t.diff_header);
  if (starts_with("@@")) return StyledText::merge(base, t.diff_hunk);
  if (starts_with("+")) return StyledText::merge(base, t.diff_add);
  if (starts_with("-")) return StyledText::merge(base, t.diff_remove);
  return base;
}

StyledText highlight_diff(std::string_view diff, const CodeTheme& t, const Style& base) {
  StyledText out;
  std::size_t pos = 0;
  while (pos < diff.size()) {
    std::size_t nl = diff.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? diff.size() : nl;
    const std::string_view line = diff.substr(pos, end - pos);
    if (!line.empty()) out.append(line, diff_line_style(line, t, base));
    if (nl == std::string_view::npos) break;
    out.append("\n", base);
    pos = nl + 1;
  }
  return out;
}

StyledText highlight_code(std::string_view code, std::string_view language, const CodeTheme& t, const Style& base) {
  const std::string lang = language_of(language);
  if (lang == "diff") return highlight_diff(code, t, base);
  const Lang* l = find_lang(lang);
  if (!l) return StyledText(std::string(code), base);
  return Lexer(*l, code, t, base).run();
}

}  // namespace kestrove::termkit
