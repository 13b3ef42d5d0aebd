#include "kestrove_cli/termkit/theme.hpp"

#include <algorithm>
#include <cmath>

namespace kestrove::termkit {

namespace {

std::uint8_t mix(std::uint8_t a, std::uint8_t b, double t) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(a + (b - a) * t), 0L, 255L));
}

}  // namespace

Color blend(Color a, Color b, double amount) {
  amount = std::clamp(amount, 0.0, 1.0);
  if (a.kind != Color::Kind::rgb || b.kind != Color::Kind::rgb) return amount < 0.5 ? a : b;
  return Color::rgb_of(mix(a.r, b.r, amount), mix(a.g, b.g, amount), mix(a.b, b.b, amount));
}

Color darken(Color c, double amount) {
  if (c.kind != Color::Kind::rgb) return c;
  return blend(c, Color::rgb_of(0, 0, 0), amount);
}

Color lighten(Color c, double amount) {
  if (c.kind != Color::Kind::rgb) return c;
  return blend(c, Color::rgb_of(255, 255, 255), amount);
}

Color Theme::muted() const {
  if (foreground.kind == Color::Kind::rgb && background.kind == Color::Kind::rgb)
    return blend(foreground, background, 0.4);
  return Color::index(8);
}

Theme Theme::default_dark() {
  Theme t;
  t.name = "termkit-dark";
  t.dark = true;
  t.primary = Color::hex("#0178d4");
  t.secondary = Color::hex("#004578");
  t.accent = Color::hex("#ffa62b");
  t.foreground = Color::hex("#e0e0e0");
  t.background = Color::hex("#121212");
  t.surface = Color::hex("#1e1e1e");
  t.panel = Color::hex("#24292f");
  t.success = Color::hex("#4ebf71");
  t.warning = Color::hex("#ffa62b");
  t.error = Color::hex("#ba3c5b");
  return t;
}

}  // namespace kestrove::termkit
