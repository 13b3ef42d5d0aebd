#pragma once
// The model of a text editor, without any widget: lines of text, a cursor
// at (row, column) with columns counted in code points, a selection from an
// anchor to the cursor, editing that replaces the selection, motion by
// grapheme cluster, word and line, and soft wrapping at a width with up and
// down motion over the wrapped rows.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove_cli/termkit/canvas.hpp"

namespace kestrove::termkit {

/// A place in the text: line index and code point index in the line.
struct TextPos {
  int row = 0;
  int col = 0;
  bool operator==(const TextPos&) const = default;
  bool operator<(const TextPos& o) const { return row < o.row || (row == o.row && col < o.col); }
  bool operator<=(const TextPos& o) const { return !(o < *this); }
};

/// An editable text. Not thread-safe.
class EditorModel {
 public:
  /// A single-line model turns line breaks it is given into blanks.
  explicit EditorModel(bool multi_line = true);

  // --- text ---
  /// The text, lines joined by "\n".
  std::string text() const;
  /// Replaces the text; the cursor goes to its end, the selection is gone.
  void set_text(std::string_view text);
  int line_count() const { return static_cast<int>(lines_.size()); }
  const std::string& line(int row) const { return lines_[static_cast<std::size_t>(row)]; }
  /// Code points in a line.
  int line_length(int row) const;
  bool empty() const { return lines_.size() == 1 && lines_[0].empty(); }
  /// Grows with every change of the text.
  unsigned revision() const { return revision_; }

  // --- cursor and selection ---
  TextPos cursor() const { return cursor_; }
  /// Where the selection started (equal to the cursor when none).
  TextPos anchor() const { return anchor_; }
  /// Moves the cursor (clamped into the text); with select the anchor stays,
  /// so the selection grows; without it the selection is dropped.
  void set_cursor(TextPos pos, bool select = false);
  bool has_selection() const { return !(anchor_ == cursor_); }
  /// The selection, start before end.
  std::pair<TextPos, TextPos> selection() const;
  void select(TextPos from, TextPos to);
  void select_all();
  void clear_selection() { anchor_ = cursor_; }
  std::string selected_text() const;
  /// The text between two places (in either order).
  std::string text_range(TextPos a, TextPos b) const;
  /// pos moved into the text.
  TextPos clamp(TextPos pos) const;

  // --- editing (each replaces the selection first) ---
  /// Inserts text at the cursor ("\r\n" and "\r" become line breaks).
  void insert(std::string_view text);
  /// Deletes the selection, else the cluster before the cursor (joining
  /// lines at a line start). Answers whether anything was deleted.
  bool delete_backward();
  /// Deletes the selection, else the cluster after the cursor.
  bool delete_forward();
  bool delete_word_backward();
  bool delete_word_forward();
  bool delete_to_line_start();
  bool delete_to_line_end();
  /// Deletes the text between two places; the cursor goes to the first.
  void delete_range(TextPos a, TextPos b);

  // --- motion (select extends the selection) ---
  void move_left(bool select = false);
  void move_right(bool select = false);
  /// To the start of the word before the cursor.
  void move_word_left(bool select = false);
  /// Past the end of the word after the cursor.
  void move_word_right(bool select = false);
  void move_line_start(bool select = false);
  void move_line_end(bool select = false);
  void move_text_start(bool select = false);
  void move_text_end(bool select = false);
  /// One wrapped row up or down, keeping the column the cursor had in
  /// view; at the first (last) row to the start (end) of the text.
  void move_up(bool select = false);
  void move_down(bool select = false);
  /// n wrapped rows up or down.
  void move_rows(int n, bool select = false);

  // --- wrapping ---
  /// One wrapped row: line `row`, code points [start, end).
  struct VisualRow {
    int row = 0;
    int start = 0;
    int end = 0;
  };
  /// The width rows wrap at (cells); below 1 means no wrapping.
  void set_wrap_width(int width);
  int wrap_width() const { return wrap_width_; }
  /// The wrapped rows (one per line when not wrapping).
  const std::vector<VisualRow>& visual_rows() const;
  /// The wrapped row and cell column the cursor shows at.
  Point cursor_visual() const;
  /// The wrapped row and cell column of any place.
  Point visual_of(TextPos pos) const;
  /// The place shown at cell column x of wrapped row vrow (clamped).
  TextPos position_at(int vrow, int x) const;

 private:
  void replace_selection();
  void changed();
  void moved(TextPos pos, bool select, bool keep_x = false);
  // Code point column of the cluster boundary before (after) col.
  int prev_boundary(int row, int col) const;
  int next_boundary(int row, int col) const;
  TextPos word_left_of(TextPos p) const;
  TextPos word_right_of(TextPos p) const;

  bool multi_line_;
  std::vector<std::string> lines_{std::string()};
  TextPos cursor_, anchor_;
  int preferred_x_ = -1;  // cell column kept over up and down motion
  unsigned revision_ = 0;
  int wrap_width_ = 0;
  mutable std::vector<VisualRow> rows_;
  mutable bool rows_valid_ = false;
};

}  // namespace kestrove::termkit
