#include "kestrove_cli/tools/search.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/regex.hpp"
#include "common/utf8.hpp"
#include "common/wildcard.hpp"
#include "kestrove_cli/engine/denied_files.hpp"
#include "kestrove_cli/tools/file_io.hpp"
#include "kestrove_cli/tools/search_threads.hpp"
#include "kestrove_cli/tools/tool_args.hpp"

namespace kestrove::tools {

namespace {

using common::Json;

// ---------------------------------------------------------------------------
// Reading one file for grep

// Files up to this size are read in one piece; larger ones a piece of this
// size at a time (whole lines each), so a search holds this much per thread
// (more only while a longer line is read) whatever the files.
constexpr std::size_t kPieceBytes = 64 * 1024;

// A thread's read buffer: reused from file to file and never zero-filled
// (filling a buffer the read is about to overwrite costs as much as the read).
class ReadBuffer {
 public:
  char* data() { return data_.get(); }
  std::size_t capacity() const { return cap_; }
  /// At least n bytes of room, keeping the first keep bytes.
  void reserve(std::size_t n, std::size_t keep) {
    if (n <= cap_) return;
    const std::size_t cap = std::max(n, cap_ + cap_ / 2);
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    if (keep) std::memcpy(grown.get(), data_.get(), keep);
    data_ = std::move(grown);
    cap_ = cap;
  }
  /// Gives back room a very long line took.
  void trim() {
    if (cap_ > 4 * kPieceBytes) {
      data_.reset();
      cap_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0;
};

// Whether p[0, n) is valid UTF-8: runs of ASCII are passed over sixteen
// bytes at a time (text with a few non-ASCII lines is mostly ASCII).
bool valid_utf8(const char* p, std::size_t n) {
  const std::string_view in(p, n);
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    while (i + 16 <= n) {
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
      if (high) {
        i += static_cast<std::size_t>(__builtin_ctz(high));
        break;
      }
      i += 16;
    }
#endif
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    if (i == n) break;
    const std::size_t start = i;
    if (common::decode_cp(in, i) == 0xFFFD && i == start + 1) return false;
  }
  return true;
}

// Text as grep reads it: bytes that do not decode are dropped, CR LF and a
// lone CR become LF. Works in place on p[0, n); returns the new length.
// high and cr: whether any byte is above 0x7F, any byte a CR (so that text
// that is plain ASCII without CR is not looked at again).
std::size_t prepare_text(char* p, std::size_t n, bool high, bool cr) {
  if (high && !valid_utf8(p, n)) {
    const std::string_view in(p, n);
    std::size_t pos = 0, w = 0;
    while (pos < n) {
      const std::size_t start = pos;
      const char32_t cp = common::decode_cp(in, pos);
      const std::size_t len = pos - start;
      if (cp != 0xFFFD || in.substr(start, len) == "\xEF\xBF\xBD") {
        if (w != start) std::memmove(p + w, p + start, len);
        w += len;
      }
    }
    n = w;
  }
  if (!cr) return n;
  std::size_t w = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (p[r] == '\r') {
      p[w++] = '\n';
      if (r + 1 < n && p[r + 1] == '\n') ++r;
    } else {
      p[w++] = p[r];
    }
  }
  return w;
}

// The line ends in text: sixteen bytes at a time (a large file read in
// pieces counts every piece's lines, and a byte-at-a-time count costs as
// much as the search).
std::size_t count_newlines(std::string_view text) {
  using V = unsigned char __attribute__((vector_size(16)));
  const V nl = V{} + static_cast<unsigned char>('\n');
  const char* p = text.data();
  std::size_t n = text.size(), count = 0;
  while (n >= 16) {
    // Up to 255 blocks per byte counter before it is added up.
    V sums{};
    const std::size_t blocks = std::min<std::size_t>(n / 16, 255);
    for (std::size_t b = 0; b < blocks; ++b, p += 16) {
      V v;
      std::memcpy(&v, p, 16);
      sums -= static_cast<V>(v == nl);  // each equal byte is 0xFF, that is -1
    }
    for (int j = 0; j < 16; ++j) count += sums[j];
    n -= blocks * 16;
  }
  for (; n; --n, ++p) count += *p == '\n';
  return count;
}

// What one pass over a piece of a file tells: whether it holds a NUL (a
// binary file), a CR, a byte above 0x7F, and how many LF. One pass rather
// than one for each: a large file's pieces are otherwise read over four
// times before the search.
struct PieceScan {
  bool nul = false, cr = false, high = false;
  std::size_t newlines = 0;
};

PieceScan scan_piece(const char* p, std::size_t n) {
  using V = unsigned char __attribute__((vector_size(16)));
  const V nl = V{} + static_cast<unsigned char>('\n');
  const V cr = V{} + static_cast<unsigned char>('\r');
  PieceScan out;
  V nuls{}, crs{}, highs{};
  while (n >= 16) {
    V sums{};
    const std::size_t blocks = std::min<std::size_t>(n / 16, 255);
    for (std::size_t b = 0; b < blocks; ++b, p += 16) {
      V v;
      std::memcpy(&v, p, 16);
      sums -= static_cast<V>(v == nl);
      nuls |= static_cast<V>(v == V{});
      crs |= static_cast<V>(v == cr);
      highs |= v;
    }
    for (int j = 0; j < 16; ++j) out.newlines += sums[j];
    n -= blocks * 16;
  }
  for (int j = 0; j < 16; ++j) {
    out.nul |= nuls[j] != 0;
    out.cr |= crs[j] != 0;
    out.high |= (highs[j] & 0x80) != 0;
  }
  for (; n; --n, ++p) {
    const auto c = static_cast<unsigned char>(*p);
    out.newlines += c == '\n';
    out.nul |= c == 0;
    out.cr |= c == '\r';
    out.high |= c >= 0x80;
  }
  return out;
}

// Reads up to want bytes at p, stopping early once the reads have given
// exactly expected bytes; the count read, or -1 on failure.
ssize_t read_full(int fd, char* p, std::size_t want, std::size_t expected = 0) {
  std::size_t got = 0;
  while (got < want && (expected == 0 || got != expected)) {
    const ssize_t n = ::read(fd, p + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// ---------------------------------------------------------------------------
// Literal patterns

// A pattern that is plain text (no character with a meaning in a pattern),
// after leading option settings: found with a byte search instead of the
// regular-expression engine. Caseless only for ASCII text and needles.
struct Literal {
  std::string needle;  // lower case when caseless
  bool caseless = false;
  // The needle holds k or s, whose caseless matches include the Kelvin sign
  // (3 bytes) and the long s (2 bytes): a match may be longer than the
  // needle, and is checked outwards from a byte of the needle that is
  // neither.
  bool has_ks = false;
  // The two bytes of the needle scanned for (the rarest; the same one twice
  // for a needle of one byte), at a fixed distance: adjacent when has_ks.
  std::size_t first = 0, second = 0;
  // A caseless needle of only k and s: no byte to scan for whose distance
  // to the match is fixed; a text holding the Kelvin sign or the long s
  // goes to the pattern engine.
  bool ks_only = false;
};

// True when no byte of text is above 0x7F (most source files).
bool ascii_only(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t high = 0;
  for (; n >= 32; p += 32, n -= 32) {
    std::uint64_t w[4];
    std::memcpy(w, p, 32);
    high |= w[0] | w[1] | w[2] | w[3];
    if (high & 0x8080808080808080ULL) return false;
  }
  for (; n; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ULL) == 0;
}

// The first byte at or after from that is above 0x7F, or npos.
std::size_t first_high(std::string_view text, std::size_t from) {
  const char* p = text.data();
  std::size_t i = from;
  for (; i + 32 <= text.size(); i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return i;
  return std::string_view::npos;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool lower_letter(char c) { return c >= 'a' && c <= 'z'; }

// How common a byte is in text and code, roughly (lower is rarer); a
// caseless letter counts both of its cases.
int byte_rank(unsigned char c, bool caseless) {
  static constexpr std::string_view kByRarity = "qjzxkvbywgpfmucdlhrsnioate";
  if (c == ' ') return 255;
  if (c >= 'a' && c <= 'z') return 100 + 5 * static_cast<int>(kByRarity.find(static_cast<char>(c)));
  if (c >= 'A' && c <= 'Z')
    return caseless ? byte_rank(c + 32, true) : 40 + 2 * static_cast<int>(kByRarity.find(static_cast<char>(c + 32)));
  if (c >= '0' && c <= '9') return 90;
  if (c == '\t' || c == '(' || c == ')' || c == ';' || c == ',' || c == '.' || c == '_' || c == '=') return 130;
  if (c >= 0x80) return 20;
  return 60;
}

// Chooses the two bytes a search for lit scans for.
void choose_scanned(Literal& lit) {
  const std::string& nd = lit.needle;
  auto rank = [&](std::size_t j) { return byte_rank(static_cast<unsigned char>(nd[j]), lit.caseless); };
  auto ks = [&](std::size_t j) { return lit.has_ks && (nd[j] == 'k' || nd[j] == 's'); };
  if (lit.has_ks) {
    // Adjacent bytes, neither k nor s: nothing of varying length between.
    int best = 1 << 20;
    for (std::size_t j = 0; j + 1 < nd.size(); ++j) {
      if (ks(j) || ks(j + 1) || rank(j) + rank(j + 1) >= best) continue;
      best = rank(j) + rank(j + 1);
      lit.first = j;
      lit.second = j + 1;
    }
    if (best < (1 << 20)) return;
    best = 1 << 20;
    for (std::size_t j = 0; j < nd.size(); ++j) {
      if (ks(j) || rank(j) >= best) continue;
      best = rank(j);
      lit.first = lit.second = j;
    }
    lit.ks_only = best == (1 << 20);
    return;
  }
  lit.first = 0;
  for (std::size_t j = 1; j < nd.size(); ++j)
    if (rank(j) < rank(lit.first)) lit.first = j;
  lit.second = lit.first;
  int best = 1 << 20;
  for (std::size_t j = 0; j < nd.size(); ++j) {
    if (j == lit.first) continue;
    // A different byte filters more than the same one again.
    const int r = rank(j) + (nd[j] == nd[lit.first] ? 60 : 0);
    if (r < best) {
      best = r;
      lit.second = j;
    }
  }
}

std::optional<Literal> literal_of(std::string_view p, bool caseless) {
  if (p.empty()) return std::nullopt;
  Literal lit;
  lit.caseless = caseless;
  for (char c : p) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || std::strchr("\\^$.|?*+()[]{}#", c) != nullptr) return std::nullopt;
    if (u >= 0x80 && caseless) return std::nullopt;
    const char l = caseless ? ascii_lower(c) : c;
    if (caseless && (l == 'k' || l == 's')) lit.has_ks = true;
    lit.needle += l;
  }
  choose_scanned(lit);
  return lit;
}

// Whether the needle's byte c matches the text's byte t.
bool same_byte(const Literal& lit, char c, char t) { return (lit.caseless ? ascii_lower(t) : t) == c; }

// The start of a match of lit (has_ks) whose byte lit.first is at, checked
// outwards from there; npos when there is none. The Kelvin sign matches k
// and the long s matches s; nothing before from is part of a match.
std::size_t match_around(const Literal& lit, std::string_view text, std::size_t from, std::size_t at) {
  const std::string& nd = lit.needle;
  const char* t = text.data();
  std::size_t e = at;
  for (std::size_t j = lit.first; j < nd.size(); ++j) {
    if (e < text.size() && same_byte(lit, nd[j], t[e])) {
      ++e;
    } else if (nd[j] == 'k' && text.size() - e >= 3 && std::memcmp(t + e, "\xE2\x84\xAA", 3) == 0) {
      e += 3;
    } else if (nd[j] == 's' && text.size() - e >= 2 && std::memcmp(t + e, "\xC5\xBF", 2) == 0) {
      e += 2;
    } else {
      return std::string_view::npos;
    }
  }
  std::size_t b = at;
  for (std::size_t j = lit.first; j-- > 0;) {
    if (b > from && same_byte(lit, nd[j], t[b - 1])) {
      --b;
    } else if (nd[j] == 'k' && b - from >= 3 && std::memcmp(t + b - 3, "\xE2\x84\xAA", 3) == 0) {
      b -= 3;
    } else if (nd[j] == 's' && b - from >= 2 && std::memcmp(t + b - 2, "\xC5\xBF", 2) == 0) {
      b -= 2;
    } else {
      return std::string_view::npos;
    }
  }
  return b;
}

#if defined(__x86_64__)
// The scan of find_literal, thirty-two places at a time: from s (advanced
// past what was scanned) up to last; check(start) gives a match's place or
// npos. npos when none is found before fewer than 32 places are left.
template <class Check>
__attribute__((target("avx2"))) std::size_t scan_pairs_avx2(const char* base, std::size_t& s, std::size_t last,
                                                            std::size_t first, std::size_t second, unsigned char b1,
                                                            unsigned char b2, unsigned char m1, unsigned char m2,
                                                            const Check& check) {
  const __m256i want1 = _mm256_set1_epi8(static_cast<char>(b1)), want2 = _mm256_set1_epi8(static_cast<char>(b2));
  const __m256i bit1 = _mm256_set1_epi8(static_cast<char>(m1)), bit2 = _mm256_set1_epi8(static_cast<char>(m2));
  const char* p1 = base + first;
  const char* p2 = base + second;
  while (s + 32 <= last + 1) {
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + s));
    const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p2 + s));
    auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(
        _mm256_cmpeq_epi8(_mm256_or_si256(v1, bit1), want1), _mm256_cmpeq_epi8(_mm256_or_si256(v2, bit2), want2))));
    while (mask) {
      const std::size_t at = check(s + static_cast<std::size_t>(__builtin_ctz(mask)));
      if (at != std::string_view::npos) return at;
      mask &= mask - 1;
    }
    s += 32;
  }
  return std::string_view::npos;
}
#endif

// The first place at or after from where lit is found; npos when none (the
// place of a match of lit's first line, with has_ks, when a match starting
// before it ends after it). Scans for lit's two chosen bytes at their
// distance, sixteen places at a time, and checks the needle where both are.
std::size_t find_literal(const Literal& lit, std::string_view text, std::size_t from) {
  const std::string& nd = lit.needle;
  if (from > text.size() || text.size() - from < nd.size()) return std::string_view::npos;
  const char* base = text.data();
  const std::size_t last = text.size() - nd.size();  // last possible start of a match of nd.size() bytes
  auto check = [&](std::size_t start) -> std::size_t {
    if (lit.has_ks) return match_around(lit, text, from, start + lit.first);
    if (!lit.caseless) return std::memcmp(base + start, nd.data(), nd.size()) == 0 ? start : std::string_view::npos;
    for (std::size_t j = 0; j < nd.size(); ++j)
      if (ascii_lower(base[start + j]) != nd[j]) return std::string_view::npos;
    return start;
  };
  const auto b1 = static_cast<unsigned char>(nd[lit.first]), b2 = static_cast<unsigned char>(nd[lit.second]);
  // Letters of a caseless needle are compared with the case bit set.
  const unsigned char m1 = lit.caseless && lower_letter(nd[lit.first]) ? 0x20 : 0;
  const unsigned char m2 = lit.caseless && lower_letter(nd[lit.second]) ? 0x20 : 0;
  std::size_t s = from;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    const std::size_t at = scan_pairs_avx2(base, s, last, lit.first, lit.second, b1, b2, m1, m2, check);
    if (at != std::string_view::npos) return at;
  }
#endif
#if defined(__SSE2__)
  const __m128i want1 = _mm_set1_epi8(static_cast<char>(b1)), want2 = _mm_set1_epi8(static_cast<char>(b2));
  const __m128i bit1 = _mm_set1_epi8(static_cast<char>(m1)), bit2 = _mm_set1_epi8(static_cast<char>(m2));
  const char* p1 = base + lit.first;
  const char* p2 = base + lit.second;
  while (s + 16 <= last + 1) {
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + s));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + s));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(v1, bit1), want1), _mm_cmpeq_epi8(_mm_or_si128(v2, bit2), want2))));
    while (mask) {
      const std::size_t at = check(s + static_cast<std::size_t>(__builtin_ctz(mask)));
      if (at != std::string_view::npos) return at;
      mask &= mask - 1;
    }
    s += 16;
  }
#endif
  for (; s <= last; ++s) {
    if ((static_cast<unsigned char>(base[s + lit.first]) | m1) != b1 ||
        (static_cast<unsigned char>(base[s + lit.second]) | m2) != b2)
      continue;
    const std::size_t at = check(s);
    if (at != std::string_view::npos) return at;
  }
  return std::string_view::npos;
}

bool python_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The line as shown in a hit: trailing white space removed, then cut.
std::string shown_line(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    std::size_t p = start;
    if (!python_space(common::decode_cp(line, p))) break;
    end = start;
  }
  return common::cp_prefix(line.substr(0, end), MAX_GREP_LINE_CHARS);
}

// True when the pattern can only match within one line and means the same
// whether it is run on one line or on the whole text in multi-line mode: no
// construct that can match a line end, no look-around, no anchors of the
// whole subject, no option changes. Such patterns are searched over the whole
// text at once and only the lines found are checked one by one.
bool line_local(std::string_view p) {
  bool in_class = false, class_start = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == '\\') {
      if (++i >= p.size()) return false;
      const unsigned char n = static_cast<unsigned char>(p[i]);
      if (std::isalnum(n)) {
        const char* allowed = in_class ? "wdS" : "wdSbB123456789";
        if (std::strchr(allowed, static_cast<char>(n)) == nullptr) return false;
      } else if (n < 0x20 || n == 0x7F) {
        return false;
      }
      class_start = false;
      continue;
    }
    if (in_class) {
      if (class_start && c == '^') return false;  // a negated set can match LF
      if (c == '[' && i + 1 < p.size() && std::strchr(":=.", p[i + 1])) return false;
      if (c == ']' && !class_start) in_class = false;
      class_start = false;
      continue;
    }
    if (c == '[') {
      in_class = class_start = true;
    } else if (c == '(' && i + 1 < p.size() && (p[i + 1] == '?' || p[i + 1] == '*')) {
      return false;
    }
  }
  return !in_class;
}

// The longest run of plain text that every match of pattern p (after its
// leading options) must hold, when it is at least two bytes: outside any
// group and class, not made optional by a quantifier. Lines without it
// cannot match, so only lines that hold it go to the pattern engine. None
// for a pattern with an alternation at its top, an option or verb group
// inside it, or a quoted run: a run could then be avoidable or mean
// something else.
std::optional<Literal> required_literal(std::string_view p, bool caseless) {
  if (p.find("(?") != std::string_view::npos || p.find("(*") != std::string_view::npos ||
      p.find("\\Q") != std::string_view::npos)
    return std::nullopt;
  auto plain = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (u >= 0x20 && u < 0x7F && std::strchr("_-:,;=<>/@!%&~'\" ", c) != nullptr);
  };
  std::string_view best;
  std::size_t run = std::string_view::npos;  // start of the current run
  auto end_run = [&](std::size_t at) {
    if (run != std::string_view::npos && at - run > best.size()) best = p.substr(run, at - run);
    run = std::string_view::npos;
  };
  int depth = 0;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      end_run(i);
      i += 2;
      continue;
    }
    if (c == '[') {
      // A class: to its closing bracket ("]" first, after an optional "^",
      // is a member; "[:name:]" is a member).
      end_run(i);
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') j += 2;
        else if (p.compare(j, 2, "[:") == 0 && p.find(":]", j + 2) != std::string_view::npos)
          j = p.find(":]", j + 2) + 2;
        else ++j;
      }
      if (j >= p.size()) return std::nullopt;
      i = j + 1;
      continue;
    }
    if (c == '{') {
      // A repeat count ("{2}", "{2,}", "{2,5}") is no text.
      end_run(i);
      std::size_t j = i + 1;
      while (j < p.size() && ((p[j] >= '0' && p[j] <= '9') || p[j] == ',')) ++j;
      i = j < p.size() && p[j] == '}' ? j + 1 : i + 1;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == '|' && depth == 0) return std::nullopt;
    if (depth != 0 || !plain(c)) {
      end_run(i);
      ++i;
      continue;
    }
    const char next = i + 1 < p.size() ? p[i + 1] : '\0';
    if (next == '?' || next == '*' || next == '{') {
      end_run(i);  // this one may be absent
      ++i;
      continue;
    }
    if (run == std::string_view::npos) run = i;
    ++i;
    if (next == '+') end_run(i);  // repeated: what follows is not next to it
  }
  end_run(i);
  if (best.size() < 2) return std::nullopt;
  return literal_of(best, caseless);
}

struct Searcher {
  common::Regex line_re;
  std::optional<common::Regex> text_re;  // multi-line form, for line-local patterns
  // The same two without Unicode classes, for text that is pure ASCII,
  // where they find the same and cost several times less.
  std::optional<common::Regex> ascii_line_re, ascii_text_re;
  // Plain text that every match holds (see required_literal).
  std::optional<Literal> required;
  // Plain text, or an alternation of plain texts: found without the pattern
  // engine (empty otherwise).
  std::vector<Literal> literals;
  static constexpr std::size_t kMaxLiterals = 16;

  // True when a caseless literal of only k and s must be left to the
  // pattern engine: text holds the Kelvin sign or the long s.
  bool ks_needs_engine(std::string_view text) const {
    for (const Literal& lit : literals) {
      if (lit.ks_only) return ks_text(text);
    }
    return false;
  }
  static bool ks_text(std::string_view text) {
    return !ascii_only(text) && (::memmem(text.data(), text.size(), "\xE2\x84\xAA", 3) ||
                                 ::memmem(text.data(), text.size(), "\xC5\xBF", 2));
  }

  // Appends the hits of text (prepared; whole lines) to hits, at most limit
  // in all; first_line is the number of text's first line; ascii: no byte
  // of text is above 0x7F.
  void search(std::string_view text, const std::string& rel, std::vector<std::string>& hits,
              std::size_t limit, std::size_t first_line, bool ascii) const {
    // The line's pattern: without Unicode classes for a line of pure ASCII.
    auto line_regex = [&](std::string_view line) -> const common::Regex& {
      return ascii_line_re && (ascii || ascii_only(line)) ? *ascii_line_re : line_re;
    };
    std::size_t line_no = first_line, counted_to = 0;
    auto add_hit = [&](std::size_t line_start, std::size_t line_end) {
      line_no += count_newlines(text.substr(counted_to, line_start - counted_to));
      counted_to = line_start;
      hits.push_back(rel + ":" + std::to_string(line_no) + ": " +
                     shown_line(text.substr(line_start, line_end - line_start)));
    };
    std::size_t pos = 0;  // always at a line start
    if (!literals.empty() && !ks_needs_engine(text)) {
      // Each literal's next place is looked for again only once the search
      // has passed it.
      constexpr std::size_t kUnknown = std::string_view::npos - 1;
      std::array<std::size_t, kMaxLiterals> next;
      next.fill(kUnknown);
      while (pos < text.size() && hits.size() < limit) {
        std::size_t at = std::string_view::npos;
        for (std::size_t k = 0; k < literals.size(); ++k) {
          if (next[k] == kUnknown || (next[k] != std::string_view::npos && next[k] < pos))
            next[k] = find_literal(literals[k], text, pos);
          at = std::min(at, next[k]);
        }
        if (at == std::string_view::npos) return;
        const std::size_t line_start = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;
        const std::size_t nl = text.find('\n', at);
        const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
        add_hit(std::max(line_start, pos), line_end);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
      }
      return;
    }
    if (required && !(required->ks_only && !ascii && ks_text(text))) {
      // Only the lines that hold the required text can match.
      while (pos < text.size() && hits.size() < limit) {
        const std::size_t at = find_literal(*required, text, pos);
        if (at == std::string_view::npos) return;
        const std::size_t line_start = std::max(pos, at == 0 ? 0 : text.rfind('\n', at - 1) + 1);
        const std::size_t nl = text.find('\n', at);
        const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
        const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(line_start, next - line_start);
        if (line_regex(line).search(line)) add_hit(line_start, line_end);
        pos = next;
      }
      return;
    }
    if (text_re) {
      bool line_by_line = false;
      while (pos < text.size() && hits.size() < limit && !line_by_line) {
        // A long stretch of whole lines of pure ASCII goes to the form
        // without Unicode classes; lines with bytes above 0x7F, and the
        // short ASCII gaps between them, to the other.
        std::size_t stretch_end = text.size();
        const common::Regex* whole = &*text_re;
        if (ascii_text_re) {
          constexpr std::size_t kLongAscii = 4096;
          auto line_start_of = [&](std::size_t at) { return at == 0 ? 0 : text.rfind('\n', at - 1) + 1; };
          auto line_after = [&](std::size_t at) {
            const std::size_t nl = text.find('\n', at);
            return nl == std::string_view::npos ? text.size() : nl + 1;
          };
          const std::size_t high = ascii ? std::string_view::npos : first_high(text, pos);
          if (high == std::string_view::npos || line_start_of(high) - pos >= kLongAscii) {
            stretch_end = high == std::string_view::npos ? text.size() : line_start_of(high);
            whole = &*ascii_text_re;
          } else {
            stretch_end = line_after(high);
            while (stretch_end < text.size()) {
              const std::size_t next_high = first_high(text, stretch_end);
              const std::size_t gap_end = next_high == std::string_view::npos ? text.size() : line_start_of(next_high);
              if (gap_end - stretch_end >= kLongAscii) break;
              stretch_end = next_high == std::string_view::npos ? text.size() : line_after(next_high);
            }
          }
        }
        const std::string_view stretch = text.substr(0, stretch_end);
        while (pos < stretch_end && hits.size() < limit) {
          auto m = whole->find(stretch, pos);
          if (!m) {
            // Too costly on the whole text: go on line by line from here.
            line_by_line = whole->hit_limit();
            if (!line_by_line) pos = stretch_end;
            break;
          }
          const std::size_t at = std::min(m->begin, stretch.size());
          if (at == stretch.size() && stretch.back() == '\n') {  // past the stretch's last line
            pos = stretch_end;
            break;
          }
          const std::size_t line_start = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;
          const std::size_t nl = text.find('\n', at);
          const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
          const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
          if (line_regex(text.substr(line_start, next - line_start))
                  .search(text.substr(line_start, next - line_start)))
            add_hit(line_start, line_end);
          pos = next;
        }
      }
      if (!line_by_line) return;
    }
    while (pos < text.size() && hits.size() < limit) {
      std::size_t nl = text.find('\n', pos);
      const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
      const std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
      if (line_regex(text.substr(pos, next - pos)).search(text.substr(pos, next - pos))) add_hit(pos, line_end);
      pos = next;
    }
  }

  // Reads and searches one file; a file that cannot be read, or holds a NUL
  // byte (binary), gives no hits. Large files are read a piece of whole
  // lines at a time; their hits are held back until the end shows no NUL.
  // A file the call's deny rules (denied, when given) keep out, judged by
  // what was opened, gives no hits either.
  void search_file(const std::string& path, const std::string& rel, ReadBuffer& buf,
                   std::vector<std::string>& hits, std::size_t limit,
                   engine::DeniedFiles* denied = nullptr) const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (denied && denied->keeps_out_open(fd))) {
      ::close(fd);
      return;
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    // One piece for a small file, with room for one more byte should it
    // have grown; but a read that gives the size fstat gave is taken as the
    // whole file, without another read to see its end (a file written to
    // while it is searched is searched as it was a moment earlier). A size
    // of 0 is read to its end: some special files give more than their size.
    std::size_t piece = size < kPieceBytes ? size + 1 : kPieceBytes;
    std::size_t expected = size < kPieceBytes ? size : 0;
    std::vector<std::string> found;
    std::size_t kept = 0, line = 1;
    bool ok = true;
    for (;;) {
      buf.reserve(kept + piece, kept);
      const ssize_t n = read_full(fd, buf.data() + kept, piece, expected);
      expected = 0;
      if (n < 0) {
        ok = false;
        break;
      }
      const bool eof = static_cast<std::size_t>(n) < piece;
      const std::size_t len = kept + static_cast<std::size_t>(n);
      std::size_t end = len;  // searched now: whole lines, or all at the end
      if (!eof) {
        const void* nl = ::memrchr(buf.data() + kept, '\n', static_cast<std::size_t>(n));
        if (nl == nullptr) {  // one long line so far
          if (std::memchr(buf.data() + kept, 0, static_cast<std::size_t>(n)) != nullptr) {
            ok = false;
            break;
          }
          kept = len;
          continue;
        }
        end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
      }
      const PieceScan scan = scan_piece(buf.data(), end);
      if (scan.nul) {
        ok = false;
        break;
      }
      if (found.size() < limit) {
        const std::size_t plen = prepare_text(buf.data(), end, scan.high, scan.cr);
        const std::string_view text(buf.data(), plen);
        search(text, rel, found, limit, line, !scan.high);
        if (!eof) line += scan.cr ? count_newlines(text) : scan.newlines;
      }
      if (eof) break;
      kept = len - end;
      if (kept) std::memmove(buf.data(), buf.data() + end, kept);
      piece = kPieceBytes;
    }
    ::close(fd);
    buf.trim();
    if (!ok) return;
    for (auto& h : found) {
      if (hits.size() >= limit) break;
      hits.push_back(std::move(h));
    }
  }
};

// Option settings at the very start of a pattern, such as "(?i)", that mean
// the same as compile options: "i" (caseless) and "m" (^ and $ at line ends,
// which the whole-text form has anyway). Returns how many bytes they take and
// sets caseless; 0 when the pattern does not start with such a group.
std::size_t leading_flags(std::string_view p, bool& caseless) {
  std::size_t at = 0;
  for (;;) {
    if (p.compare(at, 2, "(?") != 0) return at;
    std::size_t i = at + 2;
    bool i_flag = false;
    while (i < p.size() && (p[i] == 'i' || p[i] == 'm')) i_flag |= p[i++] == 'i';
    if (i == at + 2 || i >= p.size() || p[i] != ')') return at;
    caseless |= i_flag;
    at = i + 1;
  }
}

// The plain texts of pattern (after its leading options) when it is one,
// or an alternation of a few, none empty; nothing otherwise.
std::vector<Literal> literals_of(std::string_view rest, bool caseless) {
  std::vector<Literal> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t bar = rest.find('|', at);
    auto lit = literal_of(rest.substr(at, bar == std::string_view::npos ? rest.npos : bar - at), caseless);
    if (!lit || out.size() == Searcher::kMaxLiterals) return {};
    out.push_back(std::move(*lit));
    if (bar == std::string_view::npos) return out;
    at = bar + 1;
  }
}

std::optional<Searcher> make_searcher(const std::string& pattern, std::string* error) {
  auto line_re = common::Regex::compile(pattern, {}, error);
  if (!line_re) return std::nullopt;
  Searcher searcher{std::move(*line_re), std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}};
  common::RegexOptions multi;
  multi.multiline = true;
  const std::string_view rest =
      std::string_view(pattern).substr(leading_flags(pattern, multi.caseless));
  searcher.literals = literals_of(rest, multi.caseless);
  // The whole-text form is needed for literals only when a text holding the
  // Kelvin sign or the long s is left to the pattern engine.
  const bool engine_needed = searcher.literals.empty() ||
      std::any_of(searcher.literals.begin(), searcher.literals.end(), [](const Literal& l) { return l.ks_only; });
  if (!engine_needed) return searcher;
  common::RegexOptions ascii;
  ascii.ucp = false;
  searcher.ascii_line_re = common::Regex::compile(pattern, ascii);
  searcher.required = required_literal(rest, multi.caseless);
  if (line_local(rest) && !searcher.required) {
    searcher.text_re = common::Regex::compile(rest, multi);
    multi.ucp = false;
    searcher.ascii_text_re = common::Regex::compile(rest, multi);
  }
  return searcher;
}

// Searches the files of a walk as they are found, with a few threads once
// the tree proves large, keeping walk order: hits of one file come before
// those of the next, and the walk stops as soon as the first `limit` hits are
// known. add() and finish() are called by the walking thread only.
class OrderedSearch {
 public:
  OrderedSearch(const Searcher& searcher, std::string pattern, std::string root, std::size_t limit,
                engine::DeniedFiles* denied)
      : searcher_(searcher), pattern_(std::move(pattern)), root_(std::move(root)), limit_(limit), denied_(denied) {}
  ~OrderedSearch() { stop_workers(); }

  /// Takes the next file of the walk; false once the cap is reached.
  bool add(const std::string& rel) {
    if (pool_.empty() && !try_start_pool()) {
      // Small trees (and the start of every tree) are searched right here.
      std::vector<std::string> found;
      searcher_.search_file(root_ + "/" + rel, rel, buf_, found, limit_ - hits_.size(), denied_);
      for (auto& h : found) hits_.push_back(std::move(h));
      return hits_.size() < limit_;
    }
    // Files are handed out a batch at a time: a lock taken (and a helper
    // woken) for every file costs as much as a small file's search.
    batch_.push_back(rel);
    if (batch_.size() >= kBatch) {
      std::unique_lock<std::mutex> lock(mu_);
      hand_out(lock);
      // At most kWindow files handed out and not yet collected: the walk then
      // waits until half of them are, rather than queue a whole tree's names
      // (half, so that it is not woken for every file).
      collect(lock, slots_.size() >= kWindow ? kWindow / 2 : kNoWait);
    }
    return hits_.size() < limit_;
  }

  /// Waits for the files handed out so far; the hits in walk order.
  std::vector<std::string> finish() {
    if (!pool_.empty()) {
      std::unique_lock<std::mutex> lock(mu_);
      hand_out(lock);
      walk_done_ = true;
      work_cv_.notify_all();
      collect(lock, 0);
    }
    stop_workers();
    return std::move(hits_);
  }

 private:
  static constexpr std::size_t kInlineFiles = 64;
  // Files handed to the helpers and not yet collected, at most. Enough for
  // the helpers to run on past a large file while its hits are awaited.
  static constexpr std::size_t kWindow = 4096;
  static constexpr std::size_t kNoWait = static_cast<std::size_t>(-1);  // for collect
  // Files the walk gathers before handing them out, and the most a helper
  // takes at once (fewer when there are few to share).
  static constexpr std::size_t kBatch = 16;
  static constexpr std::size_t kClaim = 8;

  // A file handed out: its path, and once searched, its hits.
  struct Slot {
    std::string rel;
    std::vector<std::string> hits;
    bool done = false;
  };

  bool try_start_pool() {
    if (++seen_ <= kInlineFiles || pool_failed_) return false;
    // Set before any helper runs (pool_ grows while the first ones do).
    helpers_ = std::max(1u, search_helper_count());
    start_helpers(pool_, [this] { work(); });
    if (pool_.empty()) pool_failed_ = true;  // none: search inline
    return !pool_.empty();
  }

  // Moves the gathered batch to the slots and wakes as many idle helpers as
  // it has work for. Called with mu_ held.
  void hand_out(std::unique_lock<std::mutex>&) {
    if (batch_.empty()) return;
    for (auto& rel : batch_) slots_.emplace_back().rel = std::move(rel);
    const std::size_t wake = std::min(idle_, (batch_.size() + kClaim - 1) / kClaim);
    batch_.clear();
    for (std::size_t i = 0; i < wake; ++i) work_cv_.notify_one();
  }

  // Moves finished results into hits_ in order, dropping their slots, and
  // waits for the oldest file while more than keep are handed out; stops
  // early once the cap is reached. Called with mu_ held.
  void collect(std::unique_lock<std::mutex>& lock, std::size_t keep) {
    while (!slots_.empty() && hits_.size() < limit_) {
      if (!slots_.front().done) {
        if (slots_.size() <= keep) break;
        walk_waits_ = true;
        done_cv_.wait(lock, [&] { return slots_.front().done; });
        walk_waits_ = false;
      }
      for (auto& h : slots_.front().hits) {
        if (hits_.size() >= limit_) break;
        hits_.push_back(std::move(h));
      }
      slots_.pop_front();
      ++taken_;
    }
    if (hits_.size() >= limit_) {
      stop_ = true;
      work_cv_.notify_all();
    }
  }

  void work() {
    // Each thread has its own compiled pattern: a pattern object notes
    // whether its last search gave up, and that note must be this thread's.
    std::optional<Searcher> own = make_searcher(pattern_, nullptr);
    const Searcher& mine = own ? *own : searcher_;
    ReadBuffer buf;
    std::string path;
    std::vector<std::string> rels;
    std::vector<std::vector<std::string>> found;
    for (;;) {
      std::size_t first, count;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ++idle_;
        work_cv_.wait(lock, [&] { return stop_ || next_ < taken_ + slots_.size() || walk_done_; });
        --idle_;
        if (stop_ || next_ >= taken_ + slots_.size()) return;
        // A share of what is waiting, so that the other helpers get some.
        const std::size_t waiting = taken_ + slots_.size() - next_;
        count = std::clamp<std::size_t>(waiting / helpers_, 1, kClaim);
        first = next_;
        next_ += count;
        rels.resize(count);
        for (std::size_t k = 0; k < count; ++k) rels[k] = slots_[first + k - taken_].rel;
      }
      found.resize(count);
      for (std::size_t k = 0; k < count; ++k) {
        path.assign(root_).append(1, '/').append(rels[k]);
        found[k].clear();
        try {
          mine.search_file(path, rels[k], buf, found[k], limit_, denied_);
        } catch (const std::exception&) {
          found[k].clear();  // a file that cannot be searched gives no hits
        }
      }
      std::lock_guard<std::mutex> lock(mu_);
      for (std::size_t k = 0; k < count; ++k) {
        Slot& slot = slots_[first + k - taken_];  // not collected before it is done
        slot.hits = std::move(found[k]);
        slot.done = true;
      }
      if (walk_waits_ && first <= taken_ && taken_ < first + count) done_cv_.notify_one();
    }
  }

  void stop_workers() { stop_and_join(mu_, stop_, work_cv_, pool_); }

  const Searcher& searcher_;
  const std::string pattern_, root_;
  const std::size_t limit_;
  engine::DeniedFiles* const denied_;  // the call's rules; safe from any thread
  std::vector<std::string> hits_;   // walking thread only
  std::vector<std::string> batch_;  // walking thread only: files not yet handed out
  ReadBuffer buf_;
  std::size_t seen_ = 0;
  bool pool_failed_ = false;
  std::vector<std::thread> pool_;
  unsigned helpers_ = 1;  // helpers started, at most

  std::mutex mu_;  // guards everything below
  std::condition_variable work_cv_, done_cv_;
  std::deque<Slot> slots_;  // files handed out, from the oldest not collected
  std::size_t next_ = 0;    // walk number of the next file to search
  std::size_t taken_ = 0;   // walk number of slots_.front()
  std::size_t idle_ = 0;    // helpers waiting for work
  bool walk_waits_ = false;  // the walking thread waits for slots_.front()
  bool walk_done_ = false, stop_ = false;
};

}  // namespace

std::string grep(const std::string& cwd, const Json& args) {
  try {
    ToolArgs a("grep", args, {"pattern", "path"});
    const std::string pattern = a.required_string("pattern");
    const std::string path = a.optional_string("path", ".");
    if (!a.ok()) return a.error_text();

    std::string error;
    std::optional<Searcher> searcher = make_searcher(pattern, &error);
    if (!searcher) return "ERROR: invalid regex '" + pattern + "': " + error;

    const std::string p = resolve_tool_path(cwd, path);
    std::string reason;
    const FileKind kind = file_kind(p, &reason);
    if (kind == FileKind::missing) return "ERROR: no such file or directory: " + p;
    if (kind == FileKind::other && !reason.empty()) return "ERROR: cannot search " + p + ": " + reason;

    std::vector<std::string> hits;
    engine::DeniedFiles* denied = engine::DeniedFiles::current();
    std::size_t left_out = 0;
    if (kind == FileKind::directory) {
      // Search while walking, so that a huge tree is not walked to its end
      // once the cap is reached.
      OrderedSearch search(*searcher, pattern, p, MAX_GREP_MATCHES, denied);
      walk_files(p, [&](const std::string& rel, std::string_view) {
        if (denied && denied->keeps_out(p + "/" + rel)) {
          ++left_out;
          return true;
        }
        return search.add(rel);
      });
      hits = search.finish();
    } else {
      const std::size_t slash = p.rfind('/');
      const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
      ReadBuffer buf;
      searcher->search_file(p, name, buf, hits, MAX_GREP_MATCHES, denied);
    }

    if (hits.empty()) return "No matches for '" + pattern + "' under " + p + left_out_note(left_out);
    std::string out = std::to_string(hits.size()) + " match(es) for '" + pattern + "':";
    for (const auto& h : hits) (out += '\n') += h;
    if (hits.size() >= MAX_GREP_MATCHES)
      out += "\n\xE2\x80\xA6 [capped at " + std::to_string(MAX_GREP_MATCHES) + " matches]";
    return out + left_out_note(left_out);
  } catch (const std::exception& e) {
    return std::string("ERROR while running grep: ") + e.what();
  }
}

}  // namespace kestrove::tools
