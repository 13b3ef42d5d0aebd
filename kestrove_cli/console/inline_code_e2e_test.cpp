// ctest-label: tui.link
// The inline front end mirrored to Code, as a person meets it in tmux with
// a surface on the relay stand-in: the run's events in order, a surface
// prompt sent during a turn runs after it, an approval answered on the
// surface ends the terminal question while one answered here ignores the
// surface's later answer, /rc prints the link and a QR code that reads back
// to it, and after /disconnect the terminal asks alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove_cli/account/auth.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/qr_read.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/tmux.hpp"

namespace kestrove::console {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::FakeService;
using testing::Tmux;

const char* WEB_BASE = "http://127.0.0.1:9/web";

class Relay {
 public:
  explicit Relay(FakeService& s) : s_(s) {}
  std::vector<Json> events(int after = 0) {
    const Json log = s_.control_json("GET", "/__control/relay");
    std::vector<Json> out;
    for (const Json& e : log["events"])
      if (e["seq"].get<int>() > after) out.push_back(e);
    return out;
  }
  int mark() {
    const auto all = events();
    return all.empty() ? 0 : all.back()["seq"].get<int>();
  }
  std::optional<Json> wait(const std::function<bool(const Json&)>& pred, int after = 0) {
    for (int i = 0; i < 800; ++i) {
      for (const Json& e : events(after))
        if (pred(e)) return e;
      std::this_thread::sleep_for(25ms);
    }
    return std::nullopt;
  }
  void emit(const std::string& event, const Json& data) {
    s_.control_json("POST", "/__control/relay/emit", Json{{"event", event}, {"data", data}});
  }

 private:
  FakeService& s_;
};

bool is_activity(const Json& e, const std::string& kind) {
  return e["event"] == "code.activity" && e["data"]["kind"] == kind;
}

// One word per mirrored event of a run: an activity's kind, or "status:"
// and the session status of an update that carries one.
std::vector<std::string> run_words(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) {
    if (e["event"] == "code.activity") {
      std::string kind = e["data"]["kind"];
      if (kind == "text") kind += e["data"]["payload"].contains("end") ? ":end" : "";
      if (out.empty() || out.back() != kind || kind != "text") out.push_back(kind);
    } else if (e["event"] == "code.session.update" && e["data"].contains("status")) {
      out.push_back("status:" + e["data"]["status"].get<std::string>());
    }
  }
  return out;
}

// Whether want appears in have in this order (other words may come between).
bool in_order(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  std::size_t i = 0;
  for (const auto& w : have)
    if (i < want.size() && w == want[i]) ++i;
  return i == want.size();
}

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += w + " ";
  return s;
}

TEST(InlineCodeE2E, ASessionMirroredAndSteeredFromCode) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
  FakeService service;
  Relay relay(service);
  ::setenv("KESTROVE_TWI_ISSUER", service.base_url().c_str(), 1);
  ::setenv("KESTROVE_API_BASE", service.base_url().c_str(), 1);
  account::reload_auth_settings();
  account::login_password("dev@example.com", "correct horse battery");
  const fs::path project = testing::make_dir("shop-app");
  service.set_script(Json::parse(R"([
    {"tool_calls": [{"name": "run_command", "arguments": {"command": "echo from-the-tool"}}]},
    {"text": "first answer", "delay_ms": 300},
    {"text": "remote answer"},
    {"tool_calls": [{"name": "run_command", "arguments": {"command": "echo local-run"}}]},
    {"text": "second answer"},
    {"tool_calls": [{"name": "run_command", "arguments": {"command": "echo alone"}}]},
    {"text": "third answer"}
  ])"));
  const fs::path dir = testing::make_dir("run");
  Tmux t("kestrove-inline-code");
  ASSERT_EQ(t.start("trap : INT; " + testing::program_run_line(KESTROVE_PROGRAM, project,
                                                              testing::service_env(service, "KESTROVE_WEB_BASE=" +
                                                                                                std::string(WEB_BASE)),
                                                              " --inline", dir),
                    110, 60),
            0);
  std::string screen = t.wait_for("· mirroring to Code (open on another device with /rc)");
  ASSERT_NE(screen.find("· mirroring to Code (open on another device with /rc)"), std::string::npos) << screen;
  screen = t.wait_for(" · ⇅ Code");
  EXPECT_NE(screen.find(" · ⇅ Code"), std::string::npos) << screen;
  auto registered = relay.wait([](const Json& e) { return e["event"] == "device.heartbeat"; });
  ASSERT_TRUE(registered) << "the session never reached the relay";
  auto reg = relay.wait([](const Json& e) { return e["event"] == "code.session.register"; });
  ASSERT_TRUE(reg);
  const std::string session_id = (*reg)["data"]["session_id"];
  EXPECT_EQ((*reg)["data"]["title"], "shop-app");
  // Approvals are asked from here on.
  t.keys("'/mode default' Enter");
  screen = t.wait_for("mode → default");
  ASSERT_NE(screen.find("mode → default"), std::string::npos) << screen;

  // A turn whose approval the surface answers, while a prompt from the
  // surface arrives and waits for the turn to end.
  int from = relay.mark();
  t.keys("'first task' Enter");
  screen = t.wait_for("? [y/N]");
  ASSERT_NE(screen.find("Allow run command — echo from-the-tool? [y/N]"), std::string::npos) << screen;
  auto request = relay.wait([](const Json& e) { return is_activity(e, "approval_request"); }, from);
  ASSERT_TRUE(request);
  relay.emit("code.prompt", Json{{"session_id", session_id}, {"text", "queued from afar"}});
  std::this_thread::sleep_for(300ms);
  relay.emit("code.approve", Json{{"request_id", (*request)["data"]["payload"]["request_id"]}, {"allow", true}});
  screen = t.wait_for("remote answer");
  ASSERT_NE(screen.find("remote answer"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("? [y/N]"), std::string::npos) << "the terminal question stayed\n" << screen;
  EXPECT_NE(screen.find("approved on your Code surface"), std::string::npos) << screen;
  EXPECT_NE(screen.find("from-the-tool"), std::string::npos) << screen;
  const std::size_t first = screen.find("first answer");
  const std::size_t remote = screen.find("› (remote) queued from afar");
  ASSERT_NE(first, std::string::npos) << screen;
  ASSERT_NE(remote, std::string::npos) << screen;
  EXPECT_LT(first, remote) << "the surface prompt ran before the turn it arrived in had ended\n" << screen;

  // The first run's events, in order, up to its "done".
  std::vector<Json> run;
  for (const Json& e : relay.events(from)) {
    run.push_back(e);
    if (is_activity(e, "done")) break;
  }
  const std::vector<std::string> words = run_words(run);
  EXPECT_TRUE(in_order(words, {"status:working", "tool_call", "approval_request", "status:needs_input",
                               "status:working", "tool_result", "text", "text:end", "message", "status:completed",
                               "done"}))
      << joined(words);
  for (const Json& e : run)
    if (is_activity(e, "message")) {
      EXPECT_EQ(e["data"]["payload"]["role"], "assistant");
      EXPECT_EQ(e["data"]["payload"]["content"], "first answer");
    }

  // Answered here first: the surface's later answer changes nothing.
  from = relay.mark();
  t.keys("'second task' Enter");
  screen = t.wait_for("echo local-run? [y/N]");
  ASSERT_NE(screen.find("echo local-run? [y/N]"), std::string::npos) << screen;
  request = relay.wait([](const Json& e) { return is_activity(e, "approval_request"); }, from);
  ASSERT_TRUE(request);
  std::this_thread::sleep_for(600ms);  // past the question's key grace
  t.keys("y Enter");
  screen = t.wait_for("second answer");
  ASSERT_NE(screen.find("second answer"), std::string::npos) << screen;
  relay.emit("code.approve", Json{{"request_id", (*request)["data"]["payload"]["request_id"]}, {"allow", false}});
  std::this_thread::sleep_for(300ms);
  screen = t.capture();
  EXPECT_NE(screen.find("local-run"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("refused on your Code surface"), std::string::npos) << screen;

  // The link and its QR code.
  const std::string link = std::string(WEB_BASE) + "/code?session=" + session_id;
  t.keys("'/rc' Enter");
  screen = t.wait_for("/disconnect to stop.");
  ASSERT_NE(screen.find("Open this session on any device: " + link), std::string::npos) << screen;
  if (testing::qr_reader_available()) {
    const std::size_t top = screen.find("Open this session on any device:");
    const std::size_t bottom = screen.find("Prompts sent there steer this session · /disconnect to stop.");
    ASSERT_LT(top, bottom) << screen;
    EXPECT_EQ(testing::read_qr_text(screen.substr(top, bottom - top)), link) << screen;
  }

  // Disconnected: the session completes on the surfaces and the terminal
  // asks alone.
  from = relay.mark();
  t.keys("'/disconnect' Enter");
  screen = t.wait_for("disconnected from Code.");
  ASSERT_NE(screen.find("disconnected from Code."), std::string::npos) << screen;
  screen = t.wait_for(" · ⇅ Code", false);
  EXPECT_EQ(screen.find(" · ⇅ Code"), std::string::npos) << screen;
  EXPECT_TRUE(relay.wait(
      [](const Json& e) { return e["event"] == "code.session.update" && e["data"]["status"] == "completed"; }, from));
  t.keys("'third task' Enter");
  screen = t.wait_for("echo alone? [y/N]");
  ASSERT_NE(screen.find("echo alone? [y/N]"), std::string::npos) << screen;
  std::this_thread::sleep_for(600ms);  // past the question's key grace
  t.keys("n Enter");
  screen = t.wait_for("third answer");
  ASSERT_NE(screen.find("third answer"), std::string::npos) << screen;
  for (const Json& e : relay.events(from)) EXPECT_NE(e["event"], "code.activity") << e.dump();

  // Leaves once the composer is back (a Ctrl+D typed during a turn is the
  // terminal's own end-of-file, not a key).
  for (int i = 0; i < 400; ++i) {
    screen = t.capture();
    const std::size_t done = screen.rfind("✓ done"), bar = screen.rfind(" kimi-k3 · default · ");
    if (done != std::string::npos && bar != std::string::npos && bar > done) break;
    std::this_thread::sleep_for(25ms);
  }
  t.keys("C-d");
  ASSERT_TRUE(testing::wait_file(dir / "after")) << t.capture();
  EXPECT_EQ(testing::read_trimmed(dir / "code"), "0");
  EXPECT_EQ(testing::read_trimmed(dir / "before"), testing::read_trimmed(dir / "after"))
      << "terminal settings not restored";
}

}  // namespace
}  // namespace kestrove::console
