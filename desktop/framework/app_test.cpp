// The framework in a real window: the test driver (one scenario per run)
// under a private X display with a window manager.
#include "desktop/framework/app.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/desktop_origin.hpp"
#include "common/process.hpp"
#include "desktop/testing/driver_process.hpp"
#include "desktop/testing/x_session.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop::framework {
namespace {

using namespace std::chrono_literals;
using testing::Driver;
using testing::index_of;
using testing::XSession;

// Closes a window the way a user does: the window manager's close key on
// the raised window (the application then gets its delete request).
void close_window(const std::string& title) {
  const auto id = testing::wait_window(title, 20s);
  ASSERT_TRUE(id) << title;
  int code = -1;
  testing::x_tool({"xdotool", "windowactivate", "--sync", std::to_string(*id), "key", "alt+F4"}, &code);
  EXPECT_EQ(code, 0);
}


TEST(FrameworkWindow, EmbeddedPagesServedThroughWebKitAndWhatAPageMayFetch) {
  // A 127.0.0.1 server: /cors answers cross-origin requests, /nocors does
  // not; both record the Origin they were sent.
  httplib::Server server;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> origins;  // (method path, Origin)
  std::string report;
  auto record = [&](const httplib::Request& req) {
    std::lock_guard lock(mu);
    origins.emplace_back(req.method + " " + req.path, req.get_header_value("Origin"));
  };
  auto allow = [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", req.get_header_value("Origin"));
    res.set_header("Access-Control-Allow-Headers", "content-type");
  };
  server.Options("/cors", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    allow(req, res);
    res.status = 204;
  });
  server.Post("/cors", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    allow(req, res);
    res.set_content("pong " + req.body, "text/plain");
  });
  server.Get("/nocors", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("secret", "text/plain");
  });
  server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    std::lock_guard lock(mu);
    report = req.body;
    cv.notify_all();
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  Driver driver({"probe", std::to_string(port)});
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return !report.empty(); });
  }
  server.stop();
  serving.join();
  ASSERT_FALSE(report.empty()) << "no report from the probe page";
  const auto r = nlohmann::json::parse(report);

  // Pages: the lookup order of the table, with the MIME type of the file
  // that answered.
  struct Want {
    const char* path;
    const char* page;  // data-page marker of the HTML that answered, or null
    const char* type;
  };
  const Want want[] = {
      {"/chat", "chat", "text/html; charset=utf-8"},
      {"/offline", "offline", "text/html; charset=utf-8"},
      {"/chat/abc", "home", "text/html; charset=utf-8"},
      {"/", "home", "text/html; charset=utf-8"},
      {"/index", "home", "text/html; charset=utf-8"},
      {"/index.txt", nullptr, "text/plain; charset=utf-8"},
      {"/chat/index.txt", nullptr, "text/plain; charset=utf-8"},
      {"/_next/static/css/app.css", nullptr, "text/css; charset=utf-8"},
      {"/_next/static/chunks/app.js", nullptr, "text/javascript; charset=utf-8"},
      {"/kestrove-favicon.svg", nullptr, "image/svg+xml; charset=utf-8"},
      {"/manifest.webmanifest", nullptr, "application/manifest+json; charset=utf-8"},
      {"/version.json", nullptr, "application/json; charset=utf-8"},
      {"/api/auth/session", "home", "text/html; charset=utf-8"},
  };
  ASSERT_EQ(r["pages"].size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& p = r["pages"][i];
    SCOPED_TRACE(want[i].path);
    ASSERT_FALSE(p.contains("error")) << p.dump();
    EXPECT_EQ(p["status"], 200);
    EXPECT_EQ(p["type"], want[i].type);
    if (want[i].page) {
      EXPECT_EQ(p["page"], want[i].page);
    }
  }

  // The page's own origin, and what a 127.0.0.1 server hears from it.
  EXPECT_EQ(r["origin"], std::string(common::DESKTOP_PAGE_ORIGIN));
  EXPECT_EQ(r["secure"], true);
  EXPECT_EQ(r["cors"]["status"], 200) << r.dump();
  EXPECT_EQ(r["cors"]["body"], "pong {\"x\":1}");
  EXPECT_TRUE(r["nocors"].contains("error")) << "a server without CORS headers must not be readable: "
                                             << r.dump();
  {
    std::lock_guard lock(mu);
    const std::vector<std::pair<std::string, std::string>> heard = {
        {"OPTIONS /cors", std::string(common::DESKTOP_PAGE_ORIGIN)},
        {"POST /cors", std::string(common::DESKTOP_PAGE_ORIGIN)},
        {"GET /nocors", std::string(common::DESKTOP_PAGE_ORIGIN)},
    };
    EXPECT_EQ(origins, heard);
  }

  // The navigation handler refused /__done and the driver exited.
  EXPECT_EQ(driver.finish(), 0) << driver.err();
  const auto& lines = driver.lines();
  EXPECT_NE(index_of(lines, "navigation refused kestrove-app://localhost/__done"), SIZE_MAX);
  const std::string probe = "kestrove-app://localhost/__probe.html?port=" + std::to_string(port);
  const auto started = index_of(lines, "load started main " + probe);
  const auto finished = index_of(lines, "load finished main " + probe);
  EXPECT_NE(started, SIZE_MAX);
  EXPECT_NE(finished, SIZE_MAX);
  EXPECT_LT(started, finished);
}

TEST(FrameworkWindow, ClosingTheLastWindowRequestsExit) {
  Driver driver({"lifecycle"});
  ASSERT_TRUE(driver.wait_line("setup windows=main,second plugins=first,second,third")) << driver.err();
  ASSERT_TRUE(driver.wait_line("event ready"));
  close_window("^driver second$");
  ASSERT_TRUE(driver.wait_line("event destroyed second"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(driver.running()) << "a window that is not the last one closes alone";
  close_window("^driver main$");
  EXPECT_EQ(driver.finish(), 0) << driver.err();
  const auto& l = driver.lines();
  const auto i = [&](const char* s) { return index_of(l, s); };
  EXPECT_LT(i("event ready"), i("event close-requested second"));
  EXPECT_LT(i("event close-requested second"), i("event destroyed second"));
  EXPECT_LT(i("event destroyed second"), i("event close-requested main"));
  EXPECT_LT(i("event close-requested main"), i("event destroyed main"));
  EXPECT_LT(i("event destroyed main"), i("event exit-requested 0"));
  EXPECT_LT(i("event exit-requested 0"), i("event exit 0"));
  EXPECT_LT(i("event exit 0"), i("run returned 0"));
}

TEST(FrameworkWindow, ExitRequestFromAnotherThreadClosesEverything) {
  Driver driver({"exit", "7"});
  EXPECT_EQ(driver.finish(), 7) << driver.err();
  const auto& l = driver.lines();
  ASSERT_NE(index_of(l, "event exit-requested 7"), SIZE_MAX);
  EXPECT_LT(index_of(l, "event ready"), index_of(l, "event exit-requested 7"));
  EXPECT_LT(index_of(l, "event exit-requested 7"), index_of(l, "event destroyed main"));
  EXPECT_LT(index_of(l, "event exit-requested 7"), index_of(l, "event destroyed second"));
  EXPECT_LT(index_of(l, "event destroyed second"), index_of(l, "event exit 7"));
  EXPECT_EQ(std::count(l.begin(), l.end(), "event exit-requested 7"), 1);
}

TEST(FrameworkWindow, LogPluginWritesStandardOutputAndBothFiles) {
  Driver driver({"log"});
  EXPECT_EQ(driver.finish(), 0) << driver.err();
  std::vector<std::string> logged;
  for (const auto& line : driver.lines())
    if (line.find("[driver::log]") != std::string::npos) logged.push_back(line);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].ends_with("[driver::log][INFO] an info line")) << logged[0];
  EXPECT_TRUE(logged[1].ends_with("[driver::log][WARN] a warning line")) << logged[1];
  const auto dir = kestrove::testing::home() / ".local/state/com.kestrove.desktop.driver/logs";
  for (const char* name : {"Driver.log", "second.log"}) {
    EXPECT_EQ(kestrove::testing::read_text(dir / name), logged[0] + "\n" + logged[1] + "\n") << name;
  }
}

TEST(FrameworkWindow, SetupErrorStopsTheStart) {
  Driver driver({"setup-error"});
  EXPECT_EQ(driver.finish(), 101);
  EXPECT_EQ(driver.err(), "Failed to setup app: error encountered during setup hook: menu failed\n");
  EXPECT_EQ(index_of(driver.lines(), "event ready"), SIZE_MAX);
}

}  // namespace
}  // namespace kestrove::desktop::framework
