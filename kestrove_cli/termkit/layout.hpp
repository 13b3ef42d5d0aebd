#pragma once
// Layout and drawing of a widget tree: docked children take the edges of
// their parent's content box in order; the other children flow along the
// parent's axis, fixed and automatic sizes first, fractions sharing what is
// left; layers are laid out independently over the same box and drawn in
// order, so a higher layer floats over a lower one.
#include "kestrove_cli/termkit/canvas.hpp"
#include "kestrove_cli/termkit/widget.hpp"

namespace kestrove::termkit {

struct LayoutEngine {
  /// Places w in the border box r (screen coordinates) and its subtree
  /// inside it.
  static void place(Widget& w, const Rect& r);

  /// The border-box height w asks for at border-box width `width` when its
  /// height is automatic; avail is the parent's content height (for
  /// percentages of min and max).
  static int natural_height(Widget& w, int width, int avail);
  /// The border-box width w asks for when its width is automatic.
  static int natural_width(Widget& w, int avail);

  /// The height of w's children stacked as its layout would stack them at
  /// content width `width` (the default content_height).
  static int children_height(Widget& w, int width);
  /// The width the children need (the default content_width).
  static int children_width(Widget& w);

  /// Draws w and its subtree onto the screen, clipped to clip; inherited is
  /// the style of the parent's content.
  static void draw(Widget& w, Screen& screen, const Rect& clip, const Style& inherited, const Theme& theme,
                   const Widget* focused);

  /// The deepest shown widget under (x, y) in w's subtree (w itself when no
  /// child is there), or null when (x, y) is outside w.
  static Widget* hit(Widget& w, int x, int y);
};

/// Draws a frame on the border of r (canvas coordinates) in style.
void draw_border(Canvas& canvas, const Rect& r, const Border& border, const Style& style);

}  // namespace kestrove::termkit
