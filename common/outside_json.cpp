#include "common/outside_json.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_depth.hpp"
#include "common/key_index.hpp"

namespace kestrove::common {

namespace {

// Builds the tree the library's parser builds, in time linear in the text:
// keys are found through a KeyIndex rather than the library's search of all
// earlier keys. A repeated key keeps its first place and takes the last
// value, as with the library.
class LinearBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit LinearBuilder(Json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    Json* at = place(Json::object());
    frames_.push_back({at, {}});
    return true;
  }
  bool key(string_t& k) {
    Frame& f = frames_.back();
    auto& obj = static_cast<Json::object_t::Container&>(f.value->get_ref<Json::object_t&>());
    const std::size_t at =
        f.keys.find_or_add(k, obj.size(), [&](std::size_t i) -> std::string_view { return obj[i].first; });
    if (at < obj.size()) {
      slot_ = &obj[at].second;
      return true;
    }
    obj.emplace_back(std::move(k), nullptr);
    slot_ = &obj.back().second;
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    Json* at = place(Json::array());
    frames_.push_back({at, {}});
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    error_id_ = e.id;
    error_ = e.what();
    return false;
  }

  int error_id() const { return error_id_; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* value;
    KeyIndex keys;  // of an object's members
  };

  template <class V>
  bool put(V&& v) {
    place(Json(std::forward<V>(v)));
    return true;
  }
  Json* place(Json&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *frames_.back().value;
    if (parent.is_array()) {
      auto& list = parent.get_ref<Json::array_t&>();
      list.push_back(std::move(v));
      return &list.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  Json& root_;
  std::vector<Frame> frames_;  // the arrays and objects open, outermost first
  Json* slot_ = nullptr;
  int error_id_ = 0;
  std::string error_;
};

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

namespace {

// The library's error of a number too large for a double.
constexpr int NUMBER_OVERFLOW = 406;

bool number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

std::string quote_huge_numbers(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < text.size() && number_char(text[end])) ++end;
      const std::string token(text.substr(i, end - i));
      errno = 0;
      const double v = std::strtod(token.c_str(), nullptr);
      if (std::isinf(v)) out += '"' + token + '"';
      else out += token;
      i = end;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

bool parse_json_linear(std::string_view text, Json& out, std::string* reason) {
  Json parsed;
  LinearBuilder builder(parsed);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    if (reason) *reason = e.what();
    return false;
  }
  if (!ok) {
    if (reason) *reason = builder.error();
    return false;
  }
  out = std::move(parsed);
  return true;
}

bool parse_outside_json(std::string_view text, Json& out, std::string* reason) {
  if (!json_depth_within(text)) {
    if (reason) *reason = "JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
    return false;
  }
  std::string mended;
  if (may_hold_surrogate(text)) {
    mended = mend_lone_surrogates(text);
    text = mended;
  }
  Json parsed;
  LinearBuilder builder(parsed);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
    if (!ok && builder.error_id() == NUMBER_OVERFLOW) {
      // Servers written in languages with big numbers send 1e400 or
      // integers of hundreds of digits; such a number is kept as its text
      // rather than failing the whole message.
      std::string quoted = quote_huge_numbers(text);
      parsed = Json();
      LinearBuilder again(parsed);
      ok = Json::sax_parse(quoted.begin(), quoted.end(), &again);
      if (!ok && reason) *reason = again.error();
    } else if (!ok && reason) {
      *reason = builder.error();
    }
  } catch (const std::exception& e) {
    if (reason) *reason = e.what();
    return false;
  }
  if (!ok) return false;
  out = std::move(parsed);
  return true;
}

}  // namespace kestrove::common
