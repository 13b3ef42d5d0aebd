// ctest-label: termkit.widgets
#include "kestrove_cli/termkit/option_list.hpp"

#include <gtest/gtest.h>

#include "kestrove_cli/termkit/pilot.hpp"

namespace kestrove::termkit {
namespace {

TEST(OptionList, MatchScoresRankPrefixThenWordThenInsideThenScattered) {
  EXPECT_EQ(match_score("", "anything"), 0);
  EXPECT_LT(match_score("xyz", "model"), 0);
  const int prefix = match_score("res", "Resume session…");
  const int word = match_score("ses", "Resume session…");
  const int inside = match_score("ume", "Resume session…");
  const int scattered = match_score("rss", "Resume session…");
  EXPECT_GT(prefix, word);
  EXPECT_GT(word, inside);
  EXPECT_GT(inside, scattered);
  EXPECT_GT(scattered, 0);
  EXPECT_GT(match_score("rse", "Resume session"), match_score("rse", "r x x x s x x x e"));
}

class ListApp : public App {
 public:
  OptionList* list = nullptr;
  std::vector<int> chosen;
  void on_mount() override {
    auto v = std::make_unique<View>();
    list = &v->emplace<OptionList>("list");
    list->props().max_height = Size::cells(4);
    std::vector<Option> options;
    for (const char* name : {"default", "acceptEdits", "plan", "auto", "bypassPermissions", "extra"}) {
      Option o;
      o.prompt = StyledText(name);
      options.push_back(std::move(o));
    }
    options[2].disabled = true;
    list->set_options(std::move(options));
    list->on_selected = [this](int i) { chosen.push_back(i); };
    set_view(std::move(v));
  }
};

TEST(OptionList, HighlightSkipsDisabledScrollsAndFilters) {
  ListApp app;
  Pilot p(app, 30, 8);
  EXPECT_EQ(p.ui([&] { return app.list->highlighted(); }), 0);
  p.press({"down", "down"});  // "plan" is disabled
  EXPECT_EQ(p.ui([&] { return app.list->highlighted(); }), 3);
  p.press({"end"});
  EXPECT_EQ(p.ui([&] { return app.list->highlighted(); }), 5);
  auto screen = p.screen();
  // Four rows at most: the list scrolled to show the highlight.
  EXPECT_NE(screen.find("extra"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("default"), std::string::npos) << screen;
  p.press({"enter"});
  EXPECT_EQ(p.ui([&] { return app.chosen; }), (std::vector<int>{5}));
  // The wheel scrolls away from the highlight and stays there.
  p.wheel(2, 1, false);
  p.wheel(2, 1, false);
  screen = p.screen();
  EXPECT_NE(screen.find("default"), std::string::npos) << screen;
  EXPECT_EQ(p.ui([&] { return app.list->highlighted(); }), 5);

  p.ui([&] { app.list->set_filter("a", true); });
  // Prefix matches first ("acceptEdits", "auto"), then the earlier hits.
  EXPECT_EQ(p.ui([&] { return app.list->shown_options(); }), (std::vector<int>{1, 3, 2, 0, 4, 5}));
  EXPECT_EQ(p.ui([&] { return app.list->highlighted(); }), 1);
  p.ui([&] { app.list->set_filter("zzz"); });
  EXPECT_EQ(p.ui([&] { return app.list->highlighted(); }), -1);
  p.press({"enter"});
  EXPECT_EQ(p.ui([&] { return app.chosen.size(); }), 1u);

  p.ui([&] { app.list->set_filter(""); });
  p.screen();
  p.click(3, 1);  // the second row
  EXPECT_EQ(p.ui([&] { return app.chosen; }), (std::vector<int>{5, 1}));
}

}  // namespace
}  // namespace kestrove::termkit
