// ctest-label: desktop.menus
// The menu bar and deep links of the real program, as a person meets them:
// keys pressed in the window, and a second start of the program with
// addresses, as the system starts it for a `kestrove://` link. The fixture
// page tells a 127.0.0.1 server (named by the port file) what it heard.
#include <gtest/gtest.h>

#include <thread>

#include "common/process.hpp"
#include "desktop/config/app_config.hpp"
#include "desktop/framework/deep_link.hpp"
#include "desktop/shell/menus.hpp"
#include "desktop/testing/driver_process.hpp"
#include "desktop/testing/page_reports.hpp"
#include "desktop/testing/x_session.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using kestrove::testing::home;
namespace xt = kestrove::desktop::testing;

fs::path program() { return kestrove::testing::binary_dir() / "desktop/kestrove-desktop"; }

common::ProcessOptions options(std::vector<std::string> args) {
  common::ProcessOptions o;
  o.argv = {program().string()};
  for (auto& a : args) o.argv.push_back(std::move(a));
  o.env_add = xt::XSession::get().env();
  o.env_add["HOME"] = home().string();
  return o;
}

void key(unsigned long window, const std::string& keys) {
  xt::x_tool({"xdotool", "windowactivate", "--sync", std::to_string(window)});
  xt::x_tool({"xdotool", "key", "--clearmodifiers", keys});
}

std::vector<json> heard(xt::PageReports& reports, std::size_t n) {
  auto all = reports.wait_all("fixture_seen", n);
  return all;
}

bool minimised(unsigned long window) {
  return xt::x_tool({"xprop", "-id", std::to_string(window), "_NET_WM_STATE"}).find("_NET_WM_STATE_HIDDEN") !=
         std::string::npos;
}

TEST(MenusAndDeepLinks, KeysReachThePageAndASecondStartHandsOverItsAddresses) {
  xt::PageReports reports;
  kestrove::testing::write_text(home() / ".kestrove/code-host.port", reports.port());

  // The program's own output is read to its end at the close.
  auto o = options({"kestrove://first?x=1", "--not-an-address"});
  common::Child::Pipes pipes;
  pipes.stderr_pipe = false;
  pipes.merge_stderr = false;
  auto first = common::Child::spawn(o, pipes);
  ASSERT_TRUE(first);
  std::string first_out;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(first->stdout_fd(), buf, sizeof buf)) > 0) first_out.append(buf, static_cast<std::size_t>(n));
  });

  const auto id = xt::wait_window("^Kestrove$", 30s);
  ASSERT_TRUE(id);
  auto seen = heard(reports, 1);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].contains("loaded")) << seen[0];
  EXPECT_EQ(seen[0]["current"], json{"kestrove://first?x=1"}) << "the first start's address";

  key(*id, "ctrl+n");
  seen = heard(reports, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (json{{"event", "kestrove://menu/new_chat"}, {"payload", nullptr}}));

  key(*id, "ctrl+shift+n");
  key(*id, "ctrl+comma");
  key(*id, "ctrl+c");  // a standard item: no app event
  seen = heard(reports, 4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2], (json{{"event", "kestrove://menu/new_document"}, {"payload", nullptr}}));
  EXPECT_EQ(seen[3], (json{{"event", "kestrove://menu/settings"}, {"payload", nullptr}}));

  key(*id, "ctrl+r");
  seen = heard(reports, 5);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_TRUE(seen[4].contains("loaded")) << seen[4] << " (the page was not reloaded)";

  // The window is minimised; a second start with two addresses ends at once
  // and the first instance takes them.
  xt::x_tool({"xdotool", "windowminimize", "--sync", std::to_string(*id)});
  ASSERT_TRUE(xt::eventually([&] { return minimised(*id); }, 5s));
  auto second_options = options({"kestrove://auth-callback?code=1&state=2", "kestrove://x"});
  second_options.timeout = 30s;
  const auto second = common::run_process(second_options);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  seen = heard(reports, 6);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[5], (json{{"event", "kestrove://deep-link"},
                           {"payload", {"kestrove://auth-callback?code=1&state=2", "kestrove://x"}}}));
  EXPECT_TRUE(xt::eventually([&] { return !minimised(*id); }, 5s)) << "the window stayed minimised";
  EXPECT_TRUE(xt::eventually([&] { return xt::x_tool({"xdotool", "getactivewindow"}) == std::to_string(*id) + "\n"; }, 5s))
      << "the window was not brought to the front";

  // Closing the window ends the program; nothing it wrote holds the code.
  key(*id, "ctrl+w");
  ASSERT_TRUE(xt::eventually([&] { return !first->running(); }, 20s));
  reader.join();
  EXPECT_EQ(first->exit_code(), 0);
  const fs::path logs = home() / ".local/state/com.kestrove.desktop/logs";
  for (const auto& [name, text] :
       std::vector<std::pair<std::string, std::string>>{{"standard output", first_out},
                                                         {"second start's output", second.out + second.err},
                                                         {"Kestrove.log", kestrove::testing::read_text(logs / "Kestrove.log")},
                                                         {"kestrove-desktop.log",
                                                          kestrove::testing::read_text(logs / "kestrove-desktop.log")}}) {
    EXPECT_EQ(text.find("code=1"), std::string::npos) << name << ":\n" << text;
    EXPECT_EQ(text.find("state=2"), std::string::npos) << name;
  }
  EXPECT_NE(first_out.find("kestrove-desktop: deep-link received: [\"kestrove://auth-callback\", \"kestrove://x\"]"),
            std::string::npos)
      << first_out;
}

TEST(MenusAndDeepLinks, ForceReloadDropsTheFragmentAndLinksStillArriveWithoutTheMainWindow) {
  xt::PageReports reports;
  xt::Driver driver({"bridge", reports.port(), "menus", "x=1#frag"});
  auto seen = reports.wait_all("seen", 2);
  ASSERT_EQ(seen.size(), 2u) << driver.err();
  const auto loaded_in = [&](const std::string& w) {
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if ((*it)["window"] == w && it->contains("loaded")) return (*it)["loaded"].get<std::string>();
    return std::string();
  };
  const std::string first = loaded_in("main");
  ASSERT_TRUE(first.ends_with("&x=1#frag")) << first;

  const auto id = xt::wait_window("^Kestrove$", 30s);
  ASSERT_TRUE(id);
  key(*id, "ctrl+shift+r");
  seen = reports.wait_all("seen", 3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(loaded_in("main"), first.substr(0, first.find('#'))) << "the query stays, the fragment goes";

  // Window main closed, "other" open: the program runs on, and a link is
  // still taken (logged; no window left may listen).
  key(*id, "ctrl+w");
  ASSERT_TRUE(xt::eventually([&] { return !xt::wait_window("^Kestrove$", 100ms); }, 10s));
  ASSERT_TRUE(driver.running());
  xt::Driver second({"bridge", reports.port(), "menus", "x=2", "kestrove://y?z=1"});
  EXPECT_EQ(second.finish(30s), 0) << second.err();
  const std::string line = "[kestrove_desktop_lib][INFO] kestrove-desktop: deep-link received: [\"kestrove://y\"]";
  bool logged = false;
  for (int i = 0; i < 20 && !logged; ++i) {
    driver.wait_line("(none)", 500ms);
    for (const auto& l : driver.lines()) logged = logged || l.ends_with(line);
  }
  EXPECT_TRUE(logged) << driver.err();
  EXPECT_TRUE(driver.running());
}

// The menu bar sits above the page: the window grows by it, so the page
// itself opens at 1280 x 800 and cannot be made smaller than 800 x 600.
// The About dialog shows the program's own icon.
TEST(MenusAndDeepLinks, ThePageKeepsTheWindowSizesBelowTheMenuBarAndAboutShowsTheIcon) {
  xt::PageReports reports;
  xt::Driver driver({"bridge", reports.port(), "menus", "about=1"});
  auto main_size = [&](const json& want) {
    std::size_t n = 1;
    for (int round = 0; round < 60; ++round) {
      const auto all = reports.wait_all("seen", n, std::chrono::seconds(1));
      for (const auto& s : all)
        if (s.value("window", "") == "main" && s.contains("size") && s["size"] == want) return true;
      n = all.size() + 1;
    }
    return false;
  };
  EXPECT_TRUE(main_size(json{1280, 800})) << driver.err();
  const auto icon = config::default_window_icon();
  ASSERT_TRUE(driver.wait_line("about: ", 30s, true)) << driver.err();
  for (const auto& line : driver.lines())
    if (line.starts_with("about: ")) {
      EXPECT_EQ(line, "about: logo " + std::to_string(icon.width) + "x" + std::to_string(icon.height));
    }
  const auto id = xt::wait_window("^Kestrove$", 30s);
  ASSERT_TRUE(id);
  xt::x_tool({"xdotool", "windowsize", "--sync", std::to_string(*id), "400", "300"});
  EXPECT_TRUE(main_size(json{800, 600}));
}

TEST(MenusAndDeepLinks, TheMenuBarHoldsTheSixMenusAndTheLogShowsSchemeAndHostOnly) {
  const auto bar = build_menu_bar();
  std::vector<std::string> titles;
  for (const auto& m : bar.menus) titles.push_back(m.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Kestrove", "File", "Edit", "View", "Window", "Help"}));
  EXPECT_EQ(bar.menus[0].items[2].text, "Settings\u2026");
  EXPECT_EQ(bar.menus[1].items[1].text, "New Document\u2026");
  EXPECT_EQ(bar.about.version, "0.3.53");

  const std::pair<const char*, const char*> accelerators[] = {
      {"CmdOrCtrl+N", "<Control>n"}, {"CmdOrCtrl+Shift+N", "<Control><Shift>n"}, {"CmdOrCtrl+,", "<Control>comma"},
      {"CmdOrCtrl+Shift+R", "<Control><Shift>r"}, {"Alt+F4", "<Alt>F4"}, {"CmdOrCtrl++", "<Control>plus"}};
  for (const auto& [given, want] : accelerators) EXPECT_EQ(framework::toolkit_accelerator(given), want) << given;
  for (const char* bad : {"", "Hyper+N", "CmdOrCtrl+", "CmdOrCtrl+NoSuchKey"})
    EXPECT_FALSE(framework::toolkit_accelerator(bad)) << bad;

  EXPECT_EQ(deep_link_log_list({"kestrove://auth-callback?code=1&state=2", "kestrove://user:pw@x/a/b#f"}),
            R"(["kestrove://auth-callback", "kestrove://x"])");
  EXPECT_EQ(deep_link_log_list({}), "[]");

  // The launcher entry the install step puts in place declares the scheme
  // and hands the links over as arguments.
  const std::string entry = kestrove::testing::read_text(kestrove::testing::binary_dir() / "desktop/com.kestrove.desktop.desktop");
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/kestrove;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("/bin/kestrove-desktop %U\n"), std::string::npos) << entry;
  EXPECT_EQ(framework::scheme_arguments({"kestrove://a", "KESTROVE://b", "https://c", "kestrove", "-v"}, {"kestrove"}),
            (std::vector<std::string>{"kestrove://a", "KESTROVE://b"}));
}

}  // namespace
}  // namespace kestrove::desktop
