// ctest-label: termkit.widgets
#include "kestrove_cli/termkit/highlight.hpp"

#include <gtest/gtest.h>

#include "kestrove_cli/termkit/markdown.hpp"

namespace kestrove::termkit {
namespace {

// The foreground of the first occurrence of what in t ("" when unstyled).
Color fg_of(const StyledText& t, std::string_view what) {
  const auto at = t.text().find(what);
  EXPECT_NE(at, std::string::npos) << what;
  Color c;
  if (at != std::string::npos)
    t.for_each_piece(at, at + 1, [&](std::string_view, const Style& s, std::uint32_t) { c = s.fg; });
  return c;
}

TEST(Highlight, LanguagesByFenceName) {
  const struct {
    const char* info;
    const char* lang;
  } cases[] = {{"py", "python"}, {"Python3 title=x", "python"}, {"sh", "bash"}, {"zsh", "bash"},
               {"patch", "diff"}, {"ts", "javascript"}, {"c++", "cpp"}, {"yml", "yaml"},
               {"{.rust}", "rust"}, {"brainfuck", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(language_of(c.info), c.lang) << c.info;
}

TEST(Highlight, TokensTakeTheirStyles) {
  const CodeTheme t = CodeTheme::ansi_dark();
  const struct {
    const char* lang;
    const char* code;
    const char* token;
    Color want;
  } cases[] = {
      {"python", "def f(x):\n    return None  # done\n", "def", t.keyword.fg},
      {"python", "def f(x):\n    return None  # done\n", "None", t.literal.fg},
      {"python", "def f(x):\n    return None  # done\n", "# done", t.comment.fg},
      {"python", "s = \"\"\"a\n\"b\" c\"\"\"\nx = 1\n", "\"b\"", t.string.fg},
      {"python", "s = \"\"\"a\n\"b\" c\"\"\"\nx = 1\n", "1", t.number.fg},
      {"cpp", "int main() { /* x\n y */ return 0x1F; }", "int", t.type.fg},
      {"cpp", "int main() { /* x\n y */ return 0x1F; }", "y */", t.comment.fg},
      {"cpp", "int main() { /* x\n y */ return 0x1F; }", "0x1F", t.number.fg},
      {"cpp", "char c = '\\'';  // q", "// q", t.comment.fg},
      {"bash", "echo \"$HOME\" # c\nx=a#b", "$HOME", t.builtin.fg},
      {"bash", "echo \"$HOME\" # c\nx=a#b", "# c", t.comment.fg},
      {"bash", "echo \"$HOME\" # c\nx=a#b", "#b", Color{}},
      {"javascript", "const s = `a\n${b}`; // c", "${b}", t.string.fg},
      {"yaml", "name: x  # c\n- key: 'v'\n", "key", t.keyword.fg},
      {"sql", "SELECT id FROM t -- all", "SELECT", t.keyword.fg},
      {"sql", "SELECT id FROM t -- all", "-- all", t.comment.fg},
      {"html", "<div class=\"a\"><!-- c --></div>", "<div", t.keyword.fg},
      {"json", "{\"a\": [1, true, null]}", "true", t.literal.fg},
  };
  for (const auto& c : cases) {
    const StyledText s = highlight_code(c.code, c.lang, t);
    EXPECT_EQ(s.text(), c.code) << "text changed";
    EXPECT_EQ(fg_of(s, c.token), c.want) << c.lang << ": " << c.token;
  }
  // Unknown languages and control characters stay literal, unstyled.
  const StyledText plain = highlight_code("x \x1b[31m y", "nothing", t);
  EXPECT_EQ(plain.text(), "x \x1b[31m y");
  EXPECT_EQ(fg_of(plain, "y"), Color{});
}

TEST(Highlight, DiffLinesAndMarkdownCodeBlocks) {
  const CodeTheme t = CodeTheme::ansi_dark();
  const StyledText d = highlight_diff("--- a\n+++ b\n@@ -1 +1 @@\n-old\n+new\n ctx\n", t);
  EXPECT_EQ(fg_of(d, "-old"), t.diff_remove.fg);
  EXPECT_EQ(fg_of(d, "+new"), t.diff_add.fg);
  EXPECT_EQ(fg_of(d, "@@"), t.diff_hunk.fg);
  EXPECT_EQ(fg_of(d, "+++"), t.diff_header.fg);
  EXPECT_EQ(fg_of(d, "ctx"), Color{});

  MarkdownPalette p = MarkdownPalette::defaults();
  p.highlight_code = true;
  const auto rows = render_markdown("```diff\n+added\n```\n\n```rust\nfn main() {}\n```\n\n```\nfn plain\n```\n", 40, p);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(fg_of(rows[0], "+added"), t.diff_add.fg);
  EXPECT_EQ(fg_of(rows[2], "fn"), t.keyword.fg);
  EXPECT_EQ(fg_of(rows[4], "fn"), p.code_block.fg);
}

}  // namespace
}  // namespace kestrove::termkit
