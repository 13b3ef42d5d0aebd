#include "kestrove_cli/termkit/widgets.hpp"

#include <algorithm>

#include "kestrove_cli/termkit/app.hpp"
#include "kestrove_cli/termkit/layout.hpp"
#include "kestrove_cli/termkit/scroll_bar.hpp"

namespace kestrove::termkit {

// ---------------------------------------------------------------- Static

Static::Static(StyledText text, std::string id) : Widget(std::move(id)), text_(std::move(text)) {}

void Static::update(StyledText text) {
  text_ = std::move(text);
  refresh();
}

void Static::set_wrap(bool on) {
  wrap_ = on;
  refresh();
}

void Static::set_text_align(AlignH align) {
  align_ = align;
  refresh();
}

int Static::content_height(int width) { return count_rows(text_.text(), width, wrap_); }

int Static::content_width() {
  int widest = 0;
  for (const RowSpan& r : wrap_rows(text_.text(), 1 << 20, false))
    widest = std::max(widest, text_width(std::string_view(text_.text()).substr(r.begin, r.end - r.begin)));
  return widest;
}

void Static::render(Canvas& canvas) {
  const int width = content_region().w;
  const std::string& t = text_.text();
  int y = 0;
  const int max_rows = content_region().h;
  for (std::size_t pos = 0; y < max_rows;) {
    RowSpan r = next_row(t, pos, width, wrap_);
    std::size_t end = r.end;
    if (align_ != AlignH::left) {
      // Blanks that ended a wrapped row do not count for alignment.
      while (end > r.begin && t[end - 1] == ' ') --end;
    }
    int x = 0;
    if (align_ != AlignH::left) {
      const int w = text_width(std::string_view(t).substr(r.begin, end - r.begin));
      x = align_ == AlignH::center ? std::max(0, (width - w) / 2) : std::max(0, width - w);
    }
    text_.draw(canvas, x, y, r.begin, end, base_style());
    ++y;
    if (r.next >= t.size()) {
      if (r.end < t.size()) ++y;  // the empty row after a final line break
      break;
    }
    pos = r.next;
  }
}

// ---------------------------------------------------------------- Header

Header::Header(std::string id) : Widget(std::move(id)) {
  props().dock = Dock::top;
  props().height = Size::cells(1);
}

void Header::set_icon(std::string icon) {
  icon_ = std::move(icon);
  refresh();
}

void Header::render(Canvas& canvas) {
  const Theme& t = theme();
  Style bar = base_style();
  bar.bg = t.panel;
  bar.fg = t.foreground;
  canvas.fill_all(bar);
  const int width = content_region().w;
  if (!icon_.empty()) canvas.put_text(1, 0, icon_, bar);
  if (!app()) return;
  const std::string& title = app()->title();
  const std::string& sub = app()->subtitle();
  StyledText line(title, bar);
  if (!sub.empty()) {
    Style dim = bar;
    dim.fg = t.muted();
    line.append(" — ", dim);
    line.append(sub, dim);
  }
  const int w = text_width(line.text());
  const int x = std::max(0, (width - w) / 2);
  line.draw(canvas, x, 0, 0, line.size());
}

// ---------------------------------------------------------------- Footer

Footer::Footer(std::string id) : Widget(std::move(id)) {
  props().dock = Dock::bottom;
  props().height = Size::cells(1);
}

std::string Footer::key_label(const std::string& key) {
  if (key.rfind("ctrl+", 0) == 0 && key.size() > 5 && key.find('+', 5) == std::string::npos) return "^" + key.substr(5);
  if (key == "escape") return "esc";
  if (key == "pageup") return "pgup";
  if (key == "pagedown") return "pgdn";
  return key;
}

void Footer::render(Canvas& canvas) {
  const Theme& t = theme();
  Style bar = base_style();
  bar.bg = t.panel;
  bar.fg = t.foreground;
  canvas.fill_all(bar);
  if (!app()) return;
  Style key_style = bar;
  key_style.fg = t.accent;
  key_style.attrs |= ATTR_BOLD;
  Style desc = bar;
  desc.fg = t.muted();
  const int width = content_region().w;
  std::string palette;
  if (!app()->palette_key().empty()) palette = key_label(app()->palette_key()) + " palette";
  const int limit = width - (palette.empty() ? 0 : text_width(palette) + 2);
  int x = 1;
  for (const Binding& b : app()->active_bindings()) {
    const std::string k = b.key_display.empty() ? key_label(b.key) : b.key_display;
    const int need = text_width(k) + 1 + text_width(b.description);
    if (x + need > limit) break;
    x = canvas.put_text(x, 0, k, key_style);
    x = canvas.put_text(x + 1, 0, b.description, desc);
    x += 2;
  }
  if (!palette.empty()) {
    const int px = width - text_width(palette) - 1;
    if (px > x) {
      const std::string k = key_label(app()->palette_key());
      int nx = canvas.put_text(px, 0, k, key_style);
      canvas.put_text(nx + 1, 0, "palette", desc);
    }
  }
}

// ---------------------------------------------------------------- ScrollView

ScrollView::ScrollView(std::string id) : Widget(std::move(id)) { props().height = Size::fr(1); }

Rect ScrollView::children_area(const Rect& content) {
  // One column stays for the scroll bar.
  const int w = std::max(0, content.w - 1);
  virtual_height_ = LayoutEngine::children_height(*this, w);
  scroll_y_ = std::clamp(scroll_y_, 0, std::max(0, virtual_height_ - content.h));
  return {content.x, content.y - scroll_y_, w, std::max(content.h, virtual_height_)};
}

int ScrollView::content_height(int width) { return LayoutEngine::children_height(*this, std::max(0, width - 1)); }

void ScrollView::scroll_to(int y) {
  scroll_y_ = std::clamp(y, 0, max_scroll());
  refresh();
}

void ScrollView::scroll_into_view(const Widget& w) {
  const Rect& r = w.region();
  const Rect& c = content_region();
  if (r.y < c.y) scroll_to(scroll_y_ - (c.y - r.y));
  else if (r.bottom() > c.bottom()) scroll_to(scroll_y_ + std::min(r.bottom() - c.bottom(), r.y - c.y));
}

void ScrollView::render(Canvas& canvas) {
  const int h = content_region().h;
  const Thumb thumb = scroll_thumb(h, virtual_height_, h, scroll_y_);
  draw_scroll_bar(canvas, content_region().w - 1, 0, h, 1, true, thumb, theme().panel, theme().primary);
}

bool ScrollView::on_key(const KeyEvent& key) {
  const int page = std::max(1, content_region().h);
  const int before = scroll_y_;
  if (key.key == "up") scroll_by(-1);
  else if (key.key == "down") scroll_by(1);
  else if (key.key == "pageup") scroll_by(-page);
  else if (key.key == "pagedown") scroll_by(page);
  else if (key.key == "home") scroll_to(0);
  else if (key.key == "end") scroll_to(max_scroll());
  else return false;
  return scroll_y_ != before || max_scroll() > 0;
}

bool ScrollView::on_mouse(const MouseEvent& e) {
  const int h = content_region().h;
  if (e.button == MouseButton::wheel_up || e.button == MouseButton::wheel_down) {
    if (max_scroll() == 0) return false;
    scroll_by(e.button == MouseButton::wheel_down ? 3 : -3);
    return true;
  }
  const Thumb thumb = scroll_thumb(h, virtual_height_, h, scroll_y_);
  if (e.button == MouseButton::left && e.action == MouseAction::press && e.x == content_region().w - 1) {
    switch (track_part(thumb, e.y)) {
      case TrackPart::before: scroll_by(-h); break;
      case TrackPart::after: scroll_by(h); break;
      case TrackPart::thumb:
        dragging_ = true;
        grab_ = e.y - thumb.start;
        break;
    }
    return true;
  }
  if (dragging_ && e.action == MouseAction::motion) {
    const int room = h - thumb.size;
    if (room > 0) scroll_to(static_cast<int>((static_cast<double>(e.y - grab_) / room) * max_scroll() + 0.5));
    return true;
  }
  if (dragging_ && e.action == MouseAction::release) {
    dragging_ = false;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- Button

Button::Button(std::string label, Variant variant, std::string id)
    : Widget(std::move(id)), label_(std::move(label)), variant_(variant) {
  set_can_focus(true);
  props().width = Size::automatic();
  props().height = Size::cells(1);
}

void Button::set_label(std::string label) {
  label_ = std::move(label);
  refresh();
}

void Button::press() {
  if (on_press) {
    auto fn = on_press;  // the handler may replace it
    fn();
  }
}

int Button::content_width() { return text_width(label_) + 2; }

void Button::render(Canvas& canvas) {
  const Theme& t = theme();
  Style s = base_style();
  switch (variant_) {
    case Variant::primary: s.bg = t.primary; break;
    case Variant::success: s.bg = t.success; break;
    case Variant::warning: s.bg = t.warning; break;
    case Variant::error: s.bg = t.error; break;
    default: s.bg = t.panel; break;
  }
  s.fg = variant_ == Variant::normal ? t.foreground : t.background;
  s.attrs |= ATTR_BOLD;
  if (has_focus()) s.attrs |= ATTR_REVERSE;
  canvas.fill_all(s);
  const int width = content_region().w;
  const int w = text_width(label_);
  canvas.put_text(std::max(0, (width - w) / 2), 0, label_, s);
}

bool Button::on_key(const KeyEvent& key) {
  if (key.key == "enter" || key.key == "space") {
    press();
    return true;
  }
  return false;
}

bool Button::on_mouse(const MouseEvent& event) {
  if (event.button == MouseButton::left && event.action == MouseAction::press) {
    press();
    return true;
  }
  return false;
}

}  // namespace kestrove::termkit
