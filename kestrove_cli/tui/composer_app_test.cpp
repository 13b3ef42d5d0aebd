// ctest-label: tui.composer
// The composer inside the application, driven in memory: keys and pastes
// in, the drawn frame, the agent's requests and the history file out.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kestrove_cli/console/prompt_history.hpp"
#include "kestrove_cli/termkit/pilot.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"
#include "kestrove_cli/tui/pilot_app_test_support.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tui {
namespace {

using namespace std::chrono_literals;

// The application as the composer sees it: 100 by 30; a turn waits for its
// gate even when cancelled.
struct Composer : testing_support::PilotApp {
  Composer() : PilotApp({100, 30, false, false}) {}
  std::string text() { return p().ui([&] { return app->_prompt_text(); }); }
};

TEST(ComposerApp, LineBreaksAndBackslashEnter) {
  Composer c;
  c.start();
  c.p().type("one\\");
  c.p().press("enter");
  c.p().type("two");
  c.p().press("shift+enter");
  c.p().type("three");
  c.p().press("ctrl+j");
  EXPECT_EQ(c.text(), "one\ntwo\nthree\n");
  EXPECT_FALSE(c.app->busy());
  EXPECT_EQ(c.adapter->user_texts().size(), 0u);
}

TEST(ComposerApp, SlashMenuRunsCompletesAndHides) {
  Composer c;
  c.start();
  c.p().type("/");
  std::string screen = c.wait_for("/clear");
  EXPECT_NE(screen.find(" /help   show help"), std::string::npos) << screen;
  c.p().press("enter");
  screen = c.wait_for("/quit                 exit");
  EXPECT_NE(screen.find("/quit                 exit"), std::string::npos) << screen;
  EXPECT_EQ(c.text(), "");
  EXPECT_EQ(c.app->history().back(), "/help");

  // A command that needs an argument is completed, not run.
  c.p().type("/res");
  c.wait_for("deep research");
  c.p().press("enter");
  EXPECT_EQ(c.text(), "/research ");
  screen = c.wait_for("deep research", false);
  EXPECT_EQ(screen.find("deep research"), std::string::npos) << screen;

  // Down and Tab pick another row without running it.
  c.p().ui([&] { c.app->_set_prompt(""); });
  c.p().type("/mo");
  c.wait_for("/mode");
  c.p().press("down");
  c.p().press("tab");
  EXPECT_EQ(c.text(), "/mode ");
  // Escape hides the menu and leaves the text.
  c.p().ui([&] { c.app->_set_prompt(""); });
  c.p().type("/he");
  c.wait_for(" /help ");
  c.p().press("escape");
  screen = c.wait_for(" /help ", false);
  EXPECT_EQ(c.text(), "/he");
}

TEST(ComposerApp, HistoryRecallKeepsTheDraftAndTheFileSkipsRepeats) {
  testing::write_text(console::history_file(), "\"from last time\"\n");
  Composer c;
  c.start();
  c.p().type("my draft");
  c.p().press("up");
  EXPECT_EQ(c.text(), "from last time");
  c.p().press("up");
  EXPECT_EQ(c.text(), "from last time");
  c.p().press("down");
  EXPECT_EQ(c.text(), "my draft");

  c.p().ui([&] { c.app->_set_prompt(""); });
  for (int i = 0; i < 2; ++i) {
    c.p().type("same prompt");
    c.p().press("enter");
    ASSERT_TRUE(c.idle());
    c.wait_for("✓ done");
  }
  EXPECT_EQ(testing::read_text(console::history_file()), "\"from last time\"\n\"same prompt\"\n");
  EXPECT_EQ(c.app->history(), (std::vector<std::string>{"from last time", "same prompt"}));
  // On a second line Up moves the cursor, not the history.
  c.p().type("a");
  c.p().press("shift+enter");
  c.p().type("b");
  c.p().press("up");
  EXPECT_EQ(c.text(), "a\nb");
}

TEST(ComposerApp, DoubleEscapeClearsOnlyWithinFourTenths) {
  Composer c;
  c.start();
  c.p().type("some text");
  c.p().press("escape");
  c.clock = 1000.5;
  c.p().press("escape");
  EXPECT_EQ(c.text(), "some text");
  c.clock = 1000.6;
  c.p().press("escape");
  EXPECT_EQ(c.text(), "");
  // A third quick Escape only stores its time.
  c.clock = 1000.7;
  c.p().type("again");
  c.p().press("escape");
  EXPECT_EQ(c.text(), "again");
}

TEST(ComposerApp, PastedImagePathBecomesAPlaceholderAndRunsWithTheImage) {
  const auto shot = testing::make_dir("pics") / "Shot 1.PNG";
  testing::write_text(shot, "png");
  Composer c;
  c.start();
  c.p().paste("'" + shot.string() + "'");
  EXPECT_EQ(c.text(), "[Image #1] ");
  std::string screen = c.wait_for("📎 attached: #1 Shot 1.PNG");
  EXPECT_NE(screen.find("📎 attached: #1 Shot 1.PNG"), std::string::npos) << screen;
  // Another paste is typed.
  c.p().paste("plain words");
  EXPECT_EQ(c.text(), "[Image #1] plain words");
  c.p().ui([&] { c.app->_set_prompt("[Image #1] "); });
  c.p().press("enter");
  screen = c.wait_for("(attachment)  📎 1 image");
  EXPECT_NE(screen.find("(attachment)  📎 1 image"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("📎 attached"), std::string::npos) << screen;
  ASSERT_TRUE(c.idle());
  ASSERT_FALSE(c.adapter->user_images().empty());
  EXPECT_EQ(c.adapter->user_images().back(), std::vector<std::string>{shot.string()});
}

TEST(ComposerApp, ImageMentionsAttachAndLeaveTheRestOfThePrompt) {
  const auto shot = testing::make_dir("pics") / "a.png";
  testing::write_text(shot, "png");
  Composer c;
  c.start();
  c.p().ui([&] { c.app->_set_prompt("look @" + shot.string() + " closely"); });
  c.p().press("enter");
  ASSERT_TRUE(c.idle());
  c.wait_for("✓ done");
  ASSERT_FALSE(c.adapter->user_texts().empty());
  EXPECT_NE(c.adapter->user_texts().back().find("look closely"), std::string::npos)
      << c.adapter->user_texts().back();
  EXPECT_EQ(c.adapter->user_images().back(), std::vector<std::string>{shot.string()});
}

TEST(ComposerApp, ShellCommandOutputReachesTheNextRequest) {
  Composer c;
  c.start();
  c.p().type("!  echo hi-there");
  c.p().press("enter");
  std::string screen = c.wait_for("hi-there\n");
  EXPECT_NE(screen.find("$ echo hi-there"), std::string::npos) << screen;
  ASSERT_TRUE(c.idle());
  c.p().type("what did it print?");
  c.p().press("enter");
  ASSERT_TRUE(c.idle());
  c.wait_for("✓ done");
  const auto texts = c.adapter->user_texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2].rfind("I ran a shell command:\n$ echo hi-there\n\nOutput:\n", 0), 0u)
      << texts[texts.size() - 2];

  // While busy a shell command is refused and stays in the composer.
  c.gate = false;
  c.p().type("slow");
  c.p().press("enter");
  ASSERT_TRUE(c.wait_until([&] { return c.app->busy(); }));
  c.p().type("!ls");
  c.p().press("enter");
  screen = c.wait_for("Busy — finish the current task first.");
  EXPECT_NE(screen.find("Busy — finish the current task first."), std::string::npos) << screen;
  EXPECT_EQ(c.text(), "!ls");
  c.gate = true;
}

TEST(ComposerApp, AtPickerListsAndInsertsAPath) {
  Composer c;
  testing::write_text(c.project / "src" / "main.cpp", "x");
  testing::write_text(c.project / "notes.md", "x");
  c.start();
  c.p().type("see @");
  std::string screen = c.wait_for("@notes.md");
  EXPECT_NE(screen.find("@src/main.cpp"), std::string::npos) << screen;
  c.p().type("ma");
  screen = c.wait_for("@notes.md", false);
  c.p().press("tab");
  EXPECT_EQ(c.text(), "see @src/main.cpp ");
  screen = c.wait_for("@src/main.cpp\n", false);
  // An "@" inside a word opens nothing; a file made later is not offered.
  testing::write_text(c.project / "later.txt", "x");
  c.p().type("mail a@");
  c.p().type(" @lat");
  screen = c.p().screen();
  EXPECT_EQ(screen.find("@later.txt"), std::string::npos) << screen;
}

TEST(ComposerApp, VimNormalModeCommandsAndSubmit) {
  testing::ScopedEnv env;
  env.set("KESTROVE_VIM", "1");
  Composer c;
  c.start();
  std::string screen = c.wait_for("NORMAL");
  c.p().type("ihello world");
  EXPECT_EQ(c.text(), "hello world");
  c.wait_for("INSERT");
  c.p().press("escape");
  c.wait_for("NORMAL");
  c.p().type("0dw");
  EXPECT_EQ(c.text(), "world");
  // Escape with vim on never interrupts or clears; Enter still submits.
  c.p().press("escape");
  c.p().press("escape");
  EXPECT_EQ(c.text(), "world");
  c.p().press("enter");
  ASSERT_TRUE(c.idle());
  c.wait_for("✓ done");
  EXPECT_EQ(c.text(), "");
  c.p().ui([&] { c.app->_vim_toggle(); });
  screen = c.wait_for("NORMAL", false);
  c.p().type("ix");
  EXPECT_EQ(c.text(), "ix");
}

TEST(ComposerApp, WheelOverAShortComposerScrollsTheTranscript) {
  Composer c;
  c.start();
  c.p().ui([&] {
    for (int i = 0; i < 80; ++i) c.app->add_status("line " + std::to_string(i));
  });
  c.wait_for("line 79");
  // The composer's border row is its region; wheel inside it.
  const int y = c.p().ui([&] { return c.app->prompt().region().y + 1; });
  for (int i = 0; i < 5; ++i) c.p().wheel(10, y, false);
  const std::string screen = c.wait_for("line 79", false);
  EXPECT_EQ(screen.find("line 79"), std::string::npos) << screen;
}

// A stand-in for voice input recording what the composer asks of it.
class FakeDictation : public DictationKeys {
 public:
  bool enabled = true, capture = false, toggled = false, cannot = false;
  SpaceVerdict verdict = SpaceVerdict::type;
  int toggles = 0, releases = 0, ends = 0, others = 0;
  bool keys_enabled() const override { return enabled; }
  bool unavailable() const override { return cannot; }
  bool capturing() const override { return capture; }
  bool toggle_capture() const override { return toggled; }
  void toggle() override { ++toggles; }
  void space_release() override { ++releases; }
  SpaceVerdict space() override { return verdict; }
  void other_key() override { ++others; }
  void end_capture() override {
    ++ends;
    capture = false;
  }
};

TEST(ComposerApp, DictationKeysReachTheHook) {
  Composer c;
  c.start();
  auto* d = new FakeDictation;
  c.p().ui([&] { c.app->set_dictation(std::unique_ptr<DictationKeys>(d)); });
  c.p().press("ctrl+t");
  c.p().press("ks_space_up");
  c.p().type("a b");  // the verdict "type": an ordinary space
  d->verdict = SpaceVerdict::consume;
  c.p().press("space");
  c.p().type("c");
  EXPECT_EQ(c.text(), "a bc");
  EXPECT_EQ(c.p().ui([&] { return d->toggles; }), 1);
  EXPECT_EQ(c.p().ui([&] { return d->releases; }), 1);
  // Every other key is told, before the composer types it.
  EXPECT_EQ(c.p().ui([&] { return d->others; }), 3);
  // Escape ends a running capture first; submitting ends it too.
  c.p().ui([&] { d->capture = true; });
  c.p().press("escape");
  EXPECT_EQ(c.p().ui([&] { return d->ends; }), 1);
  c.p().ui([&] { d->capture = true; });
  c.p().press("enter");
  EXPECT_EQ(c.p().ui([&] { return d->ends; }), 2);
  // Keys off: Ctrl+T goes to the hook only when they went off because
  // dictation cannot work (it says why), not by the user's choice.
  for (const bool unusable : {false, true}) {
    c.p().ui([&] {
      d->enabled = false;
      d->cannot = unusable;
      d->toggles = 0;
    });
    c.p().press("ctrl+t");
    EXPECT_EQ(c.p().ui([&] { return d->toggles; }), unusable ? 1 : 0) << unusable;
  }
}

}  // namespace
}  // namespace kestrove::tui
