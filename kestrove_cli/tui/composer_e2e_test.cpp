// ctest-label: tui.composer
// The composer of the real program as a person meets it in tmux: line
// breaks, the slash menu, history with a draft, double Escape, a pasted
// image path, Ctrl+V from a fake clipboard program, a shell command whose
// output reaches the next model request, and the queue during a slow
// answer. The model is the local stand-in service; HOME is the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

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
using testing::home;
using testing::make_dir;
using testing::Tmux;
using testing::write_text;

std::string q(const std::string& s) { return testing::shell_quote(s); }

// The composer's first text row (between its rounded border's rows).
std::string composer_rows(const std::string& screen) {
  const auto top = screen.rfind("╭");
  if (top == std::string::npos) return {};
  const auto bottom = screen.find("╰", top);
  return screen.substr(top, bottom - top);
}

// The user messages of every chat request, in order.
std::vector<std::string> user_messages(FakeService& service) {
  std::vector<std::string> out;
  for (const auto& r : service.requests()) {
    if (!r.contains("body") || !r["body"].is_object() || !r["body"].contains("messages")) continue;
    for (const auto& m : r["body"]["messages"])
      if (m.value("role", "") == "user" && m["content"].is_string()) out.push_back(m["content"].get<std::string>());
  }
  return out;
}

TEST(ComposerE2E, InTmuxAsAPersonTypes) {
  if (const std::string why = testing::tmux_run_unavailable(); !why.empty()) GTEST_SKIP() << why;
  FakeService service;
  testing::sign_in_for_tests();
  write_text(home() / ".kestrove" / "prompt_history", "\"an earlier prompt\"\n");
  const fs::path project = make_dir("project");
  const fs::path shots = make_dir("shots");
  fs::copy_file(testing::source_dir() / "tests/fixtures/clipboard/pixel.png", shots / "my shot.PNG");
  // A clipboard program that holds an image.
  const fs::path bin = make_dir("bin");
  testing::write_fake_program(bin, "xclip",
                              "case \"$*\" in *image/png*) cat " +
                                  q((testing::source_dir() / "tests/fixtures/clipboard/pixel.png").string()) +
                                  ";; *) exit 1;; esac\n");
  service.set_script(nlohmann::ordered_json::parse(R"([
    {"text": "first answer"},
    {"chunks": ["slow ", "answer ", "coming ", "in ", "pieces ", "that ", "take ", "a ", "while ", "to ", "end."],
     "delay_ms": 400},
    {"text": "after the queue"}
  ])"));
  const fs::path dir = make_dir("run");
  const std::string env = testing::service_env_with_programs(service, bin);
  Tmux t("kestrove-composer");
  ASSERT_EQ(t.start(testing::program_run_line(KESTROVE_PROGRAM, project, env, "", dir), 110, 40), 0);
  ASSERT_NE(t.wait_for("shift+tab to cycle").find("shift+tab to cycle"), std::string::npos) << t.capture();

  // A backslash before Enter breaks the line; nothing is sent.
  t.keys("'line one\\' Enter 'line two'");
  std::string screen = t.wait_for("│line two");
  EXPECT_NE(composer_rows(screen).find("│line one"), std::string::npos) << screen;
  EXPECT_NE(composer_rows(screen).find("│line two"), std::string::npos) << screen;

  // Escape twice clears the composer.
  t.keys("Escape Escape");
  screen = t.wait_for("│line two", false);
  EXPECT_NE(screen.find("Ask Kestrove…"), std::string::npos) << screen;

  // Up recalls the stored entry and Down gives the draft back.
  t.keys("'my draft' Up");
  screen = t.wait_for("│an earlier prompt");
  EXPECT_NE(composer_rows(screen).find("│an earlier prompt"), std::string::npos) << screen;
  t.keys("Down");
  screen = t.wait_for("│my draft");
  EXPECT_NE(composer_rows(screen).find("│my draft"), std::string::npos) << screen;
  t.keys("C-u");
  t.wait_for("Ask Kestrove…");

  // "/" lists the commands with the first selected; Enter runs it.
  t.keys("/");
  screen = t.wait_for(" /help   show help");
  EXPECT_NE(screen.find("/clear  start a fresh conversation"), std::string::npos) << screen;
  t.keys("Enter");
  screen = t.wait_for("/quit                 exit");
  EXPECT_NE(screen.find("/quit                 exit"), std::string::npos) << screen;

  // "/res" and Enter complete the command that needs an argument.
  t.keys("/res");
  t.wait_for("│ /research   deep research");
  t.keys("Enter");
  screen = t.wait_for("│ /research   deep research", false);
  EXPECT_EQ(screen.find("│ /research   deep research"), std::string::npos) << screen;
  EXPECT_NE(composer_rows(screen).find("│/research "), std::string::npos) << screen;
  t.keys("C-u");  // the editor's delete to line start
  t.wait_for("Ask Kestrove…");

  // A pasted, quoted image path becomes its placeholder; Ctrl+V takes the
  // clipboard's image as the second.
  const std::string quoted = "'" + (shots / "my shot.PNG").string() + "'";
  t.run("set-buffer " + q(quoted));
  t.run("paste-buffer -p -t k");
  screen = t.wait_for("📎 attached: #1 my shot.PNG");
  EXPECT_NE(composer_rows(screen).find("│[Image #1] "), std::string::npos) << screen;
  t.keys("C-v");
  screen = t.wait_for("[Image #2]");
  EXPECT_NE(screen.find("📎 attached: #1 my shot.PNG, #2 kestrove-clip-"), std::string::npos) << screen;
  t.keys("'what is this' Enter");
  screen = t.wait_for("first answer", true, 30000);
  EXPECT_NE(screen.find("what is this  📎 2 images"), std::string::npos) << screen;
  t.wait_for("shift+tab to cycle");

  // A shell command shows its output; the next request holds it.
  t.keys("'!echo hi-from-shell' Enter");
  screen = t.wait_for("hi-from-shell\n");
  EXPECT_NE(screen.find("$ echo hi-from-shell"), std::string::npos) << screen;
  t.wait_for("shift+tab to cycle");

  // Two prompts during a slow answer wait in the queue; Escape empties it,
  // a further Escape interrupts.
  t.keys("'go slow' Enter");
  t.wait_for("slow answer", true, 30000);
  t.keys("'queued one' Enter 'queued two' Enter");
  screen = t.wait_for("⏳ queued: queued one (+1 more) · Esc to cancel queued");
  EXPECT_NE(screen.find("⏳ queued: queued one (+1 more) · Esc to cancel queued"), std::string::npos) << screen;
  t.keys("Escape");
  screen = t.wait_for("⏳ queued", false);
  EXPECT_NE(screen.find("esc to interrupt"), std::string::npos) << screen;
  t.keys("Escape");
  screen = t.wait_for("shift+tab to cycle", true, 20000);
  EXPECT_EQ(screen.find("end."), std::string::npos) << "the answer was not interrupted\n" << screen;

  const auto users = user_messages(service);
  bool shell_seen = false;
  for (const auto& u : users)
    if (u.rfind("I ran a shell command:\n$ echo hi-from-shell\n\nOutput:\n", 0) == 0 &&
        u.find("hi-from-shell", 40) != std::string::npos)
      shell_seen = true;
  EXPECT_TRUE(shell_seen) << service.requests().dump(1);

  t.keys("C-q");
  testing::wait_file(dir / "after", 10000);
  EXPECT_EQ(testing::read_trimmed(dir / "code"), "0");
  EXPECT_EQ(testing::read_trimmed(dir / "before"), testing::read_trimmed(dir / "after")) << "terminal not restored";
  screen = t.capture();
  EXPECT_EQ(screen.find("Kestrove CLI"), std::string::npos) << "the alternate screen was not left\n" << screen;
}

}  // namespace
}  // namespace kestrove::tui
