#include "kestrove_cli/engine/adapters/block_shape.hpp"

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"

namespace kestrove::engine {

using Json = nlohmann::ordered_json;

namespace {

std::string string_field(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto v = object.find(key);
  return v != object.end() && v->is_string() ? v->get<std::string>() : std::string();
}

std::string role_of(const Json& message) { return string_field(message, "role"); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The text of a chat content: a text, or the text parts of a list.
std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& part : content)
      if (string_field(part, "type") == "text") out += string_field(part, "text");
  return out;
}

// An image block for a chat image part; null when its address is unusable.
Json image_block(const Json& part) {
  std::string url = string_field(part.value("image_url", Json::object()), "url");
  if (url.empty()) url = string_field(part, "image_url");
  if (starts_with(url, "data:")) {
    const auto comma = url.find(',');
    const auto marker = url.find(";base64");
    if (comma == std::string::npos || marker == std::string::npos || marker > comma) return nullptr;
    std::string media = url.substr(5, marker - 5);
    if (media.empty()) media = "image/png";
    return Json{{"type", "image"},
                {"source", {{"type", "base64"}, {"media_type", media}, {"data", url.substr(comma + 1)}}}};
  }
  if (starts_with(url, "https://") || starts_with(url, "http://"))
    return Json{{"type", "image"}, {"source", {{"type", "url"}, {"url", url}}}};
  return nullptr;
}

Json convert_assistant(const Json& message) {
  Json blocks = Json::array();
  const std::string text = content_text(message.value("content", Json()));
  if (!text.empty()) blocks.push_back({{"type", "text"}, {"text", text}});
  auto calls = message.find("tool_calls");
  if (calls != message.end() && calls->is_array()) {
    for (const auto& call : *calls) {
      if (!call.is_object()) continue;
      const Json fn = call.value("function", Json::object());
      Json input = Json::object();
      if (auto args = fn.find("arguments"); args != fn.end()) {
        Json parsed;
        if (args->is_object()) input = *args;
        else if (args->is_string() && common::try_parse(args->get<std::string>(), parsed) && parsed.is_object())
          input = std::move(parsed);
      }
      blocks.push_back({{"type", "tool_use"},
                        {"id", block_tool_id(string_field(call, "id"))},
                        {"name", string_field(fn, "name")},
                        {"input", std::move(input)}});
    }
  }
  if (blocks.empty()) return nullptr;
  return Json{{"role", "assistant"}, {"content", std::move(blocks)}};
}

Json tool_result(const Json& message) {
  const std::string text = content_text(message.value("content", Json()));
  return Json{{"type", "tool_result"},
              {"tool_use_id", block_tool_id(string_field(message, "tool_call_id"))},
              {"content", text},
              {"is_error", starts_with(text, "ERROR")}};
}

Json convert_user(const Json& message) {
  const Json& content = message["content"];
  Json blocks = Json::array();
  for (const auto& part : content) {
    const std::string type = string_field(part, "type");
    if (type == "text") {
      const std::string text = string_field(part, "text");
      if (!text.empty()) blocks.push_back({{"type", "text"}, {"text", text}});
    } else if (type == "image_url") {
      Json image = image_block(part);
      if (!image.is_null()) blocks.push_back(std::move(image));
    } else if (part.is_object()) {
      blocks.push_back(part);
    }
  }
  if (blocks.empty()) return nullptr;
  return Json{{"role", "user"}, {"content", std::move(blocks)}};
}

}  // namespace

bool is_chat_shaped(const Json& message) {
  if (!message.is_object()) return false;
  const std::string role = role_of(message);
  if (role == "tool" || role == "system") return true;
  auto content = message.find("content");
  if (role == "assistant") {
    if (message.contains("tool_calls")) return true;
    return content == message.end() || !(content->is_string() || content->is_array());
  }
  if (role == "user" && content != message.end() && content->is_array())
    for (const auto& part : *content)
      if (string_field(part, "type") == "image_url") return true;
  return false;
}

std::string block_tool_id(const std::string& id) {
  if (id.empty()) return "call";
  std::string out = id;
  for (char& c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

namespace {

// Messages already in block shape are taken over as they are: moved out of
// an owned conversation, copied from a borrowed one.
template <bool Move, typename Messages>
std::vector<Json> block_all(Messages& messages) {
  std::vector<Json> out;
  out.reserve(messages.size());
  Json results = Json::array();  // tool results of the current run of tool messages
  auto flush_results = [&] {
    if (results.empty()) return;
    out.push_back(Json{{"role", "user"}, {"content", std::move(results)}});
    results = Json::array();
  };
  for (auto& m : messages) {
    if (!is_chat_shaped(m)) {
      flush_results();
      if constexpr (Move) out.push_back(std::move(m));
      else out.push_back(m);
      continue;
    }
    const std::string role = role_of(m);
    if (role == "tool") {
      results.push_back(tool_result(m));
      continue;
    }
    flush_results();
    if (role == "system") continue;
    Json converted = role == "assistant" ? convert_assistant(m) : convert_user(m);
    if (!converted.is_null()) out.push_back(std::move(converted));
  }
  flush_results();
  return out;
}

}  // namespace

std::vector<Json> to_block_shape(const std::vector<Json>& messages) { return block_all<false>(messages); }

std::vector<Json> to_block_shape(std::vector<Json>&& messages) { return block_all<true>(messages); }

}  // namespace kestrove::engine
