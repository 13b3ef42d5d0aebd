#include "kestrove_cli/engine/adapters/chat_shape.hpp"

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrove::engine {

using Json = nlohmann::ordered_json;

namespace {

std::string type_of(const Json& part) {
  if (!part.is_object()) return {};
  auto t = part.find("type");
  return t != part.end() && t->is_string() ? t->get<std::string>() : std::string();
}

std::string string_field(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto v = object.find(key);
  return v != object.end() && v->is_string() ? v->get<std::string>() : std::string();
}

void append_joined(std::string& out, const std::string& piece) {
  if (piece.empty()) return;
  if (!out.empty()) out += '\n';
  out += piece;
}

// The text of a tool_result block's content: a text, or its text blocks.
std::string result_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& part : content)
      if (type_of(part) == "text") append_joined(out, string_field(part, "text"));
  return out;
}

Json image_part(const Json& block) {
  const Json source = block.value("source", Json::object());
  std::string url;
  if (string_field(source, "type") == "url") {
    url = string_field(source, "url");
  } else {
    std::string media = string_field(source, "media_type");
    url = "data:" + (media.empty() ? std::string("image/png") : media) + ";base64," +
          string_field(source, "data");
  }
  return Json{{"type", "image_url"}, {"image_url", {{"url", url}}}};
}

void note_calls(const Json& message, std::map<std::string, std::string>& names) {
  if (!message.is_object() || string_field(message, "role") != "assistant") return;
  auto calls = message.find("tool_calls");
  if (calls == message.end() || !calls->is_array()) return;
  for (const auto& call : *calls) {
    const std::string id = string_field(call, "id");
    const std::string name = string_field(call.value("function", Json::object()), "name");
    if (!id.empty() && !name.empty()) names[id] = name;
  }
}

Json convert_assistant(const Json& message) {
  std::string text;
  Json calls = Json::array();
  for (const auto& block : message["content"]) {
    const std::string type = type_of(block);
    if (type == "text") {
      append_joined(text, string_field(block, "text"));
    } else if (type == "tool_use") {
      const Json input = block.value("input", Json::object());
      calls.push_back({{"id", string_field(block, "id")},
                       {"type", "function"},
                       {"function",
                        {{"name", string_field(block, "name")},
                         {"arguments", input.dump(-1, ' ', false, Json::error_handler_t::replace)}}}});
    }
    // thinking and redacted_thinking blocks have no chat-completions form
  }
  Json out = {{"role", "assistant"}, {"content", text.empty() ? Json(nullptr) : Json(text)}};
  if (!calls.empty()) out["tool_calls"] = std::move(calls);
  return out;
}

void convert_user(const Json& message, const std::map<std::string, std::string>& names,
                  std::vector<Json>& out) {
  Json parts = Json::array();
  bool has_image = false;
  std::string text;
  for (const auto& block : message["content"]) {
    const std::string type = type_of(block);
    if (type == "tool_result") {
      const std::string id = string_field(block, "tool_use_id");
      auto name = names.find(id);
      out.push_back({{"role", "tool"},
                     {"tool_call_id", id},
                     {"name", name == names.end() ? std::string("tool") : name->second},
                     {"content", result_text(block.value("content", Json()))}});
    } else if (type == "text") {
      parts.push_back({{"type", "text"}, {"text", string_field(block, "text")}});
      append_joined(text, string_field(block, "text"));
    } else if (type == "image") {
      parts.push_back(image_part(block));
      has_image = true;
    } else if (type == "image_url") {
      parts.push_back(block);
      has_image = true;
    }
  }
  if (parts.empty()) return;
  out.push_back({{"role", "user"}, {"content", has_image ? parts : Json(text)}});
}

}  // namespace

bool is_block_shaped(const Json& message) {
  if (!message.is_object()) return false;
  auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return false;
  if (string_field(message, "role") == "assistant") return true;
  for (const auto& part : *content) {
    const std::string type = type_of(part);
    if (type == "tool_use" || type == "tool_result" || type == "thinking" ||
        type == "redacted_thinking" || type == "image")
      return true;
  }
  return false;
}

namespace {

// Messages already in chat shape are taken over as they are: moved out of
// an owned conversation, copied from a borrowed one.
template <bool Move, typename Messages>
std::vector<Json> shape_all(Messages& messages, const std::vector<Json>& known_calls) {
  // The names of the calls so far are only needed by a tool_result block:
  // gathered when one comes, from where the last gathering stopped.
  std::map<std::string, std::string> names;
  bool known_noted = false;
  std::size_t noted = 0;
  std::vector<Json> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    if (!is_block_shaped(m)) {
      if constexpr (Move) out.push_back(std::move(m));
      else out.push_back(m);
    } else if (string_field(m, "role") == "assistant") {
      out.push_back(convert_assistant(m));
    } else {
      if (!known_noted) {
        for (const auto& k : known_calls) note_calls(k, names);
        known_noted = true;
      }
      for (; noted < out.size(); ++noted) note_calls(out[noted], names);
      convert_user(m, names, out);
      noted = out.size();
      // Its own messages are tool and user messages: they name no call.
    }
  }
  return out;
}

}  // namespace

std::vector<Json> to_chat_shape(const std::vector<Json>& messages, const std::vector<Json>& known_calls) {
  return shape_all<false>(messages, known_calls);
}

std::vector<Json> to_chat_shape(std::vector<Json>&& messages, const std::vector<Json>& known_calls) {
  return shape_all<true>(messages, known_calls);
}

}  // namespace kestrove::engine
