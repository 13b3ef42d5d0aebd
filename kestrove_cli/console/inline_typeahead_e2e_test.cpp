// ctest-label: console.inline
// What a person types while an inline turn runs, in the real program in
// tmux: a long bracketed paste stays one entry that waits in the composer
// for Enter (never a prompt per line), and an approval question is never
// answered by a line typed before it appeared; the question shows the
// command's invisible characters. The model is the local stand-in
// service; HOME is the test's own folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/fake_service.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/tmux.hpp"

namespace kestrove::console {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeService;
using testing::make_dir;
using testing::Tmux;
using testing::wait_file;

std::string q(const std::string& s) { return testing::shell_quote(s); }

// Long enough that a loaded machine's pause between two keys never looks
// like a person's pause before answering.
constexpr int GRACE_MS = 1500;

std::size_t chat_requests(FakeService& service) {
  std::size_t n = 0;
  for (const auto& r : service.requests())
    if (r["path"].get<std::string>().find("chat") != std::string::npos) ++n;
  return n;
}

TEST(InlineTypeaheadE2E, APasteDuringATurnIsOneEntryThatWaitsForEnter) {
  if (const std::string why = testing::tmux_run_unavailable(); !why.empty()) GTEST_SKIP() << why;
  FakeService service;
  testing::sign_in_for_tests();
  const fs::path project = make_dir("project");
  service.set_script(nlohmann::ordered_json::parse(R"([
    {"chunks": ["a ", "slow ", "answer ", "in ", "pieces ", "to ", "the ", "end."], "delay_ms": 400},
    {"text": "got the whole paste"}
  ])"));
  const fs::path dir = make_dir("run");
  const std::string script =
      testing::program_run_line(KESTROVE_PROGRAM, project, testing::service_env(service, "KESTROVE_CODE=off"),
                                " --inline", dir);
  std::string paste;
  for (int i = 1; i <= 30; ++i) paste += (i > 1 ? "\n" : "") + std::string("pasted line ") + std::to_string(i);
  const fs::path paste_file = dir / "paste.txt";
  testing::write_text(paste_file, paste);

  Tmux t("kestrove-inline-typeahead");
  ASSERT_EQ(t.start(script, 120, 40), 0);
  t.wait_for(" kimi-k3 · auto · ");
  t.keys("'go' Enter");
  t.wait_for("› go");
  const std::size_t before = chat_requests(service);
  // A bracketed paste and a few typed keys while the answer streams.
  ASSERT_EQ(t.run("load-buffer -b p " + q(paste_file.string())), 0);
  ASSERT_EQ(t.run("paste-buffer -p -b p -t k"), 0);
  t.keys("-l ' tail'");
  // The turn is over and the paste waits in the composer: nothing sent.
  std::string screen = t.wait_for("pasted line 30 tail", true, 30000);
  const std::string all = t.capture(false, true);
  ASSERT_NE(all.find("the end.\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("200~"), std::string::npos) << "the paste was echoed raw\n" << all;
  EXPECT_LT(all.find("the end."), all.find("pasted line 1\n")) << "the paste was echoed into the answer\n" << all;
  EXPECT_NE(screen.find("pasted line 30 tail"), std::string::npos) << screen;
  std::this_thread::sleep_for(500ms);  // time for a wrongly sent prompt to show
  EXPECT_EQ(chat_requests(service), before) << "something was sent without Enter";
  EXPECT_EQ(t.capture().find("got the whole paste"), std::string::npos);

  // Enter sends it, once, whole.
  t.keys("Enter");
  screen = t.wait_for("got the whole paste", true, 30000);
  ASSERT_NE(screen.find("got the whole paste"), std::string::npos) << screen;
  std::this_thread::sleep_for(500ms);  // time for a second prompt to be sent
  EXPECT_EQ(chat_requests(service), before + 1);
  const std::string body = service.requests().back()["body"].dump();
  EXPECT_NE(body.find("pasted line 1\\npasted line 2\\n"), std::string::npos) << body.substr(0, 2000);
  EXPECT_NE(body.find("pasted line 30 tail"), std::string::npos);

  t.keys("C-d");
  ASSERT_TRUE(wait_file(dir / "after")) << t.capture();
  EXPECT_EQ(testing::read_trimmed(dir / "code"), "0");
  EXPECT_EQ(testing::read_trimmed(dir / "before"), testing::read_trimmed(dir / "after"))
      << "terminal settings not restored";
}

TEST(InlineTypeaheadE2E, ALineTypedBeforeTheQuestionDoesNotAnswerIt) {
  if (const std::string why = testing::tmux_run_unavailable(); !why.empty()) GTEST_SKIP() << why;
  FakeService service;
  testing::sign_in_for_tests();
  const fs::path project = make_dir("project");
  // The question comes a while after the prompt; its command carries a
  // right-to-left override.
  service.set_script(nlohmann::ordered_json::parse(R"([
    {"tool_calls": [{"name": "run_command", "arguments": {"command": "echo ran > r.txt # \u202e"}}],
     "delay_ms": 1500},
    {"text": "after the question"},
    {"text": "the typed line ran as a prompt"}
  ])"));
  const fs::path dir = make_dir("run");
  const std::string script = testing::program_run_line(
      KESTROVE_PROGRAM, project,
      testing::service_env(service, "KESTROVE_CODE=off KESTROVE_DIALOG_GRACE_MS=" + std::to_string(GRACE_MS)),
      " --default --inline", dir);

  Tmux t("kestrove-inline-typeahead-ask");
  ASSERT_EQ(t.start(script, 120, 40), 0);
  t.wait_for(" kimi-k3 · default · ");
  t.keys("'go' Enter");
  t.wait_for("› go");
  t.keys("'yes' Enter");  // typed during the turn, before the question
  std::string screen = t.wait_for("? [y/N]", true, 30000);
  ASSERT_NE(screen.find("Allow run command — echo ran > r.txt # <U+202E>? [y/N]"), std::string::npos) << screen;
  // Past the grace the typed line has had every chance to answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(GRACE_MS + 500));
  EXPECT_FALSE(fs::exists(project / "r.txt")) << "a line typed before the question approved it";
  screen = t.capture();
  EXPECT_EQ(screen.find("after the question"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("[y/N] yes"), std::string::npos) << screen;
  t.keys("'n' Enter");
  screen = t.wait_for("after the question", true, 30000);
  EXPECT_FALSE(fs::exists(project / "r.txt"));
  // The line sent with Enter during the turn is the next prompt.
  screen = t.wait_for("the typed line ran as a prompt", true, 30000);
  EXPECT_NE(screen.find("› yes\n"), std::string::npos) << screen;
  t.wait_for(" kimi-k3 · default · ");  // the composer reads again

  t.keys("C-d");
  ASSERT_TRUE(wait_file(dir / "after")) << t.capture();
  EXPECT_EQ(testing::read_trimmed(dir / "code"), "0");
  EXPECT_EQ(testing::read_trimmed(dir / "before"), testing::read_trimmed(dir / "after"))
      << "terminal settings not restored";
}

}  // namespace
}  // namespace kestrove::console
