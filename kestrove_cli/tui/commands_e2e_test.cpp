// ctest-label: tui.commands
// The slash commands of the real program as a person meets them in tmux:
// modes, a typo of /unattended, /copy into a fake clipboard program, the
// busy refusal and Ctrl+C during a slow answer, /version against the local
// feed, /chrome on with a stand-in browser server, /mouse switching the terminal's mouse reporting, and Ctrl+C twice
// to leave with the terminal restored. The model is the local stand-in
// service; HOME is the test's own.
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

std::string q(const std::string& s) { return testing::shell_quote(s); }

TEST(CommandsE2E, InTmuxAsAPersonTypes) {
  if (const std::string why = testing::tmux_run_unavailable(); !why.empty()) GTEST_SKIP() << why;
  FakeService service;
  testing::sign_in_for_tests();
  const fs::path project = make_dir("project");
  const fs::path bin = make_dir("bin");
  const fs::path clip = home() / "clipboard.txt";
  testing::write_fake_program(bin, "xclip", "cat > " + q(clip.string()) + "\n");
  // An npx that starts a small MCP server whatever package it is asked for.
  testing::write_fake_program(bin, "npx",
                              "exec node " + q((testing::source_dir() / "tests/fixtures/mcp/fake_server.js").string()) +
                                  " '{\"toolCount\": 2}'\n");
  service.set_script(nlohmann::ordered_json::parse(R"([
    {"text": "first answer"},
    {"chunks": ["slow ", "answer ", "coming ", "in ", "pieces ", "that ", "take ", "a ", "while ", "to ", "end."],
     "delay_ms": 400}
  ])"));
  service.control_json("POST", "/__control/update",
                       {{"latest", {{"status", 200}, {"body", {{"version", "999.0.0"}, {"url", "x"}}}}}});
  const fs::path dir = make_dir("run");
  const std::string env = testing::service_env_with_programs(service, bin);
  Tmux t("kestrove-commands");
  ASSERT_EQ(t.start(testing::program_run_line(KESTROVE_PROGRAM, project, env, "", dir), 130, 45), 0);
  ASSERT_NE(t.wait_for("shift+tab to cycle").find("shift+tab to cycle"), std::string::npos) << t.capture();

  // The command name is case-insensitive, a mode name is not.
  t.keys("'/MODE plan' Enter");
  std::string screen = t.wait_for("· plan");
  EXPECT_NE(screen.find("· plan"), std::string::npos) << screen;
  t.keys("'/mode Plan' Enter");
  screen = t.wait_for("Modes: default, acceptEdits, plan, auto, unattended");
  EXPECT_NE(screen.find("Modes: default, acceptEdits, plan, auto, unattended"), std::string::npos) << screen;
  // A typo does not switch approvals off.
  t.keys("'/unattended of' Enter");
  screen = t.wait_for("Usage: /unattended [on | off]");
  EXPECT_NE(screen.find("Usage: /unattended [on | off]"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("bypassPermissions"), std::string::npos) << screen;
  t.keys("'/mode auto' Enter");
  t.wait_for("· auto");

  // /copy hands the newest answer to the clipboard program.
  t.keys("'a question' Enter");
  t.wait_for("first answer", true, 30000);
  t.wait_for("shift+tab to cycle");
  t.keys("/copy Enter");
  screen = t.wait_for("✓ copied the assistant message (12 chars) to the clipboard");
  EXPECT_NE(screen.find("✓ copied the assistant message (12 chars) to the clipboard"), std::string::npos) << screen;
  EXPECT_EQ(testing::read_trimmed(clip), "first answer");
  t.keys("'/copy 0' Enter");
  screen = t.wait_for("No message #0 (have 2).");
  EXPECT_NE(screen.find("No message #0 (have 2)."), std::string::npos) << screen;

  // /version against the local feed.
  t.keys("/version Enter");
  screen = t.wait_for("v999.0.0 available — run `kestrove update`, then relaunch.");
  EXPECT_NE(screen.find("(checking feed…)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("v999.0.0 available — run `kestrove update`, then relaunch."), std::string::npos) << screen;

  // Busy: /clear is refused; one Ctrl+C stops the run.
  t.keys("'go slow' Enter");
  t.wait_for("slow answer", true, 30000);
  t.keys("/clear Enter");
  screen = t.wait_for("Busy — finish the current task first.");
  EXPECT_NE(screen.find("Busy — finish the current task first."), std::string::npos) << screen;
  t.keys("C-c");
  screen = t.wait_for("shift+tab to cycle", true, 20000);
  EXPECT_EQ(screen.find("end."), std::string::npos) << "the answer was not interrupted\n" << screen;

  // /mouse: the setting flips and the terminal stops reporting the mouse.
  EXPECT_EQ(t.display("#{mouse_any_flag}#{mouse_button_flag}#{mouse_standard_flag}").find('1') != std::string::npos,
            true);
  t.keys("/mouse Enter");
  screen = t.wait_for("Mouse OFF");
  EXPECT_NE(screen.find("Mouse OFF"), std::string::npos) << screen;
  EXPECT_EQ(t.display("#{mouse_any_flag}#{mouse_button_flag}#{mouse_standard_flag}"), "000");
  EXPECT_NE(testing::read_text(home() / ".kestrove/settings.json").find("\"mouse\": false"), std::string::npos);

  // /chrome on without the extension connects the browser server.
  t.keys("'/chrome on' Enter");
  screen = t.wait_for("Connecting to Chrome (needs Node/npx)");
  EXPECT_NE(screen.find("Connecting to Chrome (needs Node/npx)"), std::string::npos) << screen;
  screen = t.wait_for("browser tools · real Chrome, persistent profile", true, 20000);
  EXPECT_NE(screen.find("🌐 Chrome control on · "), std::string::npos) << screen;
  EXPECT_EQ(screen.find("· 0 browser tools"), std::string::npos) << screen;
  t.keys("'/chrome on' Enter");
  screen = t.wait_for("Chrome control already active.");
  EXPECT_NE(screen.find("Chrome control already active."), std::string::npos) << screen;

  // Ctrl+C twice when idle leaves with 0 and restores the terminal.
  t.keys("C-c");
  t.wait_for("Press Ctrl+C again to exit.");
  t.keys("C-c");
  testing::wait_file(dir / "after", 10000);
  EXPECT_EQ(testing::read_trimmed(dir / "code"), "0");
  EXPECT_EQ(testing::read_trimmed(dir / "before"), testing::read_trimmed(dir / "after")) << "terminal not restored";
  screen = t.capture();
  EXPECT_EQ(screen.find("Kestrove CLI"), std::string::npos) << "the alternate screen was not left\n" << screen;
}

// A project's runaway script workflow stops on Esc, and the transcript says
// how it ended rather than going quiet; the next workflow runs whole.
TEST(CommandsE2E, EscapeStopsARunawayScriptWorkflow) {
  if (const std::string why = testing::tmux_run_unavailable(); !why.empty()) GTEST_SKIP() << why;
  FakeService service;
  testing::sign_in_for_tests();
  service.set_script(nlohmann::ordered_json::parse(R"([{"text": "the look found it"}])"));
  const fs::path project = make_dir("project");
  fs::create_directories(project / ".kestrove" / "workflows");
  testing::write_text(project / ".kestrove" / "workflows" / "spin.py",
                      "async def workflow(ctx):\n    while True:\n        pass\n");
  testing::write_text(project / ".kestrove" / "workflows" / "look.py",
                      "async def workflow(ctx):\n    return 'report: ' + await agent('look')\n");
  const fs::path dir = make_dir("run");
  Tmux t("kestrove-workflow-stop");
  ASSERT_EQ(t.start(testing::program_run_line(KESTROVE_PROGRAM, project, testing::service_env(service), "", dir), 120,
                    40),
            0);
  ASSERT_NE(t.wait_for("shift+tab to cycle").find("shift+tab to cycle"), std::string::npos) << t.capture();
  t.keys("'/workflow spin' Enter");
  std::string screen = t.wait_for("Orchestrating");
  ASSERT_NE(screen.find("Orchestrating"), std::string::npos) << screen;
  t.keys("Escape");
  screen = t.wait_for("workflow interrupted", true, 20000);
  EXPECT_NE(screen.find("workflow interrupted"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Workflow failed"), std::string::npos) << screen;
  // The stop ended that run only.
  t.keys("'/workflow look' Enter");
  screen = t.wait_for("report: the look found it", true, 20000);
  EXPECT_NE(screen.find("report: the look found it"), std::string::npos) << screen;
  t.keys("C-q");
}

// An offline model that is not on disk, its download declined: nothing
// runs, so a prompt says that no model is ready and /model picks another.
TEST(CommandsE2E, AfterADeclinedDownloadModelStillWorksInTmux) {
  if (const std::string why = testing::tmux_run_unavailable(); !why.empty()) GTEST_SKIP() << why;
  FakeService service;
  testing::sign_in_for_tests();
  service.set_script(nlohmann::ordered_json::parse(R"([{"text": "answer from the cloud model"}])"));
  const fs::path project = make_dir("project"), dir = make_dir("run");
  Tmux t("kestrove-commands");
  ASSERT_EQ(t.start(testing::program_run_line(KESTROVE_PROGRAM, project, testing::service_env(service),
                                              " --model qwen2.5-3b", dir),
                    130, 45),
            0);
  std::string screen = t.wait_for("download the offline model");
  ASSERT_NE(screen.find("download the offline model"), std::string::npos) << screen;
  std::this_thread::sleep_for(400ms);  // past the dialog's key grace
  t.keys("n");
  screen = t.wait_for("local model download cancelled");
  ASSERT_NE(screen.find("local model download cancelled"), std::string::npos) << screen;

  t.keys("'hello' Enter");
  screen = t.wait_for("No model is ready — choose one with /model.");
  EXPECT_NE(screen.find("No model is ready — choose one with /model."), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Busy — finish the current task first."), std::string::npos) << screen;
  t.keys("C-u");
  t.keys("'/model kimi-k3' Enter");
  screen = t.wait_for("kimi-k3 (fireworks)");
  EXPECT_NE(screen.find("kimi-k3 (fireworks)"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Busy — finish the current task first."), std::string::npos) << screen;
  t.keys("'hello' Enter");
  screen = t.wait_for("answer from the cloud model", true, 30000);
  EXPECT_NE(screen.find("answer from the cloud model"), std::string::npos) << screen;

  t.keys("C-q");
  testing::wait_file(dir / "after", 10000);
  EXPECT_EQ(testing::read_trimmed(dir / "code"), "0");
}

// The backend refusing the token in the middle of a session (the stand-in
// forgets the access tokens it issued): a real sign-in is refreshed and the
// turn goes on; a refused refresh says the sign-in's advice for this prompt
// and the next. Started again with the token due and the refresh still
// refused, no agent can be built, and a prompt repeats the advice.
TEST(CommandsE2E, RefusedTokenMidSessionInTmux) {
  if (const std::string why = testing::tmux_run_unavailable(); !why.empty()) GTEST_SKIP() << why;
  using Json = nlohmann::ordered_json;
  FakeService service;
  const fs::path project = make_dir("project"), dir = make_dir("run"), again = make_dir("run-again");
  ASSERT_EQ(testing::run_program(KESTROVE_PROGRAM, {"login", "--password"}, project, testing::service_env_vars(service),
                                 "dev@example.com\ncorrect horse battery\n")
                .code,
            0);
  auto refuse_tokens = [&](const char* answer) {
    service.control_json("POST", "/__control/relay/expire", Json::object());
    service.set_script(Json::array({{{"require_token", true}, {"text", answer}}}));
  };
  const std::string advice = "Session was revoked. Run `kestrove login` again.";
  auto count = [](const std::string& screen, const std::string& what) {
    std::size_t n = 0;
    for (auto at = screen.find(what); at != std::string::npos; at = screen.find(what, at + 1)) ++n;
    return n;
  };
  auto wait_count = [&](Tmux& t, std::size_t n) {
    std::string screen;
    for (int i = 0; i < 800; ++i) {
      screen = t.capture();
      if (count(screen, advice) >= n) break;
      std::this_thread::sleep_for(25ms);
    }
    return screen;
  };

  Tmux t("kestrove-commands");
  ASSERT_EQ(t.start(testing::program_run_line(KESTROVE_PROGRAM, project, testing::service_env(service), "", dir), 130,
                    45),
            0);
  ASSERT_NE(t.wait_for("shift+tab to cycle").find("shift+tab to cycle"), std::string::npos) << t.capture();
  refuse_tokens("answered after the refresh");
  t.keys("'first question' Enter");
  std::string screen = t.wait_for("answered after the refresh", true, 30000);
  EXPECT_NE(screen.find("answered after the refresh"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("HTTP 401"), std::string::npos) << screen;

  service.control_json("POST", "/__control/identity",
                       {{"token_error", {{"status", 400}, {"body", {{"error", "invalid_grant"}}}}}});
  refuse_tokens("never answered");
  t.keys("'second question' Enter");
  screen = wait_count(t, 1);
  EXPECT_EQ(count(screen, advice), 1u) << screen;
  t.wait_for("shift+tab to cycle");
  t.keys("'third question' Enter");
  screen = wait_count(t, 2);
  EXPECT_EQ(count(screen, advice), 2u) << screen;
  EXPECT_EQ(screen.find("HTTP 401"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("No model is ready"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("never answered"), std::string::npos) << screen;
  t.keys("C-q");
  testing::wait_file(dir / "after", 10000);

  // The token is due at start and its refresh is refused: no agent.
  const fs::path auth = home() / ".kestrove" / "auth.json";
  Json record = Json::parse(testing::read_text(auth));
  record["expires_at"] = 0;
  testing::write_text(auth, record.dump());
  Tmux t2("kestrove-commands");
  ASSERT_EQ(t2.start(testing::program_run_line(KESTROVE_PROGRAM, project, testing::service_env(service), "", again),
                     130, 45),
            0);
  screen = wait_count(t2, 1);
  ASSERT_EQ(count(screen, advice), 1u) << screen;
  t2.keys("'hello' Enter");
  screen = wait_count(t2, 2);
  EXPECT_EQ(count(screen, advice), 2u) << screen;
  EXPECT_EQ(screen.find("No model is ready"), std::string::npos) << screen;
  t2.keys("C-q");
  testing::wait_file(again / "after", 10000);
}

}  // namespace
}  // namespace kestrove::tui
