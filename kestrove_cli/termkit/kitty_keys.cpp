#include "kestrove_cli/termkit/kitty_keys.hpp"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/text.hpp"
#include "kestrove_cli/termkit/input.hpp"
#include "kestrove_cli/termkit/terminal.hpp"

namespace kestrove::termkit {

namespace {

std::atomic<bool> g_installed{false};
std::mutex g_install_mu;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

KeyEvent ignored_key() {
  KeyEvent e;
  e.ignored = true;
  return e;
}

}  // namespace

bool should_try() {
  const std::string hold = common::to_lower(common::trim(env("KESTROVE_KITTY_HOLD")));
  if (hold == "0" || hold == "off" || hold == "false" || hold == "no") return false;
  if (hold == "1" || hold == "on" || hold == "true" || hold == "yes") return true;
  if (env("TERM_PROGRAM") == "iTerm.app" || env("LC_TERMINAL") == "iTerm2") return true;
  if (!env("KITTY_WINDOW_ID").empty() || !env("WEZTERM_PANE").empty()) return true;
  return !env("GHOSTTY_RESOURCES_DIR").empty() || !env("GHOSTTY_BIN_DIR").empty();
}

std::optional<std::vector<KeyEvent>> parse_key_sequence(std::string_view seq) {
  try {
    auto keys = parse_kitty_key_sequence(seq);
    if (!keys) return std::nullopt;
    for (KeyEvent& k : *keys) {
      if (k.ignored) continue;
      if (k.kind == KeyKind::release) {
        if (k.key == "space") k = KeyEvent{std::string(SPACE_UP), std::nullopt};
        else k = ignored_key();
      } else if (k.kind == KeyKind::repeat) {
        if (k.key == "space") k = ignored_key();
        else k.kind = KeyKind::press;
      }
    }
    return keys;
  } catch (...) {
    return std::vector<KeyEvent>{ignored_key()};
  }
}

bool self_test() {
  struct Case {
    std::string_view seq;
    enum { key, ignored, real, any } expect;
    std::string_view name;
  };
  static constexpr Case cases[] = {
      {"\x1b[32u", Case::key, "space"},
      {"\x1b[32;1:1u", Case::key, "space"},
      {"\x1b[32;1:1;32u", Case::key, "space"},
      {"\x1b[32;1:2u", Case::ignored, ""},
      {"\x1b[32;1:3u", Case::key, SPACE_UP},
      {"\x1b[97u", Case::key, "a"},
      {"\x1b[97;1:3u", Case::ignored, ""},
      {"\x1b[27u", Case::key, "escape"},
      {"\x1b[13u", Case::key, "enter"},
      {"\x1b[97;5:3u", Case::ignored, ""},
      {"\x1b[97:65;2;65u", Case::real, ""},
      {"\x1b[97:65;2:3u", Case::ignored, ""},
      {"\x1b[1:3u", Case::any, ""},
      {"\x1b[97:65u", Case::any, ""},
      {"\x1b[1:3;1:3u", Case::any, ""},
  };
  try {
    for (const Case& c : cases) {
      auto keys = parse_key_sequence(c.seq);
      const bool one_ignored = keys && keys->size() == 1 && (*keys)[0].ignored;
      switch (c.expect) {
        case Case::key:
          if (!keys || keys->size() != 1 || (*keys)[0].ignored || (*keys)[0].key != c.name)
            return false;
          break;
        case Case::ignored:
          if (!one_ignored) return false;
          break;
        case Case::real:
          if (!keys || keys->empty() || one_ignored) return false;
          break;
        case Case::any:
          break;
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool install() {
  try {
    std::lock_guard lock(g_install_mu);
    if (g_installed) return true;
    if (!kitty_protocol_enabled()) return false;
    if (!self_test()) return false;
    set_key_sequence_parser(parse_key_sequence);
    add_kitty_push_flags(2);
    g_installed = true;
    return true;
  } catch (...) {
    return false;
  }
}

bool active() { return g_installed; }

}  // namespace kestrove::termkit
