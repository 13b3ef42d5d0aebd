#include "kestrove_cli/termkit/screen.hpp"

#include <algorithm>
#include <utf8proc.h>

#include "common/utf8.hpp"

namespace kestrove::termkit {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

// A hyperlink target goes inside an OSC string, so it must not carry
// anything that could end that string early or start another sequence.
bool safe_link(std::string_view url) {
  std::size_t pos = 0;
  while (pos < url.size()) {
    if (is_control(common::decode_cp(url, pos))) return false;
  }
  return true;
}

}  // namespace

Color Color::hex(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return {};
  int v[6];
  for (int i = 0; i < 6; ++i)
    if ((v[i] = hex_digit(text[1 + i])) < 0) return {};
  return rgb_of(static_cast<std::uint8_t>(v[0] * 16 + v[1]), static_cast<std::uint8_t>(v[2] * 16 + v[3]),
                static_cast<std::uint8_t>(v[4] * 16 + v[5]));
}

Screen::Screen(int width, int height)
    : width_(std::max(width, 1)),
      height_(std::max(height, 1)),
      cells_(static_cast<std::size_t>(width_) * height_) {}

void Screen::resize(int width, int height) {
  width = std::max(width, 1);
  height = std::max(height, 1);
  std::vector<Cell> cells(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < std::min(height, height_); ++y)
    for (int x = 0; x < std::min(width, width_); ++x)
      cells[static_cast<std::size_t>(y) * width + x] = cell(x, y);
  // A wide character cut by the new right edge becomes a blank.
  if (width < width_)
    for (int y = 0; y < std::min(height, height_); ++y) {
      Cell& last = cells[static_cast<std::size_t>(y) * width + width - 1];
      if (last.width == 2) {
        last.text = " ";
        last.width = 1;
      }
    }
  cells_ = std::move(cells);
  width_ = width;
  height_ = height;
  cursor_x_ = std::min(cursor_x_, width_ - 1);
  cursor_y_ = std::min(cursor_y_, height_ - 1);
}

void Screen::clear() {
  std::fill(cells_.begin(), cells_.end(), Cell{});
  links_.clear();
  link_ids_.clear();
  cursor_visible_ = false;
}

void Screen::break_wide(int x, int y) {
  if (x < 0 || x >= width_) return;
  Cell& c = at(x, y);
  if (c.width == 0 && x > 0) {
    Cell& owner = at(x - 1, y);
    owner.text = " ";
    owner.width = 1;
  } else if (c.width == 2 && x + 1 < width_) {
    Cell& rest = at(x + 1, y);
    rest.text = " ";
    rest.width = 1;
  }
}

void Screen::set_cell(int x, int y, std::string text, int width, const Style& style,
                      std::uint32_t link) {
  break_wide(x, y);
  if (width == 2) break_wide(x + 1, y);
  Cell& c = at(x, y);
  c.text = std::move(text);
  c.style = style;
  c.link = link;
  c.width = static_cast<std::uint8_t>(width);
  if (width == 2) {
    Cell& rest = at(x + 1, y);
    rest.text.clear();
    rest.style = style;
    rest.link = link;
    rest.width = 0;
  }
}

int Screen::put_text(int x, int y, std::string_view text, const Style& style, std::string_view link) {
  if (y < 0 || y >= height_) return x;
  const std::uint32_t link_id_value = link.empty() || !safe_link(link) ? 0 : link_id(link);
  std::size_t pos = 0;
  while (pos < text.size() && x < width_) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x20 && byte < 0x7F &&
        (pos + 1 == text.size() || static_cast<unsigned char>(text[pos + 1]) < 0x80)) {
      // Printable ASCII followed by ASCII (or nothing) is a cluster of its
      // own: no grapheme rule joins two ASCII characters but CR LF.
      ++pos;
      if (x >= 0) set_cell(x, y, std::string(1, static_cast<char>(byte)), 1, style, link_id_value);
      ++x;
      continue;
    }
    // Gather one grapheme cluster, re-encoded so that invalid bytes become
    // U+FFFD instead of reaching the terminal.
    char32_t first = common::decode_cp(text, pos);
    std::string cluster;
    common::append_utf8(cluster, first);
    char32_t prev = first;
    utf8proc_int32_t state = 0;
    while (pos < text.size()) {
      std::size_t next = pos;
      char32_t cp = common::decode_cp(text, next);
      if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                           static_cast<utf8proc_int32_t>(cp), &state))
        break;
      common::append_utf8(cluster, cp);
      prev = cp;
      pos = next;
    }

    int w;
    if (is_control(first)) {
      // Grapheme rules always split around controls, so the cluster is the
      // control alone.
      cluster = first == U'\t' ? " " : "\xEF\xBF\xBD";
      w = 1;
    } else {
      w = common::cp_width(first);
      if (w == 0) continue;  // a lone combining or format character shows nothing
      w = std::min(w, 2);
    }

    if (x + w <= 0) {
      x += w;
      continue;
    }
    if (x < 0) {  // a wide cluster cut by the left edge
      set_cell(0, y, " ", 1, style, link_id_value);
      x += w;
      continue;
    }
    if (x + w > width_) {
      set_cell(x, y, " ", 1, style, link_id_value);
      x = width_;
      break;
    }
    set_cell(x, y, std::move(cluster), w, style, link_id_value);
    x += w;
  }
  return x;
}

void Screen::fill(int x, int y, int w, int h, const Style& style) {
  const int x0 = std::max(x, 0), y0 = std::max(y, 0);
  const int x1 = std::min(x + w, width_), y1 = std::min(y + h, height_);
  for (int row = y0; row < y1; ++row)
    for (int col = x0; col < x1; ++col) set_cell(col, row, " ", 1, style, 0);
}

void Screen::set_cursor(int x, int y, bool visible) {
  cursor_x_ = std::clamp(x, 0, width_ - 1);
  cursor_y_ = std::clamp(y, 0, height_ - 1);
  cursor_visible_ = visible;
}

std::string_view Screen::link_url(std::uint32_t id) const {
  if (id == 0 || id > links_.size()) return {};
  return links_[id - 1];
}

std::uint32_t Screen::link_id(std::string_view url) {
  if (url.empty()) return 0;
  std::string key(url);
  auto it = link_ids_.find(key);
  if (it != link_ids_.end()) return it->second;
  links_.push_back(key);
  auto id = static_cast<std::uint32_t>(links_.size());
  link_ids_.emplace(std::move(key), id);
  return id;
}

std::string Screen::row_text(int y) const {
  std::string out;
  if (y < 0 || y >= height_) return out;
  for (int x = 0; x < width_; ++x) {
    const Cell& c = cell(x, y);
    if (c.width != 0) out += c.text;
  }
  return out;
}

}  // namespace kestrove::termkit
