#include "kestrove_cli/termkit/keys.hpp"

#include <gtest/gtest.h>

namespace kestrove::termkit {
namespace {

TEST(KeyNames, ModifiersAreSortedAndCharactersKnown) {
  EXPECT_EQ(join_modifiers(MOD_SHIFT | MOD_CTRL | MOD_ALT | MOD_SUPER | MOD_HYPER | MOD_META, "x"),
            "alt+ctrl+hyper+meta+shift+super+x");
  EXPECT_EQ(key_character("space"), " ");
  EXPECT_EQ(key_character("é"), "é");
  EXPECT_EQ(key_character("ctrl+a"), std::nullopt);
  EXPECT_EQ(key_character("up"), std::nullopt);
  EXPECT_EQ(functional_key_name(1, 'A'), "up");
  EXPECT_EQ(functional_key_name(2, 'A'), std::nullopt);
  EXPECT_EQ(functional_key_name(57398, 'u'), "f35");
  EXPECT_EQ(functional_key_name(97, 'u'), std::nullopt);
}

TEST(KeyNames, KittySequencesKeepTheirEventKind) {
  auto keys = parse_kitty_key_sequence("\x1b[97;5:3u");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].key, "ctrl+a");
  EXPECT_EQ((*keys)[0].kind, KeyKind::release);
  EXPECT_EQ((*keys)[0].character, std::nullopt);
  EXPECT_EQ(parse_kitty_key_sequence("\x1bOA"), std::nullopt);
  EXPECT_EQ(parse_kitty_key_sequence("\x1b[1;2;3;4A"), std::nullopt);
  EXPECT_EQ(char_key_name(0x1B), "escape");
  EXPECT_EQ(char_key_name(0x05), "ctrl+e");
  EXPECT_EQ(char_key_name(0x110000), "\uFFFD");
}

}  // namespace
}  // namespace kestrove::termkit
