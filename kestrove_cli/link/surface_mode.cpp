#include "kestrove_cli/link/surface_mode.hpp"

#include <array>
#include <cstdlib>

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

std::string started_mode() {
  const char* env = std::getenv("KESTROVE_MODE");
  if (env && looseness(env) >= 0) return env;
  return "auto";
}

std::string bounded_echo(std::string_view text, std::size_t limit) {
  std::string cut = common::cp_prefix(text, limit);
  const bool shortened = cut.size() < text.size();
  for (char& c : cut)
    if (c == '\n' || c == '\r') c = ' ';
  if (shortened) cut += "…";
  return cut;
}

}  // namespace kestrove::link
