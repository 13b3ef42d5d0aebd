#include "kestrove_cli/termkit/text_area.hpp"

#include <algorithm>

#include "common/utf8.hpp"

namespace kestrove::termkit {

namespace {

bool has_modifier(std::string_view key) {
  for (std::string_view m : {"ctrl+", "alt+", "super+", "meta+", "hyper+"})
    if (key.find(m) != std::string_view::npos) return true;
  return false;
}

bool printable(const KeyEvent& key) {
  if (!key.character || key.character->empty() || has_modifier(key.key)) return false;
  const unsigned char c = static_cast<unsigned char>((*key.character)[0]);
  return c >= 0x20 && c != 0x7F;
}

Style reversed(Style s) {
  s.attrs |= ATTR_REVERSE;
  return s;
}

Style dimmed(const Theme& t, Style s) {
  s.fg = t.muted();
  return s;
}

}  // namespace

bool apply_editing_key(EditorModel& m, const KeyEvent& key, bool multi_line) {
  const std::string& k = key.key;
  if (k == "left") m.move_left();
  else if (k == "shift+left") m.move_left(true);
  else if (k == "right") m.move_right();
  else if (k == "shift+right") m.move_right(true);
  else if (multi_line && k == "up") m.move_up();
  else if (multi_line && k == "shift+up") m.move_up(true);
  else if (multi_line && k == "down") m.move_down();
  else if (multi_line && k == "shift+down") m.move_down(true);
  else if (k == "home" || k == "ctrl+a") m.move_line_start();
  else if (k == "shift+home") m.move_line_start(true);
  else if (k == "end" || k == "ctrl+e") m.move_line_end();
  else if (k == "shift+end") m.move_line_end(true);
  else if (k == "ctrl+left" || k == "alt+left" || k == "alt+b") m.move_word_left();
  else if (k == "ctrl+shift+left" || k == "alt+shift+left") m.move_word_left(true);
  else if (k == "ctrl+right" || k == "alt+right" || k == "alt+f") m.move_word_right();
  else if (k == "ctrl+shift+right" || k == "alt+shift+right") m.move_word_right(true);
  else if (k == "backspace" || k == "ctrl+h" || k == "shift+backspace") m.delete_backward();
  else if (k == "delete") m.delete_forward();
  else if (k == "ctrl+w" || k == "alt+backspace" || k == "ctrl+backspace") m.delete_word_backward();
  else if (k == "alt+d" || k == "ctrl+delete") m.delete_word_forward();
  else if (k == "ctrl+u") m.delete_to_line_start();
  else if (k == "ctrl+k") m.delete_to_line_end();
  else if (printable(key)) m.insert(*key.character);
  else return false;
  return true;
}

// ---------------------------------------------------------------- TextArea

TextArea::TextArea(std::string id) : Widget(std::move(id)) {
  set_can_focus(true);
  props().height = Size::automatic();
}

void TextArea::set_text(std::string_view text) {
  const unsigned rev = model_.revision();
  const TextPos c = model_.cursor(), a = model_.anchor();
  model_.set_text(text);
  notify(rev, c, a);
}

void TextArea::insert(std::string_view text) {
  const unsigned rev = model_.revision();
  const TextPos c = model_.cursor(), a = model_.anchor();
  model_.insert(text);
  notify(rev, c, a);
}

void TextArea::set_placeholder(StyledText placeholder) {
  placeholder_ = std::move(placeholder);
  refresh();
}

void TextArea::set_soft_wrap(bool on) {
  soft_wrap_ = on;
  refresh();
}

void TextArea::notify(unsigned revision_before, TextPos cursor_before, TextPos anchor_before) {
  refresh();
  if (model_.revision() != revision_before || !(model_.cursor() == cursor_before) ||
      !(model_.anchor() == anchor_before))
    wheel_scrolled_ = false;
  if (model_.revision() != revision_before) {
    if (on_change) {
      auto fn = on_change;
      fn();
    }
  } else if (!(model_.cursor() == cursor_before) || !(model_.anchor() == anchor_before)) {
    if (on_cursor_moved) {
      auto fn = on_cursor_moved;
      fn();
    }
  }
}

void TextArea::sync_width(int width) {
  // One column stays free for the cursor after the last character.
  model_.set_wrap_width(soft_wrap_ ? std::max(1, width - 1) : 0);
}

int TextArea::content_height(int width) {
  sync_width(width);
  return std::max(1, static_cast<int>(model_.visual_rows().size()));
}

bool TextArea::overflows() const {
  return static_cast<int>(model_.visual_rows().size()) > content_region().h;
}

void TextArea::keep_cursor_visible(int height) {
  const int rows = static_cast<int>(model_.visual_rows().size());
  const Point v = model_.cursor_visual();
  if (v.y < scroll_y_) scroll_y_ = v.y;
  if (v.y >= scroll_y_ + height) scroll_y_ = v.y - height + 1;
  scroll_y_ = std::clamp(scroll_y_, 0, std::max(0, rows - height));
}

void TextArea::render(Canvas& canvas) {
  const int width = content_region().w, height = content_region().h;
  if (width <= 0 || height <= 0) return;
  sync_width(width);
  const Style base = base_style();
  if (model_.empty()) {
    scroll_y_ = 0;
    if (!placeholder_.empty()) {
      const std::string& t = placeholder_.text();
      RowSpan r = next_row(t, 0, width, false);
      placeholder_.draw(canvas, 0, 0, r.begin, r.end, dimmed(theme(), base));
    }
    return;
  }
  if (wheel_scrolled_) {
    const int n = static_cast<int>(model_.visual_rows().size());
    scroll_y_ = std::clamp(scroll_y_, 0, std::max(0, n - height));
  } else {
    keep_cursor_visible(height);
  }
  const auto& rows = model_.visual_rows();
  const auto [s0, s1] = model_.selection();
  const bool selecting = model_.has_selection();
  for (int y = 0; y < height; ++y) {
    const int vi = scroll_y_ + y;
    if (vi >= static_cast<int>(rows.size())) break;
    const auto& r = rows[static_cast<std::size_t>(vi)];
    const std::string& s = model_.line(r.row);
    auto byte = [&](int cp) { return common::cp_offset(s, static_cast<std::size_t>(cp)); };
    int a = r.end, b = r.end;  // selected columns of this row
    if (selecting) {
      const TextPos row_start{r.row, r.start}, row_end{r.row, r.end};
      const TextPos from = std::max(s0, row_start, [](const TextPos& p, const TextPos& q) { return p < q; });
      const TextPos to = std::min(s1, row_end, [](const TextPos& p, const TextPos& q) { return p < q; });
      if (from < to) {
        a = from.col;
        b = to.col;
      }
    }
    std::string_view line(s);
    int x = canvas.put_text(0, y, line.substr(byte(r.start), byte(a) - byte(r.start)), base);
    x = canvas.put_text(x, y, line.substr(byte(a), byte(b) - byte(a)), reversed(base));
    // A selection that runs on past the line's end shows one selected cell.
    const bool through_break = selecting && s0 < TextPos{r.row, r.end} && TextPos{r.row + 1, 0} <= s1 &&
                               (static_cast<std::size_t>(vi) + 1 == rows.size() || rows[vi + 1].row != r.row);
    x = canvas.put_text(x, y, line.substr(byte(b), byte(r.end) - byte(b)), base);
    if (through_break) canvas.put_text(x, y, " ", reversed(base));
  }
}

std::optional<Point> TextArea::cursor_position() const {
  const Point v = model_.cursor_visual();
  return Point{v.x, v.y - scroll_y_};
}

bool TextArea::on_key(const KeyEvent& key) {
  const unsigned rev = model_.revision();
  const TextPos c = model_.cursor(), a = model_.anchor();
  if (key.key == "tab") {
    if (tab_focus_) return false;
    model_.insert("    ");
  } else if (key.key == "enter") {
    model_.insert("\n");
  } else if (key.key == "pageup" || key.key == "pagedown") {
    model_.move_rows((key.key == "pageup" ? -1 : 1) * std::max(1, content_region().h - 1));
  } else if (!apply_editing_key(model_, key, true)) {
    return false;
  }
  notify(rev, c, a);
  return true;
}

bool TextArea::on_mouse(const MouseEvent& e) {
  const bool wheel = e.button == MouseButton::wheel_up || e.button == MouseButton::wheel_down;
  if (wheel) {
    // Without anything to scroll the wheel belongs to whatever is around.
    if (!overflows()) return false;
    const int rows = static_cast<int>(model_.visual_rows().size());
    scroll_y_ = std::clamp(scroll_y_ + (e.button == MouseButton::wheel_up ? -1 : 1), 0,
                           std::max(0, rows - content_region().h));
    wheel_scrolled_ = true;
    refresh();
    return true;
  }
  if (e.button != MouseButton::left && !(e.action == MouseAction::motion && dragging_)) return false;
  const TextPos c = model_.cursor(), a = model_.anchor();
  const unsigned rev = model_.revision();
  if (e.action == MouseAction::press) {
    dragging_ = true;
    model_.set_cursor(model_.position_at(scroll_y_ + std::max(0, e.y), std::max(0, e.x)));
  } else if (e.action == MouseAction::motion && dragging_) {
    const int rows = static_cast<int>(model_.visual_rows().size());
    if (e.y < 0) scroll_y_ = std::max(0, scroll_y_ - 1);
    if (e.y >= content_region().h) scroll_y_ = std::min(std::max(0, rows - content_region().h), scroll_y_ + 1);
    model_.set_cursor(model_.position_at(scroll_y_ + std::clamp(e.y, 0, content_region().h - 1), std::max(0, e.x)),
                      true);
  } else if (e.action == MouseAction::release) {
    dragging_ = false;
  }
  notify(rev, c, a);
  return true;
}

bool TextArea::on_paste(const PasteEvent& paste) {
  insert(paste.text);
  return true;
}

// ---------------------------------------------------------------- Input

Input::Input(std::string id) : Widget(std::move(id)) {
  set_can_focus(true);
  props().height = Size::cells(1);
}

void Input::set_value(std::string_view text) {
  const unsigned before = model_.revision();
  model_.set_text(text);
  changed(before);
}

void Input::set_placeholder(StyledText placeholder) {
  placeholder_ = std::move(placeholder);
  refresh();
}

void Input::changed(unsigned before) {
  refresh();
  if (model_.revision() != before && on_change) {
    auto fn = on_change;
    fn(model_.text());
  }
}

void Input::render(Canvas& canvas) {
  const int width = content_region().w;
  if (width <= 0) return;
  const Style base = base_style();
  const std::string& s = model_.line(0);
  auto byte = [&](int cp) { return common::cp_offset(s, static_cast<std::size_t>(cp)); };
  const int cx = text_width(std::string_view(s).substr(0, byte(model_.cursor().col)));
  if (cx < scroll_x_) scroll_x_ = cx;
  if (cx >= scroll_x_ + width) scroll_x_ = cx - width + 1;
  scroll_x_ = std::max(0, scroll_x_);
  cursor_x_ = cx - scroll_x_;
  if (s.empty()) {
    if (!placeholder_.empty()) placeholder_.draw(canvas, 0, 0, 0, placeholder_.size(), dimmed(theme(), base));
    return;
  }
  auto [a, b] = model_.selection();
  std::string_view line(s);
  int x = canvas.put_text(-scroll_x_, 0, line.substr(0, byte(a.col)), base);
  x = canvas.put_text(x, 0, line.substr(byte(a.col), byte(b.col) - byte(a.col)), reversed(base));
  canvas.put_text(x, 0, line.substr(byte(b.col)), base);
}

std::optional<Point> Input::cursor_position() const { return Point{cursor_x_, 0}; }

bool Input::on_key(const KeyEvent& key) {
  if (key.key == "enter") {
    if (on_submit) {
      auto fn = on_submit;
      fn(model_.text());
    }
    return true;
  }
  const unsigned before = model_.revision();
  if (!apply_editing_key(model_, key, false)) return false;
  changed(before);
  return true;
}

bool Input::on_mouse(const MouseEvent& e) {
  if (e.button == MouseButton::left && e.action == MouseAction::press) {
    model_.set_cursor(model_.position_at(0, std::max(0, e.x + scroll_x_)));
    refresh();
    return true;
  }
  return false;
}

bool Input::on_paste(const PasteEvent& paste) {
  const unsigned before = model_.revision();
  model_.insert(paste.text);
  changed(before);
  return true;
}

}  // namespace kestrove::termkit
