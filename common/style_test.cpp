#include "common/style.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <pty.h>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace kestrove::common {
namespace {

TEST(Style, SgrForStyleWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"bold #d97757", "\x1b[1;38;2;217;119;87m"},
      {"#FFFFFF", "\x1b[38;2;255;255;255m"},
      {"on #000000", "\x1b[48;2;0;0;0m"},
      {"green", "\x1b[32m"},
      {"bright_red", "\x1b[91m"},
      {"yellow on blue", "\x1b[33;44m"},
      {"dim italic underline reverse", "\x1b[2;3;4;7m"},
      {"  bold   red ", "\x1b[1;31m"},
      // Unknown words and malformed colours are ignored.
      {"sparkly", ""},
      {"#12345", ""},
      {"#gg0000 bold", "\x1b[1m"},
  };
  for (const auto& [style, want] : cases) EXPECT_EQ(sgr_for(style), want) << style;
}

TEST(Style, PlainRenderingIsTheLiteralText) {
  // Bracketed text is never markup: ids and checkboxes come out unchanged.
  const std::vector<Span> spans = {
      {"[abc123] ", "bold", ""},
      {"[bold]not bold[/bold]", "#d97757", "https://example.com"},
      {" [ ] task", "", ""},
  };
  EXPECT_EQ(render_spans(spans, false), "[abc123] [bold]not bold[/bold] [ ] task");
  EXPECT_EQ(render_spans({}, false), "");
}

TEST(Style, AnsiRendering) {
  EXPECT_EQ(render_spans({{"hi", "bold #d97757", ""}}, true), "\x1b[1;38;2;217;119;87mhi\x1b[0m");
  EXPECT_EQ(render_spans({{"[id]", "", ""}, {" ok", "green", ""}}, true), "[id]\x1b[32m ok\x1b[0m");
  // OSC 8 hyperlink around the styled text, only when styling is on.
  EXPECT_EQ(render_spans({{"docs", "bold", "https://example.com/a?b=1"}}, true),
            "\x1b]8;;https://example.com/a?b=1\x1b\\\x1b[1mdocs\x1b[0m\x1b]8;;\x1b\\");
  EXPECT_EQ(render_spans({{"docs", "", "https://example.com"}}, true),
            "\x1b]8;;https://example.com\x1b\\docs\x1b]8;;\x1b\\");
  EXPECT_EQ(render_spans({{"docs", "bold", "https://example.com"}}, false), "docs");
}

TEST(Style, LinkCannotSmuggleTerminalSequences) {
  // A link target comes from outside (an artifact address from a server); a
  // control character in it would end the OSC 8 sequence early and let the
  // rest act as a terminal command.
  const std::string evil = "https://x.test/\x1b\\\x1b]52;c;ZXZpbA==\x07\x1b[2J\xC2\x9C\x7F" "é";
  const std::string out = render_spans({{"t", "", evil}}, true);
  EXPECT_EQ(out, "\x1b]8;;https://x.test/\\]52;c;ZXZpbA==[2J" "é" "\x1b\\t\x1b]8;;\x1b\\");
}

std::string read_back(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  return s;
}

TEST(StyledWriter, ForcedOnOrOff) {
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(f);
  StyledWriter plain(f, 0);
  EXPECT_FALSE(plain.ansi());
  plain.line({{"a", "bold", ""}, {"[b]", "red", ""}});
  plain.write({{"c", "green", ""}});
  plain.raw("\x1b[0m raw");
  EXPECT_EQ(read_back(f), "a[b]\nc\x1b[0m raw");
  std::fclose(f);

  f = std::tmpfile();
  StyledWriter styled(f, 1);
  EXPECT_TRUE(styled.ansi());
  styled.line({{"a", "bold", ""}});
  EXPECT_EQ(read_back(f), "\x1b[1ma\x1b[0m\n");
  std::fclose(f);
}

TEST(StyledWriter, StylesOnlyATerminalAndHonoursNoColor) {
  std::FILE* file = std::tmpfile();
  EXPECT_FALSE(StyledWriter(file).ansi());
  std::fclose(file);

  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pty";
  std::FILE* tty = ::fdopen(slave, "w");
  ASSERT_TRUE(tty);
  const char* old = std::getenv("NO_COLOR");
  std::string saved = old ? old : "";
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(StyledWriter(tty).ansi());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(StyledWriter(tty).ansi());
  ::setenv("NO_COLOR", "", 1);  // empty means not set
  EXPECT_TRUE(StyledWriter(tty).ansi());
  EXPECT_TRUE(StyledWriter(tty, 1).ansi());
  if (old) ::setenv("NO_COLOR", saved.c_str(), 1);
  else ::unsetenv("NO_COLOR");
  std::fclose(tty);
  ::close(master);
}

TEST(StyledWriter, LinesFromManyThreadsStayWhole) {
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(f);
  StyledWriter w(f, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&w, t] {
      for (int i = 0; i < 200; ++i)
        w.line({{std::string(50, static_cast<char>('a' + t)), "bold", ""},
                {std::string(50, static_cast<char>('a' + t)), "red", ""}});
    });
  for (auto& th : threads) th.join();
  const std::string out = read_back(f);
  std::fclose(f);
  std::size_t pos = 0;
  int lines = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = out.substr(pos, nl - pos);
    const char c = line[4];  // after "\x1b[1m"
    EXPECT_EQ(line, "\x1b[1m" + std::string(50, c) + "\x1b[0m\x1b[31m" + std::string(50, c) + "\x1b[0m");
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 800);
}

}  // namespace
}  // namespace kestrove::common
