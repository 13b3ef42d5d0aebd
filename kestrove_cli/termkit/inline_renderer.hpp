#pragma once
// The inline renderer: draws a small block of rows (a prompt, a menu, a
// toolbar) at the bottom of the terminal's scroll-back, relative to the
// cursor, instead of at absolute screen positions. Output printed above the
// block pushes it down; everything printed stays in the scroll-back. Each
// frame erases the block it drew before and draws the new one inside one
// synchronized-output block, so the terminal shows no half frame.
#include <string>
#include <vector>

#include "kestrove_cli/termkit/text_layout.hpp"

namespace kestrove::termkit {

/// Turns frames of the bottom block into terminal output. Not thread-safe:
/// the thread that owns the terminal uses it.
class InlineRenderer {
 public:
  /// The bytes that replace the block drawn last with rows (each at most
  /// width cells; longer rows are cut) and leave the cursor at (cursor_row,
  /// cursor_col) of the new block. Rows beyond the screen's height are left
  /// out from the top, keeping the cursor's row.
  std::string render(const std::vector<StyledText>& rows, int cursor_row, int cursor_col, int width,
                     int height, bool ansi = true);

  /// The bytes that erase the block and leave the cursor at its first
  /// column, where the block began; output written there next takes its
  /// place. The next render starts a fresh block.
  std::string erase();

  /// The bytes that leave the block as it is in the scroll-back and put the
  /// cursor at the start of the line below it.
  std::string commit();

  /// The terminal changed width: rows it re-wrapped now take more lines, so
  /// the next erase goes up as far as they reach.
  void resized(int width);

  /// Rows of the current block (0 when none is drawn).
  int rows() const { return static_cast<int>(widths_.size()); }

  /// Whether colours are left out of the output (NO_COLOR): rows keep their
  /// attributes (bold, reverse, underline...) but no colour code is written.
  void set_monochrome(bool on) { monochrome_ = on; }

 private:
  // Terminal lines from the block's top to the cursor's line.
  int lines_above_cursor() const;

  std::vector<int> widths_;  // cells of each drawn row
  int cursor_row_ = 0;
  int width_ = 80;
  bool monochrome_ = false;
};

}  // namespace kestrove::termkit
