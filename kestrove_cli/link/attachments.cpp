#include "kestrove_cli/link/attachments.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/base64.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/tools/web.hpp"

namespace kestrove::link {

namespace {

namespace fs = std::filesystem;

bool plain_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

std::string text_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool only_dots(const std::string& s) { return s.find_first_not_of('.') == std::string::npos; }

// Standard base64 of a data URL or bare text; characters outside the
// alphabet are skipped. Empty when it does not decode.
std::string decode_b64(std::string text) {
  if (text.starts_with("data:")) {
    const auto comma = text.find(',');
    text = comma == std::string::npos ? std::string() : text.substr(comma + 1);
  }
  std::string clean;
  for (char c : text)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
        c == '=')
      clean += c;
  auto bytes = common::base64_decode(clean);
  return bytes ? *bytes : std::string();
}

std::string numbered(const std::string& name, int n) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return name + "-" + std::to_string(n);
  return name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

}  // namespace

std::string attachment_name(const std::string& raw) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < raw.size() && count < ATTACHMENT_NAME_MAX; ++count) {
    const char32_t c = common::decode_cp(raw, pos);
    out += plain_char(c) ? static_cast<char>(c) : '_';
  }
  // "." and ".." would name the folder itself or its parent.
  return out.empty() || only_dots(out) ? "file" : out;
}

fs::path staging_dir(const std::string& session_id) {
  std::string id = session_id.empty() ? "session" : session_id;
  std::string safe;
  for (std::size_t pos = 0; pos < id.size();) safe += plain_char(common::decode_cp(id, pos)) ? id[pos - 1] : '_';
  if (only_dots(safe)) safe = std::string(safe.size(), '_');
  const fs::path dir = common::state_dir() / "attachments" / safe;
  common::make_dirs(dir);
  return dir;
}

Materialized materialize(const std::string& session_id, const Json& attachments) {
  Materialized out;
  if (!attachments.is_array()) return out;
  fs::path dir;
  try {
    dir = staging_dir(session_id);
  } catch (...) {
    return out;
  }
  std::map<std::string, int> seen;
  for (const Json& a : attachments) {
    if (!a.is_object()) continue;
    try {
      std::string name = attachment_name(text_of(a, "name"));
      if (int n = seen[name]++; n > 0) name = numbered(name, n);

      const std::string b64 = text_of(a, "b64");
      const std::string url = text_of(a, "url");
      std::string bytes;
      if (!b64.empty()) {
        bytes = decode_b64(b64);
      } else if (!url.empty()) {
        tools::Download d = tools::download_bytes(url);
        if (d.ok) bytes = std::move(d.bytes);
      }
      if (bytes.empty()) continue;

      const fs::path path = dir / name;
      if (!common::atomic_write(path, bytes)) continue;

      const std::string mime = text_of(a, "mime");
      std::string kind = text_of(a, "kind");
      if (kind.empty()) kind = mime.starts_with("image/") ? "image" : "file";
      (kind == "image" ? out.images : out.files).push_back(path.string());

      AttachmentEcho echo{name, mime, kind, std::nullopt, std::nullopt, std::nullopt};
      if (!url.empty()) echo.url = url;
      if (const std::string blob = text_of(a, "blob_name"); !blob.empty()) echo.blob_name = blob;
      if (!b64.empty()) echo.b64 = b64;
      out.echoes.push_back(std::move(echo));
    } catch (...) {
      // A bad attachment is left out; the others still land.
    }
  }
  return out;
}

Json echoes_json(const std::vector<AttachmentEcho>& echoes) {
  Json list = Json::array();
  for (const AttachmentEcho& e : echoes) {
    Json j{{"name", e.name}, {"mime", e.mime}, {"kind", e.kind}};
    if (e.url) j["url"] = *e.url;
    if (e.blob_name) j["blob_name"] = *e.blob_name;
    if (e.b64) j["b64"] = *e.b64;
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace kestrove::link
