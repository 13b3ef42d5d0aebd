// ctest-label: console.inline
#include "kestrove_cli/console/inline_ui.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/scoped_env.hpp"

namespace kestrove::console {
namespace {

// An InlineUI writing to a temporary file.
struct Fixture {
  std::FILE* out = std::tmpfile();
  std::FILE* in = std::tmpfile();
  InlineUI ui{"1.2.3", out, in, false, false, [] { return 60; }};
  ~Fixture() {
    std::fclose(out);
    std::fclose(in);
  }
  std::string text() {
    std::fflush(out);
    std::string s;
    std::rewind(out);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
    return s;
  }
};

TEST(InlineUI, StartEchoAndWorkingLines) {
  testing::ScopedEnv env("TERM", "xterm-256color");
  Fixture f;
  f.ui.start("kimi-k3", "fireworks", "/work/p", "auto");
  f.ui.user_echo("hello \x1b[2J");
  f.ui.working();
  f.ui.working("workflow review");
  EXPECT_EQ(f.text(),
            "Kestrove CLI v1.2.3 — kimi-k3 (fireworks) · /work/p · auto\n"
            "Native terminal: scroll with the mouse, drag-select + Cmd/Ctrl+C to copy. /help for commands · "
            "/quit to exit.\n"
            "\n"
            "› hello ^[[2J\n"
            "· working… (Ctrl+C to interrupt)\n"
            "· workflow review (Ctrl+C to interrupt)\n");
}

TEST(InlineUI, TheBannerOffersTheMouseOnlyWhereTheTerminalHasOne) {
  struct Case {
    const char* term;  // null: unset
    bool mouse;
  };
  for (const Case& c : {Case{"dumb", false}, Case{"xterm-256color", true}, Case{nullptr, true}}) {
    SCOPED_TRACE(c.term ? c.term : "(unset)");
    testing::ScopedEnv env("TERM", c.term);
    Fixture f;
    f.ui.start("kimi-k3", "fireworks", "/work/p", "auto");
    const std::string out = f.text();
    EXPECT_EQ(out.find("mouse") != std::string::npos, c.mouse) << out;
    EXPECT_EQ(out.find("drag-select") != std::string::npos, c.mouse) << out;
    EXPECT_NE(out.find("/help for commands · /quit to exit.\n\n"), std::string::npos) << out;
  }
}

TEST(InlineUI, AnswerIsHeldBackAndRenderedAsMarkdownAtTheEnd) {
  Fixture f;
  f.ui.agent_text("# Title\n\nsome **bold**");
  f.ui.agent_text(" text\n\n- a\n- b\n");
  EXPECT_EQ(f.text(), "");  // nothing while it streams
  f.ui.agent_text_end();
  const std::string out = f.text();
  EXPECT_NE(out.find("Title\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("# Title"), std::string::npos) << out;
  EXPECT_NE(out.find("some bold text\n"), std::string::npos) << out;
  EXPECT_NE(out.find("• a\n• b\n"), std::string::npos) << out;

  // The buffer was taken: a second end, or a blank answer, prints nothing.
  const std::size_t before = out.size();
  f.ui.agent_text_end();
  f.ui.agent_text(" \n\t");
  f.ui.agent_text_end();
  EXPECT_EQ(f.text().size(), before);
}

TEST(InlineUI, RenderedAnswerCarriesNoEscapesFromTheModel) {
  Fixture f;
  f.ui.agent_text("look: \x1b]0;owned\x07 done");
  f.ui.agent_text_end();
  const std::string out = f.text();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_NE(out.find("done"), std::string::npos) << out;
}

}  // namespace
}  // namespace kestrove::console
