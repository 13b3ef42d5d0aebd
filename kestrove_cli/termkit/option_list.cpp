#include "kestrove_cli/termkit/option_list.hpp"

#include <algorithm>
#include <cctype>

#include "common/text.hpp"
#include "kestrove_cli/termkit/scroll_bar.hpp"

namespace kestrove::termkit {

namespace {

}  // namespace

int match_score(std::string_view query, std::string_view text) {
  if (query.empty()) return 0;
  const std::string q = common::to_lower(query), t = common::to_lower(text);
  const std::size_t at = t.find(q);
  if (at == 0) return 3000;
  if (at != std::string::npos) {
    const bool word_start = !std::isalnum(static_cast<unsigned char>(t[at - 1]));
    return (word_start ? 2500 : 2000) - static_cast<int>(std::min<std::size_t>(at, 999));
  }
  // The query's characters in order: the tighter they sit, the better.
  std::size_t ti = 0, first = std::string::npos, last = 0;
  for (char c : q) {
    const std::size_t at = t.find(c, ti);
    if (at == std::string::npos) return -1;
    if (first == std::string::npos) first = at;
    last = at;
    ti = at + 1;
  }
  const std::size_t spread = last - first + 1 - q.size();
  return std::max(1, 1000 - static_cast<int>(std::min<std::size_t>(spread, 998)));
}

OptionList::OptionList(std::string id) : Widget(std::move(id)) {
  set_can_focus(true);
  props().height = Size::automatic();
}

void OptionList::set_options(std::vector<Option> options) {
  options_ = std::move(options);
  set_filter(filter_);
}

void OptionList::add_option(Option option) {
  options_.push_back(std::move(option));
  const int index = static_cast<int>(options_.size()) - 1;
  const Option& o = options_.back();
  if (match_score(filter_, o.search_text.empty() ? o.prompt.text() : o.search_text) >= 0) {
    shown_.push_back(index);
    if (cursor_ < 0 && !o.disabled) cursor_ = static_cast<int>(shown_.size()) - 1;
  }
  refresh();
}

void OptionList::clear_options() {
  options_.clear();
  shown_.clear();
  cursor_ = -1;
  scroll_y_ = 0;
  refresh();
}

void OptionList::set_filter(std::string_view query, bool sort_by_score) {
  filter_ = std::string(query);
  std::vector<std::pair<int, int>> scored;  // (score, index)
  for (int i = 0; i < static_cast<int>(options_.size()); ++i) {
    const Option& o = options_[static_cast<std::size_t>(i)];
    const int s = match_score(filter_, o.search_text.empty() ? o.prompt.text() : o.search_text);
    if (s >= 0) scored.emplace_back(s, i);
  }
  if (sort_by_score)
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  shown_.clear();
  for (auto& [s, i] : scored) shown_.push_back(i);
  cursor_ = -1;
  for (int k = 0; k < static_cast<int>(shown_.size()); ++k)
    if (!options_[static_cast<std::size_t>(shown_[static_cast<std::size_t>(k)])].disabled) {
      cursor_ = k;
      break;
    }
  scroll_y_ = 0;
  reveal_ = true;
  refresh();
}

int OptionList::highlighted() const {
  if (cursor_ < 0 || cursor_ >= static_cast<int>(shown_.size())) return -1;
  return shown_[static_cast<std::size_t>(cursor_)];
}

void OptionList::set_highlighted(int index) {
  for (int k = 0; k < static_cast<int>(shown_.size()); ++k)
    if (shown_[static_cast<std::size_t>(k)] == index && !options_[static_cast<std::size_t>(index)].disabled) {
      const bool moved = cursor_ != k;
      cursor_ = k;
      reveal_ = true;
      refresh();
      if (moved && on_highlighted) on_highlighted(index);
      return;
    }
}

void OptionList::move_highlight(int delta) {
  if (shown_.empty()) return;
  int k = cursor_ < 0 ? (delta > 0 ? -1 : static_cast<int>(shown_.size())) : cursor_;
  const int step = delta > 0 ? 1 : -1;
  int target = cursor_;
  for (int left = std::abs(delta); left > 0;) {
    k += step;
    if (k < 0 || k >= static_cast<int>(shown_.size())) break;
    if (options_[static_cast<std::size_t>(shown_[static_cast<std::size_t>(k)])].disabled) continue;
    target = k;
    --left;
  }
  if (target >= 0 && target != cursor_) set_highlighted(shown_[static_cast<std::size_t>(target)]);
}

void OptionList::select_highlighted() {
  const int h = highlighted();
  if (h >= 0 && on_selected) {
    auto fn = on_selected;
    fn(h);
  }
}

int OptionList::option_rows(int index, int width) const {
  // One cell of padding at the left, one kept for the scroll bar.
  return count_rows(options_[static_cast<std::size_t>(index)].prompt.text(), std::max(1, width - 2), true);
}

int OptionList::content_height(int width) {
  int rows = 0;
  for (int i : shown_) rows += option_rows(i, width);
  return std::max(rows, shown_.empty() ? 0 : 1);
}

int OptionList::content_width() {
  int widest = 0;
  for (const auto& o : options_)
    for (const RowSpan& r : wrap_rows(o.prompt.text(), 1 << 20, false))
      widest = std::max(widest, text_width(std::string_view(o.prompt.text()).substr(r.begin, r.end - r.begin)));
  return widest + 2;
}

bool OptionList::overflows() const {
  int rows = 0;
  for (int i : shown_) rows += option_rows(i, content_region().w);
  return rows > content_region().h;
}

void OptionList::keep_visible() {
  const int height = content_region().h;
  if (height <= 0 || cursor_ < 0) return;
  const int width = content_region().w;
  int top = 0;
  for (int k = 0; k < cursor_; ++k) top += option_rows(shown_[static_cast<std::size_t>(k)], width);
  const int h = option_rows(shown_[static_cast<std::size_t>(cursor_)], width);
  if (top < scroll_y_) scroll_y_ = top;
  if (top + h > scroll_y_ + height) scroll_y_ = top + h - height;
}

void OptionList::render(Canvas& canvas) {
  const int height = content_region().h;
  const int full = content_region().w;
  if (height <= 0 || full <= 0) return;
  int total = 0;
  for (int i : shown_) total += option_rows(i, full);
  const bool bar = total > height;
  const int width = bar ? full - 1 : full;
  // Scroll to the highlight when it moved; the wheel and the bar may take
  // the view elsewhere afterwards.
  if (reveal_) keep_visible();
  reveal_ = false;
  scroll_y_ = std::clamp(scroll_y_, 0, std::max(0, total - height));
  const Theme& t = theme();
  const Style base = base_style();
  int row = 0;
  for (int k = 0; k < static_cast<int>(shown_.size()); ++k) {
    const Option& o = options_[static_cast<std::size_t>(shown_[static_cast<std::size_t>(k)])];
    const std::string& text = o.prompt.text();
    auto rows = wrap_rows(text, std::max(1, full - 2), true);
    for (const RowSpan& r : rows) {
      const int y = row - scroll_y_;
      ++row;
      if (y < 0 || y >= height) continue;
      Style s = base;
      if (o.disabled) s.fg = t.muted();
      if (k == cursor_) {
        s.bg = has_focus() ? t.primary : blend(t.primary, t.background, 0.5);
        s.attrs |= ATTR_BOLD;
        if (t.monochrome) s.attrs |= ATTR_REVERSE;
        canvas.fill(0, y, width, 1, s);
      }
      o.prompt.draw(canvas, 1, y, r.begin, r.end, s);
    }
  }
  if (bar) {
    const Thumb thumb = scroll_thumb(height, total, height, scroll_y_);
    draw_scroll_bar(canvas, width, 0, height, 1, true, thumb, t.panel, t.primary);
  }
}

bool OptionList::on_key(const KeyEvent& key) {
  const std::string& k = key.key;
  const int page = std::max(1, content_region().h - 1);
  if (k == "up") move_highlight(-1);
  else if (k == "down") move_highlight(1);
  else if (k == "pageup") move_highlight(-page);
  else if (k == "pagedown") move_highlight(page);
  else if (k == "home") move_highlight(-static_cast<int>(shown_.size()));
  else if (k == "end") move_highlight(static_cast<int>(shown_.size()));
  else if (k == "enter") select_highlighted();
  else return false;
  return true;
}

bool OptionList::on_mouse(const MouseEvent& e) {
  const int height = content_region().h;
  int total = 0;
  for (int i : shown_) total += option_rows(i, content_region().w);
  if (e.button == MouseButton::wheel_up || e.button == MouseButton::wheel_down) {
    if (total <= height) return false;
    scroll_y_ = std::clamp(scroll_y_ + (e.button == MouseButton::wheel_down ? 1 : -1), 0, total - height);
    refresh();
    return true;
  }
  if (e.button != MouseButton::left || e.action != MouseAction::press) return false;
  if (total > height && e.x == content_region().w - 1) {
    // A press on the scroll bar pages, it does not choose.
    const Thumb thumb = scroll_thumb(height, total, height, scroll_y_);
    const TrackPart part = track_part(thumb, e.y);
    if (part != TrackPart::thumb) {
      scroll_y_ = std::clamp(scroll_y_ + (part == TrackPart::before ? -height : height), 0, total - height);
      refresh();
    }
    return true;
  }
  int row = scroll_y_ + e.y;
  for (int k = 0; k < static_cast<int>(shown_.size()); ++k) {
    const int h = option_rows(shown_[static_cast<std::size_t>(k)], content_region().w);
    if (row < h) {
      const int index = shown_[static_cast<std::size_t>(k)];
      if (options_[static_cast<std::size_t>(index)].disabled) return true;
      set_highlighted(index);
      select_highlighted();
      return true;
    }
    row -= h;
  }
  return true;
}

}  // namespace kestrove::termkit
