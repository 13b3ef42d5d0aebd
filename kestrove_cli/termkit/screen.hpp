#pragma once
// The cell screen: a grid of cells, each holding one grapheme cluster with
// its display width and style. A wide character takes two cells: the first
// holds the cluster (width 2), the second is its continuation (width 0).
// Text put on the screen never carries control characters, so nothing
// written from outside text can act on the terminal.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrove::termkit {

/// A colour: the terminal's default, one of the 256 indexed colours, or RGB.
struct Color {
  enum class Kind : std::uint8_t { none, indexed, rgb };
  Kind kind = Kind::none;
  std::uint8_t r = 0, g = 0, b = 0;  // for indexed, r is the index

  static constexpr Color default_color() { return {}; }
  static constexpr Color index(std::uint8_t i) { return {Kind::indexed, i, 0, 0}; }
  static constexpr Color rgb_of(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {Kind::rgb, r, g, b};
  }
  /// Parses "#rrggbb"; the default colour when text is not of that form.
  static Color hex(std::string_view text);

  bool operator==(const Color&) const = default;
};

/// Attribute bits of a style.
enum Attr : std::uint8_t {
  ATTR_BOLD = 1,
  ATTR_DIM = 2,
  ATTR_ITALIC = 4,
  ATTR_UNDERLINE = 8,
  ATTR_REVERSE = 16,
  ATTR_STRIKE = 32,
};

/// Colours and attributes of a cell (the hyperlink is kept on the cell).
struct Style {
  Color fg;
  Color bg;
  std::uint8_t attrs = 0;

  bool operator==(const Style&) const = default;
};

/// One cell. width 1 or 2 for a cluster, 0 for the right half of a wide one.
struct Cell {
  std::string text = " ";
  Style style;
  std::uint32_t link = 0;  // hyperlink id of the owning screen, 0 for none
  std::uint8_t width = 1;
};

/// A grid of cells. Not thread-safe: one thread draws it.
class Screen {
 public:
  Screen(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }

  /// Changes the size; cells inside both sizes keep their content.
  void resize(int width, int height);
  /// Blanks every cell and forgets hyperlinks; the cursor is hidden.
  void clear();

  /// The cell at (x, y); both must be inside the screen.
  const Cell& cell(int x, int y) const { return cells_[static_cast<std::size_t>(y) * width_ + x]; }

  /// Writes text from column x of row y, clipped at the right edge, and
  /// answers the column after the last cell written. The text is split into
  /// grapheme clusters; a cluster's width is that of its first code point;
  /// control characters show as U+FFFD (a tab as a blank); a wide cluster
  /// that does not fit in the last column becomes a blank. A link (URL) of
  /// "" means none; a link with control characters is dropped.
  int put_text(int x, int y, std::string_view text, const Style& style = {},
               std::string_view link = {});

  /// Fills a rectangle (clipped to the screen) with blanks of style.
  void fill(int x, int y, int w, int h, const Style& style = {});

  /// Where the terminal cursor goes after a frame, and whether it shows.
  void set_cursor(int x, int y, bool visible = true);
  int cursor_x() const { return cursor_x_; }
  int cursor_y() const { return cursor_y_; }
  bool cursor_visible() const { return cursor_visible_; }

  /// The URL of hyperlink id (empty for 0 or an unknown id).
  std::string_view link_url(std::uint32_t id) const;
  /// The id of url on this screen, adding it when new (0 for "").
  std::uint32_t link_id(std::string_view url);

  /// The text of row y with wide characters once and trailing blanks kept
  /// (for tests and logs).
  std::string row_text(int y) const;

 private:
  Cell& at(int x, int y) { return cells_[static_cast<std::size_t>(y) * width_ + x]; }
  // Blanks the half of a wide character that is left over when (x, y) is
  // overwritten.
  void break_wide(int x, int y);
  void set_cell(int x, int y, std::string text, int width, const Style& style, std::uint32_t link);

  int width_;
  int height_;
  std::vector<Cell> cells_;
  int cursor_x_ = 0, cursor_y_ = 0;
  bool cursor_visible_ = false;
  std::vector<std::string> links_;  // id - 1 -> url
  std::unordered_map<std::string, std::uint32_t> link_ids_;
};

}  // namespace kestrove::termkit
