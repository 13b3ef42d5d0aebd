// The transcript list's mouse handling: the wheel, the scroll bar's thumb,
// and selecting text by dragging (with scrolling while the pointer is held
// past an edge), copied as the rows show it.
#include "kestrove_cli/termkit/log_view.hpp"

#include <algorithm>
#include <cmath>

#include "kestrove_cli/termkit/app.hpp"
#include "kestrove_cli/termkit/scroll_bar.hpp"

namespace kestrove::termkit {

namespace {

// The clusters of text whose first cell lies in columns [from, to).
std::string slice_columns(std::string_view text, int from, int to) {
  std::string out;
  int x = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    Cluster c = next_cluster(text, pos);
    if (x >= to) break;
    if (x >= from) out.append(text.substr(c.begin, c.end - c.begin));
    x += c.width;
    pos = c.end;
  }
  return out;
}

}  // namespace

bool LogView::on_mouse(const MouseEvent& e) {
  const int height = content_region().h;
  const int inner = inner_width();
  if (e.button == MouseButton::wheel_up || e.button == MouseButton::wheel_down) {
    int dir = e.button == MouseButton::wheel_down ? 1 : -1;
    if (invert_wheel_) dir = -dir;
    scroll_by(dir * wheel_step_);
    return true;
  }
  if (e.action == MouseAction::press && e.button == MouseButton::left) {
    if (bar_ && e.x >= inner) {
      const Thumb thumb = scroll_thumb(height, static_cast<double>(total_rows()), height, scroll_y_);
      switch (track_part(thumb, e.y)) {
        case TrackPart::before: scroll_page(-1); break;
        case TrackPart::after: scroll_page(1); break;
        case TrackPart::thumb:
          thumb_drag_ = true;
          thumb_grab_ = e.y - thumb.start;
          break;
      }
      return true;
    }
    pressed_ = true;
    press_moved_ = false;
    press_ = {e.x, e.y};
    return false;  // the press may start a selection
  }
  if (e.action == MouseAction::motion) {
    if (thumb_drag_) {
      const Thumb thumb = scroll_thumb(height, static_cast<double>(total_rows()), height, scroll_y_);
      const int room = height - thumb.size;
      if (room > 0) {
        const double ratio = std::clamp(static_cast<double>(e.y - thumb_grab_) / room, 0.0, 1.0);
        scroll_to(static_cast<int>(std::lround(ratio * max_scroll())));
      }
      return true;
    }
    if (pressed_ && !(Point{e.x, e.y} == press_)) press_moved_ = true;
    return false;
  }
  if (e.action == MouseAction::release) {
    if (thumb_drag_) {
      thumb_drag_ = false;
      return true;
    }
    const bool click = pressed_ && !press_moved_;
    pressed_ = false;
    if (click) {
      Spot spot{};
      if (locate(static_cast<long long>(scroll_y_) + press_.y, spot)) {
        const Entry& entry = entries_[spot.index];
        bool acted = false;
        if (entry.look == ITEM) {
          auto it = items_.find(entry.id);
          if (it != items_.end()) acted = it->second->on_click(spot.row, press_.x);
        } else if (on_text_click) {
          auto fn = on_text_click;
          acted = fn(entry.id, spot.row, press_.x);
        }
        if (acted) {
          refresh();
          return true;
        }
      }
    }
  }
  return false;
}

void LogView::selection_start(Point p) {
  selecting_ = true;
  sel_anchor_row_ = sel_head_row_ = static_cast<long long>(scroll_y_) + std::max(0, p.y);
  sel_anchor_x_ = sel_head_x_ = std::clamp(p.x, 0, inner_width() - 1);
  drag_point_ = p;
  refresh();
}

void LogView::selection_update(Point p) {
  if (!selecting_) selection_start(p);
  drag_point_ = p;
  const int height = content_region().h;
  sel_head_row_ = static_cast<long long>(scroll_y_) + std::clamp(p.y, 0, std::max(0, height - 1));
  sel_head_x_ = std::clamp(p.x, 0, inner_width() - 1);
  App* a = app();
  if (a && !auto_timer_) {
    const int zone = a->auto_scroll_zone();
    if (p.y < zone || p.y >= height - zone)
      auto_timer_ = a->set_interval(std::chrono::milliseconds(50), [this] { auto_scroll_tick(); });
  }
  refresh();
}

void LogView::auto_scroll_tick() {
  App* a = app();
  if (!selecting_ || !a) {
    stop_auto_scroll();
    return;
  }
  const int height = content_region().h;
  const int zone = std::max(1, a->auto_scroll_zone());
  const Point p = drag_point_;
  int depth = 0, dir = 0;
  if (p.y < zone) {
    depth = zone - p.y;
    dir = -1;
  } else if (p.y >= height - zone) {
    depth = p.y - (height - zone) + 1;
    dir = 1;
  }
  if (dir == 0) {
    stop_auto_scroll();
    return;
  }
  // Deeper into the zone (or beyond the edge) scrolls faster, up to the
  // speed in rows per second.
  const double fraction = std::min(1.0, static_cast<double>(depth) / zone);
  const int rows = std::max(1, static_cast<int>(std::lround(a->auto_scroll_speed() * 0.05 * fraction)));
  scroll_by(dir * rows);
  sel_head_row_ = static_cast<long long>(scroll_y_) + std::clamp(p.y, 0, std::max(0, height - 1));
}

void LogView::stop_auto_scroll() {
  if (auto_timer_ && app()) app()->cancel_timer(auto_timer_);
  auto_timer_ = 0;
}

void LogView::selection_end() { stop_auto_scroll(); }

void LogView::selection_clear() {
  selecting_ = false;
  stop_auto_scroll();
  refresh();
}

std::string LogView::selection_text() const {
  if (!selecting_) return {};
  long long r0 = sel_anchor_row_, r1 = sel_head_row_;
  int x0 = sel_anchor_x_, x1 = sel_head_x_;
  if (r1 < r0 || (r1 == r0 && x1 < x0)) {
    std::swap(r0, r1);
    std::swap(x0, x1);
  }
  const int inner = inner_width();
  std::string out;
  bool first = true;
  for (long long row = r0; row <= r1; ++row) {
    Spot spot{};
    std::string piece;
    bool continues = false;
    if (locate(row, spot)) {
      const std::string text = entry_row_text(spot.index, inner, spot.row, &continues);
      const int tx = entry_text_x(spot.index);
      const int a = (row == r0 ? x0 : 0) - tx;
      const int b = (row == r1 ? x1 + 1 : inner) - tx;
      piece = slice_columns(text, std::max(0, a), std::max(0, b));
    }
    if (!first && !continues) out += '\n';
    out += piece;
    first = false;
  }
  return out;
}

}  // namespace kestrove::termkit
