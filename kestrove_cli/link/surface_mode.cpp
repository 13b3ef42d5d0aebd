#include "kestrove_cli/link/surface_mode.hpp"

#include <array>
#include <cstdlib>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kestrove::link {

namespace {

// Strictest first.
constexpr std::array<std::string_view, 5> BY_STRICTNESS{"plan", "default", "acceptEdits", "auto",
                                                        "bypassPermissions"};

int looseness(std::string_view mode) {
  for (std::size_t i = 0; i < BY_STRICTNESS.size(); ++i)
    if (BY_STRICTNESS[i] == mode) return static_cast<int>(i);
  return -1;
}

}  // namespace

SurfaceMode surface_mode(std::string_view asked, std::string_view user_mode) {
  SurfaceMode out;
  out.mode = std::string(asked);
  const int want = looseness(asked);
  if (want < 0) {
    out.unknown = true;
    return out;
  }
  int ceiling = looseness(user_mode);
  std::string ceiling_mode(user_mode);
  if (ceiling < 0) {
    ceiling = looseness("default");
    ceiling_mode = "default";
  }
  if (want > ceiling) {
    out.mode = ceiling_mode;
    out.lowered = true;
  }
  return out;
}

std::string lowered_mode_notice(std::string_view asked, std::string_view applied) {
  return "Permission mode " + std::string(asked) + " can't be chosen from the web; running in " +
         std::string(applied) + " mode.";
}

NamedMode named_mode(const char* text) {
  NamedMode out{"auto"};
  const std::string name = common::trim(text ? text : "");
  if (name.empty()) return out;
  const std::string lower = common::to_lower(name);
  for (std::string_view m : BY_STRICTNESS)
    if (common::to_lower(m) == lower) {
      out.mode = std::string(m);
      return out;
    }
  // A misspelt "plan" must not run freer than the user meant; "default"
  // asks before every change, the strictest reading that still works.
  out.mode = "default";
  out.unknown = true;
  return out;
}

std::string unknown_mode_notice(std::string_view given) {
  return "Ignoring unknown KESTROVE_MODE \"" + bounded_echo(given) + "\"; using default.";
}

std::string started_mode() { return named_mode(std::getenv("KESTROVE_MODE")).mode; }

std::string bounded_echo(std::string_view text, std::size_t limit) {
  std::string cut = common::cp_prefix(text, limit);
  const bool shortened = cut.size() < text.size();
  for (char& c : cut)
    if (c == '\n' || c == '\r') c = ' ';
  if (shortened) cut += "…";
  return cut;
}

}  // namespace kestrove::link
