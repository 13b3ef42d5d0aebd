// ctest-label: desktop.bridge
// The plugin commands and the runtime in a real window, as a person meets
// them: files dragged onto the window from another program, the folder
// chooser driven with the keyboard, a notification reaching the session's
// notification service, a slow command beside quick ones, and a restart.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/base64.hpp"
#include "common/process.hpp"
#include "desktop/testing/driver_process.hpp"
#include "desktop/testing/fake_notifications.hpp"
#include "desktop/testing/page_reports.hpp"
#include "desktop/testing/x_session.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace xt = kestrove::desktop::testing;

using Reports = xt::PageReports;

void x(const std::vector<std::string>& argv) {
  int code = -1;
  xt::x_tool(argv, &code);
  EXPECT_EQ(code, 0) << argv[1];
}

std::pair<int, int> centre(unsigned long window) {
  const auto g = xt::window_geometry(window);
  EXPECT_TRUE(g);
  return g ? std::pair{g->x + g->width / 2, g->y + g->height / 2} : std::pair{0, 0};
}

// Presses the button over from, moves in small steps to to (and back to
// from when hover_only) and lets go.
void drag(std::pair<int, int> from, std::pair<int, int> to, bool hover_only) {
  auto move = [](std::pair<int, int> p) {
    x({"xdotool", "mousemove", std::to_string(p.first), std::to_string(p.second)});
    std::this_thread::sleep_for(50ms);
  };
  auto path = [&](std::pair<int, int> a, std::pair<int, int> b) {
    for (int i = 1; i <= 20; ++i)
      move({a.first + (b.first - a.first) * i / 20, a.second + (b.second - a.second) * i / 20});
  };
  move(from);
  x({"xdotool", "mousedown", "1"});
  path(from, to);
  std::this_thread::sleep_for(500ms);
  if (hover_only) path(to, from);
  x({"xdotool", "mouseup", "1"});
}

TEST(BridgeWindow, DroppedFilesAreAnnouncedAndReadableButFilesOnlyDraggedOverAreNot) {
  const auto dir = kestrove::testing::make_dir("drop");
  const std::string a = (dir / "notes.txt").string(), b = (dir / "empty.bin").string();
  kestrove::testing::write_text(a, "alpha\n");
  kestrove::testing::write_text(b, "");
  Reports reports;
  xt::Driver driver({"bridge", reports.port(), "drop"});
  ASSERT_FALSE(reports.wait("ready").is_null()) << driver.err();

  common::ProcessOptions o;
  o.argv = {(kestrove::testing::binary_dir() / "desktop/kestrove-desktop-drag-source").string(), a, b};
  o.env_add = xt::XSession::get().env();
  o.env_add["HOME"] = kestrove::testing::home().string();
  auto source = common::Child::spawn(o, {});
  ASSERT_TRUE(source);
  const auto source_id = xt::wait_window("^drag source$", 20s);
  const auto target_id = xt::wait_window("^Kestrove$", 20s);
  ASSERT_TRUE(source_id && target_id);
  x({"xdotool", "windowmove", "--sync", std::to_string(*source_id), "0", "300"});
  std::this_thread::sleep_for(300ms);

  drag(centre(*source_id), centre(*target_id), true);
  const json left = reports.wait("left");
  ASSERT_TRUE(left.is_array()) << driver.err();
  std::this_thread::sleep_for(1s);  // the failed drag's icon slides back first
  drag(centre(*source_id), centre(*target_id), false);
  const json log = reports.wait("report");
  ASSERT_TRUE(log.is_array()) << driver.err();

  const json paths = {a, b};
  const json refused = {{{"err", "read " + a + ": not a file dropped onto the window"}},
                        {{"err", "read " + b + ": not a file dropped onto the window"}}};
  const json want = {
      {{"enter", paths}}, {{"over", "number"}}, {{"leave", refused}},
      {{"enter", paths}}, {{"over", "number"}},
      {{"drop", paths}, {"read", {{{"ok", common::base64_encode("alpha\n")}}, {{"ok", ""}}}}}};
  EXPECT_EQ(log, want);
  source->kill_group(SIGKILL);
  source->wait();
}

// Window main shows its own pages only: an outside address it is sent to
// and an HTML file dropped onto a page that takes no drops are refused,
// and the page that was there lives on.
TEST(BridgeWindow, MainWindowRefusesOutsideAddressesAndDroppedFiles) {
  const auto dir = kestrove::testing::make_dir("dropped");
  const std::string html = (dir / "page.html").string();
  Reports reports;
  kestrove::testing::write_text(html, "<html><body><script>fetch('http://127.0.0.1:" + reports.port() +
                                          "/dropped_ran', {method: 'POST', body: '1'})</script></body></html>");
  xt::Driver driver({"bridge", reports.port(), "policy"});
  const json ready = reports.wait("ready");
  ASSERT_TRUE(ready.is_object()) << driver.err();
  EXPECT_TRUE(ready["href"].get<std::string>().starts_with("kestrove-app://localhost/__policy.html")) << ready;

  common::ProcessOptions o;
  o.argv = {(kestrove::testing::binary_dir() / "desktop/kestrove-desktop-drag-source").string(), html};
  o.env_add = xt::XSession::get().env();
  o.env_add["HOME"] = kestrove::testing::home().string();
  auto source = common::Child::spawn(o, {});
  ASSERT_TRUE(source);
  const auto source_id = xt::wait_window("^drag source$", 20s);
  const auto target_id = xt::wait_window("^Kestrove$", 20s);
  ASSERT_TRUE(source_id && target_id);
  x({"xdotool", "windowmove", "--sync", std::to_string(*source_id), "0", "300"});
  std::this_thread::sleep_for(300ms);
  drag(centre(*source_id), centre(*target_id), false);
  const json survived = reports.wait("survived_drop");
  ASSERT_TRUE(survived.is_object()) << driver.err();
  EXPECT_EQ(survived["paths"], json{html});
  EXPECT_TRUE(survived["href"].get<std::string>().starts_with("kestrove-app://localhost/__policy.html")) << survived;
  EXPECT_TRUE(reports.wait("dropped_ran", std::chrono::seconds(1)).is_null());
  source->kill_group(SIGKILL);
  source->wait();
}

TEST(BridgeWindow, FolderChooserAndNotifications) {
  const auto project = kestrove::testing::make_dir("work/project");
  xt::FakeNotificationService service(xt::XSession::get().env().at("DBUS_SESSION_BUS_ADDRESS"));
  Reports reports;
  xt::Driver driver({"bridge", reports.port(), "plugins"});

  const json notified = reports.wait("notified");
  EXPECT_EQ(notified["permission"], "granted") << driver.err();
  EXPECT_EQ(notified["shown"], "show");
  const auto got = service.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app_name, "Kestrove");
  EXPECT_EQ(got[0].summary, "Task finished");
  EXPECT_EQ(got[0].body, "All 3 steps done");

  // The user types the folder's path into the chooser, then cancels the second one.
  const auto first = xt::wait_window("^Choose a folder to work in$", 20s);
  ASSERT_TRUE(first) << driver.err();
  x({"xdotool", "windowactivate", "--sync", std::to_string(*first)});
  x({"xdotool", "key", "--clearmodifiers", "ctrl+l"});
  x({"xdotool", "type", "--delay", "20", project.string()});
  std::this_thread::sleep_for(500ms);
  x({"xdotool", "key", "Return"});
  const auto second = xt::wait_window("^Choose the folder Kestrove can work in$", 20s);
  ASSERT_TRUE(second) << driver.err();
  x({"xdotool", "windowactivate", "--sync", std::to_string(*second)});
  x({"xdotool", "key", "Escape"});

  const json r = reports.wait("report");
  EXPECT_EQ(r["chosen"], (json{{"ok", project.string()}})) << driver.err();
  EXPECT_EQ(r["cancelled"], (json{{"ok", nullptr}}));
}

TEST(BridgeWindow, TaskCommandsRunOnTheRuntimeWhileQuickCallsAnswer) {
  Reports reports;
  xt::Driver driver({"bridge", reports.port(), "tasks"}, {{"KESTROVE_TARGET_URL", "https://t.example"}});
  const json r = reports.wait("report");
  ASSERT_TRUE(r.is_object()) << driver.err();
  EXPECT_EQ(r["slow"], (json{{"ok", "runtime"}}));
  EXPECT_EQ(r["quick"], (json{{"ok", "https://t.example/chat?platform=linux"}}));
  // The real bodies, on the runtime too, still answer what they did.
  EXPECT_EQ(r["login"], (json{{"err", "kestrove core binary not found"}}));
  EXPECT_EQ(r["runner"], (json{{"ok", "approve"}}));
  EXPECT_EQ(r["order"], (json{"cmd_target_url", "login_local_agent", "runner_get_mode", "start_local_agent"}));
}

TEST(BridgeWindow, ProcessRestartStartsTheProgramAgainInTheSameProcess) {
  Reports reports;
  xt::Driver driver({"bridge", reports.port(), "restart"});
  EXPECT_EQ(driver.finish(60s), 0) << driver.err();
  const auto& lines = driver.lines();
  std::vector<std::string> starts;
  for (const auto& l : lines)
    if (l.rfind("started ", 0) == 0) starts.push_back(l);
  ASSERT_EQ(starts.size(), 2u) << driver.err();
  EXPECT_EQ(starts[0], starts[1]);  // the same process, started again
  EXPECT_LT(xt::index_of(lines, "restarting"), xt::index_of(lines, "restarted"));
  EXPECT_NE(xt::index_of(lines, "restarted"), SIZE_MAX);
}

}  // namespace
}  // namespace kestrove::desktop
