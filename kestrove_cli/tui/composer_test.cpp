// ctest-label: tui.composer
// The composer's models without a screen: vim keys over the editor model,
// submission classification, image placeholders and mentions, history
// browsing and the slash menu.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrove_cli/tui/composer_history.hpp"
#include "kestrove_cli/tui/composer_menus.hpp"
#include "kestrove_cli/tui/composer_submit.hpp"
#include "kestrove_cli/tui/composer_vim.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tui {
namespace {

using termkit::EditorModel;
using termkit::TextPos;

// ---------------------------------------------------------------- vim

struct VimCase {
  const char* what;
  std::string text;
  TextPos cursor;
  std::vector<std::string> keys;
  std::string want_text;
  TextPos want_cursor;
  VimMode want_mode;
  std::string want_register = {};
};

TEST(Vim, KeysOverTextAndCursor) {
  const VimCase cases[] = {
      {"h l motions", "hello", {0, 2}, {"l", "l", "h"}, "hello", {0, 3}, VimMode::normal},
      {"0 and $", "hello world", {0, 4}, {"$"}, "hello world", {0, 11}, VimMode::normal},
      {"j and k", "ab\ncd", {0, 1}, {"j"}, "ab\ncd", {1, 1}, VimMode::normal},
      {"gg and G", "a\nb\nc", {1, 0}, {"G", "g", "g"}, "a\nb\nc", {0, 0}, VimMode::normal},
      {"g then other does nothing", "abc", {0, 1}, {"g", "x"}, "abc", {0, 1}, VimMode::normal},
      {"i inserts", "abc", {0, 1}, {"i"}, "abc", {0, 1}, VimMode::insert},
      {"a appends after", "abc", {0, 1}, {"a"}, "abc", {0, 2}, VimMode::insert},
      {"A at line end", "abc\ndef", {0, 0}, {"A"}, "abc\ndef", {0, 3}, VimMode::insert},
      {"I at line start", "abc", {0, 2}, {"I"}, "abc", {0, 0}, VimMode::insert},
      {"o opens below", "abc\ndef", {0, 1}, {"o"}, "abc\n\ndef", {1, 0}, VimMode::insert},
      {"O opens above", "abc\ndef", {1, 2}, {"O"}, "abc\n\ndef", {1, 0}, VimMode::insert},
      {"x deletes under cursor", "abc", {0, 1}, {"x"}, "ac", {0, 1}, VimMode::normal},
      {"x at line end does nothing", "abc", {0, 3}, {"x"}, "abc", {0, 3}, VimMode::normal},
      {"D to line end", "abc def\nx", {0, 3}, {"D"}, "abc\nx", {0, 3}, VimMode::normal},
      {"dd middle line", "a\nb\nc", {1, 0}, {"d", "d"}, "a\nc", {1, 0}, VimMode::normal},
      {"dd last line", "a\nb", {1, 0}, {"d", "d"}, "a", {0, 0}, VimMode::normal},
      {"dd only line", "abc", {0, 1}, {"d", "d"}, "", {0, 0}, VimMode::normal},
      {"cc empties the line", "a\nbcd\ne", {1, 2}, {"c", "c"}, "a\n\ne", {1, 0}, VimMode::insert},
      {"d$", "abc def", {0, 4}, {"d", "$"}, "abc ", {0, 4}, VimMode::normal},
      {"db", "abc def", {0, 7}, {"d", "b"}, "abc ", {0, 4}, VimMode::normal},
      {"dw takes the blanks after the word", "abc  def", {0, 0}, {"d", "w"}, "def", {0, 0}, VimMode::normal},
      {"cw", "abc def", {0, 1}, {"c", "w"}, "adef", {0, 1}, VimMode::insert},
      {"w to the next word", "abc def\nghi", {0, 1}, {"w"}, "abc def\nghi", {0, 4}, VimMode::normal},
      {"w from a line end", "abc\nghi", {0, 3}, {"w"}, "abc\nghi", {1, 0}, VimMode::normal},
      {"dx deletes nothing", "abc", {0, 1}, {"d", "x"}, "abc", {0, 1}, VimMode::normal},
      {"cx deletes nothing, inserts", "abc", {0, 1}, {"c", "x"}, "abc", {0, 1}, VimMode::insert},
      {"y outside visual does nothing", "abc", {0, 1}, {"y", "p"}, "abc", {0, 1}, VimMode::normal},
      {"p with empty register", "abc", {0, 1}, {"p"}, "abc", {0, 1}, VimMode::normal},
      {"visual yank and put", "abcdef", {0, 1}, {"v", "l", "l", "y", "$", "p"}, "abcdefbc", {0, 8},
       VimMode::normal, "bc"},
      {"visual delete", "abcdef", {0, 1}, {"v", "l", "l", "d"}, "adef", {0, 1}, VimMode::normal},
      {"visual change", "abcdef", {0, 4}, {"v", "h", "h", "c"}, "abef", {0, 2}, VimMode::insert},
      {"v twice back to normal", "abc", {0, 1}, {"v", "l", "v"}, "abc", {0, 2}, VimMode::normal},
      {"unknown key ignored", "abc", {0, 1}, {"z", "Q"}, "abc", {0, 1}, VimMode::normal},
  };
  for (const VimCase& c : cases) {
    EditorModel m;
    m.set_text(c.text);
    m.set_cursor(c.cursor);
    VimState vim;
    vim.enabled = true;
    for (const auto& k : c.keys) vim_key(vim, m, k);
    EXPECT_EQ(m.text(), c.want_text) << c.what;
    EXPECT_EQ(m.cursor(), c.want_cursor) << c.what << " at " << m.cursor().row << "," << m.cursor().col;
    EXPECT_EQ(vim.mode, c.want_mode) << c.what;
    EXPECT_EQ(vim.pending, 0) << c.what;
    EXPECT_EQ(vim.register_text, c.want_register) << c.what;
  }
}

TEST(Vim, VisualMotionsSelectFromTheAnchorAndModeChangesCollapse) {
  EditorModel m;
  m.set_text("one two\nthree");
  m.set_cursor({0, 2});
  VimState vim;
  vim.enabled = true;
  vim_key(vim, m, "v");
  EXPECT_FALSE(m.has_selection());  // shows from the first motion on
  vim_key(vim, m, "G");
  EXPECT_EQ(m.selected_text(), "e two\nthree");
  vim_key(vim, m, "g");
  vim_key(vim, m, "g");
  EXPECT_EQ(m.selected_text(), "on");
  vim_set_mode(vim, m, VimMode::normal);
  EXPECT_FALSE(m.has_selection());
  EXPECT_FALSE(vim.visual_anchor.has_value());
}

// ---------------------------------------------------------------- submitting

TEST(Submit, Classification) {
  struct Case {
    std::string text;
    Submission want;
  };
  const Case cases[] = {
      {"", {}},
      {"  \n\t ", {}},
      {"/help", {SubmitKind::slash, "/help"}},
      {"  /mode plan  ", {SubmitKind::slash, "/mode plan"}},
      {"/fix this\nand that", {SubmitKind::prompt, "/fix this\nand that"}},
      {"!", {SubmitKind::shell_hint, ""}},
      {"!   ", {SubmitKind::shell_hint, ""}},
      {"!   echo hi", {SubmitKind::shell, "echo hi"}},
      {"!ls\npwd", {SubmitKind::prompt, "!ls\npwd"}},
      {"  fix the bug ", {SubmitKind::prompt, "fix the bug"}},
      {"a/b", {SubmitKind::prompt, "a/b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_submission(c.text), c.want) << c.text;
}

TEST(Submit, PlaceholdersGoWithTheBlanksAfterThem) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"[Image #1] look at this", "look at this"},
      {"compare [Image #1] and [Image #12]\n", "compare and"},
      {"[Image #1] ", ""},
      {"[Image #] stays, [Image #x] too", "[Image #] stays, [Image #x] too"},
      {"code:\n  [Image #2]\n  indented", "code:\n  indented"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_image_placeholders(c.text), c.want) << c.text;
}

TEST(Submit, ImageMentionsAreTakenOutInPlace) {
  const auto dir = testing::make_dir("pics");
  testing::write_text(dir / "shot.PNG", "x");
  testing::write_text(dir / "b.jpg", "x");
  const std::string shot = (dir / "shot.PNG").string(), b = (dir / "b.jpg").string();
  struct Case {
    std::string text, want;
    std::vector<std::string> staged;
  };
  const Case cases[] = {
      {"fix @" + shot + " please", "fix please", {shot}},
      {"look " + shot, "look", {shot}},
      {"a\n  " + shot + "\n  b", "a\n  b", {shot}},
      {"@" + shot + "\ndef f():\n    return 1", "def f():\n    return 1", {shot}},
      {b + " " + shot, "", {b, shot}},
      // No image token: spacing and line breaks stay exactly as typed.
      {"keep   this\n\n    indented @" + (dir / "missing.png").string(),
       "keep   this\n\n    indented @" + (dir / "missing.png").string(),
       {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> staged;
    const std::string got = take_image_mentions(c.text, [&](const std::string& p) {
      staged.push_back(p);
      return true;
    });
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(staged, c.staged) << c.text;
  }
  // A token whose image is refused stays in the text.
  EXPECT_EQ(take_image_mentions("see " + shot, [](const std::string&) { return false; }), "see " + shot);
}

// ---------------------------------------------------------------- history

TEST(History, DraftIsKeptWhileBrowsing) {
  ComposerHistory h({"one", "two"});
  EXPECT_EQ(h.recall(-1, "my draft").value_or("?"), "two");
  EXPECT_TRUE(h.browsing());
  EXPECT_EQ(h.recall(-1, "two").value_or("?"), "one");
  EXPECT_EQ(h.recall(-1, "one").value_or("?"), "one");  // held at the oldest
  EXPECT_EQ(h.recall(1, "one").value_or("?"), "two");
  EXPECT_EQ(h.recall(1, "two").value_or("?"), "my draft");
  EXPECT_FALSE(h.browsing());

  ComposerHistory empty;
  EXPECT_FALSE(empty.recall(-1, "x").has_value());
  EXPECT_FALSE(empty.browsing());
}

TEST(History, PushAndSeedSkipRepeatsOfTheNewest) {
  ComposerHistory h({"a"});
  EXPECT_FALSE(h.push("a"));
  EXPECT_FALSE(h.push(""));
  EXPECT_TRUE(h.push("b"));
  h.seed({"  b  ", "", "c", "c", " d\n"});
  EXPECT_EQ(h.entries(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// ---------------------------------------------------------------- slash menu

TEST(SlashMenu, RowsSelectionAndRendering) {
  const std::vector<SlashMenu::Row> all = {
      {"help", "show help"}, {"research", "deep research"}, {"resume", "pick a session"}, {"quit", "exit"}};
  int asked = 0;
  auto rows = [&] {
    ++asked;
    return all;
  };
  SlashMenu m;
  m.update("/", rows);
  EXPECT_EQ(m.rows().size(), 4u);
  EXPECT_EQ(m.selected_name().value_or(""), "help");
  m.update("/RES", rows);
  ASSERT_EQ(m.rows().size(), 2u);
  m.move(1);
  EXPECT_EQ(m.selected_name().value_or(""), "resume");
  m.move(1);  // wraps
  EXPECT_EQ(m.selected_name().value_or(""), "research");
  m.move(-1);
  EXPECT_EQ(m.selected_name().value_or(""), "resume");
  EXPECT_EQ(m.render(16).text(), "/research  deep research\n /resume   pick a session");

  const int before = asked;
  for (const char* text : {"/res arg", "/a\nb", "help", "", " /help"}) {
    m.update(text, rows);
    EXPECT_FALSE(m.showing()) << text;
  }
  EXPECT_EQ(asked, before) << "rows listed for a text that cannot show them";
  EXPECT_TRUE(slash_needs_argument("research"));
  EXPECT_TRUE(slash_needs_argument("design"));
  EXPECT_FALSE(slash_needs_argument("help"));
}

TEST(SlashMenu, ALongListKeepsTheSelectionInView) {
  std::vector<SlashMenu::Row> all;
  for (int i = 0; i < 30; ++i) all.push_back({"c" + std::to_string(100 + i), "d"});
  SlashMenu m;
  m.update("/", [&] { return all; });
  m.move(-1);  // the last row
  const std::string shown = m.render(16).text();
  EXPECT_NE(shown.find(" /c129 "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("/c113 "), std::string::npos) << shown;
  EXPECT_NE(shown.find("/c114 "), std::string::npos) << shown;
}

TEST(SlashMenu, DebugLogIsRotatedPastOneMebibyte) {
  const auto log = testing::home() / ".kestrove" / "slash-debug.log";
  testing::write_text(log, std::string((1u << 20) + 10, 'x'));
  slash_debug("update value=/h");
  EXPECT_EQ(std::filesystem::file_size(log.string() + ".1"), (1u << 20) + 10);
  const std::string now = testing::read_text(log);
  EXPECT_EQ(now.size(), std::string("00:00:00 update value=/h\n").size()) << now;
  EXPECT_EQ(now.substr(8), " update value=/h\n");
}

// ---------------------------------------------------------------- @ picker

TEST(AtPicker, SpanMatchesAndInsertion) {
  int listed = 0;
  auto files = [&] {
    ++listed;
    return std::vector<std::string>{"src/main.cpp", "README.md", "src/x/deep.cpp"};
  };
  AtPicker p;
  p.update("see @src/ma", 0, 11, files);
  ASSERT_TRUE(p.showing());
  EXPECT_EQ(p.matches().front(), "src/main.cpp");
  EXPECT_EQ(*p.span(), (AtSpan{0, 4, 11}));
  EXPECT_EQ(p.insertion(0).value_or(""), "@src/main.cpp ");
  EXPECT_FALSE(p.insertion(5).has_value());

  p.update("mail a@b", 0, 8, files);
  EXPECT_FALSE(p.showing());
  EXPECT_FALSE(p.span().has_value());
  p.update("x @", 2, 3, files);
  EXPECT_EQ(p.matches(), (std::vector<std::string>{"README.md", "src/main.cpp", "src/x/deep.cpp"}));
  EXPECT_EQ(listed, 1) << "the project's files are listed once";
}

}  // namespace
}  // namespace kestrove::tui
