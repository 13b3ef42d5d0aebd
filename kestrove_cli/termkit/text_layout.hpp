#pragma once
// Measuring and wrapping text the way the cell screen draws it: text splits
// into grapheme clusters, a cluster is as wide as its first code point (at
// most 2 cells), a control character takes one cell, and a cluster that
// starts with a zero-width code point takes none. Styled text is literal
// text with style runs; nothing in it is ever read as markup.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_cli/termkit/screen.hpp"

namespace kestrove::termkit {

/// One grapheme cluster of a text: bytes [begin, end), its cell width and
/// whether it is white space (a blank or a tab) that a line may break after.
struct Cluster {
  std::size_t begin = 0;
  std::size_t end = 0;
  int width = 0;
  bool space = false;
};

/// Answers the cluster that starts at byte pos (pos < text.size()).
/// Thread-safe (pure).
Cluster next_cluster(std::string_view text, std::size_t pos);

/// The clusters of text (a line break is a cluster of width 1 too; callers
/// split lines first). Pure.
std::vector<Cluster> clusters(std::string_view text);

/// Cell width of text as the screen draws it. Pure.
int text_width(std::string_view text);

/// The longest prefix of text that fits in max_width cells, in bytes. Pure.
std::size_t fit_prefix(std::string_view text, int max_width);

/// text cut to max_width cells, ending in "…" when it was cut. Pure.
std::string truncate(std::string_view text, int max_width);

/// One row of wrapped text: the bytes [begin, end) shown on it, and where
/// the next row starts (after the line break or the blanks the row kept).
struct RowSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t next = 0;
  bool hard_end = false;  // the row ends at a line break or the text's end
};

/// Lays out the row that starts at byte start of text, at most width cells
/// wide (width < 1 counts as 1). With wrap, the row breaks after the last
/// blank that lets the next word start the following row, or inside a word
/// longer than the row; blanks that overflow the row stay on it (they are
/// clipped when drawn). Without wrap, the row runs to the line break. Pure.
RowSpan next_row(std::string_view text, std::size_t start, int width, bool wrap = true);

/// All rows of text at width (at least one, also for ""). Pure.
std::vector<RowSpan> wrap_rows(std::string_view text, int width, bool wrap = true);

/// Number of rows of text at width. Pure.
int count_rows(std::string_view text, int width, bool wrap = true);

/// Interns a hyperlink target for style runs; 0 stands for none. Thread-safe.
std::uint32_t intern_link(std::string_view url);
/// The target of an interned link ("" for 0 or an unknown id). Thread-safe.
std::string link_target(std::uint32_t id);

/// Literal text with style runs. Cheap for unstyled text (no runs kept).
/// Not thread-safe; may be built on any thread and handed over.
class StyledText {
 public:
  struct Run {
    std::uint32_t begin = 0;  // byte where the run starts
    Style style;
    std::uint32_t link = 0;  // interned hyperlink, 0 for none
  };

  StyledText() = default;
  /// Plain text in one style.
  explicit StyledText(std::string text, const Style& style = {}, std::string_view link = {});

  /// Appends literal text in style (an optional hyperlink).
  StyledText& append(std::string_view text, const Style& style = {}, std::string_view link = {});
  /// Appends another styled text.
  StyledText& append(const StyledText& other);

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  void clear();

  /// The runs; at least one when the text is not empty.
  const std::vector<Run>& runs() const { return runs_; }

  /// Calls fn(piece, style, link) for the styled pieces of bytes [begin,
  /// end), in order.
  template <class F>
  void for_each_piece(std::size_t begin, std::size_t end, F&& fn) const {
    if (begin >= end) return;
    std::size_t i = run_index(begin);
    while (begin < end && i < runs_.size()) {
      std::size_t run_end = i + 1 < runs_.size() ? runs_[i + 1].begin : text_.size();
      std::size_t stop = run_end < end ? run_end : end;
      if (stop > begin) fn(std::string_view(text_).substr(begin, stop - begin), runs_[i].style, runs_[i].link);
      begin = stop;
      ++i;
    }
  }

  /// Draws bytes [begin, end) from column x of row y of a canvas-like
  /// target with put_text(x, y, text, style, link) answering the next x;
  /// answers the next x. base is merged under each run's style.
  template <class Target>
  int draw(Target& target, int x, int y, std::size_t begin, std::size_t end, const Style& base = {}) const {
    for_each_piece(begin, end, [&](std::string_view piece, const Style& style, std::uint32_t link) {
      x = target.put_text(x, y, piece, merge(base, style), link ? std::string_view(link_target_ref(link)) : std::string_view());
    });
    return x;
  }

  /// Style b over a: b's colours where set, attributes combined.
  static Style merge(const Style& a, const Style& b);
  /// The target of an interned link, by reference (stable). Thread-safe.
  static const std::string& link_target_ref(std::uint32_t id);

 private:
  std::size_t run_index(std::size_t byte) const;

  std::string text_;
  std::vector<Run> runs_;
};

}  // namespace kestrove::termkit
