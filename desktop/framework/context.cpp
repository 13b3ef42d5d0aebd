#include "desktop/framework/context.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

namespace kestrove::desktop::framework {

namespace {

bool numeric_identifier(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones of the
// pre-release part without leading zeros.
bool identifiers(std::string_view s, bool pre) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    bool digits = true;
    for (char c : part) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
      if (c < '0' || c > '9') digits = false;
    }
    if (pre && digits && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto d1 = text.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!numeric_identifier(text.substr(0, d1), v.major) ||
      !numeric_identifier(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !numeric_identifier(text.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

std::string SemVer::str() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

const common::Json* AppConfig::plugin_settings(std::string_view name) const {
  for (const auto& [n, value] : plugins)
    if (n == name) return value.get();
  return nullptr;
}

}  // namespace kestrove::desktop::framework
