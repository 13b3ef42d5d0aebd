#include "kestrove_cli/termkit/text_editor.hpp"

#include <algorithm>
#include <iterator>

#include "common/utf8.hpp"
#include "kestrove_cli/termkit/text_layout.hpp"

namespace kestrove::termkit {

namespace {

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < s.size();) out.push_back(common::decode_cp(s, pos));
  return out;
}

bool is_word(char32_t c) {
  return c == U'_' || (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
         c >= 0x80;
}

// Line breaks of every kind become "\n".
std::string normalize_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

EditorModel::EditorModel(bool multi_line) : multi_line_(multi_line) {}

std::string EditorModel::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += '\n';
    out += lines_[i];
  }
  return out;
}

void EditorModel::set_text(std::string_view text) {
  lines_.assign(1, std::string());
  cursor_ = anchor_ = {};
  // The old lines are gone even when no text comes in their place: the
  // wrapped rows drawn from them must not outlive them.
  changed();
  insert(text);
  anchor_ = cursor_;
}

int EditorModel::line_length(int row) const { return static_cast<int>(common::cp_count(line(row))); }

TextPos EditorModel::clamp(TextPos pos) const {
  pos.row = std::clamp(pos.row, 0, line_count() - 1);
  pos.col = std::clamp(pos.col, 0, line_length(pos.row));
  return pos;
}

void EditorModel::set_cursor(TextPos pos, bool select) { moved(pos, select); }

void EditorModel::moved(TextPos pos, bool select, bool keep_x) {
  cursor_ = clamp(pos);
  if (!select) anchor_ = cursor_;
  if (!keep_x) preferred_x_ = -1;
}

std::pair<TextPos, TextPos> EditorModel::selection() const {
  return anchor_ < cursor_ ? std::make_pair(anchor_, cursor_) : std::make_pair(cursor_, anchor_);
}

void EditorModel::select(TextPos from, TextPos to) {
  anchor_ = clamp(from);
  cursor_ = clamp(to);
  preferred_x_ = -1;
}

void EditorModel::select_all() {
  select({0, 0}, {line_count() - 1, line_length(line_count() - 1)});
}

std::string EditorModel::selected_text() const {
  auto [a, b] = selection();
  return text_range(a, b);
}

std::string EditorModel::text_range(TextPos a, TextPos b) const {
  a = clamp(a);
  b = clamp(b);
  if (b < a) std::swap(a, b);
  const std::string& first = line(a.row);
  const std::size_t ab = common::cp_offset(first, static_cast<std::size_t>(a.col));
  if (a.row == b.row) return first.substr(ab, common::cp_offset(first, static_cast<std::size_t>(b.col)) - ab);
  std::string out = first.substr(ab);
  for (int r = a.row + 1; r < b.row; ++r) out += "\n" + line(r);
  const std::string& last = line(b.row);
  out += "\n" + last.substr(0, common::cp_offset(last, static_cast<std::size_t>(b.col)));
  return out;
}

void EditorModel::changed() {
  ++revision_;
  rows_valid_ = false;
  preferred_x_ = -1;
}

void EditorModel::replace_selection() {
  if (!has_selection()) return;
  auto [a, b] = selection();
  delete_range(a, b);
}

void EditorModel::insert(std::string_view raw) {
  replace_selection();
  std::string text = normalize_breaks(raw);
  if (!multi_line_) std::replace(text.begin(), text.end(), '\n', ' ');
  if (text.empty()) return;
  std::string& cur = lines_[static_cast<std::size_t>(cursor_.row)];
  const std::size_t at = common::cp_offset(cur, static_cast<std::size_t>(cursor_.col));
  std::string after = cur.substr(at);
  cur.erase(at);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    pieces.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  cur += pieces[0];
  // The new lines go in at once: one at a time would move every line
  // after the cursor once per inserted line.
  const int row = cursor_.row + static_cast<int>(pieces.size()) - 1;
  lines_.insert(lines_.begin() + cursor_.row + 1, std::make_move_iterator(pieces.begin() + 1),
                std::make_move_iterator(pieces.end()));
  std::string& last = lines_[static_cast<std::size_t>(row)];
  const int col = static_cast<int>(common::cp_count(last));
  last += after;
  cursor_ = anchor_ = {row, col};
  changed();
}

void EditorModel::delete_range(TextPos a, TextPos b) {
  a = clamp(a);
  b = clamp(b);
  if (b < a) std::swap(a, b);
  if (a == b) {
    cursor_ = anchor_ = a;
    return;
  }
  std::string& first = lines_[static_cast<std::size_t>(a.row)];
  const std::size_t ab = common::cp_offset(first, static_cast<std::size_t>(a.col));
  const std::string& last = lines_[static_cast<std::size_t>(b.row)];
  std::string tail = last.substr(common::cp_offset(last, static_cast<std::size_t>(b.col)));
  first.erase(ab);
  first += tail;
  lines_.erase(lines_.begin() + a.row + 1, lines_.begin() + b.row + 1);
  cursor_ = anchor_ = a;
  changed();
}

int EditorModel::prev_boundary(int row, int col) const {
  const std::string& s = line(row);
  int cp = 0, best = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    Cluster c = next_cluster(s, pos);
    if (cp >= col) break;
    best = cp;
    cp += static_cast<int>(common::cp_count(std::string_view(s).substr(c.begin, c.end - c.begin)));
    pos = c.end;
  }
  return best;
}

int EditorModel::next_boundary(int row, int col) const {
  const std::string& s = line(row);
  int cp = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    Cluster c = next_cluster(s, pos);
    cp += static_cast<int>(common::cp_count(std::string_view(s).substr(c.begin, c.end - c.begin)));
    pos = c.end;
    if (cp > col) return cp;
  }
  return cp;
}

bool EditorModel::delete_backward() {
  if (has_selection()) {
    replace_selection();
    return true;
  }
  if (cursor_.col > 0) {
    delete_range({cursor_.row, prev_boundary(cursor_.row, cursor_.col)}, cursor_);
    return true;
  }
  if (cursor_.row > 0) {
    delete_range({cursor_.row - 1, line_length(cursor_.row - 1)}, cursor_);
    return true;
  }
  return false;
}

bool EditorModel::delete_forward() {
  if (has_selection()) {
    replace_selection();
    return true;
  }
  if (cursor_.col < line_length(cursor_.row)) {
    delete_range(cursor_, {cursor_.row, next_boundary(cursor_.row, cursor_.col)});
    return true;
  }
  if (cursor_.row + 1 < line_count()) {
    delete_range(cursor_, {cursor_.row + 1, 0});
    return true;
  }
  return false;
}

TextPos EditorModel::word_left_of(TextPos p) const {
  if (p.col == 0) return p.row > 0 ? TextPos{p.row - 1, line_length(p.row - 1)} : p;
  auto cps = decode(line(p.row));
  int i = std::min(p.col, static_cast<int>(cps.size()));
  while (i > 0 && !is_word(cps[static_cast<std::size_t>(i - 1)])) --i;
  while (i > 0 && is_word(cps[static_cast<std::size_t>(i - 1)])) --i;
  return {p.row, i};
}

TextPos EditorModel::word_right_of(TextPos p) const {
  auto cps = decode(line(p.row));
  const int n = static_cast<int>(cps.size());
  if (p.col >= n) return p.row + 1 < line_count() ? TextPos{p.row + 1, 0} : p;
  int i = p.col;
  while (i < n && !is_word(cps[static_cast<std::size_t>(i)])) ++i;
  while (i < n && is_word(cps[static_cast<std::size_t>(i)])) ++i;
  return {p.row, i};
}

bool EditorModel::delete_word_backward() {
  if (has_selection()) return delete_backward();
  TextPos to = word_left_of(cursor_);
  if (to == cursor_) return false;
  delete_range(to, cursor_);
  return true;
}

bool EditorModel::delete_word_forward() {
  if (has_selection()) return delete_forward();
  TextPos to = word_right_of(cursor_);
  if (to == cursor_) return false;
  delete_range(cursor_, to);
  return true;
}

bool EditorModel::delete_to_line_start() {
  if (has_selection()) return delete_backward();
  if (cursor_.col == 0) return false;
  delete_range({cursor_.row, 0}, cursor_);
  return true;
}

bool EditorModel::delete_to_line_end() {
  if (has_selection()) return delete_forward();
  if (cursor_.col < line_length(cursor_.row)) {
    delete_range(cursor_, {cursor_.row, line_length(cursor_.row)});
    return true;
  }
  return delete_forward();  // at the end: join the next line
}

void EditorModel::move_left(bool select) {
  if (has_selection() && !select) {
    moved(selection().first, false);
    return;
  }
  if (cursor_.col > 0) moved({cursor_.row, prev_boundary(cursor_.row, cursor_.col)}, select);
  else if (cursor_.row > 0) moved({cursor_.row - 1, line_length(cursor_.row - 1)}, select);
  else moved(cursor_, select);
}

void EditorModel::move_right(bool select) {
  if (has_selection() && !select) {
    moved(selection().second, false);
    return;
  }
  if (cursor_.col < line_length(cursor_.row)) moved({cursor_.row, next_boundary(cursor_.row, cursor_.col)}, select);
  else if (cursor_.row + 1 < line_count()) moved({cursor_.row + 1, 0}, select);
  else moved(cursor_, select);
}

void EditorModel::move_word_left(bool select) { moved(word_left_of(cursor_), select); }
void EditorModel::move_word_right(bool select) { moved(word_right_of(cursor_), select); }
void EditorModel::move_line_start(bool select) { moved({cursor_.row, 0}, select); }
void EditorModel::move_line_end(bool select) { moved({cursor_.row, line_length(cursor_.row)}, select); }
void EditorModel::move_text_start(bool select) { moved({0, 0}, select); }
void EditorModel::move_text_end(bool select) {
  moved({line_count() - 1, line_length(line_count() - 1)}, select);
}

void EditorModel::move_up(bool select) { move_rows(-1, select); }
void EditorModel::move_down(bool select) { move_rows(1, select); }

void EditorModel::move_rows(int n, bool select) {
  const Point v = cursor_visual();
  if (preferred_x_ < 0) preferred_x_ = v.x;
  const int rows = static_cast<int>(visual_rows().size());
  const int target = v.y + n;
  if (target < 0) {
    moved({0, 0}, select);
    return;
  }
  if (target >= rows) {
    move_text_end(select);
    return;
  }
  moved(position_at(target, preferred_x_), select, true);
}

void EditorModel::set_wrap_width(int width) {
  if (width == wrap_width_) return;
  wrap_width_ = width;
  rows_valid_ = false;
}

const std::vector<EditorModel::VisualRow>& EditorModel::visual_rows() const {
  if (rows_valid_) return rows_;
  rows_.clear();
  for (int r = 0; r < line_count(); ++r) {
    const std::string& s = line(r);
    if (wrap_width_ < 1) {
      rows_.push_back({r, 0, line_length(r)});
      continue;
    }
    std::size_t byte = 0;
    int cp = 0;
    for (const RowSpan& span : wrap_rows(s, wrap_width_)) {
      const int start = cp + static_cast<int>(common::cp_count(std::string_view(s).substr(byte, span.begin - byte)));
      const int end = start + static_cast<int>(common::cp_count(std::string_view(s).substr(span.begin, span.next - span.begin)));
      rows_.push_back({r, start, end});
      byte = span.next;
      cp = end;
    }
  }
  rows_valid_ = true;
  return rows_;
}

Point EditorModel::visual_of(TextPos pos) const {
  pos = clamp(pos);
  const auto& rows = visual_rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const VisualRow& r = rows[i];
    if (r.row != pos.row) continue;
    const bool last_of_line = i + 1 == rows.size() || rows[i + 1].row != r.row;
    if (pos.col < r.end || (pos.col == r.end && last_of_line) || (pos.col <= r.end && r.start == r.end)) {
      const std::string& s = line(r.row);
      const std::size_t b0 = common::cp_offset(s, static_cast<std::size_t>(r.start));
      const std::size_t b1 = common::cp_offset(s, static_cast<std::size_t>(pos.col));
      return {text_width(std::string_view(s).substr(b0, b1 - b0)), static_cast<int>(i)};
    }
  }
  return {0, 0};
}

Point EditorModel::cursor_visual() const { return visual_of(cursor_); }

TextPos EditorModel::position_at(int vrow, int x) const {
  const auto& rows = visual_rows();
  vrow = std::clamp(vrow, 0, static_cast<int>(rows.size()) - 1);
  const VisualRow& r = rows[static_cast<std::size_t>(vrow)];
  const bool last_of_line = static_cast<std::size_t>(vrow) + 1 == rows.size() ||
                            rows[static_cast<std::size_t>(vrow) + 1].row != r.row;
  const std::string& s = line(r.row);
  std::size_t pos = common::cp_offset(s, static_cast<std::size_t>(r.start));
  const std::size_t stop = common::cp_offset(s, static_cast<std::size_t>(r.end));
  int col = r.start, cx = 0, last_start = r.start;
  while (pos < stop) {
    Cluster c = next_cluster(s, pos);
    if (x < cx + std::max(c.width, 1) && c.width > 0) return {r.row, col};
    last_start = col;
    cx += c.width;
    col += static_cast<int>(common::cp_count(std::string_view(s).substr(c.begin, c.end - c.begin)));
    pos = c.end;
  }
  // Past the row's end: a wrapped row keeps the cursor on its last cluster,
  // so that it does not jump to the next row.
  return {r.row, last_of_line ? r.end : last_start};
}

}  // namespace kestrove::termkit
