#include "common/wildcard.hpp"

#include <vector>

#include "common/utf8.hpp"

namespace kestrove::common {

namespace {

// Bytes that are not valid UTF-8 become values above U+10FFFF of their own,
// so an invalid byte only ever matches the same byte.
constexpr char32_t kRawByte = 0x110000;

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    char32_t cp = decode_cp(s, pos);
    if (cp == 0xFFFD && pos - at == 1) cp = kRawByte + static_cast<unsigned char>(s[at]);
    out.push_back(cp);
  }
  return out;
}

struct Token {
  enum class Kind { literal, any_one, any_run, set };
  explicit Token(Kind k) : kind(k) {}
  Kind kind;
  char32_t cp = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive; a reversed range matches nothing

  bool matches(char32_t c) const {
    switch (kind) {
      case Kind::literal:
        return c == cp;
      case Kind::any_one:
        return true;
      case Kind::set: {
        bool in = false;
        for (const auto& [lo, hi] : ranges)
          if (lo <= c && c <= hi) in = true;
        return in != negated;
      }
      case Kind::any_run:
        break;
    }
    return false;
  }
};

std::vector<Token> compile(const std::vector<char32_t>& p) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < p.size()) {
    const char32_t c = p[i];
    if (c == '*') {
      // A run of stars means the same as one.
      if (tokens.empty() || tokens.back().kind != Token::Kind::any_run)
        tokens.emplace_back(Token::Kind::any_run);
      ++i;
      continue;
    }
    if (c == '?') {
      tokens.emplace_back(Token::Kind::any_one);
      ++i;
      continue;
    }
    if (c == '[') {
      // The set ends at the first "]" that is not its first member; without
      // one, the "[" is an ordinary character.
      std::size_t j = i + 1;
      bool negated = false;
      if (j < p.size() && p[j] == '!') {
        negated = true;
        ++j;
      }
      const std::size_t first = j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') ++j;
      if (j < p.size()) {
        Token t(Token::Kind::set);
        t.negated = negated;
        for (std::size_t k = first; k < j; ++k) {
          if (k + 2 < j && p[k + 1] == '-') {
            t.ranges.emplace_back(p[k], p[k + 2]);
            k += 2;
          } else {
            t.ranges.emplace_back(p[k], p[k]);
          }
        }
        tokens.push_back(std::move(t));
        i = j + 1;
        continue;
      }
    }
    Token t(Token::Kind::literal);
    t.cp = c;
    tokens.push_back(t);
    ++i;
  }
  return tokens;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
  const auto tokens = compile(decode(pattern));
  const auto s = decode(text);
  // Classic two-pointer matching: on a mismatch, go back to the last "*" and
  // let it take one more character. Linear in practice, never exponential.
  std::size_t ti = 0, si = 0;
  std::size_t star = std::string_view::npos, star_si = 0;
  while (si < s.size()) {
    if (ti < tokens.size() && tokens[ti].kind == Token::Kind::any_run) {
      star = ti++;
      star_si = si;
    } else if (ti < tokens.size() && tokens[ti].matches(s[si])) {
      ++ti;
      ++si;
    } else if (star != std::string_view::npos) {
      ti = star + 1;
      si = ++star_si;
    } else {
      return false;
    }
  }
  while (ti < tokens.size() && tokens[ti].kind == Token::Kind::any_run) ++ti;
  return ti == tokens.size();
}

}  // namespace kestrove::common
