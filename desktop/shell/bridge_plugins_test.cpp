// ctest-label: desktop.bridge
// The plugin commands and the runtime in a real window, as a person meets
// them: files and addresses dragged onto the window from another program
// (the program itself among the windows), the folder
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

// Addresses a web browser or a crafted drag source may offer: each would
// report to the test's server (effect) when it runs or is opened. A blob:
// address names a document only inside the origin that made it, so it
// carries nothing of its own: it must merely change nothing.
struct Address {
  std::string name, uri, effect;
};

std::vector<Address> hostile_addresses(const std::string& port) {
  const std::string base = "http://127.0.0.1:" + port;
  const auto run = [&](const std::string& effect) {
    return "fetch('" + base + "/" + effect +
           "',{method:'POST',mode:'no-cors',body:JSON.stringify({href:location.href,bridge:typeof window.__KESTROVE__})})";
  };
  const auto page = [&](const std::string& effect) { return "<html><body><script>" + run(effect) + "</script></body></html>"; };
  const auto file = kestrove::testing::make_dir("addresses-" + port) / "dropped.html";
  kestrove::testing::write_text(file, page("ran_file"));
  return {
      {"javascript", "javascript:" + run("ran_javascript"), "ran_javascript"},
      {"file", "file://" + file.string(), "ran_file"},
      {"data", "data:text/html;base64," + common::base64_encode(page("ran_data")), "ran_data"},
      {"blob", "blob:" + base + "/4f1d8a2c-1b7e-4c55-9d2a-6f0e3b8c7a91", ""},
      {"outside http", base + "/outside", "outside"},
  };
}

// Drags uri from a fresh drag source onto the window target, as a browser
// offers a link. True when the window asked for the address and the drag
// ended: the drop arrived.
bool drop_address(const std::string& uri, unsigned long target) {
  xt::Driver source({"--uri", uri}, {}, "kestrove-desktop-drag-source");
  const auto source_id = xt::wait_window("^drag source$", 20s);
  if (!source_id) return false;
  x({"xdotool", "windowmove", "--sync", std::to_string(*source_id), "0", "300"});
  std::this_thread::sleep_for(300ms);
  drag(centre(*source_id), centre(target), false);
  return source.wait_line("data-get text/uri-list", 10s) && source.wait_line("drag-end", 10s);
}

// The shipped program on its own page: a dropped javascript:, data:, file:,
// blob: or outside http: address neither runs nor opens, and the page stays.
// The control: a plain web view, dropped the same addresses, runs or opens
// each one.
TEST(BridgeWindow, DroppedAddressesNeitherRunNorOpenInTheProgram) {
  {
    Reports control;
    for (const auto& a : hostile_addresses(control.port())) {
      if (a.effect.empty()) continue;
      SCOPED_TRACE(a.name);
      xt::Driver bare({"bare"});  // a fresh view each: one page's state never decides the next
      ASSERT_TRUE(bare.wait_line("ready")) << bare.err();
      const auto view = xt::wait_window("^bare view$", 20s);
      ASSERT_TRUE(view);
      x({"xdotool", "windowmove", "--sync", std::to_string(*view), "600", "200"});
      // WebKit now and then takes a dropped file for no address at all: a
      // second drop settles it (one run proves the point).
      bool ran = false;
      for (int attempt = 0; attempt < 2 && !ran; ++attempt) {
        EXPECT_TRUE(drop_address(a.uri, *view));
        ran = !control.wait(a.effect, 8s).is_null();
      }
      EXPECT_TRUE(ran) << "a plain web view runs or opens it";
    }
  }

  Reports reports;
  common::ProcessOptions o;
  o.argv = {(kestrove::testing::binary_dir() / "desktop/kestrove-desktop").string()};
  o.env_add = xt::XSession::get().env();
  o.env_add["HOME"] = kestrove::testing::home().string();
  common::Child::Pipes pipes;
  pipes.stdout_pipe = false;
  pipes.stderr_pipe = false;
  auto program = common::Child::spawn(o, pipes);
  ASSERT_TRUE(program);
  const auto main = xt::wait_window("^Kestrove$", 30s);
  ASSERT_TRUE(main);
  // The fixture page's header bar, which a replaced page would not have.
  const std::string FIXTURE_BAR = "1B4D3E";
  const auto shot = kestrove::testing::home() / "page.png";
  const auto g = xt::window_geometry(*main);
  ASSERT_TRUE(g);
  const auto page_shown = [&] { return xt::screenshot(shot) && xt::pixel_hex(shot, g->x + g->width / 2, g->y + 80) == FIXTURE_BAR; };
  ASSERT_TRUE(xt::eventually(page_shown, 30s));

  const auto addresses = hostile_addresses(reports.port());
  for (const auto& a : addresses) {
    SCOPED_TRACE(a.name);
    EXPECT_TRUE(drop_address(a.uri, *main)) << "the drop reached the window";
  }
  std::this_thread::sleep_for(2s);  // what a drop started has had its time
  for (const auto& a : addresses) {
    if (!a.effect.empty()) {
      EXPECT_TRUE(reports.wait(a.effect, 0s).is_null()) << a.name;
    }
  }
  EXPECT_TRUE(page_shown());
  program->terminate_group();
  program->wait();
}

// Addresses of the program's own pages as a drag source may spell them,
// each naming the page that reports where it landed: the view loads each
// under a spelling of its own (characters it escapes, an empty port or user
// part it leaves out), which is no text the drop carried.
struct OwnAddress {
  std::string dropped, lands_at;  // lands_at: the view's spelling, "" when as dropped
};

std::vector<OwnAddress> own_addresses(const std::string& port) {
  const std::string page = "kestrove-app://localhost/__landed.html?port=" + port;
  return {
      {page, ""},
      {page + "&a b", page + "&a%20b"},
      {page + "&<x>", page + "&%3Cx%3E"},
      {page + "&\"q\"", page + "&%22q%22"},
      {page + "&\u00e9", page + "&%C3%A9"},
      {"kestrove-app://localhost/ch at/__landed.html?port=" + port,
       "kestrove-app://localhost/ch%20at/__landed.html?port=" + port},
      {"kestrove-app://localhost:/__landed.html?port=" + port, page},
      {"kestrove-app://@localhost/__landed.html?port=" + port, page},
      {"kestrove-app://:@localhost/__landed.html?port=" + port, page},
  };
}

// The control: in a window without the limit to its own pages, a page that
// takes no drops is replaced by each of these addresses when it is dropped,
// so the drop does start a load of each.
TEST(BridgeWindow, OwnAddressesDroppedOnAPageThatTakesNoDropsOpenInAWindowWithoutTheLimit) {
  Reports reports;
  xt::Driver driver({"bridge", reports.port(), "landed"});
  ASSERT_EQ(reports.wait_all("landed", 1).size(), 1u) << driver.err();
  const auto main = xt::wait_window("^Kestrove$", 20s);
  ASSERT_TRUE(main);
  std::size_t landed = 1;
  for (const auto& a : own_addresses(reports.port())) {
    SCOPED_TRACE(a.dropped);
    // WebKit now and then takes a drop for no address at all: a second
    // drop settles it.
    std::vector<json> heard;
    for (int attempt = 0; attempt < 2 && heard.size() <= landed; ++attempt) {
      EXPECT_TRUE(drop_address(a.dropped, *main));
      heard = reports.wait_all("landed", landed + 1, 8s);
    }
    ASSERT_EQ(heard.size(), landed + 1) << "a plain drop opens it";
    landed = heard.size();
    EXPECT_EQ(heard.back()["href"], a.lands_at.empty() ? a.dropped : a.lands_at);
  }
}

// A page that takes no drops in window main: a dropped javascript: address
// does not run with the command bridge, and an address of the program's
// own pages is not opened either, however it is spelt; a file dropped
// afterwards finds the page still there.
TEST(BridgeWindow, AddressesDroppedOnAPageThatTakesNoDropsAreNeverOpened) {
  Reports reports;
  xt::Driver driver({"bridge", reports.port(), "policy"});
  ASSERT_TRUE(reports.wait("ready").is_object()) << driver.err();
  const auto main = xt::wait_window("^Kestrove$", 20s);
  ASSERT_TRUE(main);
  const Address js = hostile_addresses(reports.port()).front();
  EXPECT_TRUE(drop_address(js.uri, *main));
  std::size_t landed = 0;
  for (const auto& a : own_addresses(reports.port())) {
    SCOPED_TRACE(a.dropped);
    EXPECT_TRUE(drop_address(a.dropped, *main));
    // What the drop started has had its time: a landed page reports at once.
    const auto heard = reports.wait_all("landed", landed + 1, 2s);
    EXPECT_EQ(heard.size(), landed) << "opened as " << heard.back()["href"];
    landed = heard.size();
  }

  const auto dir = kestrove::testing::make_dir("control");
  const std::string file = (dir / "notes.txt").string();
  kestrove::testing::write_text(file, "n\n");
  common::ProcessOptions o;
  o.argv = {(kestrove::testing::binary_dir() / "desktop/kestrove-desktop-drag-source").string(), file};
  o.env_add = xt::XSession::get().env();
  o.env_add["HOME"] = kestrove::testing::home().string();
  auto source = common::Child::spawn(o, {});
  ASSERT_TRUE(source);
  const auto source_id = xt::wait_window("^drag source$", 20s);
  ASSERT_TRUE(source_id);
  x({"xdotool", "windowmove", "--sync", std::to_string(*source_id), "0", "300"});
  std::this_thread::sleep_for(300ms);
  drag(centre(*source_id), centre(*main), false);
  const json survived = reports.wait("survived_drop");
  ASSERT_TRUE(survived.is_object()) << driver.err();
  EXPECT_TRUE(survived["href"].get<std::string>().starts_with("kestrove-app://localhost/__policy.html")) << survived;
  EXPECT_TRUE(reports.wait(js.effect, 0s).is_null());
  EXPECT_TRUE(reports.wait("landed", 0s).is_null());
  source->kill_group(SIGKILL);
  source->wait();
}

// A page that takes drops in window main hears every drop, with the
// addresses of the window's schemes and never the others.
TEST(BridgeWindow, APageThatTakesDropsGetsAdmittedAddressesOnly) {
  Reports reports;
  xt::Driver driver({"bridge", reports.port(), "dropzone"});
  ASSERT_TRUE(reports.wait("ready").is_object()) << driver.err();
  const auto main = xt::wait_window("^Kestrove$", 20s);
  ASSERT_TRUE(main);
  std::size_t drops = 0;
  for (const auto& a : hostile_addresses(reports.port())) {
    if (a.name == "file") continue;  // files reach the page as files (the drop test above)
    SCOPED_TRACE(a.name);
    EXPECT_TRUE(drop_address(a.uri, *main));
    const auto heard = reports.wait_all("dropped", ++drops);
    ASSERT_EQ(heard.size(), drops) << "the page hears the drop";
    EXPECT_EQ(heard.back()["uris"], "");
    if (!a.effect.empty()) {
      EXPECT_TRUE(reports.wait(a.effect, 0s).is_null());
    }
  }
  const std::string admitted = "https://kestrove.ai/chat/welcome";
  EXPECT_TRUE(drop_address(admitted, *main));
  const auto heard = reports.wait_all("dropped", ++drops);
  ASSERT_EQ(heard.size(), drops);
  EXPECT_NE(heard.back()["uris"].get<std::string>().find(admitted), std::string::npos) << heard.back();
  EXPECT_TRUE(heard.back()["href"].get<std::string>().starts_with("kestrove-app://localhost/__dropzone.html"));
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
