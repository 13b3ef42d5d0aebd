#include "common/wildcard.hpp"

#include <vector>

#include "common/utf8.hpp"

namespace kestrove::common {

namespace {

// Bytes that are not valid UTF-8 become values above U+10FFFF of their own,
// so an invalid byte only ever matches the same byte.
constexpr char32_t kRawByte = 0x110000;

using Token = Wildcard::Token;

// The code point at text[pos] as matching sees it; advances pos.
char32_t next_char(std::string_view s, std::size_t& pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  const std::size_t at = pos;
  char32_t cp = decode_cp(s, pos);
  if (cp == 0xFFFD && pos - at == 1) cp = kRawByte + b;
  return cp;
}

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) out.push_back(next_char(s, pos));
  return out;
}

std::vector<Token> compile(const std::vector<char32_t>& p) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < p.size()) {
    const char32_t c = p[i];
    if (c == '*') {
      // A run of stars means the same as one.
      if (tokens.empty() || tokens.back().kind != Token::Kind::any_run)
        tokens.emplace_back().kind = Token::Kind::any_run;
      ++i;
      continue;
    }
    if (c == '?') {
      tokens.emplace_back().kind = Token::Kind::any_one;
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
        Token t;
        t.kind = Token::Kind::set;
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
    Token t;
    t.cp = c;
    tokens.push_back(t);
    ++i;
  }
  return tokens;
}

}  // namespace

bool Wildcard::Token::matches(char32_t c) const {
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

Wildcard::Wildcard(std::string_view pattern) : tokens_(compile(decode(pattern))) {}

bool Wildcard::match(std::string_view s) const {
  // Classic two-pointer matching: on a mismatch, go back to the last "*" and
  // let it take one more character. Linear in practice, never exponential.
  // Positions are byte offsets; characters are decoded as they are reached.
  const auto& tokens = tokens_;
  std::size_t ti = 0, si = 0;
  std::size_t star = std::string_view::npos, star_si = 0;
  while (si < s.size()) {
    if (ti < tokens.size() && tokens[ti].kind == Token::Kind::any_run) {
      star = ti++;
      star_si = si;
      continue;
    }
    std::size_t next = si;
    const char32_t c = next_char(s, next);
    if (ti < tokens.size() && tokens[ti].matches(c)) {
      ++ti;
      si = next;
    } else if (star != std::string_view::npos) {
      ti = star + 1;
      next_char(s, star_si);
      si = star_si;
    } else {
      return false;
    }
  }
  while (ti < tokens.size() && tokens[ti].kind == Token::Kind::any_run) ++ti;
  return ti == tokens.size();
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  return Wildcard(pattern).match(text);
}

}  // namespace kestrove::common
