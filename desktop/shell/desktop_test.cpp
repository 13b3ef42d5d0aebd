// ctest-label: desktop.framework
// The program itself in a real window under a private X display.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "common/process.hpp"
#include "desktop/shell/lib.hpp"
#include "desktop/testing/x_session.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop {
namespace {

using namespace std::chrono_literals;
namespace xt = kestrove::desktop::testing;

const std::string BACKGROUND = "FAF9F5";
const std::string FIXTURE_BAR = "1B4D3E";  // the header of the fixture home page

std::filesystem::path program(const char* name) {
  return kestrove::testing::binary_dir() / "desktop" / name;
}

std::unique_ptr<common::Child> start(const char* name, std::map<std::string, std::string> env = {}) {
  common::ProcessOptions o;
  o.argv = {program(name).string()};
  o.env_add = xt::XSession::get().env();
  o.env_add["HOME"] = kestrove::testing::home().string();
  for (auto& [k, v] : env) o.env_add[k] = v;
  common::Child::Pipes pipes;
  pipes.stdout_pipe = false;
  pipes.stderr_pipe = false;
  auto child = common::Child::spawn(o, pipes);
  if (!child) throw std::runtime_error("cannot start the program");
  return child;
}

std::optional<int> wait_exit(common::Child& child, std::chrono::milliseconds limit) {
  if (!xt::eventually([&] { return !child.running(); }, limit)) return std::nullopt;
  return child.exit_code();
}

void close_by_window_manager(unsigned long id) {
  int code = -1;
  xt::x_tool({"xdotool", "windowactivate", "--sync", std::to_string(id), "key", "alt+F4"}, &code);
  EXPECT_EQ(code, 0);
}

TEST(DesktopProgram, MainWindowCentredSizedLimitedAndShowingThePage) {
  auto child = start("kestrove-desktop");
  const auto id = xt::wait_window("^Kestrove$", 30s);
  ASSERT_TRUE(id) << "no window titled Kestrove";
  // The page is 1280 x 800 (the menus test measures it); the menu bar
  // above it makes the window taller. On a loaded machine the window can be
  // measured before the bar is in it: its size is read once it has settled.
  std::optional<xt::Geometry> g;
  xt::eventually([&] { return (g = xt::window_geometry(*id)) && g->height > 800; }, 10s);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 1280);
  EXPECT_GT(g->height, 800);
  EXPECT_LT(g->height, 880);
  // Centred: the window manager's title bar moves the inside down a little.
  EXPECT_NEAR(g->x + g->width / 2, xt::SCREEN_WIDTH / 2, 40) << g->x;
  EXPECT_NEAR(g->y + g->height / 2, xt::SCREEN_HEIGHT / 2, 40) << g->y;

  const std::string hints = xt::x_tool({"xprop", "-id", std::to_string(*id), "WM_NORMAL_HINTS", "WM_CLASS"});
  // The bar is added to the page's minimum as well.
  EXPECT_NE(hints.find("minimum size: 800 by " + std::to_string(g->height - 200)), std::string::npos) << hints;
  EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;
  EXPECT_NE(hints.find("\"com.kestrove.desktop\""), std::string::npos) << hints;

  // The fixture page shows: its header bar over the window's background.
  const auto shot = kestrove::testing::home() / "shown.png";
  const int bar_y = g->y + 80, below_y = g->y + 600, mid_x = g->x + g->width / 2;
  EXPECT_TRUE(xt::eventually(
      [&] { return xt::screenshot(shot) && xt::pixel_hex(shot, mid_x, bar_y) == FIXTURE_BAR; }, 30s))
      << xt::pixel_hex(shot, mid_x, bar_y);
  EXPECT_EQ(xt::pixel_hex(shot, mid_x, below_y), BACKGROUND);

  // Smaller than the minimum is refused, larger works (no maximum).
  xt::x_tool({"xdotool", "windowsize", "--sync", std::to_string(*id), "400", "300"});
  std::this_thread::sleep_for(500ms);
  auto small = xt::window_geometry(*id);
  ASSERT_TRUE(small);
  EXPECT_GE(small->width, 800);
  EXPECT_GE(small->height, 600);
  xt::x_tool({"xdotool", "windowsize", "--sync", std::to_string(*id), "1600", "1000"});
  EXPECT_TRUE(xt::eventually([&] {
    auto big = xt::window_geometry(*id);
    return big && big->width == 1600 && big->height == 1000;
  }, 5s));

  // Closing the last window ends the program through its exit request.
  close_by_window_manager(*id);
  EXPECT_EQ(wait_exit(*child, 20s), 0);
}

// SIGTERM is an exit request: the program ends through its exit hook with
// status 143 rather than dying of the signal. Its first log line, the
// proxy's, written before the log was set up, reaches the output.
TEST(DesktopProgram, SigtermGoesThroughTheExitRequest) {
  common::ProcessOptions o;
  o.argv = {program("kestrove-desktop").string()};
  o.env_add = xt::XSession::get().env();
  o.env_add["HOME"] = kestrove::testing::home().string();
  common::Child::Pipes pipes;
  pipes.stderr_pipe = false;
  auto child = common::Child::spawn(o, pipes);
  ASSERT_TRUE(child);
  std::string out;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  });
  ASSERT_TRUE(xt::wait_window("^Kestrove$", 30s));
  ::kill(child->pid(), SIGTERM);
  EXPECT_EQ(wait_exit(*child, 20s), 128 + SIGTERM);
  EXPECT_EQ(child->term_signal(), 0);
  reader.join();
  const std::string line = "[kestrove_desktop_lib::auth_proxy][INFO] auth_proxy: 127.0.0.1:";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_NE(out.find(" \u2192 "), std::string::npos) << out;
  const auto log = kestrove::testing::read_text(kestrove::testing::home() /
                                                ".local/state/com.kestrove.desktop/logs/Kestrove.log");
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

TEST(DesktopProgram, BackgroundShowsBeforeThePagePaints) {
  // The hold leaves a loaded machine time to draw the window first.
  auto child = start("kestrove-desktop-testbuild", {{"KESTROVE_TEST_HOLD_PAGES_MS", "20000"}});
  const auto id = xt::wait_window("^Kestrove$", 30s);
  ASSERT_TRUE(id);
  const auto g = xt::window_geometry(*id);
  ASSERT_TRUE(g);
  const auto shot = kestrove::testing::home() / "early.png";
  const int bar_y = g->y + 80, mid_x = g->x + g->width / 2;
  // While the page is held back the whole inside is the configured colour
  // (once the window has drawn at all: a new X window starts black).
  const std::pair<int, int> points[] = {{mid_x, bar_y}, {g->x + 5, g->y + 5}, {mid_x, g->y + g->height / 2},
                                        {g->x + g->width - 5, g->y + g->height - 5}};
  std::string seen;
  EXPECT_TRUE(xt::eventually(
      [&] {
        if (!xt::screenshot(shot)) return false;
        seen.clear();
        for (auto [x, y] : points) seen += xt::pixel_hex(shot, x, y) + " ";
        return seen == "FAF9F5 FAF9F5 FAF9F5 FAF9F5 ";
      },
      15s))
      << seen;
  // Then the content.
  EXPECT_TRUE(xt::eventually(
      [&] { return xt::screenshot(shot) && xt::pixel_hex(shot, mid_x, bar_y) == FIXTURE_BAR; }, 60s));
  close_by_window_manager(*id);
  EXPECT_EQ(wait_exit(*child, 20s), 0);
}

// Runs a program to its end with both outputs captured.
common::ProcessResult run_to_end(const char* name, std::map<std::string, std::string> env) {
  common::ProcessOptions o;
  o.argv = {program(name).string()};
  o.env_add = xt::XSession::get().env();
  o.env_add["HOME"] = kestrove::testing::home().string();
  for (auto& [k, v] : env) o.env_add[k] = v;
  o.timeout = 60s;
  return common::run_process(o);
}

TEST(DesktopProgram, BrokenConfigurationGivesOneLineAndExit101) {
  const auto r = run_to_end("kestrove-desktop-testbuild", {{"KESTROVE_TEST_BREAK_CONFIG", "1"}});
  EXPECT_EQ(r.exit_code, START_FAILURE_EXIT);
  EXPECT_EQ(r.err,
            "kestrove-desktop: the generated configuration failed during its creation: invalid version \"0.3\"\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(kestrove::testing::home() / ".local/state/com.kestrove.desktop"))
      << "nothing started before the configuration";
}

TEST(DesktopProgram, NoDisplayStopsTheStartWithOneLine) {
  const auto r = run_to_end("kestrove-desktop", {{"DISPLAY", ":9999"}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(r.exit_code, START_FAILURE_EXIT);
  EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1),
            "kestrove-desktop: error while building the application: cannot open the display\n")
      << r.err;
}

}  // namespace
}  // namespace kestrove::desktop
