#include "common/json_forms.hpp"

#include <nlohmann/json.hpp>

#include "common/json_depth.hpp"
#include "common/outside_json.hpp"

namespace kestrove::common {

namespace {

// Writes text as a JSON string with every non-ASCII character escaped. The
// input may hold invalid UTF-8; such bytes become U+FFFD rather than failing.
void write_escaped_string(const std::string& s, std::string& out) {
  // Reuse nlohmann's escaping (ensure_ascii) for exactness, including the
  // surrogate pairs; "replace" keeps invalid bytes from throwing.
  Json j = s;
  out += j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

void write_spaced(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        write_escaped_string(it.key(), out);
        out += ": ";
        write_spaced(it.value(), out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        write_spaced(e, out);
      }
      out += ']';
      break;
    }
    default:
      out += v.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string dump_spaced(const Json& value) {
  std::string out;
  write_spaced(value, out);
  return out;
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string dump_indent2(const Json& value) {
  return value.dump(2, ' ', true, Json::error_handler_t::replace);
}

std::string dump_indent1_utf8(const Json& value) {
  return value.dump(1, ' ', false, Json::error_handler_t::replace);
}

bool json_depth_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

bool try_parse(const std::string& text, Json& out) { return try_parse_explained(text, out, nullptr); }

bool try_parse_explained(const std::string& text, Json& out, std::string* reason) {
  if (!json_depth_within(text)) {
    if (reason) *reason = "JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
    return false;
  }
  return parse_json_linear(text, out, reason);
}

}  // namespace kestrove::common
