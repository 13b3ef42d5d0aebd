#include "kestrove_cli/termkit/markdown.hpp"

#include <algorithm>
#include <mutex>

#include "common/module.hpp"
#include "kestrove_cli/termkit/markdown_module.hpp"

namespace kestrove::termkit {

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

namespace mm = markdown_module;
using Node = mm::Node;

std::string_view type_of(const Node* n) { return n->type ? std::string_view(n->type) : std::string_view(); }

std::string_view literal_of(const Node* n) {
  return n->literal ? std::string_view(n->literal) : std::string_view();
}

// The CommonMark module: the copy linked into this program (tests, the
// toolkit's demos), else the one installed beside it; null when neither
// can be had, and the text is then shown as written.
mm::Library* parser() {
  static std::once_flag once;
  static mm::Library* lib = nullptr;
  std::call_once(once, [] {
    try {
      mm::EntryFn entry = &kestrove_markdown_library;
      if (!entry) entry = reinterpret_cast<mm::EntryFn>(common::module_symbol("markdown", mm::ENTRY));
      lib = entry(mm::VERSION);
    } catch (...) {
      lib = nullptr;
    }
  });
  return lib;
}

// The parsed document, freed on every way out; root() is null when the
// module is missing.
struct Document {
  mm::Document* doc = nullptr;
  explicit Document(std::string_view md) {
    if (mm::Library* lib = parser()) doc = lib->parse(md.data(), md.size());
  }
  ~Document() {
    if (doc) doc->release();
  }
  const Node* root() const { return doc ? doc->root() : nullptr; }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
};

// t cut to width cells, ending in "…" when cut.
StyledText fit_styled(const StyledText& t, int width) {
  if (text_width(t.text()) <= width) return t;
  StyledText out;
  if (width <= 0) return out;
  const std::size_t keep = fit_prefix(t.text(), width - 1);
  Style last;
  t.for_each_piece(0, keep, [&](std::string_view piece, const Style& s, std::uint32_t link) {
    out.append(piece, s, StyledText::link_target_ref(link));
    last = s;
  });
  out.append("…", last);
  return out;
}

class Writer {
 public:
  explicit Writer(const MarkdownPalette& p) : p_(p) {}

  // The block children of parent at width, a blank row between blocks
  // (none inside a tight list item).
  std::vector<StyledText> blocks(const Node* parent, int width, const Style& base, bool tight) {
    std::vector<StyledText> rows;
    bool first = true;
    for (const Node* c = parent->first_child; c; c = c->next) {
      auto r = block(c, width, base, tight);
      if (r.empty()) continue;
      if (!first && !tight) rows.emplace_back();
      rows.insert(rows.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
      first = false;
    }
    return rows;
  }

 private:
  std::vector<StyledText> block(const Node* n, int width, const Style& base, bool tight) {
    width = std::max(width, 1);
    const std::string_view type = type_of(n);
    std::vector<StyledText> rows;
    if (type == "paragraph") {
      wrap(inlines(n, StyledText::merge(base, p_.text), {}), width, rows);
    } else if (type == "heading") {
      const int level = std::clamp(n->heading_level, 1, 6);
      const Style s = StyledText::merge(base, p_.heading[level - 1]);
      wrap(inlines(n, s, {}), width, rows);
      if (level == 1 && p_.h1_rule_shown) rows.emplace_back(repeat("─", width), StyledText::merge(base, p_.h1_rule));
    } else if (type == "block_quote") {
      const Style s = StyledText::merge(base, p_.block_quote);
      for (auto& r : blocks(n, width - 2, s, false)) {
        StyledText row("▌ ", s);
        row.append(r);
        rows.push_back(std::move(row));
      }
    } else if (type == "list") {
      list(n, width, base, rows);
    } else if (type == "code_block") {
      const char* info = n->fence_info;
      code(literal_of(n), info ? info : "", width, StyledText::merge(base, p_.code_block), rows);
    } else if (type == "html_block") {
      code(literal_of(n), "", width, StyledText::merge(base, p_.text), rows);
    } else if (type == "thematic_break") {
      rows.emplace_back(repeat("─", width), StyledText::merge(base, p_.rule));
    } else if (type == "table") {
      table(n, width, base, rows);
    } else {
      // Anything else: its blocks, or its inline text.
      rows = blocks(n, width, base, tight);
      if (rows.empty()) wrap(inlines(n, StyledText::merge(base, p_.text), {}), width, rows);
    }
    return rows;
  }

  StyledText inlines(const Node* parent, const Style& style, const std::string& link) {
    StyledText out;
    for (const Node* c = parent->first_child; c; c = c->next) inline_node(c, style, link, out);
    return out;
  }

  void inline_node(const Node* n, const Style& style, const std::string& link, StyledText& out) {
    const std::string_view type = type_of(n);
    if (type == "text" || type == "html_inline") {
      out.append(literal_of(n), style, link);
    } else if (type == "softbreak") {
      out.append(" ", style, link);
    } else if (type == "linebreak") {
      out.append("\n", style, link);
    } else if (type == "code") {
      out.append(literal_of(n), StyledText::merge(style, p_.inline_code), link);
    } else if (type == "emph") {
      out.append(inlines(n, StyledText::merge(style, p_.emphasis), link));
    } else if (type == "strong") {
      out.append(inlines(n, StyledText::merge(style, p_.strong), link));
    } else if (type == "strikethrough") {
      out.append(inlines(n, StyledText::merge(style, p_.strike), link));
    } else if (type == "link" || type == "image") {
      const char* u = n->url;
      const std::string url = u ? u : "";
      const StyledText inner = inlines(n, StyledText::merge(style, p_.link), url);
      if (type == "image") out.append("🖼 ", StyledText::merge(style, p_.link), url);
      out.append(inner);
      // The address follows unless the text already is it.
      const std::string& shown = inner.text();
      if (!url.empty() && url != shown && url != "mailto:" + shown && url != "http://" + shown)
        out.append(" (" + url + ")", StyledText::merge(style, p_.link_address));
    } else {
      out.append(inlines(n, style, link));
    }
  }

  void wrap(const StyledText& t, int width, std::vector<StyledText>& out) {
    if (t.empty()) return;
    for (const RowSpan& r : wrap_rows(t.text(), width, true)) {
      StyledText row;
      t.for_each_piece(r.begin, r.end, [&](std::string_view piece, const Style& s, std::uint32_t link) {
        row.append(piece, s, StyledText::link_target_ref(link));
      });
      out.push_back(std::move(row));
    }
  }

  void code(std::string_view text, std::string_view info, int width, const Style& s, std::vector<StyledText>& out) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (p_.highlight_code && !info.empty()) {
      wrap(highlight_code(text, info, p_.code_theme, s), width, out);
      return;
    }
    wrap(StyledText(std::string(text), s), width, out);
  }

  void list(const Node* n, int width, const Style& base, std::vector<StyledText>& out) {
    const bool tight = n->list_tight;
    const bool ordered = n->list_ordered;
    const int start = n->list_start;
    int count = 0;
    for (const Node* c = n->first_child; c; c = c->next) ++count;
    const int marker_w = ordered ? static_cast<int>(std::to_string(start + std::max(count - 1, 0)).size()) + 2 : 2;
    const Style bullet = StyledText::merge(base, p_.bullet);
    int i = 0;
    for (const Node* item = n->first_child; item; item = item->next, ++i) {
      std::string marker;
      if (type_of(item) == "tasklist") {
        marker = item->task_checked ? "☒ " : "☐ ";
      } else if (ordered) {
        marker = std::to_string(start + i) + ".";
        marker += std::string(static_cast<std::size_t>(marker_w - static_cast<int>(marker.size())), ' ');
      } else {
        marker = "• ";
      }
      auto rows = blocks(item, width - marker_w, base, tight);
      if (rows.empty()) rows.emplace_back();
      if (i > 0 && !tight) out.emplace_back();
      for (std::size_t r = 0; r < rows.size(); ++r) {
        StyledText row = r == 0 ? StyledText(marker, bullet) : StyledText(std::string(static_cast<std::size_t>(marker_w), ' '));
        row.append(rows[r]);
        out.push_back(std::move(row));
      }
    }
  }

  void table(const Node* n, int width, const Style& base, std::vector<StyledText>& out) {
    const int ncols = std::max<int>(1, n->table_columns);
    const std::uint8_t* aligns = n->table_alignments;
    std::vector<std::vector<StyledText>> cells;
    std::vector<bool> header;
    for (const Node* row = n->first_child; row; row = row->next) {
      const bool is_header = type_of(row) == "table_header";
      const Style s = StyledText::merge(base, is_header ? p_.table_header : p_.text);
      std::vector<StyledText> line;
      for (const Node* cell = row->first_child; cell; cell = cell->next)
        line.push_back(inlines(cell, s, {}));
      line.resize(static_cast<std::size_t>(ncols));
      cells.push_back(std::move(line));
      header.push_back(is_header);
    }
    std::vector<int> w(static_cast<std::size_t>(ncols), 1);
    for (const auto& line : cells)
      for (int c = 0; c < ncols; ++c)
        w[static_cast<std::size_t>(c)] = std::max(w[static_cast<std::size_t>(c)], text_width(line[static_cast<std::size_t>(c)].text()));
    // Too wide: narrow the widest column until the table fits.
    const int room = std::max(ncols, width - 3 * (ncols - 1));
    for (;;) {
      int sum = 0;
      for (int x : w) sum += x;
      if (sum <= room) break;
      auto widest = std::max_element(w.begin(), w.end());
      if (*widest <= 1) break;
      --*widest;
    }
    const Style border = StyledText::merge(base, p_.table_border);
    for (std::size_t r = 0; r < cells.size(); ++r) {
      StyledText row;
      for (int c = 0; c < ncols; ++c) {
        if (c) row.append(" │ ", border);
        const int cw = w[static_cast<std::size_t>(c)];
        StyledText cell = fit_styled(cells[r][static_cast<std::size_t>(c)], cw);
        const int pad = cw - text_width(cell.text());
        const char a = aligns ? static_cast<char>(aligns[c]) : 'l';
        const int left = a == 'c' ? pad / 2 : a == 'r' ? pad : 0;
        row.append(std::string(static_cast<std::size_t>(left), ' '));
        row.append(cell);
        if (c + 1 < ncols) row.append(std::string(static_cast<std::size_t>(pad - left), ' '));
      }
      out.push_back(std::move(row));
      if (header[r]) {
        std::string rule;
        for (int c = 0; c < ncols; ++c) {
          if (c) rule += "─┼─";
          rule += repeat("─", w[static_cast<std::size_t>(c)]);
        }
        out.emplace_back(rule, border);
      }
    }
  }

  const MarkdownPalette& p_;
};

Style with_fg(const char* hex, std::uint8_t attrs = 0) {
  Style s;
  if (hex) s.fg = Color::hex(hex);
  s.attrs = attrs;
  return s;
}

}  // namespace

MarkdownPalette MarkdownPalette::defaults() {
  MarkdownPalette p;
  p.heading[0] = with_fg(nullptr, ATTR_BOLD);
  p.heading[1] = with_fg(nullptr, ATTR_BOLD | ATTR_UNDERLINE);
  p.heading[2] = with_fg(nullptr, ATTR_BOLD);
  p.heading[3] = with_fg(nullptr, ATTR_BOLD | ATTR_DIM);
  p.heading[4] = with_fg(nullptr, ATTR_ITALIC);
  p.heading[5] = with_fg(nullptr, ATTR_ITALIC | ATTR_DIM);
  p.h1_rule = with_fg(nullptr, ATTR_DIM);
  p.block_quote = with_fg(nullptr, ATTR_ITALIC | ATTR_DIM);
  p.inline_code = with_fg("#d7a86e");
  p.code_block = with_fg("#c0c0c0");
  p.link = with_fg("#5f9fff", ATTR_UNDERLINE);
  p.link_address = with_fg(nullptr, ATTR_DIM);
  p.rule = with_fg(nullptr, ATTR_DIM);
  p.bullet = with_fg(nullptr, ATTR_BOLD);
  p.emphasis = with_fg(nullptr, ATTR_ITALIC);
  p.strong = with_fg(nullptr, ATTR_BOLD);
  p.strike = with_fg(nullptr, ATTR_STRIKE);
  p.table_header = with_fg(nullptr, ATTR_BOLD);
  p.table_border = with_fg(nullptr, ATTR_DIM);
  return p;
}

namespace {

// Markdown shown as it was written, wrapped at width.
std::vector<StyledText> as_written(std::string_view markdown, int width) {
  std::vector<StyledText> rows;
  for (const RowSpan& r : wrap_rows(markdown, std::max(width, 1)))
    rows.emplace_back(std::string(markdown.substr(r.begin, r.end - r.begin)));
  return rows;
}

}  // namespace

std::vector<StyledText> render_markdown(std::string_view markdown, int width, const MarkdownPalette& palette) {
  try {
    Document doc(markdown);
    // No parser (the module is missing, or memory ran out): shown as
    // written rather than not at all.
    if (!doc.root()) return as_written(markdown, width);
    Writer w(palette);
    return w.blocks(doc.root(), std::max(width, 1), {}, false);
  } catch (...) {
    return as_written(markdown, width);
  }
}

// ---------------------------------------------------------------- MarkdownItem

namespace {

// The palette of the last item made on this thread, shared while the next
// ones are drawn the same way (a palette is several hundred bytes).
std::shared_ptr<const MarkdownPalette> shared_palette(const MarkdownPalette& p) {
  thread_local std::shared_ptr<const MarkdownPalette> last;
  if (!last || !(*last == p)) last = std::make_shared<const MarkdownPalette>(p);
  return last;
}

}  // namespace

MarkdownItem::MarkdownItem(std::string markdown, MarkdownPalette palette, TextLook look)
    : markdown_(std::move(markdown)), palette_(shared_palette(palette)), look_(look) {
  markdown_.shrink_to_fit();
}

void MarkdownItem::set_markdown(std::string markdown) {
  markdown_ = std::move(markdown);
  width_ = -1;
  changed();
}

int MarkdownItem::text_x(int, int) const {
  return (look_.bar.kind != Color::Kind::none ? 1 : 0) + look_.pad_left;
}

const std::vector<StyledText>& MarkdownItem::rows(int width) {
  if (width != width_ || (rows_.empty() && count_ > 0)) {
    width_ = width;
    const int tw = std::max(1, width - text_x(width, 0) - look_.pad_right);
    rows_ = render_markdown(markdown_, tw, *palette_);
    count_ = static_cast<int>(rows_.size());
  }
  touch_drawn();
  return rows_;
}

void MarkdownItem::evict_drawn() { std::vector<StyledText>().swap(rows_); }

int MarkdownItem::measure(int width) {
  if (width != width_) rows(width);
  return look_.margin_top + count_ + look_.margin_bottom;
}

void MarkdownItem::render(Canvas& canvas, int width, int first, int count, const Style& base) {
  const std::vector<StyledText>& all = rows(width);
  const Style st = StyledText::merge(base, look_.style);
  for (int i = 0; i < count; ++i) {
    const int r = first + i - look_.margin_top;
    if (r < 0 || r >= static_cast<int>(all.size())) continue;
    if (look_.style.bg.kind != Color::Kind::none) canvas.fill(0, i, width, 1, st);
    if (look_.bar.kind != Color::Kind::none) {
      Style bs = st;
      bs.fg = look_.bar;
      canvas.put_text(0, i, "▌", bs);
    }
    const StyledText& row = all[static_cast<std::size_t>(r)];
    row.draw(canvas, text_x(width, r), i, 0, row.size(), st);
  }
}

std::string MarkdownItem::row_text(int width, int row, bool* continues) const {
  if (continues) *continues = false;
  const int r = row - look_.margin_top;
  if (r < 0) return {};
  if (width == width_ && r < static_cast<int>(rows_.size())) return rows_[static_cast<std::size_t>(r)].text();
  const int tw = std::max(1, width - text_x(width, 0) - look_.pad_right);
  const auto fresh = render_markdown(markdown_, tw, *palette_);
  return r < static_cast<int>(fresh.size()) ? fresh[static_cast<std::size_t>(r)].text() : std::string();
}

// ---------------------------------------------------------------- Markdown

Markdown::Markdown(std::string markdown, std::string id) : Widget(std::move(id)), markdown_(std::move(markdown)) {}

void Markdown::update(std::string markdown) {
  markdown_ = std::move(markdown);
  width_ = -1;
  refresh();
}

void Markdown::set_palette(const MarkdownPalette& palette) {
  palette_ = palette;
  width_ = -1;
  refresh();
}

const std::vector<StyledText>& Markdown::rows_at(int width) {
  if (width != width_) {
    width_ = width;
    rows_ = render_markdown(markdown_, width, palette_);
  }
  return rows_;
}

int Markdown::content_height(int width) { return static_cast<int>(rows_at(width).size()); }

void Markdown::render(Canvas& canvas) {
  const auto& rows = rows_at(content_region().w);
  for (std::size_t i = 0; i < rows.size() && static_cast<int>(i) < content_region().h; ++i)
    rows[i].draw(canvas, 0, static_cast<int>(i), 0, rows[i].size(), base_style());
}

}  // namespace kestrove::termkit
