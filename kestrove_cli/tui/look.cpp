#include "kestrove_cli/tui/look.hpp"

namespace kestrove::tui {

using termkit::ATTR_BOLD;
using termkit::ATTR_ITALIC;
using termkit::ATTR_UNDERLINE;
using termkit::Color;
using termkit::Style;

termkit::Style fg(Color color, std::uint8_t attrs) {
  Style s;
  s.fg = color;
  s.attrs = attrs;
  return s;
}

termkit::Theme kestrove_theme() {
  termkit::Theme t;
  t.name = std::string(THEME_NAME);
  t.dark = true;
  t.primary = Color::hex("#d97757");
  t.accent = Color::hex("#d97757");
  t.secondary = Color::hex("#d4a27f");
  t.foreground = Color::hex("#e9e4dd");
  t.background = Color::hex("#141210");
  t.surface = Color::hex("#1b1917");
  t.panel = Color::hex("#211e1b");
  t.success = Color::hex("#5bbd82");
  t.warning = Color::hex("#d8b45e");
  t.error = Color::hex("#d6625f");
  return t;
}

termkit::MarkdownPalette markdown_palette() {
  termkit::MarkdownPalette p = termkit::MarkdownPalette::defaults();
  const Color orange = Color::hex("#ffa62b");
  const Color grey8a = Color::hex("#8a8a8a");
  p.block_quote = fg(grey8a, ATTR_ITALIC);
  p.inline_code = fg(Color::hex("#d7a86e"));
  p.heading[0] = fg(orange, ATTR_BOLD);
  p.h1_rule = fg(orange);
  p.heading[1] = fg(orange, ATTR_BOLD);
  p.heading[2] = fg(Color::hex("#e0e0e0"), ATTR_BOLD);
  p.heading[3] = fg(Color::hex("#c0c0c0"), ATTR_BOLD);
  p.heading[4] = fg(Color::hex("#a8a8a8"), ATTR_BOLD);
  p.heading[5] = fg(grey8a, ATTR_BOLD);
  p.link = fg(orange, ATTR_UNDERLINE);
  p.link_address = fg(grey8a);
  p.rule = fg(Color::hex("#5a5a5a"));
  p.bullet = fg(orange, ATTR_BOLD);
  p.highlight_code = true;
  return p;
}

std::string_view line_class_name(LineClass c) {
  switch (c) {
    case LineClass::user: return "user";
    case LineClass::assistant: return "assistant";
    case LineClass::thinking: return "thinking";
    case LineClass::tool: return "tool";
    case LineClass::result: return "result";
    case LineClass::status: return "status";
    case LineClass::done: return "done";
    case LineClass::copybtn: return "copybtn";
  }
  return "status";
}

termkit::TextLook line_look(LineClass c) {
  termkit::TextLook look;
  look.margin_bottom = 1;
  switch (c) {
    case LineClass::user:
      look.style.bg = colors::PANEL;
      look.bar = colors::CLAY;
      look.pad_left = 1;
      look.pad_right = 1;
      break;
    case LineClass::assistant: break;
    case LineClass::thinking:
    case LineClass::result:
    case LineClass::status: look.style.fg = colors::DIM; break;
    case LineClass::tool: look.style.fg = colors::CLAY; break;
    case LineClass::done: look.style.fg = colors::GREEN; break;
    case LineClass::copybtn:
      look.style.fg = colors::DIM;
      look.align = termkit::AlignH::right;
      look.margin_bottom = 1;
      look.pad_right = 2;
      look.wrap = false;
      break;
  }
  return look;
}

termkit::Style status_style(std::string_view name) {
  if (name == "yellow") return fg(colors::YELLOW);
  if (name == "green") return fg(colors::GREEN_ANSI);
  if (name == "cyan") return fg(colors::CYAN);
  if (name == "red") return fg(colors::RED_ANSI);
  return fg(colors::DIM);
}

}  // namespace kestrove::tui
