#include "common/outside_json.hpp"

#include <nlohmann/json.hpp>

#include "common/json_depth.hpp"

namespace kestrove::common {

namespace {

bool hex4(std::string_view t, std::size_t at, unsigned& value) {
  if (at + 4 > t.size()) return false;
  value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    char c = t[k];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    value = value * 16 + d;
  }
  return true;
}

bool is_high(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Positions of the lone surrogate escapes (each six bytes long).
template <typename F>
void for_each_lone_surrogate(std::string_view t, F&& at) {
  bool in_string = false;
  std::size_t i = 0;
  const std::size_t n = t.size();
  while (i < n) {
    char c = t[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= n) return;
    unsigned u = 0;
    if (t[i + 1] != 'u' || !hex4(t, i + 2, u)) {
      i += 2;  // another escape, or a broken one the parser will name
      continue;
    }
    if (is_high(u)) {
      unsigned v = 0;
      if (i + 12 <= n && t[i + 6] == '\\' && t[i + 7] == 'u' && hex4(t, i + 8, v) && is_low(v)) {
        i += 12;
        continue;
      }
      at(i);
    } else if (is_low(u)) {
      at(i);
    }
    i += 6;
  }
}

bool may_hold_surrogate(std::string_view t) {
  for (std::size_t p = t.find("\\u"); p != std::string_view::npos; p = t.find("\\u", p + 2)) {
    if (p + 2 < t.size() && (t[p + 2] == 'd' || t[p + 2] == 'D')) return true;
  }
  return false;
}

}  // namespace

std::string mend_lone_surrogates(std::string_view text) {
  std::string out(text);
  if (!may_hold_surrogate(text)) return out;
  for_each_lone_surrogate(text, [&](std::size_t at) { out.replace(at, 6, "\\ufffd"); });
  return out;
}

bool parse_outside_json(std::string_view text, Json& out, std::string* reason) {
  if (!json_depth_within(text)) {
    if (reason) *reason = "JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
    return false;
  }
  try {
    Json parsed;
    if (may_hold_surrogate(text)) {
      std::string mended = mend_lone_surrogates(text);
      parsed = Json::parse(mended);
    } else {
      parsed = Json::parse(text.begin(), text.end());
    }
    out = std::move(parsed);
    return true;
  } catch (const std::exception& e) {
    if (reason) *reason = e.what();
    return false;
  }
}

}  // namespace kestrove::common
