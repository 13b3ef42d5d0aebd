// ctest-label: termkit.widgets
#include "kestrove_cli/termkit/markdown.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "common/module.hpp"
#include "kestrove_cli/termkit/markdown_module.hpp"

namespace kestrove::termkit {
namespace {

std::vector<std::string> plain(const std::vector<StyledText>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    std::string t = r.text();
    while (!t.empty() && t.back() == ' ') t.pop_back();
    out.push_back(t);
  }
  return out;
}

// The style of the first occurrence of what in rows.
Style style_of(const std::vector<StyledText>& rows, std::string_view what, std::string* link = nullptr) {
  for (const auto& r : rows) {
    const auto at = r.text().find(what);
    if (at == std::string::npos) continue;
    Style found;
    r.for_each_piece(at, at + 1, [&](std::string_view, const Style& s, std::uint32_t l) {
      found = s;
      if (link) *link = link_target(l);
    });
    return found;
  }
  ADD_FAILURE() << "not found: " << what;
  return {};
}

TEST(Markdown, BlocksBecomeRows) {
  const auto rows = render_markdown(
      "# Title\n\nSome *text* and **bold** and `code`.\n\n> quoted line\n\n---\n\n```\nint x = 1;\n```\n", 20);
  EXPECT_EQ(plain(rows), (std::vector<std::string>{
                             "Title",
                             "────────────────────",
                             "",
                             "Some text and bold",
                             "and code.",
                             "",
                             "▌ quoted line",
                             "",
                             "────────────────────",
                             "",
                             "int x = 1;",
                         }));
  const auto p = MarkdownPalette::defaults();
  EXPECT_EQ(style_of(rows, "Title").attrs, p.heading[0].attrs);
  EXPECT_EQ(style_of(rows, "text").attrs, ATTR_ITALIC);
  EXPECT_EQ(style_of(rows, "bold").attrs, ATTR_BOLD);
  EXPECT_EQ(style_of(rows, "code").fg, p.inline_code.fg);
  EXPECT_EQ(style_of(rows, "quoted").attrs, p.block_quote.attrs);
}

TEST(Markdown, ListsHangTheirWrappedLinesUnderTheText) {
  const auto rows = render_markdown(
      "- first item that wraps around\n- second\n  - nested\n\n3. three\n4. four\n\n- [x] done\n- [ ] todo\n", 16);
  EXPECT_EQ(plain(rows), (std::vector<std::string>{
                             "• first item",
                             "  that wraps",
                             "  around",
                             "• second",
                             "  • nested",
                             "",
                             "3. three",
                             "4. four",
                             "",
                             "☒ done",
                             "☐ todo",
                         }));
}

TEST(Markdown, LinksCarryTheirAddressAndTablesAlignTheirColumns) {
  std::string link;
  const auto rows = render_markdown(
      "See [the docs](https://example.com/docs) or https://example.com.\n\n"
      "| name | n |\n|:-----|--:|\n| alpha | 1 |\n| b | 22 |\n",
      80);
  EXPECT_EQ(plain(rows)[0], "See the docs (https://example.com/docs) or https://example.com.");
  const Style s = style_of(rows, "the docs", &link);
  EXPECT_EQ(link, "https://example.com/docs");
  EXPECT_TRUE(s.attrs & ATTR_UNDERLINE);
  EXPECT_EQ(plain(rows)[2], "name  │  n");
  EXPECT_EQ(plain(rows)[3], "──────┼───");
  EXPECT_EQ(plain(rows)[4], "alpha │  1");
  EXPECT_EQ(plain(rows)[5], "b     │ 22");
  // A table wider than the width narrows its widest column.
  const auto narrow = render_markdown("| a long heading | x |\n|---|---|\n| v | y |\n", 12);
  EXPECT_EQ(plain(narrow)[0], "a long … │ x");
}

TEST(Markdown, TextStaysLiteralAndControlsDoNotReachTheTerminal) {
  const auto rows = render_markdown("[bold]not markup[/] \x1b[31m red", 40);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].text().find("[bold]not markup[/]"), std::string::npos);
  Screen s(40, 1);
  rows[0].draw(s, 0, 0, 0, rows[0].size());
  EXPECT_EQ(s.row_text(0).find('\x1b'), std::string::npos);
}

TEST(Markdown, AnItemRendersAgainForANewWidth) {
  MarkdownItem item("one two three four five six");
  EXPECT_EQ(item.measure(40), 1);
  EXPECT_EQ(item.measure(10), 3);
  bool cont = true;
  EXPECT_EQ(item.row_text(10, 1, &cont), "three four ");
  item.set_markdown("# h");
  EXPECT_EQ(item.measure(10), 2);
}

// The parsed tree as one line per node, children indented, with every field
// the renderer reads.
void describe(const markdown_module::Node* n, int depth, std::string& out) {
  out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + n->type;
  if (n->literal) out += " literal=" + std::string(n->literal);
  if (n->url) out += " url=" + std::string(n->url);
  if (n->fence_info) out += " info=" + std::string(n->fence_info);
  if (n->heading_level) out += " level=" + std::to_string(n->heading_level);
  if (std::strcmp(n->type, "list") == 0)
    out += std::string(n->list_ordered ? " ordered" : " bullet") + (n->list_tight ? " tight" : " loose") +
           " start=" + std::to_string(n->list_start);
  if (std::strcmp(n->type, "tasklist") == 0) out += n->task_checked ? " checked" : " unchecked";
  if (n->table_columns) {
    out += " columns=" + std::to_string(n->table_columns) + " align=";
    for (int c = 0; c < n->table_columns; ++c)
      out += n->table_alignments && n->table_alignments[c] ? static_cast<char>(n->table_alignments[c]) : '-';
  }
  out += "\n";
  for (const auto* c = n->first_child; c; c = c->next) describe(c, depth + 1, out);
}

std::string tree_of(markdown_module::Library* lib, std::string_view md) {
  markdown_module::Document* doc = lib->parse(md.data(), md.size());
  if (!doc) return "(no document)";
  std::string out;
  describe(doc->root(), 0, out);
  doc->release();
  return out;
}

// The module the program opens gives the tree the renderer was written
// against, the same as the copy linked into the tests.
TEST(Markdown, TheProgramsModuleParsesAsTheLinkedCopy) {
  namespace mm = markdown_module;
  const std::string md =
      "## Head\n\nA *b* **c** ~~d~~ `e` [f](http://g.example) ![h](i.png) https://j.example\n\n"
      "3. one\n4. two\n\n- [x] done\n- [ ] open\n\n* loose\n\n* list\n\n"
      "```cpp\nint x;\n```\n\n| l | c | r |\n|:--|:-:|--:|\n| 1 | 2 | 3 |\n\n---\n\n> q\n\n<div>h</div>\n";
  ASSERT_NE(kestrove_markdown_library, nullptr);
  const std::string linked = tree_of(kestrove_markdown_library(mm::VERSION), md);
  for (const char* expected : {"heading level=2", "emph", "strong", "strikethrough", "code literal=e",
                               "link url=http://g.example", "image url=i.png", "list ordered tight start=3",
                               "tasklist checked", "tasklist unchecked", "list bullet loose start=0",
                               "code_block literal=int x;\n info=cpp", "table columns=3 align=lcr",
                               "table_header", "thematic_break", "block_quote", "html_block literal=<div>h</div>"})
    EXPECT_NE(linked.find(expected), std::string::npos) << expected << " in\n" << linked;

  auto entry = reinterpret_cast<mm::EntryFn>(common::module_file_symbol(KESTROVE_MARKDOWN_MODULE, mm::ENTRY));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry(mm::VERSION + 1), nullptr) << "a module of another version must refuse";
  mm::Library* module = entry(mm::VERSION);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(tree_of(module, md), linked);
  EXPECT_EQ(tree_of(module, ""), "document\n");
}

}  // namespace
}  // namespace kestrove::termkit
