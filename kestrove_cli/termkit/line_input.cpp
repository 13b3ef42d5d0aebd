#include "kestrove_cli/termkit/line_input.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "kestrove_cli/termkit/text_area.hpp"

namespace kestrove::termkit {

LineInput::LineInput() : model_(true) {}

void LineInput::reset() {
  model_.set_text("");
  vi_normal_ = false;
  vi_pending_.clear();
  history_pos_ = history_.size();
  draft_.clear();
  close_menu();
}

void LineInput::set_completer(Completer completer, bool complete_while_typing) {
  completer_ = std::move(completer);
  while_typing_ = complete_while_typing;
}

void LineInput::set_vi_mode(bool on) {
  vi_ = on;
  vi_normal_ = false;
  vi_pending_.clear();
}

void LineInput::set_history(std::vector<std::string> entries) {
  history_ = std::move(entries);
  history_pos_ = history_.size();
}

void LineInput::add_history(const std::string& entry) {
  if (entry.empty() || (!history_.empty() && history_.back() == entry)) {
    history_pos_ = history_.size();
    return;
  }
  history_.push_back(entry);
  history_pos_ = history_.size();
}

void LineInput::insert(std::string_view text) {
  model_.insert(text);
  changed();
}

void LineInput::set_text(std::string_view text) {
  model_.set_text(text);
  close_menu();
}

std::string LineInput::before_cursor() const {
  const TextPos c = model_.cursor();
  return common::cp_prefix(model_.line(c.row), static_cast<std::size_t>(c.col));
}

void LineInput::changed() {
  if (while_typing_) {
    refresh_menu();
  } else {
    close_menu();
  }
}

void LineInput::refresh_menu() {
  close_menu();
  if (!completer_) return;
  menu_ = completer_(before_cursor());
}

void LineInput::select(int index) {
  if (menu_.empty()) return;
  const int n = static_cast<int>(menu_.size());
  index = ((index % n) + n) % n;
  if (selected_ < 0) {
    menu_base_ = model_.text();
    menu_base_cursor_ = model_.cursor();
  } else {
    model_.set_text(menu_base_);
    model_.set_cursor(menu_base_cursor_);
  }
  const Completion& c = menu_[static_cast<std::size_t>(index)];
  const TextPos cur = model_.cursor();
  model_.delete_range({cur.row, std::clamp(c.start, 0, cur.col)}, cur);
  model_.insert(c.text);
  selected_ = index;
}

bool LineInput::handle_menu(const KeyEvent& key) {
  const std::string& k = key.key;
  if (k == "tab" || (selected_ >= 0 && k == "down")) {
    select(selected_ + 1);
    if (menu_.size() == 1) close_menu();
    return true;
  }
  if (k == "shift+tab" || (selected_ >= 0 && k == "up")) {
    select(selected_ < 0 ? -1 : selected_ - 1);
    return true;
  }
  if (k == "escape") {
    if (selected_ >= 0) {
      model_.set_text(menu_base_);
      model_.set_cursor(menu_base_cursor_);
    }
    close_menu();
    return true;
  }
  if (k == "enter" && selected_ >= 0) {
    // Enter takes the chosen row; a second Enter sends the entry.
    close_menu();
    return true;
  }
  return false;
}

void LineInput::history_step(int delta) {
  if (history_.empty()) return;
  const long target = static_cast<long>(history_pos_) + delta;
  if (target < 0 || target > static_cast<long>(history_.size())) return;
  if (history_pos_ == history_.size()) draft_ = model_.text();
  history_pos_ = static_cast<std::size_t>(target);
  model_.set_text(history_pos_ == history_.size() ? draft_ : history_[history_pos_]);
  close_menu();
}

LineInput::Action LineInput::handle(const KeyEvent& key) {
  if (key.ignored || key.kind == KeyKind::release) return Action::none;
  if (auto it = bindings_.find(key.key); it != bindings_.end()) {
    if (it->second) it->second();
    return Action::none;
  }
  if (menu_open() && handle_menu(key)) return Action::none;
  if (vi_ && vi_normal_) return handle_vi_normal(key);
  return handle_emacs(key);
}

LineInput::Action LineInput::handle_emacs(const KeyEvent& key) {
  const std::string& k = key.key;
  // Ctrl+J is a line feed: what Enter sends while the terminal is not in
  // raw mode, so an entry typed ahead during a turn arrives ending in it.
  if (k == "enter" || k == "ctrl+j") {
    // A backslash just before the cursor continues the entry on a new line.
    const TextPos c = model_.cursor();
    const std::string& line = model_.line(c.row);
    const std::size_t byte = common::cp_offset(line, static_cast<std::size_t>(c.col));
    if (byte > 0 && byte <= line.size() && line[byte - 1] == '\\') {
      model_.delete_backward();
      insert("\n");
      return Action::none;
    }
    close_menu();
    return Action::submit;
  }
  if (k == "shift+enter" || k == "alt+enter") {
    insert("\n");
    return Action::none;
  }
  if (k == "ctrl+c") {
    close_menu();
    return Action::interrupt;
  }
  if (k == "ctrl+d") {
    if (model_.empty()) return Action::eof;
    model_.delete_forward();
    changed();
    return Action::none;
  }
  const bool first_row = model_.cursor_visual().y == 0;
  const bool last_row = model_.cursor_visual().y + 1 >= static_cast<int>(model_.visual_rows().size());
  if (k == "ctrl+p" || (k == "up" && first_row)) {
    history_step(-1);
    return Action::none;
  }
  if (k == "ctrl+n" || (k == "down" && last_row)) {
    history_step(1);
    return Action::none;
  }
  if (k == "escape") {
    close_menu();
    if (vi_) {
      vi_normal_ = true;
      model_.move_left();
    }
    return Action::none;
  }
  if (k == "tab") {
    refresh_menu();
    if (menu_.size() == 1) {
      select(0);
      close_menu();
    } else if (!menu_.empty()) {
      select(0);
    }
    return Action::none;
  }
  const unsigned rev = model_.revision();
  const TextPos before = model_.cursor();
  if (!apply_editing_key(model_, key, true)) return Action::none;
  if (model_.revision() != rev) {
    changed();
  } else if (!(model_.cursor() == before)) {
    close_menu();
  }
  return Action::none;
}

LineInput::Action LineInput::handle_vi_normal(const KeyEvent& key) {
  const std::string& k = key.key;
  auto to_insert = [&] {
    vi_normal_ = false;
    vi_pending_.clear();
  };
  if (k == "enter" || k == "ctrl+j") {
    close_menu();
    return Action::submit;
  }
  if (k == "ctrl+c") return Action::interrupt;
  if (k == "ctrl+d") return model_.empty() ? Action::eof : Action::none;
  if (!vi_pending_.empty()) {
    // An operator and its motion: dd/cc take the line, dw/cw and db/cb a word.
    const std::string op = vi_pending_;
    vi_pending_.clear();
    if (k == op) {
      model_.move_line_start();
      model_.delete_to_line_end();
    } else if (k == "w" || k == "e") {
      model_.delete_word_forward();
      // dw takes the blanks after the word too; cw and de leave them.
      if (op == "d" && k == "w") {
        const TextPos c = model_.cursor();
        const std::string rest = common::cp_slice(model_.line(c.row), static_cast<std::size_t>(c.col), 1 << 20);
        const std::size_t blanks = rest.find_first_not_of(" \t");
        model_.delete_range(c, {c.row, c.col + static_cast<int>(blanks == std::string::npos ? rest.size() : blanks)});
      }
    } else if (k == "b") {
      model_.delete_word_backward();
    } else if (k == "$") {
      model_.delete_to_line_end();
    } else if (k == "0") {
      model_.delete_to_line_start();
    } else {
      return Action::none;
    }
    if (op == "c") to_insert();
    close_menu();
    return Action::none;
  }
  if (k == "i") {
    to_insert();
  } else if (k == "a") {
    model_.move_right();
    to_insert();
  } else if (k == "A") {
    model_.move_line_end();
    to_insert();
  } else if (k == "I") {
    model_.move_line_start();
    to_insert();
  } else if (k == "h" || k == "left" || k == "backspace") {
    model_.move_left();
  } else if (k == "l" || k == "right" || k == "space") {
    model_.move_right();
  } else if (k == "0" || k == "^" || k == "home") {
    model_.move_line_start();
  } else if (k == "$" || k == "end") {
    model_.move_line_end();
  } else if (k == "w" || k == "e") {
    model_.move_word_right();
  } else if (k == "b") {
    model_.move_word_left();
  } else if (k == "x" || k == "delete") {
    model_.delete_forward();
  } else if (k == "X") {
    model_.delete_backward();
  } else if (k == "D") {
    model_.delete_to_line_end();
  } else if (k == "C") {
    model_.delete_to_line_end();
    to_insert();
  } else if (k == "S") {
    model_.move_line_start();
    model_.delete_to_line_end();
    to_insert();
  } else if (k == "d" || k == "c") {
    vi_pending_ = k;
  } else if (k == "k" || k == "up") {
    if (model_.cursor_visual().y == 0) history_step(-1); else model_.move_up();
  } else if (k == "j" || k == "down") {
    if (model_.cursor_visual().y + 1 >= static_cast<int>(model_.visual_rows().size())) history_step(1);
    else model_.move_down();
  }
  close_menu();
  return Action::none;
}

LineFrame LineInput::frame(int width) {
  LineFrame f;
  width = std::max(4, width);
  const int prompt_w = text_width(prompt_.text());
  const int avail = std::max(1, width - prompt_w - 1);
  model_.set_wrap_width(avail);
  const std::string indent(static_cast<std::size_t>(prompt_w), ' ');
  for (const auto& vr : model_.visual_rows()) {
    StyledText row;
    if (f.rows.empty()) row.append(prompt_); else row.append(indent);
    row.append(common::cp_slice(model_.line(vr.row), static_cast<std::size_t>(vr.start),
                                static_cast<std::size_t>(vr.end - vr.start)));
    f.rows.push_back(std::move(row));
  }
  const Point cur = model_.cursor_visual();
  f.cursor_row = cur.y;
  f.cursor_col = prompt_w + cur.x;

  if (!menu_.empty()) {
    const int n = static_cast<int>(menu_.size());
    const int shown = std::min(n, menu_rows_);
    int top = 0;
    if (selected_ >= shown) top = selected_ - shown + 1;
    int label_w = 0;
    for (const auto& c : menu_) label_w = std::max(label_w, text_width(c.display.empty() ? c.text : c.display));
    label_w = std::min(label_w, std::max(8, width / 2));
    Style dim;
    dim.attrs = ATTR_DIM;
    for (int i = top; i < top + shown; ++i) {
      const Completion& c = menu_[static_cast<std::size_t>(i)];
      const std::string label = truncate(c.display.empty() ? c.text : c.display, label_w);
      Style base;
      if (i == selected_) base.attrs = ATTR_REVERSE;
      StyledText row;
      row.append(indent);
      row.append(" " + label + std::string(static_cast<std::size_t>(label_w - text_width(label)), ' ') + " ", base);
      if (!c.description.empty()) {
        Style d = dim;
        d.attrs |= base.attrs;
        row.append(" " + c.description + " ", d);
      }
      f.rows.push_back(std::move(row));
    }
  }
  if (toolbar_) {
    StyledText bar = toolbar_();
    if (!bar.empty()) f.rows.push_back(std::move(bar));
  }
  return f;
}

}  // namespace kestrove::termkit
