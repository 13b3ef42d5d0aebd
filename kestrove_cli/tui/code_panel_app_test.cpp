// ctest-label: tui.link
// /rc, /remote-control, /remote and /connect inside the application, driven
// in memory against the relay stand-in of tests/fake_service: the panel in
// its three states, disconnecting (the surfaces hear "completed"),
// reconnecting a machine that was disconnected, and the busy refusal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/account/device.hpp"
#include "kestrove_cli/link/code_session.hpp"
#include "kestrove_cli/link/link_test_support.hpp"
#include "kestrove_cli/termkit/pilot.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"
#include "kestrove_cli/tui/look.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/scripted_adapter.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using engine::Json;
using link::testing_support::wait_until;
using testing::ScriptedAdapter;
using testing::ScriptedTurn;

testing::FakeService* g_service = nullptr;

// An adapter whose answers wait for the gate, so a run can be held busy.
class GateAdapter : public ScriptedAdapter {
 public:
  explicit GateAdapter(std::atomic<bool>& gate) : gate_(gate) {
    push(ScriptedTurn::text("answered"));
    set_repeat_last(true);
  }
  engine::TurnResult run_turn(const std::vector<Json>& tools, const engine::TextCallback& on_text,
                              const engine::CancelCheck& should_cancel,
                              const engine::TextCallback& on_thinking) override {
    while (!gate_.load() && !should_cancel()) std::this_thread::sleep_for(1ms);
    return ScriptedAdapter::run_turn(tools, on_text, should_cancel, on_thinking);
  }

 private:
  std::atomic<bool>& gate_;
};

struct App {
  std::atomic<bool> gate{true};
  fs::path project = testing::make_dir("shop-app");
  std::unique_ptr<KestroveApp> app;
  std::unique_ptr<termkit::Pilot> pilot;

  App() {
    engine::ConfigOptions o;
    o.model = "kimi-k3";
    o.cwd = project.string();
    o.permission_mode = "auto";
    TuiServices s;
    s.build_agent = [this](engine::SharedConfig& c, engine::AgentUI& ui) -> std::unique_ptr<engine::Agent> {
      return std::make_unique<engine::Agent>(c, ui, std::make_unique<GateAdapter>(gate));
    };
    app = std::make_unique<KestroveApp>(engine::Config(o), std::move(s));
    pilot = std::make_unique<termkit::Pilot>(*app, 120, 50);
    wait_for("shift+tab to cycle");
  }
  ~App() {
    gate = true;
    pilot.reset();
  }
  termkit::Pilot& p() { return *pilot; }
  void slash(const std::string& line) {
    p().ui([&] { app->_handle_slash(line); });
  }
  std::string wait_for(const std::string& s, bool present = true) {
    std::string screen;
    wait_until(
        [&] {
          screen = pilot->screen();
          return (screen.find(s) != std::string::npos) == present;
        },
        10s);
    return screen;
  }
  bool has(const std::string& s) {
    const std::string screen = wait_for(s);
    if (screen.find(s) != std::string::npos) return true;
    ADD_FAILURE() << "missing: " << s << "\n" << screen;
    return false;
  }
  std::shared_ptr<link::CodeSession> code() {
    return p().ui([&] { return app->code(); });
  }
  // The colour the screen shows for the first cell of the bottom-most
  // occurrence of text.
  termkit::Color fg_of(const std::string& text) {
    pilot->screen();
    return p().ui([&] {
      const termkit::Screen& s = app->screen();
      for (int y = s.height(); y-- > 0;) {
        const std::string row = s.row_text(y);
        const auto at = row.find(text);
        if (at == std::string::npos) continue;
        return s.cell(static_cast<int>(termkit::text_width(row.substr(0, at))), y).style.fg;
      }
      ADD_FAILURE() << "not on screen: " << text;
      return termkit::Color{};
    });
  }
};

class CodePanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_service = new testing::FakeService(); }
  static void TearDownTestSuite() {
    delete g_service;
    g_service = nullptr;
  }
  void SetUp() override {
    ::setenv("KESTROVE_TWI_ISSUER", g_service->base_url().c_str(), 1);
    ::setenv("KESTROVE_API_BASE", g_service->base_url().c_str(), 1);
    ::unsetenv("KESTROVE_CODE");
    account::reload_auth_settings();
    g_service->reset();
  }
  void sign_in() { account::login_password("dev@example.com", "correct horse battery"); }

  // Relay events of a session logged after seq `after`, by name.
  std::vector<Json> relay_events(const std::string& name, const std::string& session, int after = 0) {
    std::vector<Json> out;
    const Json log = g_service->control_json("GET", "/__control/relay");
    for (const Json& e : log["events"])
      if (e["seq"].get<int>() > after && e["event"] == name && e["data"].value("session_id", "") == session)
        out.push_back(e);
    return out;
  }
  int last_seq() {
    const Json log = g_service->control_json("GET", "/__control/relay");
    return log["events"].empty() ? 0 : log["events"].back()["seq"].get<int>();
  }
};

TEST_F(CodePanelTest, SignedOutThePanelPointsToLoginAndConnectSaysUnavailable) {
  App a;
  EXPECT_EQ(a.code(), nullptr);
  for (const char* name : {"/rc", "/remote-control", "/REMOTE"}) {
    SCOPED_TRACE(name);
    a.slash(name);
    const std::string screen = a.wait_for("Sign in with kestrove login to make it available.");
    EXPECT_NE(screen.find("This session isn't in Code."), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Reconnect this session"), std::string::npos) << screen;
    a.p().press("escape");
    a.wait_for("Remote Control", false);
  }
  a.slash("/connect");
  EXPECT_TRUE(a.has("· Code unavailable — sign in with `kestrove login` first (then sessions stream automatically)."));
  EXPECT_EQ(a.code(), nullptr);
  // Choosing "Continue" closes the panel too.
  a.slash("/rc");
  a.wait_for("This session isn't in Code.");
  a.p().press("enter");
  a.wait_for("Remote Control", false);
}

TEST_F(CodePanelTest, DisconnectAndReconnectFromThePanel) {
  sign_in();
  // The machine was disconnected from Code: no link at start.
  account::set_connected(false);
  App a;
  EXPECT_EQ(a.code(), nullptr);
  a.slash("/rc");
  std::string screen = a.wait_for("This session isn't in Code (disconnected).");
  EXPECT_NE(screen.find("Reconnect this session"), std::string::npos) << screen;

  // Reconnect: the device is connected again and the link attaches.
  a.p().press("enter");
  EXPECT_TRUE(a.has("Connected to Code — this session now streams to your Code surfaces."));
  EXPECT_EQ(a.fg_of("Connected to Code —"), colors::GREEN_ANSI);
  EXPECT_NE(a.fg_of("— this session now streams"), colors::GREEN_ANSI);
  EXPECT_TRUE(account::is_connected());
  const auto code = a.code();
  ASSERT_NE(code, nullptr);
  const std::string id = code->session_id();
  ASSERT_TRUE(wait_until([&] { return !relay_events("code.session.register", id).empty(); }));

  // The panel now shows the session's address.
  a.slash("/remote");
  screen = a.wait_for("Disconnect this session");
  EXPECT_NE(screen.find("This session is available in the Kestrove mobile app and at"), std::string::npos);
  EXPECT_NE(screen.find(link::session_url(id)), std::string::npos) << screen;
  EXPECT_NE(screen.find("Show QR code  Scan with your phone to open this session"), std::string::npos) << screen;

  // Disconnect: the surfaces hear "completed", the link is gone.
  const int before = last_seq();
  a.p().press("enter");
  EXPECT_TRUE(a.has("Disconnected from Code — this session no longer streams. Use /connect to re-attach."));
  EXPECT_EQ(a.fg_of("Disconnected from Code —"), colors::YELLOW);
  EXPECT_EQ(a.fg_of("Code — this session no longer"), colors::YELLOW);
  EXPECT_NE(a.fg_of("— this session no longer"), colors::YELLOW);
  EXPECT_EQ(a.code(), nullptr);
  EXPECT_TRUE(wait_until([&] {
    for (const Json& e : relay_events("code.session.update", id, before))
      if (e["data"].value("status", "") == "completed") return true;
    return false;
  }));
  a.slash("/rc");
  a.wait_for("This session isn't in Code (disconnected).");
  a.p().press("escape");
  a.wait_for("Remote Control", false);

  // /connect attaches again under the same session id; a second one says so.
  const int again = last_seq();
  a.slash("/connect");
  EXPECT_TRUE(a.has("Connected to Code — this session now streams to your Code surfaces."));
  ASSERT_NE(a.code(), nullptr);
  EXPECT_EQ(a.code()->session_id(), id);
  EXPECT_TRUE(wait_until([&] { return !relay_events("code.session.register", id, again).empty(); }));
  a.slash("/connect");
  EXPECT_TRUE(a.has("· Already connected to Code."));

  // Disconnecting twice: the second finds nothing to drop.
  a.p().ui([&] { a.app->_detach_code(); });
  a.p().ui([&] { a.app->_detach_code(); });
  EXPECT_TRUE(a.has("· Not connected to Code."));
}

TEST_F(CodePanelTest, RefusedWhileBusy) {
  sign_in();
  App a;
  a.gate = false;
  a.p().ui([&] { a.app->_run_task("work slowly"); });
  ASSERT_TRUE(wait_until([&] { return a.p().ui([&] { return a.app->busy(); }); }));
  for (const char* line : {"/rc", "/remote-control", "/remote", "/connect"}) {
    SCOPED_TRACE(line);
    a.p().ui([&] { a.app->log().clear(); });
    a.slash(line);
    EXPECT_TRUE(a.has("Busy — finish the current task first."));
    EXPECT_EQ(a.p().screen().find("Remote Control"), std::string::npos);
  }
  a.gate = true;
  EXPECT_TRUE(wait_until([&] { return !a.p().ui([&] { return a.app->busy(); }); }));
}

}  // namespace
}  // namespace kestrove::tui
