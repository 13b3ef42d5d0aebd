#pragma once
// The diff renderer: keeps the last frame it drew and turns the next screen
// into the bytes that change only the cells that differ, wrapped in one
// synchronized-output block. It never clears the screen; a block of rows
// that moved up or down (a transcript that scrolls) is moved with a scroll
// region instead of being redrawn, also when some of their cells changed
// on the way (a scroll bar beside them).
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrove_cli/termkit/screen.hpp"

namespace kestrove::termkit {

/// SGR parameters that switch the terminal from style `from` to `to`
/// ("" when they are equal), e.g. "\x1b[1;38;2;217;119;87m".
std::string sgr_transition(const Style& from, const Style& to);

/// Turns screens into terminal output. Not thread-safe: the UI thread owns it.
class Renderer {
 public:
  Renderer() = default;

  /// The bytes that bring the terminal from the previous frame to screen
  /// ("" when nothing changed). The first frame, and the first after
  /// invalidate() or a size change, writes every cell.
  std::string render(const Screen& screen);

  /// Forgets what the terminal shows: the next frame writes every cell.
  /// Call it after a resize or when something else wrote to the terminal.
  void invalidate() { valid_ = false; }

  /// Whether moved blocks of rows are scrolled rather than redrawn (on by
  /// default; terminals without scroll regions are rare).
  void set_scroll_regions(bool on) { scroll_regions_ = on; }

  /// Whether colours are left out of the output (NO_COLOR): cells keep
  /// their attributes (bold, reverse, underline...) but no colour code of
  /// any kind is written.
  void set_monochrome(bool on) {
    if (on != monochrome_) valid_ = false;
    monochrome_ = on;
  }

 private:
  struct Prev {
    int width = 0, height = 0;
    std::vector<Cell> cells;  // link ids index links
    std::vector<std::string> links;
    std::unordered_map<std::string, std::uint32_t> link_ids;
    Cell& at(int x, int y) { return cells[static_cast<std::size_t>(y) * width + x]; }
    std::string_view url(std::uint32_t id) const {
      return id == 0 || id > links.size() ? std::string_view{} : std::string_view(links[id - 1]);
    }
    std::uint32_t intern(std::string_view url);
  };

  bool same(const Screen& s, int x, int y);
  void store(const Screen& s, int x, int y);
  bool row_changed(const Screen& s, int y);
  // Moves a block of rows with a scroll region when that saves redrawing
  // several changed rows, writing the sequence to out; answers whether it
  // did.
  bool try_scroll(const Screen& s, const std::vector<char>& changed, std::string& out);
  void move_to(std::string& out, int x, int y);
  // move_to for a cell about to be written: across a few unchanged cells
  // of the same row, writes them again when that is shorter.
  void advance_to(std::string& out, const Screen& s, int x, int y);
  void set_style(std::string& out, const Style& style, std::string_view link);
  // What the terminal is told for a cell's style (its colours dropped when
  // monochrome).
  Style pen_for(Style style) const {
    if (monochrome_) style.fg = style.bg = Color{};
    return style;
  }
  void begin_drawing(std::string& out);

  Prev prev_;
  bool valid_ = false;
  bool scroll_regions_ = true;
  bool monochrome_ = false;
  // What the terminal is in while a frame is written.
  int cx_ = -1, cy_ = -1;
  Style style_;
  std::string link_;
  bool cursor_shown_ = false;
  bool cursor_known_ = false;
  bool drawing_ = false;
  bool small_frame_ = false;  // this frame changes at most two rows (after a scroll)
  // What the terminal saved with its save-cursor sequence (ESC 7), which
  // keeps the position and the pen: returning there, pen and all, costs two
  // bytes (ESC 8). Only the renderer saves; a full frame forgets it.
  bool saved_ = false;
  bool saved_shown_ = false;  // the cursor was shown when saved
  int saved_x_ = 0, saved_y_ = 0;
  Style saved_style_;
};

}  // namespace kestrove::termkit
