// ctest-label: tools.web
#include "kestrove_cli/tools/html_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrove::tools {
namespace {

TEST(HtmlText, PageWithHiddenElementsAndEntities) {
  const std::string page =
      "<!DOCTYPE html>\n<html><head><title>Tab title</title>\n"
      "<style>body { color: red }</style><script>var leak = '<p>no</p>';</script></head>\n"
      "<body>\n  <h1>Fish &amp; Chips</h1>\n"
      "  <p>Price: &lt;5&gt; &euro;3 &#169; &#x263A; caf&eacute;</p>\n"
      "  <script type=\"text/javascript\">document.write('hidden')</script>\n"
      "  <noscript>enable javascript</noscript>\n"
      "  <svg width=\"10\"><title>icon</title><text>svg text</text></svg>\n"
      "  <p>  spaced   out  </p><!-- a comment --><div>tail&nbsp;</div>\n"
      "</body></html>";
  EXPECT_EQ(html_to_text(page),
            "Fish & Chips\n"
            "Price: <5> \u20ac3 \u00a9 \u263a caf\u00e9\n"
            "spaced   out\n"
            "tail");
}

TEST(HtmlText, RunsAreSplitAtTagsAndBlankLinesCollapse) {
  struct Case {
    const char* html;
    const char* text;
  };
  const Case cases[] = {
      // Inline tags split runs, each trimmed on its own.
      {"<p>one <b>two</b> three</p>", "one\ntwo\nthree"},
      // A character reference does not split a run.
      {"<p>  a &amp; b  </p>", "a & b"},
      // Line breaks inside a run are kept; four become two.
      {"<pre>x\n\n\n\ny</pre>", "x\n\ny"},
      {"<pre>x\n\ny</pre>", "x\n\ny"},
      // A self-closed svg hides nothing after it.
      {"<body><svg/><p>after</p></body>", "after"},
      // Nesting is counted, and stray end tags do not go below zero.
      {"<body></script></style><p>shown</p><noscript><noscript>x</noscript>y</noscript>z</body>",
       "shown\nz"},
      // Text in an unclosed script is dropped.
      {"<body><p>before</p><script>never", "before"},
      // Malformed markup is recovered, not rejected.
      {"<div><p>a<div>b</p></span>c", "a\nb\nc"},
      {"plain text, no tags", "plain text, no tags"},
      {"", ""},
      {"<html><body>   </body></html>", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(HtmlText, DeclaredCharsetDoesNotRedecode) {
  // The body was decoded as UTF-8 before parsing; a declared charset must not
  // turn "é" into two Latin-1 characters.
  const std::string page =
      "<html><head><meta charset=\"iso-8859-1\"></head><body>caf\xc3\xa9</body></html>";
  EXPECT_EQ(html_to_text(page), "caf\xc3\xa9");
}

TEST(HtmlText, NulBytesAndDeepNesting) {
  const std::string with_nul("<p>a\0b</p>", 10);
  EXPECT_EQ(html_to_text(with_nul), "a\xEF\xBF\xBD"
                                    "b");
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<div>";
  deep += "bottom";
  const std::string text = html_to_text(deep);
  EXPECT_NE(text.find("bottom"), std::string::npos) << text.substr(0, 200);
}

TEST(HtmlText, StripTagsFallback) {
  EXPECT_EQ(strip_tags("<p>a</p><br/>b"), " a  b");
  EXPECT_EQ(strip_tags("a <> b < c"), "a <> b < c");
  EXPECT_EQ(strip_tags("x<y"), "x<y");
}

}  // namespace
}  // namespace kestrove::tools
