#include "desktop/runner/glob_walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include "common/utf8.hpp"
#include "desktop/runner/task_frame.hpp"

namespace kestrove::desktop::runner {

namespace fs = std::filesystem;

namespace {

struct Token {
  enum class Kind { literal, any_char, any_seq, within, except } kind = Kind::literal;
  char32_t c = 0;
  std::vector<std::pair<char32_t, char32_t>> set;
  bool in_set(char32_t x) const {
    for (const auto& [a, b] : set)
      if (x >= a && x <= b) return true;
    return false;
  }
};

Token token(Token::Kind kind, char32_t c = 0) {
  Token t;
  t.kind = kind;
  t.c = c;
  return t;
}

std::vector<char32_t> code_points(const std::string& s) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < s.size()) out.push_back(common::decode_cp(s, pos));
  return out;
}

// Parses one component; nullopt when invalid.
std::optional<std::vector<Token>> parse_component(const std::string& comp) {
  const auto cs = code_points(comp);
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < cs.size();) {
    const char32_t c = cs[i];
    if (c == '?') {
      tokens.push_back(token(Token::Kind::any_char));
      ++i;
    } else if (c == '*') {
      std::size_t n = 0;
      while (i + n < cs.size() && cs[i + n] == '*') ++n;
      if (n > 2) return std::nullopt;           // "***": neither "*" nor "**"
      if (n == 2) return std::nullopt;          // "**" only as a whole component
      tokens.push_back(token(Token::Kind::any_seq));
      i += n;
    } else if (c == '[') {
      const bool negated = i + 1 < cs.size() && cs[i + 1] == '!';
      // The first character of the set is always a member, "]" included.
      const std::size_t first = i + (negated ? 2 : 1);
      if (first >= cs.size()) return std::nullopt;
      std::size_t close = first + 1;
      while (close < cs.size() && cs[close] != ']') ++close;
      if (close >= cs.size()) return std::nullopt;
      Token t;
      t.kind = negated ? Token::Kind::except : Token::Kind::within;
      for (std::size_t k = first; k < close; ++k) {
        if (k + 2 < close && cs[k + 1] == '-') {
          t.set.emplace_back(cs[k], cs[k + 2]);
          k += 2;
        } else {
          t.set.emplace_back(cs[k], cs[k]);
        }
      }
      tokens.push_back(std::move(t));
      i = close + 1;
    } else {
      tokens.push_back(token(Token::Kind::literal, c));
      ++i;
    }
  }
  return tokens;
}

bool match_tokens(const std::vector<Token>& tokens, const std::vector<char32_t>& text) {
  // Iterative matching with one backtrack point per "*": linear in practice.
  std::size_t t = 0, s = 0, star_t = std::string::npos, star_s = 0;
  while (s < text.size()) {
    if (t < tokens.size()) {
      const Token& tok = tokens[t];
      bool ok = false;
      switch (tok.kind) {
        case Token::Kind::any_seq:
          star_t = t++;
          star_s = s;
          continue;
        case Token::Kind::literal: ok = tok.c == text[s]; break;
        case Token::Kind::any_char: ok = true; break;
        case Token::Kind::within: ok = tok.in_set(text[s]); break;
        case Token::Kind::except: ok = !tok.in_set(text[s]); break;
      }
      if (ok) {
        ++t;
        ++s;
        continue;
      }
    }
    if (star_t == std::string::npos) return false;
    t = star_t + 1;
    s = ++star_s;
  }
  while (t < tokens.size() && tokens[t].kind == Token::Kind::any_seq) ++t;
  return t == tokens.size();
}

bool has_wildcard(const std::string& comp) { return comp.find_first_of("*?[") != std::string::npos; }

struct Walker {
  std::vector<std::string> comps;
  std::vector<std::optional<std::vector<Token>>> parsed;
  bool dirs_only = false;
  fs::path project;
  std::vector<std::string> kept;
  std::set<std::tuple<dev_t, ino_t, std::size_t>> expanded;  // (folder, component) walked under "**"

  bool full() const { return kept.size() >= MAX_GLOB_MATCHES; }

  static bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);  // links to folders count
  }

  void yield(const fs::path& p) {
    if (full()) return;
    if (dirs_only && !is_dir(p)) return;
    const fs::path n = normalize_path(p);
    if (!lexically_inside(n, project)) return;
    const std::string base = normalize_path(project).string();
    std::string rel = n.string().substr(base.size());
    if (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    kept.push_back(common::lossy_utf8(rel));
  }

  static fs::path join(const fs::path& dir, const std::string& name) {
    return dir.empty() ? fs::path(name) : dir / name;
  }

  // Names in dir, sorted by bytes; empty when it cannot be read.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  bool first_visit(const fs::path& dir, std::size_t i) {
    struct stat st{};
    if (::stat((dir.empty() ? fs::path(".") : dir).c_str(), &st) != 0) return false;
    return expanded.emplace(st.st_dev, st.st_ino, i).second;
  }

  void walk(const fs::path& at, std::size_t i) {
    if (full()) return;
    if (i == comps.size()) return yield(at);
    const std::string& comp = comps[i];
    if (comp == "**") {
      if (!is_dir(at) || !first_visit(at, i)) return;
      const bool last = i + 1 == comps.size();
      if (!last) walk(at, i + 1);  // zero levels
      for (const auto& name : names_in(at)) {
        if (full()) return;
        const fs::path sub = join(at, name);
        if (!is_dir(sub)) continue;
        if (last) yield(sub);
        walk(sub, i);
      }
      return;
    }
    if (!has_wildcard(comp)) {
      const fs::path p = join(at, comp);
      std::error_code ec;
      if (fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec) walk(p, i + 1);
      return;
    }
    if (!is_dir(at)) return;
    const auto& tokens = *parsed[i];
    std::vector<std::string> names = names_in(at);
    if (comp.front() == '.') {
      names.push_back(".");
      names.push_back("..");
    }
    for (const auto& name : names) {
      if (full()) return;
      if (!common::is_valid_utf8(name)) continue;
      if (match_tokens(tokens, code_points(name))) walk(join(at, name), i + 1);
    }
  }
};

}  // namespace

bool glob_component_match(const std::string& component, const std::string& name) {
  const auto tokens = parse_component(component);
  return tokens && match_tokens(*tokens, code_points(name));
}

std::vector<std::string> glob_walk(const std::string& full_pattern, const fs::path& project) {
  Walker w;
  w.project = project;
  w.dirs_only = !full_pattern.empty() && full_pattern.back() == '/';
  std::size_t start = 0;
  while (start <= full_pattern.size()) {
    std::size_t end = full_pattern.find('/', start);
    if (end == std::string::npos) end = full_pattern.size();
    std::string comp = full_pattern.substr(start, end - start);
    start = end + 1;
    if (!comp.empty()) w.comps.push_back(std::move(comp));
  }
  for (const auto& c : w.comps) {
    if (c == "**") {
      w.parsed.emplace_back(std::vector<Token>{});
      continue;
    }
    if (c.find("**") != std::string::npos) return {};  // "**" mixed into a component, or "***"
    auto p = parse_component(c);
    if (!p) return {};
    w.parsed.push_back(std::move(p));
  }
  const bool absolute = !full_pattern.empty() && full_pattern.front() == '/';
  w.walk(absolute ? fs::path("/") : fs::path(), 0);
  std::sort(w.kept.begin(), w.kept.end());
  return w.kept;
}

}  // namespace kestrove::desktop::runner
