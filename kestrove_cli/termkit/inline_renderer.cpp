#include "kestrove_cli/termkit/inline_renderer.hpp"

#include <algorithm>

#include "kestrove_cli/termkit/ansi_text.hpp"

namespace kestrove::termkit {

namespace {

constexpr const char* SYNC_BEGIN = "\x1b[?2026h";
constexpr const char* SYNC_END = "\x1b[?2026l";

std::string csi(int n, char final_byte) { return "\x1b[" + std::to_string(n) + final_byte; }

// row cut to width cells, keeping its styles.
StyledText fit(const StyledText& row, int width) {
  if (text_width(row.text()) <= width) return row;
  const std::size_t cut = fit_prefix(row.text(), width);
  StyledText out;
  row.for_each_piece(0, cut, [&](std::string_view piece, const Style& style, std::uint32_t link) {
    out.append(piece, style, link ? std::string_view(StyledText::link_target_ref(link)) : std::string_view());
  });
  return out;
}

// row with every colour taken out and its attributes kept.
StyledText without_colour(const StyledText& row) {
  StyledText out;
  row.for_each_piece(0, row.text().size(), [&](std::string_view piece, const Style& style, std::uint32_t link) {
    Style plain;
    plain.attrs = style.attrs;
    out.append(piece, plain, link ? std::string_view(StyledText::link_target_ref(link)) : std::string_view());
  });
  return out;
}

}  // namespace

int InlineRenderer::lines_above_cursor() const {
  int lines = 0;
  for (int i = 0; i < cursor_row_ && i < static_cast<int>(widths_.size()); ++i)
    lines += std::max(1, (widths_[static_cast<std::size_t>(i)] + width_ - 1) / width_);
  return lines;
}

std::string InlineRenderer::erase() {
  std::string out = "\r";
  const int up = lines_above_cursor();
  if (up > 0) out += csi(up, 'A');
  out += "\x1b[J";
  widths_.clear();
  cursor_row_ = 0;
  return out;
}

std::string InlineRenderer::commit() {
  std::string out;
  const int below = static_cast<int>(widths_.size()) - 1 - cursor_row_;
  if (below > 0) out += csi(below, 'B');
  if (!widths_.empty()) out += "\r\n";
  widths_.clear();
  cursor_row_ = 0;
  return out;
}

void InlineRenderer::resized(int width) {
  // Rows drawn at the old width that no longer fit were wrapped by the
  // terminal; lines_above_cursor counts them at the new width.
  width_ = std::max(1, width);
}

std::string InlineRenderer::render(const std::vector<StyledText>& rows, int cursor_row, int cursor_col,
                                   int width, int height, bool ansi) {
  std::string out = SYNC_BEGIN;
  out += erase();
  width_ = std::max(1, width);
  std::size_t first = 0;
  const std::size_t room = static_cast<std::size_t>(std::max(1, height - 1));
  if (rows.size() > room) {
    // Keep the cursor's row in view: drop rows from the top first.
    first = std::min(rows.size() - room, static_cast<std::size_t>(std::max(0, cursor_row)));
  }
  const std::size_t last = std::min(rows.size(), first + room);
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out += "\r\n";
    StyledText row = fit(rows[i], width_);
    if (monochrome_) row = without_colour(row);
    // The block was cleared above, so rows need no erasing of their own (an
    // erase after a row that fills the line would take its last cell).
    out += to_ansi(row, ansi);
    widths_.push_back(text_width(row.text()));
  }
  if (widths_.empty()) widths_.push_back(0);
  cursor_row_ = std::clamp(cursor_row - static_cast<int>(first), 0, static_cast<int>(widths_.size()) - 1);
  const int up = static_cast<int>(widths_.size()) - 1 - cursor_row_;
  if (up > 0) out += csi(up, 'A');
  out += '\r';
  const int col = std::clamp(cursor_col, 0, width_ - 1);
  if (col > 0) out += csi(col, 'C');
  out += SYNC_END;
  return out;
}

}  // namespace kestrove::termkit
