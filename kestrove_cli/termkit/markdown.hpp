#pragma once
// Markdown drawn as styled terminal rows at a width: headings, paragraphs
// with emphasis, strong text, strike-through, inline code and links (as
// hyperlinks, with their address after the text), block quotes, bullet,
// numbered and task lists with hanging indents, code blocks, rules and
// tables. Parsing is CommonMark with the GitHub extensions (cmark-gfm).
// Text is literal: nothing in it is read as terminal markup.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_cli/termkit/highlight.hpp"
#include "kestrove_cli/termkit/log_view.hpp"
#include "kestrove_cli/termkit/text_layout.hpp"
#include "kestrove_cli/termkit/widget.hpp"

namespace kestrove::termkit {

/// The styles Markdown is drawn with. An unset colour inherits.
struct MarkdownPalette {
  Style text;            // paragraphs
  Style heading[6];      // levels 1 to 6
  Style h1_rule;         // the rule under a level-1 heading
  bool h1_rule_shown = true;
  Style block_quote;     // quoted text and its bar
  Style inline_code;
  Style code_block;      // fenced and indented code
  /// Fenced code whose info string names a known language (and unified
  /// diffs) is coloured with this theme; unset: code_block alone.
  bool highlight_code = false;
  CodeTheme code_theme = CodeTheme::ansi_dark();
  Style link;            // link text
  Style link_address;    // the address shown after a link's text
  Style rule;            // horizontal rules
  Style bullet;          // bullets and item numbers
  Style emphasis;
  Style strong;
  Style strike;
  Style table_header;
  Style table_border;

  /// The toolkit's palette (bold headings, italic quotes, underlined links).
  static MarkdownPalette defaults();
  bool operator==(const MarkdownPalette&) const = default;
};

/// Renders markdown into rows of at most width cells (no row holds a line
/// break). Never throws; text that is not valid Markdown shows as written.
/// Thread-safe.
std::vector<StyledText> render_markdown(std::string_view markdown, int width,
                                        const MarkdownPalette& palette = MarkdownPalette::defaults());

/// A transcript entry showing Markdown, rendered again for each new width.
class MarkdownItem : public LogItem {
 public:
  explicit MarkdownItem(std::string markdown = {}, MarkdownPalette palette = MarkdownPalette::defaults(),
                        TextLook look = {});
  const std::string& markdown() const { return markdown_; }
  void set_markdown(std::string markdown);

  int measure(int width) override;
  void render(Canvas& canvas, int width, int first, int count, const Style& base) override;
  std::string row_text(int width, int row, bool* continues) const override;
  int text_x(int width, int row) const override;
  /// The rendered rows are kept only while the item is among the view's
  /// recently drawn ones.
  void evict_drawn() override;

 private:
  const std::vector<StyledText>& rows(int width);
  std::string markdown_;
  // Shared by the items drawn with equal palettes.
  std::shared_ptr<const MarkdownPalette> palette_;
  TextLook look_;
  int width_ = -1;
  int count_ = 0;  // rows at width_
  std::vector<StyledText> rows_;
};

/// A widget showing Markdown (its height fits the rendered rows).
class Markdown : public Widget {
 public:
  explicit Markdown(std::string markdown = {}, std::string id = {});
  void update(std::string markdown);
  void set_palette(const MarkdownPalette& palette);
  const std::string& markdown() const { return markdown_; }

  int content_height(int width) override;
  void render(Canvas& canvas) override;

 private:
  const std::vector<StyledText>& rows_at(int width);
  std::string markdown_;
  MarkdownPalette palette_ = MarkdownPalette::defaults();
  int width_ = -1;
  std::vector<StyledText> rows_;
};

}  // namespace kestrove::termkit
