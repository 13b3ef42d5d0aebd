// The real `kestrove rc` in tmux against the relay stand-in: the first task
// from the words, an approval answered by the relay, a remote prompt stopped
// from the surface, a question answered on the terminal, the QR code read
// back, and Ctrl-C.
// ctest-label: e2e
// ctest-label: link.remote
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/link/link_test_support.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/qr_read.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/tmux.hpp"

namespace kestrove::link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Json;
using testing::home;
using testing::shell_quote;
using testing_support::wait_until;

class RemoteControlEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::Tmux::available()) GTEST_SKIP() << "tmux is not installed";
    testing_support::sign_in_at(service_, env_);
  }

  std::vector<Json> stream(const std::string& kind = "") {
    std::vector<Json> out;
    for (const Json& e : events("runner.stream"))
      if (kind.empty() || e["kind"] == kind) out.push_back(e);
    return out;
  }
  std::vector<Json> events(const std::string& name) { return service_.relay_events(name); }
  void emit(const std::string& event, const Json& data) { service_.relay_emit(event, data); }
  // The last user message of every chat request, in order.
  std::vector<std::string> user_prompts() {
    std::vector<std::string> out;
    for (const Json& r : service_.requests()) {
      if (!r["body"].is_object() || !r["body"].contains("messages")) continue;
      const Json& m = r["body"]["messages"].back();
      if (m["role"] == "user") out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : "");
    }
    return out;
  }

  testing::FakeService service_;
  testing::ScopedEnv env_;
};

TEST_F(RemoteControlEndToEnd, SteeredFromTheSurfacesAndTheTerminal) {
  const fs::path project = fs::canonical(testing::make_dir("rc-project"));
  const fs::path run = testing::make_dir("rc-run");
  service_.set_script(Json::parse(R"([
    {"tool_calls": [{"name": "run_command", "arguments": {"command": "echo built > build.log"}}]},
    {"text": "build fixed"},
    {"text": "this answer streams slowly and will be stopped from the surface long before it ends", "delay_ms": 300},
    {"tool_calls": [{"name": "ask_user", "arguments": {"questions": [
      {"question": "Which database?", "options": [{"label": "sqlite"}, {"label": "postgres"}]}]}}]},
    {"text": "using the chosen one"}
  ])"));

  const std::string env = "HOME=" + shell_quote(home().string()) + " KESTROVE_API_BASE=" +
                          shell_quote(service_.base_url()) + " KESTROVE_TWI_ISSUER=" +
                          shell_quote(service_.base_url()) +
                          " KESTROVE_BROWSER=off KESTROVE_DISABLE_AUTOUPDATE=1 NO_COLOR=1 TERM=xterm-256color";
  // The shell outlives the Ctrl-C meant for the program (its trap is reset
  // to the default action in the program).
  const std::string script =
      "trap : INT; " + testing::program_run_line(KESTROVE_PROGRAM, project, env, " rc fix the build --verbose", run);
  testing::Tmux t("kestrove-rc");
  ASSERT_EQ(t.start(script, 150, 70, "-u"), 0);
  std::string screen = t.wait_for("Type here or send prompts from the app. Ctrl+C to stop.");
  ASSERT_NE(screen.find("✓ Remote control active — steer this session from Kestrove Web / Desktop / Mobile."),
            std::string::npos)
      << screen;

  // The agent's peer identity was adopted: the relay's newest registration
  // names the project folder (the relay reads frames on its own thread, so
  // the last one may land just after the screen is drawn).
  ASSERT_TRUE(wait_until([&] {
    const auto r = events("runner.register");
    return !r.empty() && r.back()["cwd"] == project.string();
  })) << Json(events("runner.register")).dump();
  // The link, and the QR code beneath it, which reads back as the link.
  const auto reg = events("runner.register");
  const std::string runner_id = reg.back()["runner_id"];
  const std::string url = "https://kestrove.ai/remote/" + runner_id;
  EXPECT_NE(screen.find("Open: " + url + "\n"), std::string::npos) << screen;
  ASSERT_TRUE(testing::qr_reader_available());
  EXPECT_EQ(testing::read_qr_text(screen), url) << screen;

  // The first task asks to run a command; the relay approves it.
  ASSERT_TRUE(wait_until([&] { return !events("runner.approval_request").empty(); })) << t.capture();
  const Json ask = events("runner.approval_request")[0];
  EXPECT_EQ(ask["runner_id"], runner_id);
  EXPECT_EQ(ask["kind"], "command");
  EXPECT_NE(ask["code"].get<std::string>().find("echo built > build.log"), std::string::npos) << ask.dump();
  EXPECT_EQ(stream("permission_needed").size(), 1u);
  emit("runner.approve", {{"task_id", ask["task_id"]}, {"approved", true}});
  ASSERT_TRUE(wait_until([&] { return stream("finish").size() == 1; })) << t.capture();
  EXPECT_EQ(testing::read_trimmed(project / "build.log"), "built");
  EXPECT_EQ(stream("finish")[0]["ok"], true);
  EXPECT_EQ(stream("user_prompt")[0], (Json{{"runner_id", runner_id}, {"kind", "user_prompt"},
                                            {"text", "fix the build"}, {"source", "local"}}));
  EXPECT_EQ(user_prompts().at(0), "fix the build");

  // A prompt from the surface, stopped from the surface while it streams.
  const std::size_t chunks = stream("text").size();
  emit("runner.prompt", {{"prompt", "a slow job"}});
  ASSERT_TRUE(wait_until([&] { return stream("text").size() > chunks; })) << t.capture();
  emit("stream_stopped", {{"runner_id", runner_id}});
  ASSERT_TRUE(wait_until([&] { return stream("finish").size() == 2; })) << t.capture();
  EXPECT_EQ(stream("finish")[1]["ok"], false);
  EXPECT_EQ(stream("user_prompt")[1]["source"], "remote");

  // A task typed on the terminal asks a question; the typed answer goes to
  // the question, not into the queue as a task.
  t.keys("'next please' Enter");
  screen = t.wait_for("Which database?");
  ASSERT_NE(screen.find("Choose a number"), std::string::npos) << screen;
  t.keys("2 Enter");
  ASSERT_TRUE(wait_until([&] { return stream("finish").size() == 3; })) << t.capture();
  std::this_thread::sleep_for(300ms);
  const auto prompts = stream("user_prompt");
  ASSERT_EQ(prompts.size(), 3u) << Json(prompts).dump();
  EXPECT_EQ(prompts[2]["text"], "next please");
  EXPECT_EQ(prompts[2]["source"], "local");
  EXPECT_NE(service_.requests().back()["body"]["messages"].dump().find("postgres"), std::string::npos);

  t.keys("C-c");
  screen = t.wait_for("Remote control stopped.");
  EXPECT_NE(screen.find("Remote control stopped."), std::string::npos) << screen;
  ASSERT_TRUE(wait_until([&] { return !testing::read_trimmed(run / "code").empty(); }));
  EXPECT_EQ(testing::read_trimmed(run / "code"), "0");
  ASSERT_TRUE(wait_until([&] { return !testing::read_trimmed(run / "after").empty(); }));
  EXPECT_EQ(testing::read_trimmed(run / "after"), testing::read_trimmed(run / "before")) << "the terminal is as it was";
}

}  // namespace
}  // namespace kestrove::link
