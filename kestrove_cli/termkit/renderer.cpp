#include "kestrove_cli/termkit/renderer.hpp"

#include <algorithm>

namespace kestrove::termkit {

namespace {

constexpr std::string_view SYNC_BEGIN = "\x1b[?2026h";
constexpr std::string_view SYNC_END = "\x1b[?2026l";
// Past this many distinct links the renderer starts over rather than keep a
// table that only grows.
constexpr std::size_t MAX_PREV_LINKS = 4096;

void append_int(std::string& out, int v) {
  char buf[12];
  int n = 0;
  if (v == 0) buf[n++] = '0';
  while (v > 0) {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (n > 0) out += buf[--n];
}

void append_color(std::string& out, const Color& c, bool bg) {
  if (!out.empty() && out.back() != '[') out += ';';
  switch (c.kind) {
    case Color::Kind::none:
      out += bg ? "49" : "39";
      break;
    case Color::Kind::indexed:
      if (c.r < 8) {
        append_int(out, (bg ? 40 : 30) + c.r);
      } else if (c.r < 16) {
        append_int(out, (bg ? 100 : 90) + c.r - 8);
      } else {
        out += bg ? "48;5;" : "38;5;";
        append_int(out, c.r);
      }
      break;
    case Color::Kind::rgb:
      out += bg ? "48;2;" : "38;2;";
      append_int(out, c.r);
      out += ';';
      append_int(out, c.g);
      out += ';';
      append_int(out, c.b);
      break;
  }
}

bool plain_blank(const Cell& c) {
  return c.width == 1 && c.link == 0 && c.text == " " && c.style == Style{};
}

std::uint64_t mix(std::uint64_t h, std::string_view bytes) {
  for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

std::uint64_t cell_hash(std::uint64_t h, const Cell& c, std::string_view url) {
  h = mix(h, c.text);
  const unsigned char fixed[] = {c.width,
                                 static_cast<unsigned char>(c.style.fg.kind), c.style.fg.r,
                                 c.style.fg.g, c.style.fg.b,
                                 static_cast<unsigned char>(c.style.bg.kind), c.style.bg.r,
                                 c.style.bg.g, c.style.bg.b, c.style.attrs, 0xFF};
  h = mix(h, std::string_view(reinterpret_cast<const char*>(fixed), sizeof fixed));
  return url.empty() ? h : mix(h, url);
}

}  // namespace

std::string sgr_transition(const Style& from, const Style& to) {
  if (from == to) return {};
  static constexpr std::pair<std::uint8_t, const char*> attr_codes[] = {
      {ATTR_BOLD, "1"}, {ATTR_DIM, "2"},     {ATTR_ITALIC, "3"},
      {ATTR_UNDERLINE, "4"}, {ATTR_REVERSE, "7"}, {ATTR_STRIKE, "9"}};
  std::string out = "\x1b[";
  Style base = from;
  if (from.attrs & ~to.attrs) {
    // Turning an attribute off: start from a reset.
    out += '0';
    base = Style{};
  }
  for (const auto& [bit, code] : attr_codes) {
    if ((to.attrs & bit) && !(base.attrs & bit)) {
      if (out.back() != '[') out += ';';
      out += code;
    }
  }
  if (to.fg != base.fg) append_color(out, to.fg, false);
  if (to.bg != base.bg) append_color(out, to.bg, true);
  if (out.size() == 2) return {};
  out += 'm';
  return out;
}

std::uint32_t Renderer::Prev::intern(std::string_view url) {
  if (url.empty()) return 0;
  std::string key(url);
  auto it = link_ids.find(key);
  if (it != link_ids.end()) return it->second;
  links.push_back(key);
  auto id = static_cast<std::uint32_t>(links.size());
  link_ids.emplace(std::move(key), id);
  return id;
}

bool Renderer::same(const Screen& s, int x, int y) {
  const Cell& n = s.cell(x, y);
  const Cell& p = prev_.at(x, y);
  if (n.width != p.width || n.style != p.style || n.text != p.text) return false;
  if (n.link == 0 && p.link == 0) return true;
  return s.link_url(n.link) == prev_.url(p.link);
}

void Renderer::store(const Screen& s, int x, int y) {
  const Cell& n = s.cell(x, y);
  Cell& p = prev_.at(x, y);
  p.text = n.text;
  p.style = n.style;
  p.width = n.width;
  p.link = n.link == 0 ? 0 : prev_.intern(s.link_url(n.link));
}

void Renderer::move_to(std::string& out, int x, int y) {
  if (x == cx_ && y == cy_) return;
  if (y == cy_ && cx_ >= 0 && x > cx_) {
    out += "\x1b[";
    if (x - cx_ > 1) append_int(out, x - cx_);
    out += 'C';
  } else {
    out += "\x1b[";
    append_int(out, y + 1);
    out += ';';
    append_int(out, x + 1);
    out += 'H';
  }
  cx_ = x;
  cy_ = y;
}

void Renderer::set_style(std::string& out, const Style& style, std::string_view link) {
  if (link != link_) {
    out += "\x1b]8;;";
    out += link;
    out += "\x1b\\";
    link_.assign(link);
  }
  out += sgr_transition(style_, style);
  style_ = style;
}

void Renderer::begin_drawing(std::string& out) {
  if (drawing_) return;
  drawing_ = true;
  // Without synchronized output a visible cursor would flicker across the
  // screen while cells are written. A frame that changes one row (a streamed
  // chunk, a key typed) leaves it on: the cursor is only moved once there
  // and back, and hiding and showing it would cost more than the text.
  if (small_frame_ && cursor_known_) return;
  if (cursor_shown_ || !cursor_known_) {
    out += "\x1b[?25l";
    cursor_shown_ = false;
    cursor_known_ = true;
  }
}

bool Renderer::row_changed(const Screen& s, int y) {
  for (int x = 0; x < s.width(); ++x)
    if (!same(s, x, y)) return true;
  return false;
}

bool Renderer::try_scroll(const Screen& s, const std::vector<char>& changed, std::string& out) {
  const int w = s.width(), h = s.height();
  int nchanged = 0;
  for (char c : changed) nchanged += c;
  if (h < 4 || nchanged < 3) return false;

  std::vector<std::uint64_t> hn(h), ho(h);
  for (int y = 0; y < h; ++y) {
    std::uint64_t a = 14695981039346656037ull, b = a;
    for (int x = 0; x < w; ++x) {
      const Cell& n = s.cell(x, y);
      a = cell_hash(a, n, s.link_url(n.link));
      const Cell& p = prev_.at(x, y);
      b = cell_hash(b, p, prev_.url(p.link));
    }
    hn[y] = a;
    ho[y] = b;
  }

  // Find the shift k (new row i shows old row i + k) whose run of matching
  // rows covers the most changed rows.
  int best_k = 0, best_start = 0, best_len = 0, best_benefit = 0;
  for (int k = 1 - h; k < h; ++k) {
    if (k == 0) continue;
    const int lo = std::max(0, -k), hi = std::min(h, h - k);
    int start = -1, benefit = 0, first_changed = -1, last_changed = -1;
    for (int i = lo; i <= hi; ++i) {
      const bool match = i < hi && hn[i] == ho[i + k];
      if (match) {
        if (start < 0) {
          start = i;
          benefit = 0;
          first_changed = last_changed = -1;
        }
        if (changed[i]) {
          ++benefit;
          if (first_changed < 0) first_changed = i;
          last_changed = i;
        }
      } else if (start >= 0) {
        if (benefit > best_benefit) {
          best_benefit = benefit;
          best_k = k;
          best_start = first_changed;
          best_len = last_changed - first_changed + 1;
        }
        start = -1;
      }
    }
  }
  // A scroll costs about as much as writing a short row; only worth it when
  // it saves several rows.
  if (best_benefit < 3) return false;

  for (int i = best_start; i < best_start + best_len; ++i)
    for (int x = 0; x < w; ++x) {
      const Cell& n = s.cell(x, i);
      const Cell& p = prev_.at(x, i + best_k);
      if (n.width != p.width || n.style != p.style || n.text != p.text ||
          s.link_url(n.link) != prev_.url(p.link))
        return false;  // a hash collision: draw the plain way
    }

  const int k = best_k;
  const int top = k > 0 ? best_start : best_start + k;
  const int bottom = k > 0 ? best_start + best_len - 1 + k : best_start + best_len - 1;
  const int m = k > 0 ? k : -k;
  begin_drawing(out);
  set_style(out, Style{}, {});  // rows scrolled in take the current background
  out += "\x1b[";
  append_int(out, top + 1);
  out += ';';
  append_int(out, bottom + 1);
  out += 'r';
  out += "\x1b[";
  append_int(out, m);
  out += k > 0 ? 'S' : 'T';
  out += "\x1b[r";
  cx_ = cy_ = -1;  // setting the region homes the cursor

  auto row = [&](int y) { return prev_.cells.begin() + static_cast<std::ptrdiff_t>(y) * w; };
  if (k > 0) {
    for (int r = top; r <= bottom - m; ++r) std::copy(row(r + m), row(r + m) + w, row(r));
    for (int r = bottom - m + 1; r <= bottom; ++r) std::fill(row(r), row(r) + w, Cell{});
  } else {
    for (int r = bottom; r >= top + m; --r) std::copy(row(r - m), row(r - m) + w, row(r));
    for (int r = top; r < top + m; ++r) std::fill(row(r), row(r) + w, Cell{});
  }
  return true;
}

std::string Renderer::render(const Screen& s) {
  const int w = s.width(), h = s.height();
  std::string out;
  drawing_ = false;
  const bool full = !valid_ || prev_.width != w || prev_.height != h ||
                    prev_.links.size() > MAX_PREV_LINKS;
  if (full) {
    prev_ = Prev{};
    prev_.width = w;
    prev_.height = h;
    prev_.cells.assign(static_cast<std::size_t>(w) * h, Cell{});
    cx_ = cy_ = -1;
    cursor_known_ = false;
    // The terminal's pen is unknown: start from a reset and no link.
    begin_drawing(out);
    out += "\x1b]8;;\x1b\\\x1b[0m";
    style_ = Style{};
    link_.clear();
    valid_ = true;
  }
  // Rows to visit: all of them on a full frame, else those that differ.
  std::vector<char> changed(static_cast<std::size_t>(h), 1);
  small_frame_ = false;
  if (!full) {
    int rows = 0;
    for (int y = 0; y < h; ++y) rows += changed[y] = row_changed(s, y);
    if (scroll_regions_ && try_scroll(s, changed, out))
      for (int y = 0; y < h; ++y) changed[y] = row_changed(s, y);
    else
      small_frame_ = rows <= 1;
  }

  for (int y = 0; y < h; ++y) {
    if (!changed[y]) continue;
    int tail = w;  // from here on the row is plain blanks
    while (tail > 0 && plain_blank(s.cell(tail - 1, y))) --tail;
    for (int x = 0; x < w; ++x) {
      if (!full && same(s, x, y)) continue;
      const Cell& c = s.cell(x, y);
      if (x >= tail && w - x > 3) {
        begin_drawing(out);
        move_to(out, x, y);
        set_style(out, Style{}, {});
        out += "\x1b[K";
        for (int xx = x; xx < w; ++xx) store(s, xx, y);
        break;
      }
      if (c.width == 0) {  // drawn with the wide character on its left
        store(s, x, y);
        continue;
      }
      begin_drawing(out);
      move_to(out, x, y);
      set_style(out, c.style, s.link_url(c.link));
      out += c.text;
      store(s, x, y);
      cx_ += c.width;
      // At the right edge the terminal waits to wrap; position it anew.
      if (cx_ >= w) cx_ = -1;
    }
  }

  // The pen keeps the last style between frames (the next frame starts from
  // it, and the terminal's restore resets it); an open link is closed, so
  // that nothing written outside a frame becomes part of it.
  if (!link_.empty()) set_style(out, style_, {});
  if (s.cursor_visible()) {
    if (drawing_ || !cursor_shown_ || cx_ != s.cursor_x() || cy_ != s.cursor_y())
      move_to(out, s.cursor_x(), s.cursor_y());
    if (!cursor_shown_ || !cursor_known_) out += "\x1b[?25h";
    cursor_shown_ = true;
  } else if (cursor_shown_ || !cursor_known_) {
    out += "\x1b[?25l";
    cursor_shown_ = false;
  }
  cursor_known_ = true;
  if (out.empty()) return out;
  std::string frame;
  frame.reserve(out.size() + SYNC_BEGIN.size() + SYNC_END.size());
  frame += SYNC_BEGIN;
  frame += out;
  frame += SYNC_END;
  return frame;
}

}  // namespace kestrove::termkit
