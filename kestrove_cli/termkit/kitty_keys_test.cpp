#include "kestrove_cli/termkit/kitty_keys.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kestrove_cli/termkit/input.hpp"
#include "kestrove_cli/termkit/terminal.hpp"

namespace kestrove::termkit {
namespace {

const char* const DETECTION_VARS[] = {"KESTROVE_KITTY_HOLD", "TERM_PROGRAM",          "LC_TERMINAL",
                                      "KITTY_WINDOW_ID",     "WEZTERM_PANE",          "GHOSTTY_RESOURCES_DIR",
                                      "GHOSTTY_BIN_DIR"};

class KittyEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : DETECTION_VARS) ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }
};

// "name" for a key, "ignored" for one ignored key, "none" for nullopt.
std::string keys_of(std::string_view seq) {
  auto keys = parse_key_sequence(seq);
  if (!keys) return "none";
  std::string out;
  for (const auto& k : *keys) {
    if (!out.empty()) out += " | ";
    out += k.ignored ? "ignored" : k.key;
    if (!k.ignored && k.character) out += " '" + *k.character + "'";
  }
  return out;
}

TEST_F(KittyEnv, ShouldTryFollowsTheSwitchThenTheTerminal) {
  struct {
    const char* var;
    const char* value;
    bool expected;
  } cases[] = {
      {"KESTROVE_KITTY_HOLD", " Yes ", true}, {"KESTROVE_KITTY_HOLD", "ON", true},
      {"KESTROVE_KITTY_HOLD", "1", true},     {"KESTROVE_KITTY_HOLD", "y", false},
      {"TERM_PROGRAM", "iTerm.app", true},    {"TERM_PROGRAM", "Apple_Terminal", false},
      {"LC_TERMINAL", "iTerm2", true},        {"KITTY_WINDOW_ID", "3", true},
      {"KITTY_WINDOW_ID", "", false},         {"WEZTERM_PANE", "0", true},
      {"GHOSTTY_RESOURCES_DIR", "/x", true},  {"GHOSTTY_BIN_DIR", "/y", true},
  };
  EXPECT_FALSE(should_try());
  for (const auto& c : cases) {
    SetUp();
    ::setenv(c.var, c.value, 1);
    EXPECT_EQ(should_try(), c.expected) << c.var << "=" << c.value;
  }
  // The switch wins over detection both ways.
  SetUp();
  ::setenv("TERM_PROGRAM", "iTerm.app", 1);
  ::setenv("KESTROVE_KITTY_HOLD", "off", 1);
  EXPECT_FALSE(should_try());
  ::setenv("KESTROVE_KITTY_HOLD", "maybe", 1);
  EXPECT_TRUE(should_try());
  ::unsetenv("TERM_PROGRAM");
  ::setenv("KESTROVE_KITTY_HOLD", "FALSE", 1);
  EXPECT_FALSE(should_try());
}

TEST(KittyParser, SelfTestSequences) {
  struct {
    const char* seq;
    const char* expected;
  } cases[] = {
      {"\x1b[32u", "space ' '"},
      {"\x1b[32;1:1u", "space ' '"},
      {"\x1b[32;1:1;32u", "space ' '"},
      {"\x1b[32;1:2u", "ignored"},
      {"\x1b[32;1:3u", "ks_space_up"},
      {"\x1b[97u", "a 'a'"},
      {"\x1b[97;1:3u", "ignored"},
      {"\x1b[27u", "escape '\x1b'"},
      {"\x1b[13u", "enter '\r'"},
      {"\x1b[97;5:3u", "ignored"},
      {"\x1b[97:65;2;65u", "A 'A'"},
      {"\x1b[97:65;2:3u", "ignored"},
      // Repeats of other keys go on as presses; modifiers as the protocol says.
      {"\x1b[97;1:2u", "a 'a'"},
      {"\x1b[97;5u", "ctrl+a"},
      {"\x1b[32;2u", "shift+space"},
      {"\x1b[32;2:3u", "ignored"},
      {"\x1b[32;5:3u", "ignored"},
      {"\x1b[97;3;97u", "a 'a'"},
      {"\x1b[97;9u", "super+a"},
      {"\x1b[97;65u", "a 'a'"},  // caps lock alone is no modifier
      {"\x1b[57441;2u", "left_shift"},
      {"\x1b[1;5A", "ctrl+up"},
      {"\x1b[5~", "pageup"},
      {"\x1b[97;;97:98u", "a 'a' | b 'b'"},
      // Not this parser's sequences.
      {"\x1b[<0;1;1M", "none"},
      {"\x1b[?1u", "none"},
      {"\x1b[1;2;3;4u", "none"},
      {"\x1b[Z", "none"},
      // Malformed numbers give one ignored key.
      {"\x1b[9999999999u", "ignored"},
      {"\x1b[97;1:3;1114112u", "ignored"},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_of(c.seq), c.expected) << testing::PrintToString(c.seq);
  // Inputs the self-test only requires to be survived.
  for (const char* seq : {"\x1b[1:3u", "\x1b[97:65u", "\x1b[1:3;1:3u", "\x1b[;;u", "\x1b[::;::;::u"})
    EXPECT_NO_THROW(parse_key_sequence(seq));
  EXPECT_TRUE(self_test());
}

TEST(KittyInstall, RefusedWhenTheProtocolIsSwitchedOff) {
  // Installation is process-wide and never undone.
  if (active()) GTEST_SKIP() << "key release already installed in this process";
  set_kitty_protocol_enabled(false);
  EXPECT_FALSE(install());
  EXPECT_FALSE(active());
  EXPECT_FALSE(key_sequence_parser());
  EXPECT_EQ(kitty_push_flags() & 2, 0);
  set_kitty_protocol_enabled(true);
}

TEST(KittyInstall, HoldingSpaceGivesOnePressAndOneRelease) {
  EXPECT_FALSE(active());
  const int flags_before = kitty_push_flags();
  ASSERT_TRUE(install());
  EXPECT_TRUE(active());
  EXPECT_TRUE(install());  // a second call answers true and changes nothing
  EXPECT_EQ(kitty_push_flags(), flags_before | 2);
  EXPECT_EQ(kitty_push_flags(), 1 | 2 | 8 | 16);

  InputDecoder d;
  auto names = [&](std::string_view bytes) {
    std::string out;
    for (const Event& ev : d.feed(bytes)) {
      if (!out.empty()) out += " ";
      if (auto* k = std::get_if<KeyEvent>(&ev)) out += k->key;
      if (auto* p = std::get_if<PasteEvent>(&ev)) out += "paste[" + p->text + "]";
    }
    return out;
  };
  EXPECT_EQ(names("\x1b[32u\x1b[32;1:2u\x1b[32;1:2u\x1b[32;1:2u\x1b[32;1:3u"), "space ks_space_up");
  EXPECT_EQ(names("\x1b[97u\x1b[97;1:2u\x1b[97;1:2u\x1b[97;1:3u"), "a a a");
  EXPECT_EQ(names("\x1b[97;5u\x1b[97;5:3u"), "ctrl+a");
  // Terminals that ignore the event-types flag send presses only.
  EXPECT_EQ(names("\x1b[32u\x1b[32u"), "space space");
  EXPECT_EQ(names("\x1b[200~ \x1b[201~"), "paste[ ]");
}

}  // namespace
}  // namespace kestrove::termkit
