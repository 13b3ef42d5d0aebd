// ctest-label: tui.shell
#include "kestrove_cli/tui/run_status.hpp"

#include <gtest/gtest.h>

#include "kestrove_cli/tui/look.hpp"

namespace kestrove::tui {
namespace {

using termkit::Color;
using termkit::StyledText;

// The colour of the run that holds byte offset at.
Color color_at(const StyledText& t, std::size_t at) {
  Color c;
  for (const auto& r : t.runs())
    if (r.begin <= at) c = r.style.fg;
  return c;
}

TEST(BusyLine, TokenCounts) {
  const struct {
    long tokens;
    std::optional<std::string> shown;
  } cases[] = {{0, std::nullopt},       {-5, std::nullopt},          {1, "1 tokens"},
               {999, "999 tokens"},     {1000, "1.0k tokens"},       {12345, "12.3k tokens"},
               {99999, "100.0k tokens"}};
  for (const auto& c : cases) EXPECT_EQ(busy_tokens(c.tokens), c.shown) << c.tokens;
}

TEST(BusyLine, VerbsRotateEveryThreeSecondsOnlyForAgentRuns) {
  const struct {
    long second;
    const char* verb;
  } cases[] = {{0, "Thinking"}, {2, "Thinking"}, {3, "Crunching"}, {5, "Crunching"},
               {6, "Cooking"},  {33, "Computing"}, {35, "Computing"}, {36, "Thinking"}};
  for (const auto& c : cases) EXPECT_EQ(busy_verb("Working", c.second), c.verb) << c.second;
  for (long s : {0L, 3L, 40L}) EXPECT_EQ(busy_verb("Researching", s), "Researching");
}

TEST(BusyLine, TheWholeLine) {
  BusyState s;
  s.spin = 2;
  s.elapsed_seconds = 4;
  s.tokens = 1500;
  s.action = "running read_file";
  s.mode = "acceptEdits";
  EXPECT_EQ(busy_line(s).text(),
            "⠹ Crunching… (4s · 1.5k tokens · running read_file) · esc to interrupt  ⏵⏵ accept edits mode "
            "shift+tab");
  s.tokens = 0;
  s.action.clear();
  s.queued = 2;
  s.label = "Compacting";
  EXPECT_EQ(busy_line(s).text(),
            "⠹ Compacting… (4s) · esc cancels 2 queued · ctrl+c interrupts  ⏵⏵ accept edits mode shift+tab");
  EXPECT_EQ(color_at(busy_line(s), 0), colors::CYAN);
}

TEST(ModeLine, LabelsAndColours) {
  const struct {
    const char* mode;
    const char* label;
    Color color;
  } cases[] = {{"default", "default", colors::GREY70},
               {"acceptEdits", "accept edits", colors::GREEN_ANSI},
               {"plan", "plan", colors::CYAN},
               {"auto", "auto", colors::YELLOW},
               {"bypassPermissions", "unattended", colors::RED_ANSI},
               {"mystery", "mystery", colors::YELLOW}};
  for (const auto& c : cases) {
    EXPECT_EQ(mode_label(c.mode), c.label);
    EXPECT_EQ(mode_color(c.mode), c.color) << c.mode;
    const StyledText line = idle_modeline(c.mode);
    EXPECT_EQ(line.text(), std::string("⏵⏵ ") + c.label + " mode on · shift+tab to cycle");
    EXPECT_EQ(color_at(line, 0), c.color);
    EXPECT_TRUE(line.runs()[0].style.attrs & termkit::ATTR_BOLD);
  }
}

TEST(ContextMeter, PercentAndColours) {
  EXPECT_EQ(ctx_percent(0, 1000), 0);
  EXPECT_EQ(ctx_percent(599, 1000), 59);
  EXPECT_EQ(ctx_percent(5000, 1000), 100);  // above the limit
  EXPECT_EQ(ctx_percent(10, 0), 100);       // a limit of 0 counts as 1
  EXPECT_FALSE(ctx_meter(0).has_value());
  const struct {
    int pct;
    bool dim;
    Color color;
  } cases[] = {{1, true, {}}, {59, true, {}}, {60, false, colors::YELLOW}, {85, false, colors::YELLOW},
               {86, false, colors::RED_ANSI}, {100, false, colors::RED_ANSI}};
  for (const auto& c : cases) {
    auto m = ctx_meter(c.pct);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->text(), "ctx " + std::to_string(c.pct) + "%");
    EXPECT_EQ(bool(m->runs()[0].style.attrs & termkit::ATTR_DIM), c.dim) << c.pct;
    EXPECT_EQ(m->runs()[0].style.fg, c.color) << c.pct;
  }
}

TEST(StatusBar, VimBadgeAndMeterJoinedOrEmpty) {
  EXPECT_TRUE(idle_status(std::nullopt, 0).empty());
  EXPECT_EQ(idle_status(std::nullopt, 42).text(), "ctx 42%");
  EXPECT_EQ(idle_status("insert", 0).text(), "INSERT");
  EXPECT_EQ(idle_status("normal", 90).text(), "NORMAL  ctx 90%");
  EXPECT_EQ(vim_badge("visual").runs()[0].style.fg, colors::MAGENTA);
  EXPECT_TRUE(vim_badge("pending").runs()[0].style.attrs & termkit::ATTR_DIM);
}

TEST(UpdateNotice, Text) {
  EXPECT_EQ(update_notice("0.9.60", "0.9.53").text(),
            "⬆ Kestrove v0.9.60 downloaded — quit (Ctrl+Q) and relaunch to use it. You're on v0.9.53.");
}

}  // namespace
}  // namespace kestrove::tui
