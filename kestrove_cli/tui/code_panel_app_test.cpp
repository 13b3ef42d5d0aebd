// ctest-label: tui.link
// /rc, /remote-control, /remote and /connect inside the application, driven
// in memory against the relay stand-in of tests/fake_service: the panel in
// its three states, disconnecting (the surfaces hear "completed"),
// reconnecting a machine that was disconnected, and the busy refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/account/device.hpp"
#include "kestrove_cli/link/code_session.hpp"
#include "kestrove_cli/link/link_test_support.hpp"
#include "kestrove_cli/tui/look.hpp"
#include "kestrove_cli/tui/pilot_app_test_support.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/scoped_env.hpp"

namespace kestrove::tui {
namespace {

using namespace std::chrono_literals;
using engine::Json;
using link::testing_support::wait_until;

testing::FakeService* g_service = nullptr;

// The application with its Code commands at hand.
struct App : testing_support::PilotApp {
  App() : PilotApp(Options{120, 50}) { start(); }
  void slash(const std::string& line) {
    p().ui([&] { app->_handle_slash(line); });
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
  static void SetUpTestSuite() {
    ASSERT_TRUE(link::testing_support::relay_stand_in_installed());
    g_service = new testing::FakeService();
  }
  static void TearDownTestSuite() {
    delete g_service;
    g_service = nullptr;
  }
  void SetUp() override {
    env_.set("KESTROVE_CODE", nullptr);
    link::testing_support::use_stand_in(*g_service, env_);
    g_service->reset();
  }
  void sign_in() { link::testing_support::sign_in_at(*g_service, env_); }

  // The relay events of a session under name, oldest first.
  std::vector<Json> relay_events(const std::string& name, const std::string& session) {
    std::vector<Json> out;
    for (const Json& data : g_service->relay_events(name))
      if (data.value("session_id", "") == session) out.push_back(data);
    return out;
  }
  std::size_t completed(const std::string& session) {
    std::size_t n = 0;
    for (const Json& data : relay_events("code.session.update", session))
      if (data.value("status", "") == "completed") ++n;
    return n;
  }

  testing::ScopedEnv env_;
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

TEST_F(CodePanelTest, ConnectWhileCodeIsSwitchedOffNamesTheSwitchNotTheSignIn) {
  sign_in();
  env_.set("KESTROVE_CODE", "off");
  App a;
  a.slash("/connect");
  EXPECT_TRUE(a.has("· Code is switched off for this run (KESTROVE_CODE=off); start without it to stream to your "
                    "Code surfaces."));
  EXPECT_EQ(a.p().screen().find("sign in with `kestrove login` first"), std::string::npos);
  EXPECT_EQ(a.code(), nullptr);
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
  const std::size_t registered = relay_events("code.session.register", id).size();

  // The panel now shows the session's address.
  a.slash("/remote");
  screen = a.wait_for("Disconnect this session");
  EXPECT_NE(screen.find("This session is available in the Kestrove mobile app and at"), std::string::npos);
  EXPECT_NE(screen.find(link::session_url(id)), std::string::npos) << screen;
  EXPECT_NE(screen.find("Show QR code  Scan with your phone to open this session"), std::string::npos) << screen;

  // Disconnect: the surfaces hear "completed", the link is gone.
  const std::size_t before = completed(id);
  a.p().press("enter");
  EXPECT_TRUE(a.has("Disconnected from Code — this session no longer streams. Use /connect to re-attach."));
  EXPECT_EQ(a.fg_of("Disconnected from Code —"), colors::YELLOW);
  EXPECT_EQ(a.fg_of("Code — this session no longer"), colors::YELLOW);
  EXPECT_NE(a.fg_of("— this session no longer"), colors::YELLOW);
  EXPECT_EQ(a.code(), nullptr);
  EXPECT_TRUE(wait_until([&] { return completed(id) > before; }));
  a.slash("/rc");
  a.wait_for("This session isn't in Code (disconnected).");
  a.p().press("escape");
  a.wait_for("Remote Control", false);

  // /connect attaches again under the same session id; a second one says so.
  a.slash("/connect");
  EXPECT_TRUE(a.has("Connected to Code — this session now streams to your Code surfaces."));
  ASSERT_NE(a.code(), nullptr);
  EXPECT_EQ(a.code()->session_id(), id);
  EXPECT_TRUE(wait_until([&] { return relay_events("code.session.register", id).size() > registered; }));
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
  ASSERT_TRUE(a.wait_until([&] { return a.app->busy(); }));
  for (const char* line : {"/rc", "/remote-control", "/remote", "/connect"}) {
    SCOPED_TRACE(line);
    a.p().ui([&] { a.app->log().clear(); });
    a.slash(line);
    EXPECT_TRUE(a.has("Busy — finish the current task first."));
    EXPECT_EQ(a.p().screen().find("Remote Control"), std::string::npos);
  }
  a.gate = true;
  EXPECT_TRUE(a.idle());
}

}  // namespace
}  // namespace kestrove::tui
