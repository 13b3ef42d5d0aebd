#include "kestrove_cli/termkit/log_view.hpp"

#include <algorithm>
#include <cmath>

#include "kestrove_cli/termkit/app.hpp"
#include "kestrove_cli/termkit/scroll_bar.hpp"

namespace kestrove::termkit {

namespace {

bool has_bg(const Style& s) { return s.bg.kind != Color::Kind::none; }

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

// ---------------------------------------------------------------- LogItem

void LogItem::changed() {
  if (view_) view_->item_changed(*this);
}

// ---------------------------------------------------------------- TextItem

TextItem::TextItem(StyledText text, Look look) : text_(std::move(text)), look_(look) {}

void TextItem::set_text(StyledText text) {
  text_ = std::move(text);
  width_ = -1;
  changed();
}

void TextItem::set_look(const Look& look) {
  look_ = look;
  width_ = -1;
  changed();
}

void TextItem::append(std::string_view text, const Style& style) {
  if (text.empty()) return;
  text_.append(text, style);
  if (width_ >= 0) wrap_from(std::max(0, rows_ - 1) / CHECK_EVERY * CHECK_EVERY);
  changed();
}

void TextItem::append(const StyledText& text) {
  if (text.empty()) return;
  text_.append(text);
  if (width_ >= 0) wrap_from(std::max(0, rows_ - 1) / CHECK_EVERY * CHECK_EVERY);
  changed();
}

int TextItem::text_width_for(int width) const {
  return std::max(1, width - (look_.bar.kind != Color::Kind::none ? 1 : 0) - look_.pad_left - look_.pad_right);
}

std::size_t TextItem::row_start(int row) const {
  const int k = row / CHECK_EVERY;
  std::size_t pos = k == 0 ? 0 : checkpoints_[static_cast<std::size_t>(k - 1)];
  const int tw = text_width_for(width_);
  for (int r = k * CHECK_EVERY; r < row; ++r) pos = next_row(text_.text(), pos, tw, look_.wrap).next;
  return pos;
}

void TextItem::wrap_from(int row) {
  // Rows before `row` are unchanged: only the text after them moved.
  const std::string& t = text_.text();
  const int tw = text_width_for(width_);
  const int k = row / CHECK_EVERY;
  std::size_t pos = k == 0 ? 0 : checkpoints_[static_cast<std::size_t>(k - 1)];
  checkpoints_.resize(static_cast<std::size_t>(std::max(0, k)));
  int n = k * CHECK_EVERY;
  for (;;) {
    if (n > 0 && n % CHECK_EVERY == 0) {
      checkpoints_.resize(static_cast<std::size_t>(n / CHECK_EVERY - 1));
      checkpoints_.push_back(static_cast<std::uint32_t>(pos));
    }
    RowSpan r = next_row(t, pos, tw, look_.wrap);
    ++n;
    if (r.next >= t.size()) {
      if (r.end < t.size()) {
        // The empty row after a final line break.
        if (n % CHECK_EVERY == 0) checkpoints_.push_back(static_cast<std::uint32_t>(t.size()));
        ++n;
      }
      break;
    }
    pos = r.next;
  }
  rows_ = n;
}

int TextItem::measure(int width) {
  if (width != width_) {
    width_ = width;
    wrap_from(0);
  }
  return look_.margin_top + rows_ + look_.margin_bottom;
}

void TextItem::render(Canvas& canvas, int width, int first, int count, const Style& base) {
  if (width != width_) measure(width);
  const Style st = StyledText::merge(base, look_.style);
  const bool bar = look_.bar.kind != Color::Kind::none;
  const int x0 = (bar ? 1 : 0) + look_.pad_left;
  const int tw = text_width_for(width);
  const std::string& t = text_.text();
  int text_row = first - look_.margin_top;
  std::size_t pos = 0;
  bool positioned = false;
  for (int i = 0; i < count; ++i, ++text_row) {
    if (text_row < 0 || text_row >= rows_) continue;
    if (!positioned) {
      pos = row_start(text_row);
      positioned = true;
    }
    RowSpan r = next_row(t, pos, tw, look_.wrap);
    if (has_bg(st)) canvas.fill(0, i, width, 1, st);
    if (bar) {
      Style bs = st;
      bs.fg = look_.bar;
      canvas.put_text(0, i, "▌", bs);
    }
    std::size_t end = r.end;
    int x = x0;
    if (look_.align != AlignH::left) {
      while (end > r.begin && t[end - 1] == ' ') --end;
      const int w = text_width(std::string_view(t).substr(r.begin, end - r.begin));
      x += look_.align == AlignH::center ? std::max(0, (tw - w) / 2) : std::max(0, tw - w);
    }
    text_.draw(canvas, x, i, r.begin, end, st);
    pos = r.next;
  }
}

std::string TextItem::row_text(int width, int row, bool* continues) const {
  if (continues) *continues = false;
  const int text_row = row - look_.margin_top;
  if (text_row < 0) return {};
  const std::string& t = text_.text();
  if (width != width_) {
    auto rows = wrap_rows(t, text_width_for(width), look_.wrap);
    if (text_row >= static_cast<int>(rows.size())) return {};
    const RowSpan& r = rows[static_cast<std::size_t>(text_row)];
    if (continues) *continues = r.begin > 0 && t[r.begin - 1] != '\n';
    return t.substr(r.begin, r.end - r.begin);
  }
  if (text_row >= rows_) return {};
  const std::size_t start = row_start(text_row);
  RowSpan r = next_row(t, start, text_width_for(width), look_.wrap);
  if (continues) *continues = r.begin > 0 && t[r.begin - 1] != '\n';
  return t.substr(r.begin, r.end - r.begin);
}

int TextItem::text_x(int, int) const {
  return (look_.bar.kind != Color::Kind::none ? 1 : 0) + look_.pad_left;
}

// ---------------------------------------------------------------- LogView

LogView::LogView(std::string id) : Widget(std::move(id)) {
  props().height = Size::fr(1);
  prefix_.push_back(0);
}

LogView::~LogView() { stop_auto_scroll(); }

void LogView::on_unmount() { stop_auto_scroll(); }

std::size_t LogView::index_of(ItemId id) const {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(it - ids_.begin());
}

LogView::ItemId LogView::add(std::unique_ptr<LogItem> item) {
  item->view_ = this;
  item->id_ = next_id_++;
  const std::size_t index = items_.size();
  ids_.push_back(item->id_);
  items_.push_back(std::move(item));
  heights_.push_back(-1);
  pending_.push_back(index);
  prefix_valid_ = std::min(prefix_valid_, index);
  refresh();
  return ids_.back();
}

LogItem* LogView::item(ItemId id) const {
  const std::size_t i = index_of(id);
  return i == static_cast<std::size_t>(-1) ? nullptr : items_[i].get();
}

void LogView::remove(ItemId id) {
  const std::size_t i = index_of(id);
  if (i == static_cast<std::size_t>(-1)) return;
  items_[i]->view_ = nullptr;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
  ids_.erase(ids_.begin() + static_cast<std::ptrdiff_t>(i));
  heights_.erase(heights_.begin() + static_cast<std::ptrdiff_t>(i));
  std::vector<std::size_t> keep;
  for (std::size_t p : pending_)
    if (p != i) keep.push_back(p > i ? p - 1 : p);
  pending_ = std::move(keep);
  prefix_valid_ = std::min(prefix_valid_, i);
  selection_clear();
  refresh();
}

void LogView::clear() {
  for (auto& it : items_) it->view_ = nullptr;
  items_.clear();
  ids_.clear();
  heights_.clear();
  pending_.clear();
  prefix_.assign(1, 0);
  prefix_valid_ = 0;
  selection_clear();
  const int old = scroll_y_;
  scroll_y_ = 0;
  following_ = true;
  if (old != 0 && on_scroll) on_scroll(old, 0);
  refresh();
}

void LogView::item_changed(LogItem& item) {
  const std::size_t i = index_of(item.id());
  if (i == static_cast<std::size_t>(-1)) return;
  if (heights_[i] != -1) {
    heights_[i] = -1;
    pending_.push_back(i);
  }
  prefix_valid_ = std::min(prefix_valid_, i);
  refresh();
}

int LogView::inner_width() const { return std::max(1, content_region().w - (bar_ ? 1 : 0)); }

void LogView::measure_all(int width) {
  if (width != measured_width_) {
    for (std::size_t i = 0; i < items_.size(); ++i) heights_[i] = items_[i]->measure(width);
    measured_width_ = width;
    pending_.clear();
    prefix_valid_ = 0;
  } else {
    for (std::size_t i : pending_)
      if (i < items_.size() && heights_[i] == -1) heights_[i] = items_[i]->measure(width);
    pending_.clear();
  }
  rebuild_prefix();
}

void LogView::rebuild_prefix() {
  const std::size_t n = items_.size();
  prefix_.resize(n + 1);
  prefix_[0] = 0;
  for (std::size_t i = prefix_valid_; i < n; ++i) prefix_[i + 1] = prefix_[i] + std::max(0, heights_[i]);
  prefix_valid_ = n;
}

long long LogView::total_rows() const { return prefix_.back(); }

int LogView::max_scroll() const {
  return static_cast<int>(std::max<long long>(0, total_rows() - content_region().h));
}

bool LogView::at_bottom(int tolerance) const { return scroll_y_ >= max_scroll() - tolerance; }

void LogView::set_following(bool on) {
  following_ = on;
  refresh();
}

void LogView::set_offset(int y, bool user) {
  const int old = scroll_y_;
  const int max = max_scroll();
  y = std::clamp(y, 0, max);
  scroll_y_ = y;
  if (user) {
    if (y >= max - 1) following_ = true;
    else if (y < old) following_ = false;
  }
  refresh();
  if (old != y && on_scroll) {
    auto fn = on_scroll;
    fn(old, y);
  }
}

void LogView::scroll_to(int y) { set_offset(y, true); }

void LogView::scroll_page(int pages) { scroll_to(scroll_y_ + pages * std::max(1, content_region().h)); }

void LogView::scroll_end() {
  following_ = true;
  set_offset(max_scroll(), false);
}

void LogView::set_scroll_bar(bool shown, Color track, Color thumb) {
  bar_ = shown;
  bar_track_ = track;
  bar_thumb_ = thumb;
  refresh();
}

int LogView::content_height(int width) {
  measure_all(std::max(1, width - (bar_ ? 1 : 0)));
  return static_cast<int>(std::min<long long>(total_rows(), 1 << 30));
}

bool LogView::locate(long long row, Spot& out) const {
  if (row < 0 || row >= total_rows() || items_.empty()) return false;
  auto it = std::upper_bound(prefix_.begin() + 1, prefix_.end(), row);
  const std::size_t i = static_cast<std::size_t>(it - (prefix_.begin() + 1));
  if (i >= items_.size()) return false;
  out = {i, static_cast<int>(row - prefix_[i])};
  return true;
}

void LogView::render(Canvas& canvas) {
  const int height = content_region().h;
  const int inner = inner_width();
  if (height <= 0) return;
  measure_all(inner);
  const int max = max_scroll();
  if (following_) scroll_y_ = max;  // stay at the bottom as items grow
  scroll_y_ = std::clamp(scroll_y_, 0, max);
  const Style base = base_style();

  Spot spot{};
  if (locate(scroll_y_, spot)) {
    int y = 0;
    std::size_t i = spot.index;
    int off = spot.row;
    while (y < height && i < items_.size()) {
      const int h = heights_[i];
      const int count = std::min(h - off, height - y);
      if (count > 0) {
        Canvas c = canvas.sub({0, y, inner, count});
        items_[i]->render(c, inner, off, count, base);
        y += count;
      }
      off = 0;
      ++i;
    }
  }

  if (selecting_) {
    long long r0 = sel_anchor_row_, r1 = sel_head_row_;
    int x0 = sel_anchor_x_, x1 = sel_head_x_;
    if (r1 < r0 || (r1 == r0 && x1 < x0)) {
      std::swap(r0, r1);
      std::swap(x0, x1);
    }
    Style rev;
    rev.attrs = ATTR_REVERSE;
    for (int y = 0; y < height; ++y) {
      const long long row = scroll_y_ + y;
      if (row < r0 || row > r1) continue;
      const int a = row == r0 ? x0 : 0;
      const int b = row == r1 ? x1 + 1 : inner;
      if (b > a) canvas.restyle(a, y, b - a, 1, rev);
    }
  }

  if (bar_) {
    const Theme& t = theme();
    const Thumb thumb = scroll_thumb(height, static_cast<double>(total_rows()), height, scroll_y_);
    draw_scroll_bar(canvas, inner, 0, height, 1, true, thumb,
                    bar_track_.kind != Color::Kind::none ? bar_track_ : t.panel,
                    bar_thumb_.kind != Color::Kind::none ? bar_thumb_ : t.primary);
  }
}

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
        if (items_[spot.index]->on_click(spot.row, press_.x)) {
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
      const LogItem& it = *items_[spot.index];
      const std::string text = it.row_text(inner, spot.row, &continues);
      const int tx = it.text_x(inner, spot.row);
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
