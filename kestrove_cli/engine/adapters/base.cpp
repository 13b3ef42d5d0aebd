#include "kestrove_cli/engine/adapters/base.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kestrove::engine {

namespace {

// The text of a JSON value that is not a content list: a string is itself,
// null is empty, anything else its JSON text.
std::string plain_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

bool is_empty_content(const Json& content) {
  if (content.is_null()) return true;
  if (content.is_string()) return content.get_ref<const std::string&>().empty();
  if (content.is_boolean()) return !content.get<bool>();
  if (content.is_number()) return content == 0;
  return content.empty();
}

// Media types of the image formats people attach; anything else falls back
// to "image/<extension>".
struct MediaType {
  const char* ext;
  const char* type;
};
constexpr MediaType IMAGE_TYPES[] = {
    {"png", "image/png"},       {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},      {"gif", "image/gif"},      {"webp", "image/webp"},
    {"bmp", "image/bmp"},       {"svg", "image/svg+xml"},  {"tif", "image/tiff"},
    {"tiff", "image/tiff"},     {"ico", "image/vnd.microsoft.icon"},
    {"heic", "image/heic"},     {"heif", "image/heif"},    {"avif", "image/avif"},
};

std::string media_type_for(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  ext = common::to_lower(ext);
  for (const auto& m : IMAGE_TYPES)
    if (ext == m.ext) return m.type;
  if (ext.empty()) ext = "png";
  if (ext == "jpg") ext = "jpeg";
  return "image/" + ext;
}

}  // namespace

std::string Adapter::content_to_text(const Json& content) {
  if (is_empty_content(content)) return {};
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return plain_text(content);
  std::string out;
  bool first = true;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    if (type == part.end() || !type->is_string()) continue;
    std::string piece;
    if (*type == "text") {
      auto text = part.find("text");
      piece = text == part.end() ? std::string() : plain_text(*text);
    } else if (*type == "image_url") {
      piece = "[image]";
    } else {
      continue;
    }
    if (!first) out += ' ';
    out += piece;
    first = false;
  }
  return out;
}

long Adapter::estimate_tokens() const {
  std::size_t chars = common::cp_count(system_);
  for (const Json& message : dump_messages()) {
    if (!message.is_object()) continue;
    auto content = message.find("content");
    if (content != message.end()) chars += common::cp_count(content_to_text(*content));
    // Tool-call arguments exist only in the chat-completions shape; the
    // block shape keeps tool input inside content blocks, which add nothing.
    auto calls = message.find("tool_calls");
    if (calls == message.end() || !calls->is_array()) continue;
    for (const auto& call : *calls) {
      if (!call.is_object()) continue;
      auto fn = call.find("function");
      if (fn == call.end() || !fn->is_object()) continue;
      auto args = fn->find("arguments");
      if (args != fn->end()) chars += common::cp_count(plain_text(*args));
    }
  }
  return static_cast<long>(chars / 4);
}

std::optional<std::string> image_data_url(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return "data:" + media_type_for(path) + ";base64," + common::base64_encode(bytes.str());
}

Json openai_multimodal_content(const std::string& text, const std::vector<std::string>& images) {
  Json parts = Json::array();
  if (!text.empty()) parts.push_back({{"type", "text"}, {"text", text}});
  for (const auto& path : images) {
    auto url = image_data_url(path);
    if (!url) continue;
    parts.push_back({{"type", "image_url"}, {"image_url", {{"url", *url}}}});
  }
  return parts;
}

}  // namespace kestrove::engine
