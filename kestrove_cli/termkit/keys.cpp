#include "kestrove_cli/termkit/keys.hpp"

#include <array>
#include <utf8proc.h>

#include "common/utf8.hpp"

namespace kestrove::termkit {

namespace {

struct CodeName {
  unsigned code;
  const char* name;
};

// Keys the kitty protocol reports with the final "u" (private-use codes).
constexpr CodeName U_KEYS[] = {
    {27, "escape"},           {13, "enter"},           {9, "tab"},
    {127, "backspace"},       {57358, "caps_lock"},    {57359, "scroll_lock"},
    {57360, "num_lock"},      {57361, "print_screen"}, {57362, "pause"},
    {57363, "menu"},          {57409, "kp_decimal"},   {57410, "kp_divide"},
    {57411, "kp_multiply"},   {57412, "kp_subtract"},  {57413, "kp_add"},
    {57414, "kp_enter"},      {57415, "kp_equal"},     {57416, "kp_separator"},
    {57417, "kp_left"},       {57418, "kp_right"},     {57419, "kp_up"},
    {57420, "kp_down"},       {57421, "kp_page_up"},   {57422, "kp_page_down"},
    {57423, "kp_home"},       {57424, "kp_end"},       {57425, "kp_insert"},
    {57426, "kp_delete"},     {57427, "kp_begin"},     {57428, "media_play"},
    {57429, "media_pause"},   {57430, "media_play_pause"},
    {57431, "media_reverse"}, {57432, "media_stop"},   {57433, "media_fast_forward"},
    {57434, "media_rewind"},  {57435, "media_track_next"},
    {57436, "media_track_previous"},                   {57437, "media_record"},
    {57438, "lower_volume"},  {57439, "raise_volume"}, {57440, "mute_volume"},
    {57441, "left_shift"},    {57442, "left_control"}, {57443, "left_alt"},
    {57444, "left_super"},    {57445, "left_hyper"},   {57446, "left_meta"},
    {57447, "right_shift"},   {57448, "right_control"}, {57449, "right_alt"},
    {57450, "right_super"},   {57451, "right_hyper"},  {57452, "right_meta"},
    {57453, "iso_level3_shift"},                       {57454, "iso_level5_shift"},
};

// Keys reported as CSI <number> "~" (the legacy VT220 numbering).
constexpr CodeName TILDE_KEYS[] = {
    {1, "home"},  {2, "insert"}, {3, "delete"}, {4, "end"},   {5, "pageup"},
    {6, "pagedown"}, {7, "home"}, {8, "end"},   {11, "f1"},   {12, "f2"},
    {13, "f3"},   {14, "f4"},    {15, "f5"},    {17, "f6"},   {18, "f7"},
    {19, "f8"},   {20, "f9"},    {21, "f10"},   {23, "f11"},  {24, "f12"},
    {25, "f13"},  {26, "f14"},   {28, "f15"},   {29, "f16"},  {31, "f17"},
    {32, "f18"},  {33, "f19"},   {34, "f20"},   {57427, "kp_begin"},
};

const char* letter_final_name(char f) {
  switch (f) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'E': return "begin";
    case 'F': return "end";
    case 'H': return "home";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    default: return nullptr;
  }
}

bool is_final(char c) {
  static constexpr std::string_view finals = "u~ABCDEFHPQRS";
  return finals.find(c) != std::string_view::npos;
}

// Parses a field part of decimal digits; false when empty handling is the
// caller's or the value does not fit.
bool parse_number(std::string_view s, unsigned& out) {
  if (s.empty() || s.size() > 9) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool is_valid_cp(unsigned cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

bool is_white_space(char32_t cp) {
  if (cp == ' ' || (cp >= '\t' && cp <= '\r')) return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL ||
         cat == UTF8PROC_CATEGORY_ZP;
}

KeyEvent ignored_key() {
  KeyEvent e;
  e.ignored = true;
  return e;
}

}  // namespace

std::optional<std::string> functional_key_name(unsigned code, char final_byte) {
  if (final_byte == 'u') {
    for (const auto& k : U_KEYS)
      if (k.code == code) return std::string(k.name);
    if (code >= 57376 && code <= 57398) return "f" + std::to_string(code - 57376 + 13);
    if (code >= 57399 && code <= 57408) return "kp_" + std::to_string(code - 57399);
    return std::nullopt;
  }
  if (final_byte == '~') {
    for (const auto& k : TILDE_KEYS)
      if (k.code == code) return std::string(k.name);
    return std::nullopt;
  }
  if (code == 1)
    if (const char* n = letter_final_name(final_byte)) return std::string(n);
  return std::nullopt;
}

std::string char_key_name(char32_t cp) {
  switch (cp) {
    case 0x00: return "ctrl+space";
    case 0x08: return "ctrl+h";
    case 0x09: return "tab";
    case 0x0A: return "ctrl+j";
    case 0x0D: return "enter";
    case 0x1B: return "escape";
    case 0x1C: return "ctrl+\\";
    case 0x1D: return "ctrl+]";
    case 0x1E: return "ctrl+^";
    case 0x1F: return "ctrl+_";
    case 0x20: return "space";
    case 0x7F: return "backspace";
    default: break;
  }
  if (cp < 0x20) return std::string("ctrl+") + static_cast<char>('a' + cp - 1);
  std::string out;
  common::append_utf8(out, is_valid_cp(cp) ? cp : U'\uFFFD');
  return out;
}

std::optional<std::string> key_character(std::string_view name) {
  if (name == "space") return " ";
  if (name == "enter") return "\r";
  if (name == "tab") return "\t";
  if (name == "escape") return "\x1b";
  if (name == "backspace") return "\x7f";
  if (name.empty() || name == "+") return std::nullopt;
  std::size_t pos = 0;
  char32_t cp = common::decode_cp(name, pos);
  if (pos != name.size() || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0))
    return std::nullopt;
  return std::string(name);
}

bool is_modifier_key_code(unsigned code) { return code >= 57441 && code <= 57454; }

std::string join_modifiers(unsigned bits, std::string_view key) {
  // Alphabetical order of the tokens, as bindings are written.
  static constexpr std::array<std::pair<unsigned, const char*>, 6> order = {{
      {MOD_ALT, "alt"},
      {MOD_CTRL, "ctrl"},
      {MOD_HYPER, "hyper"},
      {MOD_META, "meta"},
      {MOD_SHIFT, "shift"},
      {MOD_SUPER, "super"},
  }};
  std::string out;
  for (const auto& [bit, token] : order) {
    if (bits & bit) {
      out += token;
      out += '+';
    }
  }
  out += key;
  return out;
}

std::optional<std::vector<KeyEvent>> parse_kitty_key_sequence(std::string_view seq) {
  if (seq.size() < 3 || seq[0] != '\x1b' || seq[1] != '[' || !is_final(seq.back()))
    return std::nullopt;
  const char final_byte = seq.back();
  std::string_view body = seq.substr(2, seq.size() - 3);
  for (char c : body)
    if (!(c >= '0' && c <= '9') && c != ':' && c != ';') return std::nullopt;
  auto fields = split(body, ';');
  if (fields.size() > 3) return std::nullopt;
  fields.resize(3);

  unsigned code = 1;
  std::string_view code_part = split(fields[0], ':')[0];
  if (!code_part.empty() && !parse_number(code_part, code)) return std::vector{ignored_key()};

  unsigned mod_value = 0, event_type = 1;
  {
    std::string_view mods = fields[1];
    std::size_t colon = mods.find(':');
    std::string_view value = mods.substr(0, colon);
    std::string_view event =
        colon == std::string_view::npos ? std::string_view{} : mods.substr(colon + 1);
    if (!value.empty() && !parse_number(value, mod_value)) return std::vector{ignored_key()};
    std::string_view type = split(event, ':')[0];
    if (!type.empty() && !parse_number(type, event_type)) return std::vector{ignored_key()};
  }

  std::vector<char32_t> text;
  if (!fields[2].empty()) {
    for (auto part : split(fields[2], ':')) {
      if (part.empty()) continue;
      unsigned cp = 0;
      if (!parse_number(part, cp) || !is_valid_cp(cp)) return std::vector{ignored_key()};
      text.push_back(static_cast<char32_t>(cp));
    }
  }
  if (text.empty() && !is_valid_cp(code) && !functional_key_name(code, final_byte))
    return std::vector{ignored_key()};

  const KeyKind kind = event_type == 3   ? KeyKind::release
                       : event_type == 2 ? KeyKind::repeat
                                         : KeyKind::press;
  std::vector<KeyEvent> events;
  const std::size_t passes = text.empty() ? 1 : text.size();
  for (std::size_t i = 0; i < passes; ++i) {
    const bool has_text = !text.empty();
    std::string name;
    if (auto f = functional_key_name(code, final_byte)) name = *f;
    else name = char_key_name(has_text ? text[i] : static_cast<char32_t>(code));

    unsigned bits = 0;
    if (mod_value != 0 && !is_modifier_key_code(code)) {
      unsigned raw = mod_value - 1;
      if ((raw & MOD_SHIFT) && (!has_text || is_white_space(text[i]))) bits |= MOD_SHIFT;
      if ((raw & MOD_ALT) && !has_text) bits |= MOD_ALT;
      bits |= raw & (MOD_CTRL | MOD_SUPER | MOD_HYPER | MOD_META);
    }
    KeyEvent e;
    e.key = join_modifiers(bits, name);
    e.kind = kind;
    if (has_text) {
      std::string t;
      common::append_utf8(t, text[i]);
      e.character = t;
    } else if (bits == 0) {
      e.character = key_character(e.key);
    }
    events.push_back(std::move(e));
  }
  return events;
}

}  // namespace kestrove::termkit
