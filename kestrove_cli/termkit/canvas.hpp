#pragma once
// Drawing on part of a cell screen: a canvas has an origin (where its (0,0)
// lies on the screen) and a clip rectangle; everything drawn outside the
// clip is dropped, so a widget can draw its whole content and a scrolled
// view can draw with a negative offset.
#include <algorithm>
#include <string_view>

#include "kestrove_cli/termkit/screen.hpp"

namespace kestrove::termkit {

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

/// A rectangle of cells; empty when w or h is not positive.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;

  int right() const { return x + w; }
  int bottom() const { return y + h; }
  bool empty() const { return w <= 0 || h <= 0; }
  bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
  Rect intersect(const Rect& o) const {
    const int x0 = std::max(x, o.x), y0 = std::max(y, o.y);
    const int x1 = std::min(right(), o.right()), y1 = std::min(bottom(), o.bottom());
    return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
  }
  /// The rectangle shrunk by the given edges (never below zero size).
  Rect shrink(int top, int right_, int bottom_, int left) const {
    return {x + left, y + top, std::max(0, w - left - right_), std::max(0, h - top - bottom_)};
  }
  bool operator==(const Rect&) const = default;
};

/// A clipped view of a screen. Cheap to copy. Not thread-safe (the screen's
/// drawing thread uses it).
class Canvas {
 public:
  /// The whole screen.
  explicit Canvas(Screen& screen);
  /// Origin (ox, oy) on the screen, drawing limited to clip (screen
  /// coordinates, cut to the screen).
  Canvas(Screen& screen, int ox, int oy, Rect clip);

  Screen& screen() const { return *screen_; }
  /// Where local (0,0) lies on the screen.
  Point origin() const { return {ox_, oy_}; }
  /// The clip rectangle in screen coordinates.
  const Rect& clip() const { return clip_; }

  /// A canvas for the local rectangle r: its origin at r's corner, its clip
  /// r cut to this clip.
  Canvas sub(const Rect& r) const;
  /// The same clip with the origin moved by (-dx, -dy) (content scrolled).
  Canvas scrolled(int dx, int dy) const;

  /// Writes literal text at local (x, y) and answers the local column after
  /// it (as if nothing were clipped). Clusters that do not fit the clip
  /// entirely are left out; a wide one cut by the clip becomes a blank.
  int put_text(int x, int y, std::string_view text, const Style& style = {}, std::string_view link = {});

  /// Fills the local rectangle with blanks of style.
  void fill(int x, int y, int w, int h, const Style& style = {});
  /// Fills the whole clip with blanks of style.
  void fill_all(const Style& style = {});

  /// Changes the style of the cells in the local rectangle, keeping their
  /// text: colours of style where set, its attributes added (a selection's
  /// reverse video, a dimmed background).
  void restyle(int x, int y, int w, int h, const Style& style);

  /// Places the terminal cursor at local (x, y) when that is inside the clip.
  void set_cursor(int x, int y);

 private:
  Screen* screen_;
  int ox_ = 0, oy_ = 0;
  Rect clip_;
};

}  // namespace kestrove::termkit
