// ctest-label: termkit.line_editor
#include "kestrove_cli/termkit/line_input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace kestrove::termkit {
namespace {

using Action = LineInput::Action;

KeyEvent key(const std::string& name) {
  KeyEvent k;
  k.key = name;
  if (auto c = key_character(name); c && name.size() == 1) k.character = c;
  if (name == "space") k.character = " ";
  return k;
}

// Types text one key at a time; answers the last action.
Action type(LineInput& in, const std::string& text) {
  Action last = Action::none;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    common::decode_cp(text, pos);
    const std::string ch = text.substr(start, pos - start);
    KeyEvent k;
    k.key = ch == " " ? "space" : ch;
    k.character = ch;
    last = in.handle(k);
  }
  return last;
}

std::vector<std::string> row_texts(const LineFrame& f) {
  std::vector<std::string> out;
  for (const auto& r : f.rows) out.push_back(r.text());
  return out;
}

TEST(LineInput, EnterSendsAndLineBreaksStayInTheEntry) {
  LineInput in;
  type(in, "first");
  EXPECT_EQ(in.handle(key("shift+enter")), Action::none);
  type(in, "second\\");
  EXPECT_EQ(in.handle(key("enter")), Action::none);  // a backslash continues the entry
  type(in, "third");
  EXPECT_EQ(in.handle(key("enter")), Action::submit);
  EXPECT_EQ(in.text(), "first\nsecond\nthird");
  // A line feed (what Enter sends before raw mode is on) sends too.
  in.reset();
  type(in, "typed ahead");
  EXPECT_EQ(in.handle(key("ctrl+j")), Action::submit);
}

TEST(LineInput, CtrlDAndCtrlC) {
  LineInput in;
  EXPECT_EQ(in.handle(key("ctrl+d")), Action::eof);
  type(in, "ab");
  in.handle(key("left"));
  EXPECT_EQ(in.handle(key("ctrl+d")), Action::none);
  EXPECT_EQ(in.text(), "a");
  EXPECT_EQ(in.handle(key("ctrl+c")), Action::interrupt);
}

TEST(LineInput, HistoryWalksBackAndKeepsTheDraft) {
  LineInput in;
  in.set_history({"one", "two"});
  in.add_history("two");  // equal to the newest: not added again
  in.add_history("three");
  EXPECT_EQ(in.history(), (std::vector<std::string>{"one", "two", "three"}));
  in.reset();
  type(in, "draft");
  in.handle(key("up"));
  EXPECT_EQ(in.text(), "three");
  in.handle(key("up"));
  in.handle(key("up"));
  in.handle(key("up"));  // stays at the oldest
  EXPECT_EQ(in.text(), "one");
  in.handle(key("down"));
  EXPECT_EQ(in.text(), "two");
  in.handle(key("ctrl+n"));
  in.handle(key("down"));
  EXPECT_EQ(in.text(), "draft");
}

Completer commands() {
  return [](const std::string& before) {
    std::vector<Completion> out;
    if (before.empty() || before[0] != '/') return out;
    for (const char* name : {"/mode", "/model", "/mouse", "/help"})
      if (std::string(name).starts_with(before)) out.push_back({name, 0, name, std::string("about ") + (name + 1)});
    return out;
  };
}

TEST(LineInput, CompletionMenuWhileTypingAndTab) {
  LineInput in;
  in.set_completer(commands());
  type(in, "/mo");
  ASSERT_TRUE(in.menu_open());
  EXPECT_EQ(in.menu().size(), 3u);
  EXPECT_EQ(in.menu_selected(), -1);
  in.handle(key("tab"));
  EXPECT_EQ(in.text(), "/mode");
  in.handle(key("tab"));
  EXPECT_EQ(in.text(), "/model");
  in.handle(key("shift+tab"));
  EXPECT_EQ(in.text(), "/mode");
  in.handle(key("escape"));  // back to what was typed
  EXPECT_EQ(in.text(), "/mo");
  EXPECT_FALSE(in.menu_open());

  // Enter takes the chosen row without sending; the next Enter sends.
  type(in, "d");
  in.handle(key("tab"));
  EXPECT_EQ(in.handle(key("enter")), Action::none);
  EXPECT_EQ(in.text(), "/mode");
  EXPECT_EQ(in.handle(key("enter")), Action::submit);

  // A single match is taken at once.
  in.reset();
  type(in, "/h");
  in.handle(key("tab"));
  EXPECT_EQ(in.text(), "/help");
  EXPECT_FALSE(in.menu_open());
}

TEST(LineInput, CompletionReplacesOnlyTheFragment) {
  LineInput in;
  in.set_completer([](const std::string& before) {
    std::vector<Completion> out;
    const auto at = before.rfind('@');
    if (at != std::string::npos) out.push_back({"@src/", static_cast<int>(common::cp_count(before.substr(0, at))), "src/", ""});
    return out;
  });
  type(in, "look at é @sr");
  in.handle(key("tab"));
  EXPECT_EQ(in.text(), "look at é @src/");
}

TEST(LineInput, ViKeys) {
  LineInput in;
  in.set_vi_mode(true);
  type(in, "hello brave world");
  in.handle(key("escape"));
  EXPECT_TRUE(in.vi_normal());
  in.handle(key("0"));
  in.handle(key("d"));
  in.handle(key("w"));
  EXPECT_EQ(in.text(), "brave world");
  in.handle(key("x"));
  EXPECT_EQ(in.text(), "rave world");
  in.handle(key("A"));
  EXPECT_FALSE(in.vi_normal());
  type(in, "!");
  EXPECT_EQ(in.text(), "rave world!");
  in.handle(key("escape"));
  in.handle(key("c"));
  in.handle(key("c"));
  EXPECT_FALSE(in.vi_normal());
  EXPECT_EQ(in.text(), "");
  // Switched off, Escape no longer leaves insert mode.
  in.set_vi_mode(false);
  in.handle(key("escape"));
  type(in, "x");
  EXPECT_EQ(in.text(), "x");
}

TEST(LineInput, BoundKeysRunTheirHandler) {
  LineInput in;
  int pasted = 0;
  in.bind("ctrl+v", [&] {
    ++pasted;
    in.insert("[image a.png] ");
  });
  in.handle(key("ctrl+v"));
  EXPECT_EQ(pasted, 1);
  EXPECT_EQ(in.text(), "[image a.png] ");
}

TEST(LineInput, FrameHasPromptWrappedEntryMenuAndToolbar) {
  LineInput in;
  in.set_prompt(StyledText("› "));
  in.set_completer(commands());
  in.set_toolbar([] { return StyledText(" model · auto"); });
  type(in, "/mo");
  LineFrame f = in.frame(40);
  EXPECT_EQ(row_texts(f), (std::vector<std::string>{"› /mo", "   /mode   about mode ", "   /model  about model ",
                                                    "   /mouse  about mouse ", " model · auto"}));
  EXPECT_EQ(f.cursor_row, 0);
  EXPECT_EQ(f.cursor_col, 5);

  // A long entry wraps under the prompt; the cursor follows it.
  in.reset();
  type(in, "aaaa bbbb cccc dddd");
  f = in.frame(12);
  EXPECT_EQ(row_texts(f), (std::vector<std::string>{"› aaaa bbbb ", "  cccc dddd", " model · auto"}));
  EXPECT_EQ(f.cursor_row, 1);
  EXPECT_EQ(f.cursor_col, 11);
}

}  // namespace
}  // namespace kestrove::termkit
