#include "common/json_compact.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/json_depth.hpp"
#include "common/json_forms.hpp"
#include "common/key_index.hpp"
#include "common/text_buffer.hpp"
#include "common/utf8.hpp"

namespace kestrove::common {

namespace {

// ---- compact writer ---------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

template <class Out>
void append_u_escape(Out& out, unsigned v) {
  char b[6] = {'\\', 'u', kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15],
               kHex[v & 15]};
  out.append(b, 6);
}

struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0x20; c < 0x7f; ++c) plain[c] = (c != '"' && c != '\\');
  }
};
constexpr PlainTable kPlain;

// The end of the run of bytes from i on that are written as they are. Many
// bytes at a time while none of them needs escaping (control characters,
// '"', '\\', 0x7f and up), then byte by byte.
std::size_t plain_run_end(const unsigned char* d, std::size_t i, std::size_t n) {
#ifdef __SSE2__
  // Sixteen at a time where the instructions exist (every x86-64): as signed
  // bytes, control characters and 0x80 and up are all below 0x20.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\'), del = _mm_set1_epi8(0x7f);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, del)));
    const int mask = _mm_movemask_epi8(special);
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, d + i, 8);
    std::uint64_t special = (w & highs) | has_zero_byte(w ^ (ones * '"')) |
                            has_zero_byte(w ^ (ones * '\\')) | has_zero_byte(w ^ (ones * 0x7f)) |
                            ((w - ones * 0x20) & ~w & highs);
    if (special) break;
    i += 8;
  }
  while (i < n && kPlain.plain[d[i]]) ++i;
  return i;
}

// Length of the valid UTF-8 sequence at s[i] (lead byte >= 0x80) and its code
// point, or 0 when invalid. Same acceptance as the serializer's decoder: no
// overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::size_t i, unsigned& cp) {
  unsigned c = s[i];
  auto cont = [&](std::size_t k, unsigned lo, unsigned hi) {
    return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1, 0x80, 0xBF)) return 0;
    cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return 0;
    cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return 0;
    cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
         (s[i + 3] & 0x3F);
    return 4;
  }
  return 0;
}

template <class Out>
void append_string(const std::string& s, Out& out) {
  const std::size_t mark = out.size();
  out.push_back('"');
  const auto* d = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t start = i;
    i = plain_run_end(d, i, n);
    out.append(s.data() + start, i - start);
    if (i == n) break;
    unsigned c = d[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\t': out.append("\\t", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\r': out.append("\\r", 2); break;
        default: append_u_escape(out, c); break;  // other controls and 0x7f
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    std::size_t len = utf8_sequence(d, n, i, cp);
    if (len == 0) {
      // Invalid UTF-8 is rare; the library's own replacement rules decide.
      out.resize(mark);
      std::string lib = dump_compact(Json(s));
      out.append(lib.data(), lib.size());
      return;
    }
    if (cp <= 0xFFFF) {
      append_u_escape(out, cp);
    } else {
      append_u_escape(out, 0xD7C0u + (cp >> 10));
      append_u_escape(out, 0xDC00u + (cp & 0x3FFu));
    }
    i += len;
  }
  out.push_back('"');
}

}  // namespace

std::size_t compact_size_hint(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::size_t n = 2;
      for (auto it = v.begin(); it != v.end(); ++it)
        n += it.key().size() + 4 + compact_size_hint(it.value());
      return n;
    }
    case Json::value_t::array: {
      std::size_t n = 2;
      for (const auto& e : v) n += 1 + compact_size_hint(e);
      return n;
    }
    case Json::value_t::string: {
      std::size_t len = v.get_ref<const std::string&>().size();
      // Untouched reserved pages cost nothing; escapes of non-ASCII text can
      // double a string (emoji triple it, and then the output grows).
      return 2 * len + 2;
    }
    default:
      return 24;
  }
}

namespace {

template <class Out>
void append_value(const Json& v, Out& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_string(it.key(), out);
        out.push_back(':');
        append_value(it.value(), out);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        append_value(e, out);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::string:
      append_string(v.get_ref<const std::string&>(), out);
      break;
    default: {
      std::string scalar = dump_compact(v);
      out.append(scalar.data(), scalar.size());
      break;
    }
  }
}

// ---- fast reader ---------------------------------------------------------------
//
// Loading a long conversation is dominated by the library parser's per-byte
// work. This reader builds the same tree for the JSON that records hold and
// gives up (the caller then uses the library parser, which has the last word)
// on anything it does not handle exactly alike: deep nesting, numbers that do
// not convert exactly, a byte-order mark, or any error at all.
class FastReader {
 public:
  explicit FastReader(std::string_view text, const std::function<void(std::size_t)>* consumed = nullptr)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(p_ + text.size()),
        consumed_(consumed) {}

  bool document(Json& out) {
    if (!value(out, 0)) return false;
    ws();
    return p_ == end_;
  }

 private:
  static constexpr int kMaxDepth = MAX_JSON_DEPTH;
  static constexpr std::size_t kConsumedStep = std::size_t{1} << 20;

  // Between two members or elements nothing before p_ is read again.
  void note_progress() {
    if (!consumed_) return;
    const auto done = static_cast<std::size_t>(p_ - begin_);
    if (done - reported_ < kConsumedStep) return;
    reported_ = done;
    (*consumed_)(done);
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value(Json& out, int depth) {
    ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        if (depth >= kMaxDepth) return false;
        ++p_;
        ws();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          out = Json::object();
          return true;
        }
        // The members are gathered first and the object made at its exact
        // size: grown one member at a time, its storage would be moved two
        // or three times and up to half of it left unused.
        level(depth);
        for (;;) {
          ws();
          if (p_ == end_ || *p_ != '"') return false;
          std::string_view key;
          if (!string(key)) return false;
          ws();
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
          // A repeated key keeps its first place and takes the last value.
          // Past a few members the keys are indexed, so that an object of
          // many keys costs time linear in its size.
          Json* slot = nullptr;
          Level& at = levels_[depth];
          const std::size_t found = at.keys.find_or_add(
              key, at.members.size(), [&](std::size_t i) -> std::string_view { return at.members[i].first; });
          if (found < at.members.size()) slot = &at.members[found].second;
          if (slot) {
            Json later;
            if (!value(later, depth + 1)) return false;
            *slot = std::move(later);
          } else {
            levels_[depth].members.emplace_back(std::string(key), Json());
            if (!value(levels_[depth].members.back().second, depth + 1)) return false;
          }
          ws();
          if (p_ == end_) return false;
          if (*p_ == ',') {
            ++p_;
            note_progress();
            continue;
          }
          if (*p_ != '}') return false;
          ++p_;
          auto& members = levels_[depth].members;
          out = Json::object();
          auto& obj = out.get_ref<Json::object_t&>();
          obj.reserve(members.size());
          for (auto& member : members) obj.emplace_back(std::move(member.first), std::move(member.second));
          members.clear();
          levels_[depth].keys.clear();
          return true;
        }
      }
      case '[': {
        if (depth >= kMaxDepth) return false;
        ++p_;
        ws();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          out = Json::array();
          return true;
        }
        // Gathered first too, for the same reason.
        level(depth);
        for (;;) {
          levels_[depth].elements.emplace_back();
          if (!value(levels_[depth].elements.back(), depth + 1)) return false;
          ws();
          if (p_ == end_) return false;
          if (*p_ == ',') {
            ++p_;
            note_progress();
            continue;
          }
          if (*p_ != ']') return false;
          ++p_;
          auto& elements = levels_[depth].elements;
          out = Json::array();
          auto& arr = out.get_ref<Json::array_t&>();
          arr.reserve(elements.size());
          for (auto& element : elements) arr.push_back(std::move(element));
          elements.clear();
          return true;
        }
      }
      case '"': {
        std::string_view text;
        if (!string(text)) return false;
        out = std::string(text);
        return true;
      }
      case 't':
        return literal("true", 4) && (out = true, true);
      case 'f':
        return literal("false", 5) && (out = false, true);
      case 'n':
        return literal("null", 4) && (out = nullptr, true);
      default:
        return number(out);
    }
  }

  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  static int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(unsigned& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex(p_[k]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  // At the opening quote; sets out to the decoded text, which lies in the
  // input or in scratch_ until the next string. The callers make their
  // strings from it at its exact size (a tree of grown buffers would take
  // far more memory than the file).
  bool string(std::string_view& out) {
    ++p_;
    const std::size_t n = static_cast<std::size_t>(end_ - p_);
    const unsigned char* base = p_;
    std::size_t i = plain_run_end(base, 0, n);
    if (i < n && base[i] == '"') {
      out = std::string_view(reinterpret_cast<const char*>(base), i);
      p_ = base + i + 1;
      return true;
    }
    scratch_.assign(reinterpret_cast<const char*>(base), i);
    if (!decode_rest(base, n, i)) return false;
    out = scratch_;
    return true;
  }

  // Decodes from base[i] on into scratch_, up to the closing quote.
  bool decode_rest(const unsigned char* base, std::size_t n, std::size_t i) {
    std::string& out = scratch_;
    for (;;) {
      std::size_t start = i;
      i = plain_run_end(base, i, n);
      out.append(reinterpret_cast<const char*>(base + start), i - start);
      if (i >= n) return false;
      unsigned c = base[i];
      if (c == '"') {
        p_ = base + i + 1;
        return true;
      }
      if (c < 0x20) return false;
      if (c == 0x7f) {
        out.push_back('\x7f');
        ++i;
        continue;
      }
      if (c >= 0x80) {
        unsigned cp = 0;
        std::size_t len = utf8_sequence(base, n, i, cp);
        if (len == 0) return false;
        out.append(reinterpret_cast<const char*>(base + i), len);
        i += len;
        continue;
      }
      // A backslash.
      if (i + 1 >= n) return false;
      unsigned e = base[i + 1];
      i += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          p_ = base + i;
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, static_cast<char32_t>(cp));
          i = static_cast<std::size_t>(p_ - base);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool number(Json& out) {
    const unsigned char* start = p_;
    const unsigned char* q = p_;
    bool neg = false, integral = true;
    if (q < end_ && *q == '-') {
      neg = true;
      ++q;
    }
    auto digit = [&](const unsigned char* x) { return x < end_ && *x >= '0' && *x <= '9'; };
    if (!digit(q)) return false;
    if (*q == '0') {
      ++q;
    } else {
      while (digit(q)) ++q;
    }
    if (q < end_ && *q == '.') {
      integral = false;
      ++q;
      if (!digit(q)) return false;
      while (digit(q)) ++q;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      integral = false;
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (!digit(q)) return false;
      while (digit(q)) ++q;
    }
    const char* b = reinterpret_cast<const char*>(start);
    const char* e = reinterpret_cast<const char*>(q);
    if (integral && neg) {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(b, e, v);
      if (ec != std::errc() || end != e) return false;
      out = v;
    } else if (integral) {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(b, e, v);
      if (ec != std::errc() || end != e) return false;
      out = v;
    } else {
      double v = 0;
      auto [end, ec] = std::from_chars(b, e, v);
      if (ec != std::errc() || end != e || !std::isfinite(v)) return false;
      out = v;
    }
    p_ = q;
    return true;
  }

  // What the object or array open at one depth has gathered so far; at
  // most one of each is open at a depth. Elements are only ever reached
  // through levels_, and their storage stays put when levels_ grows.
  struct Level {
    std::vector<std::pair<std::string, Json>> members;
    std::vector<Json> elements;
    KeyIndex keys;  // of the members' keys
  };

  static_assert(std::is_nothrow_move_constructible_v<Level>, "a grown levels_ must not copy");

  void level(int depth) {
    while (levels_.size() <= static_cast<std::size_t>(depth)) levels_.emplace_back();
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  const std::function<void(std::size_t)>* consumed_;
  std::size_t reported_ = 0;
  std::string scratch_;
  std::vector<Level> levels_;
};

}  // namespace

void append_compact(const Json& value, std::string& out) { append_value(value, out); }

void append_compact(const Json& value, TextBuffer& out) { append_value(value, out); }

void append_compact_string(const std::string& text, std::string& out) { append_string(text, out); }

bool fast_parse(std::string_view text, Json& out) {
  Json j;
  if (!FastReader(text).document(j)) return false;
  out = std::move(j);
  return true;
}

bool fast_parse(std::string_view text, Json& out, const std::function<void(std::size_t)>& consumed) {
  Json j;
  if (!FastReader(text, consumed ? &consumed : nullptr).document(j)) return false;
  out = std::move(j);
  return true;
}

}  // namespace kestrove::common
