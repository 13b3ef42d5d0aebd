#include "kestrove_cli/termkit/renderer.hpp"

#include <algorithm>
#include <optional>

#include "common/utf8.hpp"

namespace kestrove::termkit {

namespace {

constexpr std::string_view SYNC_BEGIN = "\x1b[?2026h";
constexpr std::string_view SYNC_END = "\x1b[?2026l";
// Frames up to this size are written without synchronized output.
constexpr std::size_t SMALL_FRAME_BYTES = 128;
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

// How many columns past its own width a terminal may draw a cluster of
// several code points (a skin-toned or joined emoji, a flag, a symbol with
// an emoji selector): terminals that measure code point by code point draw
// each part, those that measure clusters draw one glyph. 0 for clusters
// every terminal draws alike.
int cluster_spill(std::string_view text, int width) {
  if (text.size() < 2 || static_cast<unsigned char>(text[0]) < 0x80) return 0;
  int sum = 0, count = 0;
  bool emoji_selector = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = common::decode_cp(text, pos);
    sum += common::cp_width(cp);
    emoji_selector = emoji_selector || cp == U'\uFE0F';
    ++count;
  }
  if (count < 2) return 0;
  const int widest = std::max(sum, emoji_selector ? 2 : 0);
  return std::max(0, widest - width);
}

// The first code point of a cluster.
std::string_view first_cp(std::string_view text) {
  std::size_t pos = 0;
  (void)common::decode_cp(text, pos);
  return text.substr(0, pos);
}

}  // namespace

std::string sgr_transition(const Style& from, const Style& to) {
  if (from == to) return {};
  static constexpr std::pair<std::uint8_t, const char*> attr_codes[] = {
      {ATTR_BOLD, "1"}, {ATTR_DIM, "2"},     {ATTR_ITALIC, "3"},
      {ATTR_UNDERLINE, "4"}, {ATTR_REVERSE, "7"}, {ATTR_STRIKE, "9"}};
  // From base (with off already written to out) to `to`.
  auto finish = [&](std::string out, const Style& base) {
    for (const auto& [bit, code] : attr_codes) {
      if ((to.attrs & bit) && !(base.attrs & bit)) {
        if (out.back() != '[') out += ';';
        out += code;
      }
    }
    if (to.fg != base.fg) append_color(out, to.fg, false);
    if (to.bg != base.bg) append_color(out, to.bg, true);
    if (out.size() == 2) return std::string();
    out += 'm';
    return out;
  };
  const std::uint8_t off = from.attrs & ~to.attrs;
  if (!off) return finish("\x1b[", from);
  // Turning attributes off: with their own codes (bold and dim share one),
  // or from a reset, whichever is shorter.
  static constexpr std::pair<std::uint8_t, const char*> off_codes[] = {
      {ATTR_BOLD | ATTR_DIM, "22"}, {ATTR_ITALIC, "23"}, {ATTR_UNDERLINE, "24"},
      {ATTR_REVERSE, "27"},         {ATTR_STRIKE, "29"}};
  std::string codes = "\x1b[";
  Style base = from;
  for (const auto& [bits, code] : off_codes) {
    if (!(off & bits)) continue;
    if (codes.back() != '[') codes += ';';
    codes += code;
    base.attrs = static_cast<std::uint8_t>(base.attrs & ~bits);
  }
  std::string by_codes = finish(std::move(codes), base);
  std::string by_reset = finish("\x1b[0", Style{});
  return by_reset.size() <= by_codes.size() ? by_reset : by_codes;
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

void Renderer::advance_to(std::string& out, const Screen& s, int x, int y) {
  // A short run of cells that are already right, in the pen's style and
  // without a link, costs fewer bytes written again than skipped with a
  // cursor move (a space between two changed words: one byte, not three).
  if (y == cy_ && cx_ >= 0 && x > cx_ && x - cx_ <= 4 && link_.empty()) {
    const std::size_t move = x - cx_ == 1 ? 3 : 4;
    std::size_t bytes = 0;
    bool plain = true;
    for (int xx = cx_; xx < x && plain; ++xx) {
      const Cell& c = s.cell(xx, y);
      plain = c.width == 1 && c.link == 0 && pen_for(c.style) == style_ && same(s, xx, y);
      bytes += c.text.size();
    }
    if (plain && bytes <= move) {
      for (int xx = cx_; xx < x; ++xx) out += s.cell(xx, y).text;
      cx_ = x;
      return;
    }
  }
  move_to(out, x, y);
}

void Renderer::set_style(std::string& out, const Style& style, std::string_view link) {
  if (link != link_) {
    out += "\x1b]8;;";
    out += link;
    out += "\x1b\\";
    link_.assign(link);
  }
  const Style pen = pen_for(style);
  out += sgr_transition(style_, pen);
  style_ = pen;
}

void Renderer::begin_drawing(std::string& out) {
  if (drawing_) return;
  drawing_ = true;
  // Without synchronized output a visible cursor would flicker across the
  // screen while cells are written. A frame that changes one row (a streamed
  // chunk, a key typed) or two (and the busy line's spinner), also once a
  // scroll moved the rest, leaves it on: it is one short write that moves
  // the cursor there and back, and hiding and showing it would cost more
  // than the text.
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

  // Rows are compared a block of columns at a time, so that a row which
  // moved and also changed in a few cells (a scroll bar beside a transcript,
  // whose thumb moves as the transcript grows) still counts as moved: the
  // scroll brings it, and the cells that differ are drawn after it. The
  // count of differing blocks stands for the cost of drawing a row.
  constexpr int BLOCK = 8;
  const int nb = (w + BLOCK - 1) / BLOCK;
  std::vector<std::uint64_t> hn(static_cast<std::size_t>(h) * nb), ho(hn.size()), hb(static_cast<std::size_t>(nb));
  const Cell blank{};
  for (int b = 0; b < nb; ++b) {
    std::uint64_t c = 14695981039346656037ull;
    for (int x = b * BLOCK; x < std::min(w, (b + 1) * BLOCK); ++x) c = cell_hash(c, blank, {});
    hb[b] = c;
  }
  for (int y = 0; y < h; ++y)
    for (int b = 0; b < nb; ++b) {
      std::uint64_t a = 14695981039346656037ull, c = a;
      for (int x = b * BLOCK; x < std::min(w, (b + 1) * BLOCK); ++x) {
        const Cell& n = s.cell(x, y);
        a = cell_hash(a, n, s.link_url(n.link));
        const Cell& p = prev_.at(x, y);
        c = cell_hash(c, p, prev_.url(p.link));
      }
      hn[static_cast<std::size_t>(y) * nb + b] = a;
      ho[static_cast<std::size_t>(y) * nb + b] = c;
    }
  // Blocks of new row i that differ from old row j (j < 0: a blank row).
  auto diff = [&](int i, int j) {
    const std::uint64_t* n = &hn[static_cast<std::size_t>(i) * nb];
    const std::uint64_t* o = j < 0 ? hb.data() : &ho[static_cast<std::size_t>(j) * nb];
    int d = 0;
    for (int b = 0; b < nb; ++b) d += n[b] != o[b];
    return d;
  };
  // stay: drawing row i without a scroll; blanked[i]: the gains of rows
  // before i when a scroll blanks them.
  std::vector<int> stay(static_cast<std::size_t>(h)), blanked(static_cast<std::size_t>(h) + 1, 0);
  for (int i = 0; i < h; ++i) {
    stay[i] = changed[i] ? std::max(1, diff(i, i)) : 0;
    blanked[i + 1] = blanked[i] + stay[i] - diff(i, -1);
  }

  // For every shift k (new row i shows old row i + k), the block of rows
  // to scroll that saves the most: rows brought by the scroll gain what
  // drawing them costs less what still differs; the |k| rows a scroll
  // blanks at the block's trailing end gain what drawing them over a blank
  // costs less.
  int best_k = 0, best_top = 0, best_bottom = 0, best_gain = 0;
  std::vector<int> gain(static_cast<std::size_t>(h));
  for (int k = 1 - h; k < h; ++k) {
    if (k == 0) continue;
    const int m = k > 0 ? k : -k;
    for (int i = std::max(0, -k); i < std::min(h, h - k); ++i) gain[i] = stay[i] - diff(i, i + k);
    if (k > 0) {
      // Rows t..e move up from t+k..e+k; rows e+1..e+k are blanked.
      int run = 0, run_start = 0;
      for (int e = 0; e + k < h; ++e) {
        if (run <= 0) {
          run = 0;
          run_start = e;
        }
        run += gain[e];
        const int tail = blanked[e + k + 1] - blanked[e + 1];
        if (run + tail > best_gain) {
          best_gain = run + tail;
          best_k = k;
          best_top = run_start;
          best_bottom = e + k;
        }
      }
    } else {
      // Rows s..b move down from s-m..b-m; rows s-m..s-1 are blanked.
      int run = 0, run_end = h - 1;
      for (int st = h - 1; st - m >= 0; --st) {
        if (run <= 0) {
          run = 0;
          run_end = st;
        }
        run += gain[st];
        const int head = blanked[st] - blanked[st - m];
        if (run + head > best_gain) {
          best_gain = run + head;
          best_k = k;
          best_top = st - m;
          best_bottom = run_end;
        }
      }
    }
  }
  // A scroll costs about as much as writing a few blocks of a row.
  if (best_gain < 3) return false;

  const int k = best_k;
  const int top = best_top, bottom = best_bottom;
  const int m = k > 0 ? k : -k;
  // The rows a scroll brings in are blank in the pen's colours (terminals
  // erase with the current background): take the style most of the new
  // screen's blanks there have, so that those need no drawing after.
  const int in_first = k > 0 ? bottom - m + 1 : top;
  Cell fill;
  {
    std::vector<std::pair<Style, int>> seen;
    for (int y = in_first; y < in_first + m; ++y)
      for (int x = 0; x < w; ++x) {
        const Cell& c = s.cell(x, y);
        if (c.width != 1 || c.link != 0 || c.text != " " || c.style.attrs != 0) continue;
        auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == c.style; });
        if (it == seen.end()) {
          if (seen.size() < 8) seen.emplace_back(c.style, 1);
        } else {
          ++it->second;
        }
      }
    auto most = std::max_element(seen.begin(), seen.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most != seen.end()) fill.style = most->first;
  }
  set_style(out, fill.style, {});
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
    for (int r = bottom - m + 1; r <= bottom; ++r) std::fill(row(r), row(r) + w, fill);
  } else {
    for (int r = bottom; r >= top + m; --r) std::copy(row(r - m), row(r - m) + w, row(r));
    for (int r = top; r < top + m; ++r) std::fill(row(r), row(r) + w, fill);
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
    saved_ = false;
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
  int rows = h;
  // The pen and the cursor as the last frame left them (a scroll changes
  // what the renderer knows of them).
  const Style pen_before = style_;
  const int cx_before = cx_, cy_before = cy_;
  std::string scroll;
  if (!full) {
    rows = 0;
    for (int y = 0; y < h; ++y) rows += changed[y] = row_changed(s, y);
    if (scroll_regions_ && try_scroll(s, changed, scroll)) {
      rows = 0;
      for (int y = 0; y < h; ++y) rows += changed[y] = row_changed(s, y);
    }
    small_frame_ = rows <= 2;
  }

  // In a frame of a few rows (a streamed chunk, with a wrap, the spinner or
  // a scroll bar's cells beside it) the cells in the style of most of the
  // changed text are drawn last, so that the pen ends the frame in it and
  // the next chunk's frame needs no change of colours.
  std::optional<Style> last;
  if (!full && rows <= 4) {
    std::vector<std::pair<Style, int>> seen;
    for (int y = 0; y < h; ++y)
      for (int x = 0; changed[y] && x < w; ++x) {
        const Cell& c = s.cell(x, y);
        if (c.width == 0 || c.text == " " || same(s, x, y)) continue;
        auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == c.style; });
        if (it != seen.end()) ++it->second;
        else if (seen.size() < 16) seen.emplace_back(c.style, 1);
      }
    auto most = std::max_element(seen.begin(), seen.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (most != seen.end()) last = most->first;
  }

  // When the pen is already in that style (the last frame ended in it),
  // the terminal saves the cursor at the first of those cells before the
  // other cells are drawn and returns there after them, pen and all: two
  // short sequences instead of a move and a change back to that style (up
  // to 36 bytes with 24-bit colours), in a frame that draws a scroll bar's
  // cells or a spinner beside streamed text.
  std::optional<std::pair<int, int>> resume_at;
  if (last && pen_before == *last && link_.empty()) {
    std::optional<std::pair<int, int>> first_last;
    bool others = false;
    for (int y = 0; y < h && !(first_last && others); ++y)
      for (int x = 0; changed[y] && x < w; ++x) {
        const Cell& c = s.cell(x, y);
        if (c.width == 0 || same(s, x, y)) continue;
        if (c.style == *last) {
          if (!first_last) first_last = {x, y};
        } else {
          others = true;
        }
      }
    if (first_last && others) resume_at = first_last;
  }
  if (!scroll.empty() || resume_at) begin_drawing(out);  // the cursor is hidden first unless few rows are left
  if (resume_at) {
    // Before the scroll, which moves the cursor; the pen is still the last
    // frame's.
    const Style pen = style_;
    cx_ = cx_before;
    cy_ = cy_before;
    move_to(out, resume_at->first, resume_at->second);
    out += "\x1b" "7";
    saved_ = true;
    saved_shown_ = cursor_shown_;  // and so it stays until the return
    saved_x_ = resume_at->first;
    saved_y_ = resume_at->second;
    saved_style_ = pen_before;
    style_ = pen;
    if (!scroll.empty()) cx_ = cy_ = -1;
  }
  out += scroll;

  // Per row, cells before this column are drawn again even when unchanged
  // (in either pass): the terminal may have drawn a cluster over them.
  std::vector<int> redraw(static_cast<std::size_t>(h), 0);
  for (int pass = 0; pass < (last ? 2 : 1); ++pass) {
    if (pass == 1 && resume_at) {
      if (!link_.empty()) set_style(out, style_, {});
      out += "\x1b" "8";
      cx_ = saved_x_;
      cy_ = saved_y_;
      style_ = saved_style_;
    }
    for (int y = 0; y < h; ++y) {
      if (!changed[y]) continue;
      int tail = w;  // from here on the row is plain blanks
      while (tail > 0 && plain_blank(s.cell(tail - 1, y))) --tail;
      int& redraw_until = redraw[static_cast<std::size_t>(y)];
      for (int x = 0; x < w; ++x) {
        if (!full && x >= redraw_until && same(s, x, y)) continue;
        const Cell& c = s.cell(x, y);
        if (c.width == 0) {  // drawn with the wide character on its left
          store(s, x, y);
          continue;
        }
        if (last && (c.style == *last) != (pass == 1)) continue;
        if (x >= tail && w - x > 3) {
          begin_drawing(out);
          move_to(out, x, y);
          set_style(out, Style{}, {});
          out += "\x1b[K";
          for (int xx = x; xx < w; ++xx) store(s, xx, y);
          break;
        }
        begin_drawing(out);
        advance_to(out, s, x, y);
        set_style(out, c.style, s.link_url(c.link));
        const int spill = cluster_spill(c.text, c.width);
        if (spill == 0) {
          out += c.text;
        } else if (x + c.width + spill > w) {
          // Drawn wider it would wrap onto the next row: its first code
          // point alone is as wide everywhere.
          out += first_cp(c.text);
        } else {
          // Where the terminal leaves the cursor is not known, and what it
          // drew past the cell is written over with what the screen holds.
          out += c.text;
          redraw_until = std::max(redraw_until, x + c.width + spill);
        }
        store(s, x, y);
        cx_ += c.width;
        // At the right edge the terminal waits to wrap; position it anew.
        if (cx_ >= w || spill > 0) cx_ = -1;
      }
    }
  }

  // The pen keeps the last style between frames (the next frame starts from
  // it, and the terminal's restore resets it); an open link is closed, so
  // that nothing written outside a frame becomes part of it.
  if (!link_.empty()) set_style(out, style_, {});
  if (s.cursor_visible()) {
    const int x = s.cursor_x(), y = s.cursor_y();
    bool moved = false;
    if (cx_ == x && cy_ == y) {
    } else if (saved_ && saved_shown_ && saved_x_ == x && saved_y_ == y && saved_style_ == style_ &&
               link_.empty()) {
      // Back to the saved place (the composer's cursor between streamed
      // chunks) with the pen as it is.
      out += "\x1b" "8";
      cx_ = x;
      cy_ = y;
    } else {
      move_to(out, x, y);
      moved = true;
    }
    if (!cursor_shown_ || !cursor_known_) out += "\x1b[?25h";
    cursor_shown_ = true;
    if (moved && link_.empty()) {
      // Saved with the cursor shown: some terminals restore its visibility
      // too, and it is shown wherever this place is returned to.
      out += "\x1b" "7";
      saved_ = true;
      saved_shown_ = true;
      saved_x_ = x;
      saved_y_ = y;
      saved_style_ = style_;
    }
  } else if (cursor_shown_ || !cursor_known_) {
    out += "\x1b[?25l";
    cursor_shown_ = false;
  }
  cursor_known_ = true;
  // A frame of a few dozen bytes (a streamed chunk, with a wrap or a
  // spinner's step) goes out in one write, reaches the terminal in one read
  // and is drawn whole: the synchronized-output markers (16 bytes) would be
  // a third of it and guard nothing.
  if (out.size() <= SMALL_FRAME_BYTES) return out;
  std::string frame;
  frame.reserve(out.size() + SYNC_BEGIN.size() + SYNC_END.size());
  frame += SYNC_BEGIN;
  frame += out;
  frame += SYNC_END;
  return frame;
}

}  // namespace kestrove::termkit
