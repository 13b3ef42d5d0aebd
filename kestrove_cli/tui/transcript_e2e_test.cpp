// ctest-label: tui.transcript
// The transcript of the real program as a person meets it in tmux: a
// scripted run with a long tool output, an edit, a plan and a code block;
// scrolling up while an answer streams; quitting; and the replay of that
// session when it is continued. The model is the local stand-in service;
// HOME is the test's own folder.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/fake_service.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/tmux.hpp"

namespace kestrove::tui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeService;
using testing::Tmux;
using testing::make_dir;
using testing::wait_file;
using testing::write_text;

std::string trimmed(const fs::path& p) { return testing::read_trimmed(p); }
std::string q(const std::string& s) { return testing::shell_quote(s); }

TEST(TranscriptE2E, InTmuxAsAPersonSeesIt) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
  FakeService service;
  testing::sign_in_for_tests();
  const fs::path project = make_dir("project");
  write_text(project / "a.txt", "alpha\nbeta\ngamma\n");
  service.set_script(nlohmann::ordered_json::parse(R"([
    {"reasoning": "Let me look first.", "tool_calls": [{"name": "run_command", "arguments": {"command": "seq 1 50"}}]},
    {"tool_calls": [{"name": "edit_file", "arguments": {"path": "a.txt", "old_string": "beta", "new_string": "BETA\nextra"}}]},
    {"tool_calls": [{"name": "todo_write", "arguments": {"todos": [
        {"content": "Read the code", "status": "completed"},
        {"content": "Fix [the] bug", "status": "in_progress"},
        {"content": "Write tests", "status": "pending"}]}}]},
    {"text": "Finished. The code:\n\n```python\ndef f(x):\n    return 42  # answer\n```\n"},
    {"chunks": ["first ", "words ", "of ", "a ", "slow ", "answer ", "that ", "keeps ", "coming ", "in ", "small ",
                "pieces ", "until ", "the ", "very ", "end."], "delay_ms": 300}
  ])"));
  const std::string env = testing::service_env(service);
  const fs::path dir = make_dir("run");
  auto script = [&](const std::string& args, const std::string& tag) {
    return testing::program_run_line(KESTROVE_PROGRAM, project, env, args, dir, tag);
  };

  {
    Tmux t("kestrove-transcript");
    ASSERT_EQ(t.run("-f /dev/null new-session -d -s k -x 110 -y 40 " + q("sh -c " + q(script("", "1")))), 0);
    t.wait_for("shift+tab to cycle");
    t.keys("'go' Enter");
    std::string screen = t.wait_for("✓ done", true, 30000);
    ASSERT_NE(screen.find("✓ done"), std::string::npos) << screen;

    // The plan panel, and Ctrl+O collapses it to its active item.
    EXPECT_NE(screen.find("▾ Plan · 2/3 done · Ctrl+O to collapse"), std::string::npos) << screen;
    t.keys("C-o");
    screen = t.wait_for("▸ Plan");
    EXPECT_NE(screen.find("▸ Plan · 2/3 done — Write tests  (Ctrl+O to expand)"), std::string::npos) << screen;

    // The fenced code is coloured: the keyword in the theme's magenta.
    const std::string coloured = t.capture(true);
    EXPECT_NE(coloured.find("\x1b[35mdef"), std::string::npos) << coloured;
    EXPECT_EQ(screen.find("```"), std::string::npos) << screen;

    // From the top: the reasoning, the collapsed long output and the
    // numbered diff.
    t.keys("C-Home");
    screen = t.wait_for("✶ Let me look first.");
    EXPECT_NE(screen.find("⏺ Bash(seq 1 50)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("⎿  $ seq 1 50 (+"), std::string::npos) << screen;
    EXPECT_NE(screen.find("lines) · ctrl+r to expand"), std::string::npos) << screen;
    EXPECT_NE(screen.find("⎿  Updated a.txt with 2 additions and 1 removal\n"
                          "           1   alpha\n"
                          "             - beta\n"
                          "           2 + BETA\n"
                          "           3 + extra\n"
                          "           4   gamma\n"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("↓ jump to latest"), std::string::npos) << screen;

    // Ctrl+R expands the output in place.
    t.keys("C-r");
    screen = t.wait_for("\n  10\n");
    EXPECT_NE(screen.find("\n  1\n  2\n  3\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("ctrl+r to expand"), std::string::npos) << screen;
    t.keys("C-r");
    screen = t.wait_for("ctrl+r to expand");
    EXPECT_EQ(screen.find("\n  10\n"), std::string::npos) << screen;

    // Scrolled up while an answer streams: the indicator counts, Ctrl+End
    // jumps back and following resumes.
    t.keys("C-End");
    t.keys("'more please' Enter");
    t.wait_for("first words");
    t.keys("PageUp");
    screen = t.wait_for(" new · jump to latest");
    EXPECT_NE(screen.find(" new · jump to latest"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("the very end."), std::string::npos) << screen;
    t.keys("C-End");
    screen = t.wait_for("jump to latest", false);
    EXPECT_EQ(screen.find("jump to latest"), std::string::npos) << screen;
    screen = t.wait_for("the very end.", true, 30000);
    EXPECT_NE(screen.find("the very end."), std::string::npos) << screen;
    EXPECT_EQ(screen.find("jump to latest"), std::string::npos) << screen;
    t.wait_for("✓ done");

    t.keys("C-q");
    ASSERT_TRUE(wait_file(dir / "after1")) << t.capture();
    EXPECT_EQ(trimmed(dir / "code1"), "0");
    EXPECT_EQ(trimmed(dir / "before1"), trimmed(dir / "after1")) << "terminal settings not restored";
    screen = t.capture();
    EXPECT_EQ(screen.find("Kestrove CLI"), std::string::npos) << "the alternate screen was not left\n" << screen;
  }

  {
    // Continued, the session is replayed above the divider.
    Tmux t("kestrove-transcript");
    ASSERT_EQ(t.run("-f /dev/null new-session -d -s k -x 110 -y 60 " + q("sh -c " + q(script(" -c", "2")))), 0);
    std::string screen = t.wait_for("─── resumed; continue below ───");
    ASSERT_NE(screen.find("─── resumed; continue below ───"), std::string::npos) << screen;
    EXPECT_NE(screen.find("▌ more please"), std::string::npos) << screen;
    EXPECT_NE(screen.find("⏺ Update({\"path\""), std::string::npos) << screen;
    EXPECT_NE(screen.find("⧉ copy response"), std::string::npos) << screen;
    t.keys("C-q");
    ASSERT_TRUE(wait_file(dir / "after2")) << t.capture();
    EXPECT_EQ(trimmed(dir / "code2"), "0");
    EXPECT_EQ(trimmed(dir / "before2"), trimmed(dir / "after2"));
  }
}

// The words "w0".."wN" of the screen, in reading order; every row of the
// answer shows a run of them.
std::vector<int> numbered_words(const std::string& screen) {
  std::vector<int> out;
  std::size_t at = 0;
  while ((at = screen.find('w', at)) != std::string::npos) {
    const bool starts = at == 0 || screen[at - 1] == ' ' || screen[at - 1] == '\n';
    std::size_t end = at + 1;
    while (end < screen.size() && std::isdigit(static_cast<unsigned char>(screen[end]))) ++end;
    if (starts && end > at + 1 && (end == screen.size() || screen[end] == ' ' || screen[end] == '\n'))
      out.push_back(std::stoi(screen.substr(at + 1, end - at - 1)));
    at = end;
  }
  return out;
}

// An answer long enough to wrap many times and scroll the transcript, fast:
// while it streams and when it is done, every row shows the next words in
// order (a row drawn wrong or left behind breaks the run), and the finished
// screen is what a full redraw after a resize shows.
TEST(TranscriptE2E, AStreamedAnswerThatScrollsStaysInStep) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  FakeService service;
  testing::sign_in_for_tests();
  const fs::path project = make_dir("project");
  nlohmann::ordered_json chunks = nlohmann::ordered_json::array();
  for (int i = 0; i < 400; i += 2) chunks.push_back("w" + std::to_string(i) + " w" + std::to_string(i + 1) + " ");
  service.set_script(nlohmann::ordered_json::array({{{"chunks", chunks}, {"delay_ms", 20}}}));
  const fs::path dir = make_dir("run");
  Tmux t("kestrove-stream");
  ASSERT_EQ(t.start(testing::program_run_line(KESTROVE_PROGRAM, project, testing::service_env(service), "", dir, "1"),
                    70, 24),
            0);
  t.wait_for("shift+tab to cycle");
  t.keys("'go' Enter");
  auto in_order = [](const std::string& screen, const char* when) {
    const std::vector<int> words = numbered_words(screen);
    ASSERT_FALSE(words.empty()) << when << "\n" << screen;
    for (std::size_t i = 1; i < words.size(); ++i)
      ASSERT_EQ(words[i], words[i - 1] + 1) << when << "\n" << screen;
  };
  in_order(t.wait_for("w150"), "while streaming");
  t.wait_for("✓ done", true, 30000);
  // The status bar leaves its busy line a moment after the transcript's
  // last line: the finished screen is the idle one.
  std::string done = t.wait_for("auto mode on · shift+tab to cycle", true, 30000);
  ASSERT_NE(done.find("✓ done"), std::string::npos) << done;
  ASSERT_NE(done.find(" w399"), std::string::npos) << done;
  in_order(done, "when done");

  t.run("resize-window -t k -x 71 -y 24");
  t.wait_for(done, false);
  t.run("resize-window -t k -x 70 -y 24");
  EXPECT_EQ(t.wait_for(done), done) << "a full redraw shows something else";
  t.keys("C-q");
  ASSERT_TRUE(wait_file(dir / "after1")) << t.capture();
}

// tmux draws a skin-toned thumb and a joined family code point by code
// point, wider than one wide cell: once the transcript is cleared, nothing
// of the line they were on stays on screen.
TEST(TranscriptE2E, ClearingLeavesNothingOfEmojiDrawnWider) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  FakeService service;
  testing::sign_in_for_tests();
  const fs::path project = make_dir("project");
  service.set_script(nlohmann::ordered_json::parse(
      R"([{"text": "A|\ud83d\udc4d\ud83c\udffd|B\n\nC|\ud83d\udc68\u200d\ud83d\udc69\u200d\ud83d\udc67|D"}])"));
  const fs::path dir = make_dir("run");
  Tmux t("kestrove-emoji");
  ASSERT_EQ(t.start(testing::program_run_line(KESTROVE_PROGRAM, project, testing::service_env(service), "", dir), 80,
                    24),
            0);
  t.wait_for("shift+tab to cycle");
  t.keys("'go' Enter");
  std::string screen = t.wait_for("✓ done", true, 30000);
  ASSERT_NE(screen.find("A|"), std::string::npos) << screen;
  t.wait_for("auto mode on · shift+tab to cycle", true, 30000);
  t.keys("'/clear' Enter");
  screen = t.wait_for("Started a fresh conversation");
  ASSERT_NE(screen.find("Started a fresh conversation"), std::string::npos) << screen;
  for (const char* left : {"|B", "|D", "\U0001F3FD", "\U0001F467"})
    EXPECT_EQ(screen.find(left), std::string::npos) << "left on screen: " << left << "\n" << screen;
  t.keys("C-q");
  ASSERT_TRUE(wait_file(dir / "after")) << t.capture();
}

}  // namespace
}  // namespace kestrove::tui
