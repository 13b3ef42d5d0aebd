#include "common/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <utf8proc.h>

namespace kestrove::common {

namespace {

// Index of the first byte in [pos, end) that is not ASCII (end when there is
// none). Most text is ASCII: eight bytes are tested at once.
std::size_t skip_ascii(std::string_view s, std::size_t pos, std::size_t end) {
  const char* p = s.data();
  const std::size_t n = std::min(end, s.size());
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (pos + 32 <= n) {
    std::uint64_t w[4];
    std::memcpy(w, p + pos, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3]) & kHigh) break;
    pos += 32;
  }
  while (pos + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + pos, sizeof w);
    if (w & kHigh) break;
    pos += 8;
  }
  while (pos < n && static_cast<unsigned char>(p[pos]) < 0x80) ++pos;
  return pos;
}

// Length of a valid sequence starting at s[pos], or 0 when invalid.
std::size_t seq_len(std::string_view s, std::size_t pos, char32_t* out) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    if (out) *out = b0;
    return 1;
  }
  std::size_t n;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (pos + n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Reject overlong forms, surrogates and values past U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  if (out) *out = cp;
  return n;
}

}  // namespace

std::size_t maximal_subpart(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  while (n < need && pos + n < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos + n]);
    if (n == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
    ++n;
  }
  return n;
}


char32_t decode_cp(std::string_view s, std::size_t& pos) {
  char32_t cp = 0;
  std::size_t n = seq_len(s, pos, &cp);
  if (n == 0) {
    pos += 1;
    return 0xFFFD;
  }
  pos += n;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t cp_offset(std::string_view s, std::size_t i) {
  std::size_t pos = 0;
  while (i > 0 && pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      const std::size_t run = skip_ascii(s, pos, i > s.size() - pos ? s.size() : pos + i) - pos;
      pos += run;
      i -= run;
      continue;
    }
    std::size_t n = seq_len(s, pos, nullptr);
    pos += n ? n : 1;
    --i;
  }
  return pos;
}

std::size_t cp_count(std::string_view s) {
  std::size_t count = 0, pos = 0;
  while (pos < s.size()) {
    const std::size_t ascii_end = skip_ascii(s, pos, s.size());
    count += ascii_end - pos;
    pos = ascii_end;
    if (pos >= s.size()) break;
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      ++pos;
    } else {
      std::size_t n = seq_len(s, pos, nullptr);
      pos += n ? n : 1;
    }
    ++count;
  }
  return count;
}

std::string cp_slice(std::string_view s, std::size_t start, std::size_t count) {
  std::size_t b = cp_offset(s, start);
  if (b >= s.size()) return {};
  if (count == std::string_view::npos) return std::string(s.substr(b));
  std::size_t e = b + cp_offset(s.substr(b), count);
  return std::string(s.substr(b, e - b));
}

std::string cp_prefix(std::string_view s, std::size_t n) { return cp_slice(s, 0, n); }

std::string cp_suffix(std::string_view s, std::size_t n) {
  std::size_t total = cp_count(s);
  if (n >= total) return std::string(s);
  return cp_slice(s, total - n);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while ((pos = skip_ascii(s, pos, s.size())) < s.size()) {
    std::size_t n = seq_len(s, pos, nullptr);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t n = seq_len(bytes, pos, nullptr);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      pos += maximal_subpart(bytes, pos);
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

int cp_width(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (cp < 0x7F) return 1;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 0 : w;
}

std::size_t display_width(std::string_view s) {
  std::size_t width = 0, pos = 0;
  while (pos < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {  // ASCII: controls take no column
      width += b >= 0x20 && b != 0x7F;
      ++pos;
      continue;
    }
    width += static_cast<std::size_t>(cp_width(decode_cp(s, pos)));
  }
  return width;
}

}  // namespace kestrove::common
