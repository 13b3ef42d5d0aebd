// ctest-label: tui.link
// The Remote Control panel of the real program as a person meets it in
// tmux: signed in against the local stand-in service, /rc shows where the
// session can be opened, "Show QR code" draws that address as a code a
// scanner reads back, Escape closes the panel, and Ctrl+Q leaves with 0 and
// the terminal restored. HOME is the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/link/link_test_support.hpp"
#include "kestrove_cli/tui/remote_control_test_support.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/qr_read.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/tmux.hpp"

namespace kestrove::tui {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;
using testing::make_dir;
using testing::Tmux;

// The address shown on the line after the one that holds what.
std::string line_after(const std::string& screen, const std::string& what) {
  const auto at = screen.find(what);
  if (at == std::string::npos) return {};
  const auto start = screen.find('\n', at);
  if (start == std::string::npos) return {};
  const auto end = screen.find('\n', start + 1);
  std::string line = screen.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
  const auto b = line.find("http");
  if (b == std::string::npos) return {};
  const auto e = line.find(' ', b);
  return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

TEST(RemoteControlE2E, PanelAndQrCodeInTmux) {
  if (const std::string why = testing::tmux_run_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(kestrove::testing::qr_reader_available()) << "zbarimg is missing (zbar-tools)";
  FakeService service;
  {
    // A real sign-in against the stand-in, so the relay takes the token.
    testing::ScopedEnv env;
    link::testing_support::sign_in_at(service, env);
  }
  account::reload_auth_settings();
  const fs::path project = make_dir("shop-app");
  const fs::path dir = make_dir("run");
  const std::string env = "-u WAYLAND_DISPLAY -u KESTROVE_CODE " +
                          testing::service_env(service, "KESTROVE_WEB_BASE=https://code.example.test");
  const std::string script = testing::program_run_line(KESTROVE_PROGRAM, project, env, "", dir);
  Tmux t("kestrove-rc");
  ASSERT_EQ(t.start(script, 120, 50), 0);
  ASSERT_NE(t.wait_for("shift+tab to cycle").find("shift+tab to cycle"), std::string::npos) << t.capture();

  t.keys("/rc Enter");
  std::string screen = t.wait_for("This session is available in the Kestrove mobile app and at");
  ASSERT_NE(screen.find("This session is available in the Kestrove mobile app and at"), std::string::npos)
      << screen;
  const std::string address = line_after(screen, "This session is available in the Kestrove mobile app and at");
  EXPECT_EQ(address.rfind("https://code.example.test/code?session=", 0), 0u) << address << "\n" << screen;
  EXPECT_NE(screen.find("Disconnect this session"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Show QR code  Scan with your phone to open this session"), std::string::npos) << screen;

  // "Show QR code": the code appears under the options and the panel stays.
  t.keys("Down Enter");
  // (The second row of both top finder patterns.)
  screen = t.wait_for("█ █▀▀▀█ █");
  EXPECT_NE(screen.find("Disconnect this session"), std::string::npos) << screen;
  EXPECT_EQ(kestrove::testing::read_qr_text(testing_support::panel_inside(screen)), address) << screen;

  // Escape closes it; the session is still linked (nothing was chosen).
  t.keys("Escape");
  screen = t.wait_for("Remote Control", false);
  EXPECT_EQ(screen.find("Remote Control"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Disconnected from Code"), std::string::npos) << screen;

  t.keys("C-q");
  ASSERT_TRUE(testing::wait_file(dir / "after"));
  EXPECT_EQ(testing::read_trimmed(dir / "code"), "0");
  EXPECT_EQ(testing::read_trimmed(dir / "before"), testing::read_trimmed(dir / "after")) << "terminal not restored";
  screen = t.capture();
  EXPECT_EQ(screen.find("shift+tab to cycle"), std::string::npos) << "the alternate screen was not left\n" << screen;
}

}  // namespace
}  // namespace kestrove::tui
