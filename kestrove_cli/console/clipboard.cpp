#include "kestrove_cli/console/clipboard.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/paths.hpp"
#include "common/text.hpp"

namespace kestrove::console {

namespace {

namespace fs = std::filesystem;

bool has_image_suffix(const std::string& path) {
  const std::string ext = fs::path(path).extension().string();
  std::string lower = ext;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(IMAGE_EXTS.begin(), IMAGE_EXTS.end(), lower) != IMAGE_EXTS.end();
}

}  // namespace

std::optional<std::string> is_image_path(const std::string& text) {
  try {
    if (text.empty()) return std::nullopt;
    std::string s = common::trim(text);
    // Terminals quote dropped paths with either kind of quote, sometimes both.
    const auto is_quote = [](char c) { return c == '\'' || c == '"'; };
    while (!s.empty() && is_quote(s.front())) s.erase(s.begin());
    while (!s.empty() && is_quote(s.back())) s.pop_back();
    if (s.rfind("file://", 0) == 0) s.erase(0, 7);
    if (s.empty()) return std::nullopt;

    std::string unescaped;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == ' ') {
        unescaped += ' ';
        ++i;
      } else {
        unescaped += s[i];
      }
    }
    for (const std::string& candidate : {s, unescaped}) {
      const std::string path = common::expand_user(candidate);
      if (!has_image_suffix(path)) continue;
      std::error_code ec;
      if (fs::is_regular_file(path, ec) && !ec) return path;
    }
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace kestrove::console
