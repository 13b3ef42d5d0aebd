// ctest-label: tui.link
// The real program in tmux, signed in to the local stand-in service: a
// prompt sent from a Code surface appears in the transcript and runs, its
// answer reaches the relay, and quitting tells the surfaces the session is
// completed and restores the terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/link/link_test_support.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/tmux.hpp"

namespace kestrove::tui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using link::testing_support::wait_until;
using testing::FakeService;
using testing::home;
using testing::make_dir;
using testing::Tmux;

std::string q(const std::string& s) { return testing::shell_quote(s); }

// The first relay event that pred accepts.
std::optional<Json> find_event(FakeService& service, const std::function<bool(const Json&)>& pred) {
  const Json log = service.control_json("GET", "/__control/relay");
  for (const Json& e : log["events"])
    if (pred(e)) return e;
  return std::nullopt;
}

TEST(CodeLinkE2E, APromptFromTheSurfaceRunsInTheRealProgram) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  FakeService service;
  ::setenv("KESTROVE_TWI_ISSUER", service.base_url().c_str(), 1);
  ::setenv("KESTROVE_API_BASE", service.base_url().c_str(), 1);
  account::reload_auth_settings();
  account::login_password("dev@example.com", "correct horse battery");
  service.set_script(Json::parse(R"([{"text": "answer for the surface"}])"));

  const fs::path project = make_dir("project");
  const fs::path dir = make_dir("run");
  const std::string env = "HOME=" + q(home().string()) + " KESTROVE_API_BASE=" + q(service.base_url()) +
                          " KESTROVE_TWI_ISSUER=" + q(service.base_url()) +
                          " KESTROVE_BROWSER=off KESTROVE_DEVICE_NAME=e2e KESTROVE_DISABLE_AUTOUPDATE=1"
                          " TERM=xterm-256color";
  const std::string script = "cd " + q(project.string()) + "; stty -g > " + q((dir / "before").string()) +
                             "; env " + env + " " + q(KESTROVE_PROGRAM) + "; echo $? > " +
                             q((dir / "code").string()) + "; stty -g > " + q((dir / "after").string()) +
                             "; sleep 60";
  Tmux t("kestrove-code-link");
  ASSERT_EQ(t.run("-f /dev/null new-session -d -s k -x 110 -y 40 " + q("sh -c " + q(script))), 0);
  ASSERT_NE(t.wait_for("shift+tab to cycle").find("shift+tab to cycle"), std::string::npos) << t.capture();

  // The session registers on the relay under its own id.
  std::string sid;
  ASSERT_TRUE(wait_until([&] {
    auto e = find_event(service, [](const Json& e) { return e["event"] == "code.session.register"; });
    if (e) sid = (*e)["data"]["session_id"];
    return e.has_value();
  })) << service.control_json("GET", "/__control/relay").dump();

  service.control_json("POST", "/__control/relay/emit",
                       Json{{"event", "code.prompt"}, {"data", {{"session_id", sid}, {"text", "hello from my phone"}}}});
  std::string screen = t.wait_for("answer for the surface", true, 30000);
  EXPECT_NE(screen.find("▌ hello from my phone"), std::string::npos) << screen;
  EXPECT_NE(screen.find("answer for the surface"), std::string::npos) << screen;
  EXPECT_TRUE(wait_until([&] {
    return find_event(service, [&](const Json& e) {
             return e["event"] == "code.activity" && e["data"]["kind"] == "message" &&
                    e["data"]["payload"]["role"] == "assistant" &&
                    e["data"]["payload"]["content"] == "answer for the surface";
           }).has_value();
  })) << "the answer is mirrored back";
  t.wait_for("shift+tab to cycle");

  t.keys("C-q");
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       testing::read_trimmed(dir / "after").empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(25ms);
  EXPECT_EQ(testing::read_trimmed(dir / "code"), "0");
  EXPECT_EQ(testing::read_trimmed(dir / "before"), testing::read_trimmed(dir / "after")) << "terminal not restored";
  screen = t.capture();
  EXPECT_EQ(screen.find("Kestrove CLI"), std::string::npos) << "the alternate screen was not left\n" << screen;
  // Leaving settles the session for the surfaces.
  const Json log = service.control_json("GET", "/__control/relay");
  Json last_status;
  for (const Json& e : log["events"])
    if (e["event"] == "code.session.update" && e["data"].contains("status")) last_status = e["data"]["status"];
  EXPECT_EQ(last_status, "completed");
  EXPECT_TRUE(find_event(service, [](const Json& e) {
                return e["event"] == "code.activity" && e["data"]["kind"] == "message" &&
                       e["data"]["payload"]["role"] == "user" &&
                       e["data"]["payload"]["content"] == "hello from my phone";
              }).has_value());
}

}  // namespace
}  // namespace kestrove::tui
