#pragma once
// Regular expressions on PCRE2 (JIT where available, match limits always), so
// a hostile pattern or subject cannot hang the program.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::common {

struct RegexOptions {
  bool caseless = false;
  bool multiline = false;  // ^ and $ at line ends
  bool dotall = false;     // . matches a line break
  bool utf = true;         // pattern and subject are UTF-8 (invalid subject bytes never crash)
  /// With utf: \w, \d, \s, \b and the POSIX classes by Unicode properties.
  /// On a subject known to be pure ASCII they mean the same without, and
  /// cost several times less.
  bool ucp = true;
};

struct RegexMatch {
  std::size_t begin = 0, end = 0;  // byte offsets of the whole match
  /// Byte ranges of the capture groups (index 0 is group 1); a group that did
  /// not take part is {npos, npos}.
  std::vector<std::pair<std::size_t, std::size_t>> groups;
};

/// A compiled pattern. Matching functions may be called from several threads
/// at once on the same Regex (each call has its own match data).
class Regex {
 public:
  /// Compiles a pattern; nullopt (and error text) when it is invalid.
  static std::optional<Regex> compile(std::string_view pattern, RegexOptions options = {},
                                      std::string* error = nullptr);

  /// True when the pattern matches anywhere in subject.
  bool search(std::string_view subject) const;
  /// The first match at or after byte offset start.
  std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0) const;
  /// Every non-overlapping match.
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  /// True when the whole subject matches.
  bool full_match(std::string_view subject) const;
  /// True when the last call stopped at the match limit (counted as no match;
  /// find_all keeps the matches found before it). With several threads
  /// matching at once, "the last call" is any of them.
  bool hit_limit() const { return hit_limit_.load(std::memory_order_relaxed); }

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  mutable std::atomic<bool> hit_limit_{false};
};

/// Escapes text so that it matches literally.
std::string regex_escape(std::string_view text);

}  // namespace kestrove::common
