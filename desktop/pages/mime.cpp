#include "desktop/pages/mime.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "common/text.hpp"

namespace kestrove::desktop::pages {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 24> TYPES{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"map", "application/json"},
    {"xml", "application/xml"},
    {"sh", "text/x-shellscript"},
    {"ps1", "text/plain"},
}};

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  const std::string ext = common::to_lower(name.substr(dot + 1));
  for (const auto& [e, type] : TYPES)
    if (e == ext) return type;
  return "application/octet-stream";
}

bool mime_is_text(std::string_view mime) {
  return mime.starts_with("text/") || mime == "application/json" ||
         mime == "application/manifest+json" || mime == "application/xml" ||
         mime == "image/svg+xml";
}

}  // namespace kestrove::desktop::pages
