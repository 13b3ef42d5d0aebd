#include "kestrove_cli/termkit/canvas.hpp"

#include <string>

#include "kestrove_cli/termkit/text_layout.hpp"

namespace kestrove::termkit {

Canvas::Canvas(Screen& screen) : screen_(&screen), clip_{0, 0, screen.width(), screen.height()} {}

Canvas::Canvas(Screen& screen, int ox, int oy, Rect clip)
    : screen_(&screen), ox_(ox), oy_(oy), clip_(clip.intersect({0, 0, screen.width(), screen.height()})) {}

Canvas Canvas::sub(const Rect& r) const {
  Rect abs{ox_ + r.x, oy_ + r.y, r.w, r.h};
  return Canvas(*screen_, ox_ + r.x, oy_ + r.y, abs.intersect(clip_));
}

Canvas Canvas::scrolled(int dx, int dy) const { return Canvas(*screen_, ox_ - dx, oy_ - dy, clip_); }

int Canvas::put_text(int x, int y, std::string_view text, const Style& style, std::string_view link) {
  const int ay = oy_ + y;
  int ax = ox_ + x;
  if (ay < clip_.y || ay >= clip_.bottom() || clip_.empty()) return x + text_width(text);
  // Find the clusters inside [clip.x, clip.right()) and hand that piece to
  // the screen in one go; clusters cut by either edge become blanks.
  std::size_t pos = 0, begin = std::string_view::npos, end = 0;
  int begin_x = 0;
  int cut_left = -1;  // column of a wide cluster cut by the left edge
  bool right_blank = false;
  int right_blank_x = 0;
  while (pos < text.size()) {
    Cluster c = next_cluster(text, pos);
    const int cx = ax;
    ax += c.width;
    pos = c.end;
    if (c.width == 0) {
      if (begin != std::string_view::npos) end = pos;
      continue;
    }
    if (cx + c.width <= clip_.x) continue;
    if (cx < clip_.x) {
      cut_left = clip_.x;
      continue;
    }
    if (cx >= clip_.right()) break;
    if (cx + c.width > clip_.right()) {
      right_blank = true;
      right_blank_x = cx;
      break;
    }
    if (begin == std::string_view::npos) {
      begin = c.begin;
      begin_x = cx;
    }
    end = pos;
  }
  if (cut_left >= 0) screen_->put_text(cut_left, ay, " ", style, link);
  if (begin != std::string_view::npos) screen_->put_text(begin_x, ay, text.substr(begin, end - begin), style, link);
  if (right_blank) screen_->put_text(right_blank_x, ay, " ", style, link);
  // Keep counting the width of what was left out, so callers can place the
  // next piece as if nothing were clipped.
  while (pos < text.size()) {
    Cluster c = next_cluster(text, pos);
    ax += c.width;
    pos = c.end;
  }
  return ax - ox_;
}

void Canvas::fill(int x, int y, int w, int h, const Style& style) {
  Rect r = Rect{ox_ + x, oy_ + y, w, h}.intersect(clip_);
  if (r.empty()) return;
  screen_->fill(r.x, r.y, r.w, r.h, style);
}

void Canvas::fill_all(const Style& style) {
  if (!clip_.empty()) screen_->fill(clip_.x, clip_.y, clip_.w, clip_.h, style);
}

void Canvas::restyle(int x, int y, int w, int h, const Style& style) {
  Rect r = Rect{ox_ + x, oy_ + y, w, h}.intersect(clip_);
  for (int row = r.y; row < r.bottom(); ++row) {
    int col = r.x;
    // Start on the owner of a wide character cut by the left edge.
    if (col > 0 && screen_->cell(col, row).width == 0) --col;
    while (col < r.right()) {
      const Cell& c = screen_->cell(col, row);
      const int cw = c.width == 0 ? 1 : c.width;
      Style s = StyledText::merge(c.style, style);
      const std::string text = c.width == 0 ? std::string(" ") : c.text;
      const std::string url(screen_->link_url(c.link));
      screen_->put_text(col, row, text, s, url);
      col += cw;
    }
  }
}

void Canvas::set_cursor(int x, int y) {
  const int ax = ox_ + x, ay = oy_ + y;
  if (clip_.contains(ax, ay)) screen_->set_cursor(ax, ay, true);
}

}  // namespace kestrove::termkit
