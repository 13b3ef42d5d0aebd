#pragma once
// Shell-style wildcards as in fnmatch: "*" matches any run of characters,
// "/" included; "?" one character; "[abc]", "[a-z]", "[!abc]" classes.
// Case-sensitive, on code points. A backslash is an ordinary character (so
// Windows paths need no escaping) and a "[" without its "]" is literal.
// Thread-safe; never backtracks exponentially, whatever the pattern.
#include <string_view>
#include <utility>
#include <vector>

namespace kestrove::common {

/// A pattern compiled once, for matching many texts (a glob over a tree).
class Wildcard {
 public:
  explicit Wildcard(std::string_view pattern);
  bool match(std::string_view text) const;

  struct Token {
    enum class Kind { literal, any_one, any_run, set };
    Kind kind = Kind::literal;
    char32_t cp = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive; a reversed range matches nothing
    bool matches(char32_t c) const;
  };

 private:
  std::vector<Token> tokens_;
};

bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace kestrove::common
