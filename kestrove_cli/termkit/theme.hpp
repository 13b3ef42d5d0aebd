#pragma once
// Colour themes: the named colours widgets draw with, and shades of them.
#include <string>

#include "kestrove_cli/termkit/screen.hpp"

namespace kestrove::termkit {

/// The colours of a theme. An unset colour (Color{}) is the terminal's
/// default.
struct Theme {
  std::string name;
  bool dark = true;
  Color primary;
  Color secondary;
  Color accent;
  Color foreground;
  Color background;
  Color surface;
  Color panel;
  Color success;
  Color warning;
  Color error;
  /// The terminal shows no colour (the user set NO_COLOR): whatever a
  /// widget marks by colour alone (a highlighted row) it marks by an
  /// attribute as well.
  bool monochrome = false;

  /// Text of secondary importance: the foreground blended 40 % towards the
  /// background.
  Color muted() const;

  /// The toolkit's built-in dark theme ("termkit-dark").
  static Theme default_dark();
};

/// c blended towards black by amount (0..1); indexed and default colours
/// stay as they are. Pure.
Color darken(Color c, double amount);
/// c blended towards white by amount (0..1). Pure.
Color lighten(Color c, double amount);
/// a blended towards b by amount (0 gives a, 1 gives b); when either is not
/// an RGB colour, a (or b from 0.5 on). Pure.
Color blend(Color a, Color b, double amount);

}  // namespace kestrove::termkit
