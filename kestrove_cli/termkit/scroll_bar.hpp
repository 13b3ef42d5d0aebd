#pragma once
// Scroll bars with a whole-cell thumb: every thumb cell looks the same, no
// partial glyphs at its ends.
#include "kestrove_cli/termkit/canvas.hpp"

namespace kestrove::termkit {

/// Where the thumb lies on a track.
struct Thumb {
  bool shown = false;  // false: the whole track is plain
  int start = 0;       // first thumb cell
  int size = 0;        // thumb cells
};

/// The thumb of a track of track cells over content of content rows of
/// which visible show, scrolled to position. Sizes round to the nearest
/// whole cell (halves to even). Pure.
Thumb scroll_thumb(int track, double content, double visible, double position);

/// What a press at cell `at` of a track means.
enum class TrackPart { before, thumb, after };
TrackPart track_part(const Thumb& thumb, int at);

/// Draws a bar at local (x, y) along track cells, thickness cells thick:
/// blank track cells in track_color, thumb cells in reverse video of
/// thumb_color.
void draw_scroll_bar(Canvas& canvas, int x, int y, int track, int thickness, bool vertical, const Thumb& thumb,
                     Color track_color, Color thumb_color);

}  // namespace kestrove::termkit
