#pragma once
// Key events and the toolkit's key names. Names are lower case ("a", "enter",
// "pageup", "f5"); modifiers are the tokens "alt", "ctrl", "hyper", "meta",
// "shift", "super", sorted alphabetically and joined to the key with "+"
// ("ctrl+shift+up"). A printable character names itself, except the blank,
// which is "space".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::termkit {

/// Press, autorepeat or release (the last two only from terminals that were
/// asked to report event types).
enum class KeyKind { press, repeat, release };

/// One decoded key. An ignored key stands for a sequence that was understood
/// and deliberately dropped; input readers skip it.
struct KeyEvent {
  std::string key;                       // "ctrl+a", "space", "A"
  std::optional<std::string> character;  // text the key produces, if any
  KeyKind kind = KeyKind::press;
  bool ignored = false;

  bool operator==(const KeyEvent&) const = default;
};

/// Modifier bits of the kitty keyboard protocol (the wire value is 1 + bits).
enum ModifierBit : unsigned {
  MOD_SHIFT = 1,
  MOD_ALT = 2,
  MOD_CTRL = 4,
  MOD_SUPER = 8,
  MOD_HYPER = 16,
  MOD_META = 32,
};

/// The toolkit's name of a functional key given by its code and the final
/// byte of its escape sequence ("u", "~", "A"...), e.g. (13,'u') "enter",
/// (1,'A') "up", (5,'~') "pageup", (57441,'u') "left_shift"; nullopt when the
/// pair names no functional key. Thread-safe.
std::optional<std::string> functional_key_name(unsigned code, char final_byte);

/// The toolkit's name of the key that produces code point cp: "space" for the
/// blank, "ctrl+a" for U+0001, "backspace" for U+007F, the character itself
/// for printable characters. Thread-safe.
std::string char_key_name(char32_t cp);

/// The character the toolkit associates with a key name without modifiers:
/// the name itself for one printable character, " " for "space", "\r" for
/// "enter", "\t" for "tab", "\x1b" for "escape", "\x7f" for "backspace";
/// nullopt for every other name. Thread-safe.
std::optional<std::string> key_character(std::string_view name);

/// True for the codes of the protocol's modifier keys (left/right shift,
/// control, alt, super, hyper, meta, and the ISO level shifts).
bool is_modifier_key_code(unsigned code);

/// Joins modifier bits and a key name: (MOD_CTRL|MOD_SHIFT, "up") gives
/// "ctrl+shift+up". Thread-safe.
std::string join_modifiers(unsigned bits, std::string_view key);

/// Parses one escape sequence of the kitty keyboard protocol's form (CSI, up
/// to three ";"-separated fields of digits and ":", then one of the finals
/// u ~ A B C D E F H P Q R S). Answers nullopt when seq does not have that
/// form; otherwise one event per code point of the text field (one when the
/// field is empty), with its kind (press, repeat or release). seq starts with
/// ESC "[". Never throws. Thread-safe.
std::optional<std::vector<KeyEvent>> parse_kitty_key_sequence(std::string_view seq);

}  // namespace kestrove::termkit
