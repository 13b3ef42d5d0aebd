#include "kestrove_cli/termkit/scroll_bar.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>

namespace kestrove::termkit {

namespace {

// Nearest whole number, halves to the even one (independent of the current
// rounding mode).
double round_half_even(double v) {
  const double f = std::floor(v);
  const double diff = v - f;
  if (diff > 0.5) return f + 1;
  if (diff < 0.5) return f;
  return std::fmod(f, 2.0) == 0 ? f : f + 1;
}

}  // namespace

Thumb scroll_thumb(int track, double content, double visible, double position) {
  Thumb t;
  if (visible == 0 || track == 0 || content == 0 || static_cast<double>(track) == content) return t;
  double size = round_half_even(visible / content * track);
  size = std::clamp(size, 1.0, static_cast<double>(track));
  const double ratio = std::clamp(position / std::max(content - visible, 0.000000001), 0.0, 1.0);
  double start = round_half_even((track - size) * ratio);
  start = std::clamp(start, 0.0, track - size);
  t.shown = true;
  t.size = static_cast<int>(size);
  t.start = static_cast<int>(start);
  return t;
}

TrackPart track_part(const Thumb& thumb, int at) {
  if (!thumb.shown) return TrackPart::after;
  if (at < thumb.start) return TrackPart::before;
  if (at < thumb.start + thumb.size) return TrackPart::thumb;
  return TrackPart::after;
}

void draw_scroll_bar(Canvas& canvas, int x, int y, int track, int thickness, bool vertical, const Thumb& thumb,
                     Color track_color, Color thumb_color) {
  Style plain;
  plain.bg = track_color;
  Style knob;
  knob.fg = thumb_color;
  knob.attrs = ATTR_REVERSE;
  for (int i = 0; i < track; ++i) {
    const bool on = thumb.shown && i >= thumb.start && i < thumb.start + thumb.size;
    const Style& s = on ? knob : plain;
    if (vertical) canvas.fill(x, y + i, thickness, 1, s);
    else canvas.fill(x + i, y, 1, thickness, s);
  }
}

}  // namespace kestrove::termkit
