// ctest-label: desktop.bridge
// The command bridge in a real window: the program's configuration, access
// table and app commands, called by a page of the embedded pages, by a
// sub-frame and by a page of another origin.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/config/access.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/testing/driver_process.hpp"
#include "desktop/testing/x_session.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop {
namespace {

using namespace std::chrono_literals;
namespace xt = kestrove::desktop::testing;

int count_windows(const std::string& title) {
  const std::string out = xt::x_tool({"xdotool", "search", "--onlyvisible", "--name", title});
  return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

TEST(Bridge, PageCallsAdmittedCommandsHearsEventsAndOtherOriginsAreRefused) {
  kestrove::testing::write_text(kestrove::testing::home() / ".kestrove/code-host.port", "4321");
  httplib::Server server;
  std::mutex mu;
  std::condition_variable cv;
  std::string report, remote;
  bool opened = false, counted = false;
  server.Get("/signin", [](const httplib::Request&, httplib::Response& res) {
    // The provider's page: it sends the browser to the callback once the
    // test has counted the sign-in windows.
    res.set_content("<html><title>Sign in</title><body>provider<script>fetch('/go').then(() => "
                    "location.href = '/mcp-oauth-callback?code=abc&state=x%2Fy')</script></body></html>",
                    "text/html");
  });
  server.Get("/go", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return counted; });
    res.set_content("go", "text/plain");
  });
  server.Get("/mcp-oauth-callback", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    remote = "callback loaded";  // must never happen
    res.set_content("loaded", "text/plain");
  });
  server.Get("/remote.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body><script>(async () => { let r; try { r = {ok: await "
                    "window.__KESTROVE__.core.invoke('cmd_target_url')}; } catch (e) { r = {err: String(e)}; }"
                    " r.global = typeof window.__KESTROVE__;"
                    " await fetch('/remote', {method: 'POST', body: JSON.stringify(r)}); })();</script></body></html>",
                    "text/html");
  });
  auto post = [&](const char* path, std::string* into, bool* flag) {
    server.Post(path, [&, into, flag](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      std::lock_guard lock(mu);
      if (into) *into = req.body;
      if (flag) *flag = true;
      cv.notify_all();
    });
  };
  post("/report", &report, nullptr);
  post("/remote", &remote, nullptr);
  post("/opened", nullptr, &opened);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  xt::Driver driver({"bridge", std::to_string(port)}, {{"KESTROVE_TARGET_URL", "https://x.example//"}});
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return opened; });
  }
  EXPECT_TRUE(opened) << driver.err();
  // Two requests, one sign-in window: both have been answered, so the
  // second has replaced the first.
  EXPECT_TRUE(xt::eventually([] { return count_windows("^Sign in$") == 1; }, 30s));
  {
    std::unique_lock lock(mu);
    counted = true;
    cv.notify_all();
    cv.wait_for(lock, 60s, [&] { return !report.empty() && !remote.empty(); });
  }
  server.stop();
  serving.join();
  ASSERT_FALSE(report.empty()) << driver.err();
  const auto r = nlohmann::json::parse(report);
  EXPECT_EQ(r["global"], "object");
  const auto& c = r["calls"];
  EXPECT_EQ(c["cmd_local_relay"], (nlohmann::json{{"ok", "http://127.0.0.1:4321"}}));
  EXPECT_EQ(c["cmd_target_url"], (nlohmann::json{{"ok", "https://x.example/chat?platform=linux"}}));
  EXPECT_EQ(c["runner_status"], (nlohmann::json{{"ok", false}}));
  EXPECT_EQ(c["updater_begin"], (nlohmann::json{{"err", "Command updater_begin not allowed by ACL"}}));
  EXPECT_EQ(c["plugin:window|set_title {\"title\":\"x\"}"],
            (nlohmann::json{{"err", "Command plugin:window|set_title not allowed by ACL"}}));
  EXPECT_EQ(c["nope"], (nlohmann::json{{"err", "Command nope not allowed by ACL"}}));
  EXPECT_EQ(c["cmd_read_dropped_file {\"path\":\"/etc/hostname\"}"],
            (nlohmann::json{{"err", "read /etc/hostname: not a file dropped onto the window"}}));
  EXPECT_TRUE(c["cmd_read_dropped_file {}"].contains("err"));
  EXPECT_EQ(c["open_oauth_url {\"url\":\"file:///etc/passwd\"}"],
            (nlohmann::json{{"err", "could not open browser: only http and https addresses are opened"}}));
  EXPECT_EQ(c["cmd_open_oauth_window {\"url\":\"relative/path\"}"]["err"].get<std::string>().rfind("bad url: ", 0), 0u);
  // A sub-frame finds no bridge, and a message without the view's secret is refused.
  EXPECT_EQ(r["frame"]["global"], "undefined");
  EXPECT_EQ(r["frame"]["direct"], "the command bridge is not available in this frame");
  // The sign-in window: opened twice, the callback address delivered unchanged, window closed.
  EXPECT_EQ(r["open1"], (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(r["open2"], (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(r["redirect"], "http://127.0.0.1:" + std::to_string(port) + "/mcp-oauth-callback?code=abc&state=x%2Fy");
  EXPECT_TRUE(xt::eventually([] { return count_windows("^Sign in$") == 0; }, 10s));
  // The same bridge in a page of another origin: every call refused.
  ASSERT_NE(remote, "callback loaded");
  const auto rr = nlohmann::json::parse(remote);
  EXPECT_EQ(rr["global"], "object");
  EXPECT_EQ(rr["err"], "Command cmd_target_url not allowed by ACL");
}

// A page of another origin (a file, as a dropped page would be) calls the
// runner's commands before and while it loads an address the access table
// admits: the calls are judged by the page that sent them, so none is taken
// on the way, and once the admitted page is the window's page it finds the
// runner as it was. The window's own calls are watched on the program's
// side: a page being replaced hears no answers.
TEST(Bridge, APageLoadingAnAdmittedAddressGainsNothingOnTheWay) {
  httplib::Server server;
  std::mutex mu;
  std::condition_variable cv;
  bool requested = false, release = false;
  std::string after;
  const int port = server.bind_to_any_port("127.0.0.1");
  const std::string calls =
      "const ks = window.__KESTROVE__;"
      "const call = (c, a) => ks.core.invoke(c, a).then((v) => ({c, ok: v}), (e) => ({c, err: String(e)}));";
  const auto dir = kestrove::testing::make_dir("outside");
  kestrove::testing::write_text(
      dir / "page.html",
      "<html><body>outside<script>" + calls +
          "const round = () => Promise.all([call('runner_set_mode', {mode: 'free'}),"
          " call('runner_set_root', {root: '/'}),"
          " call('runner_connect', {url: 'http://127.0.0.1:9', token: 't', userId: 'u'}), call('cmd_target_url')]);"
          "(async () => {"
          "  await round();"
          "  location.href = 'http://127.0.0.1:" + std::to_string(port) + "/allowed.html';"
          "  round(); setInterval(round, 20);"
          "})();</script></body></html>");
  server.Get("/allowed.html", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      requested = true;
      cv.notify_all();
    }
    // The answer starts at once; its body comes once the outside page has
    // called enough while this load was under way.
    res.set_chunked_content_provider("text/html", [&, calls](std::size_t, httplib::DataSink& sink) {
      {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 60s, [&] { return release; });
      }
      const std::string page = "<html><body>allowed<script>" + calls +
                               "(async () => fetch('/after', {method: 'POST', body: JSON.stringify("
                               "[await call('runner_get_mode'), await call('runner_get_root'),"
                               " await call('runner_status')])}))();</script></body></html>";
      sink.write(page.data(), page.size());
      sink.done();
      return true;
    });
  });
  server.Post("/after", [&](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mu);
    after = req.body;
    cv.notify_all();
  });
  std::thread serving([&] { server.listen_after_bind(); });
  xt::Driver driver({"bridge", std::to_string(port), "navrace", "file://" + (dir / "page.html").string()});

  const std::vector<std::string> outside_commands = {"runner_set_mode", "runner_set_root", "runner_connect",
                                                     "cmd_target_url"};
  auto count = [&](const std::string& why) {
    std::size_t n = 0;
    for (const auto& line : driver.lines())
      for (const auto& c : outside_commands)
        if (line.find("refused " + c + " in window main") != std::string::npos &&
            line.ends_with("): " + why))
          ++n;
    return n;
  };
  // Reads the driver's lines until there are enough of a kind.
  auto wait_count = [&](const std::string& why, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (count(why) < n && std::chrono::steady_clock::now() < until && driver.running())
      driver.wait_line("\n", 200ms);
    return count(why) >= n;
  };
  EXPECT_TRUE(wait_count("another page is loading", 40)) << driver.err();
  {
    std::unique_lock lock(mu);
    // The view may be refusing as "loading" before its network process has
    // sent the request out, on a busy machine.
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return requested; }));
    release = true;
    cv.notify_all();
    cv.wait_for(lock, 60s, [&] { return !after.empty(); });
  }
  server.stop();
  serving.join();
  driver.wait_line("\n", 200ms);
  // Before the load started the outside page was refused as itself.
  EXPECT_GE(count("not admitted for this page"), outside_commands.size());
  // Nothing of the outside page was ever admitted.
  for (const auto& line : driver.lines())
    for (const auto& c : outside_commands) EXPECT_FALSE(line.starts_with("admitted " + c + " ")) << line;
  // The admitted page, once committed, is served, and finds the runner as
  // it was.
  ASSERT_FALSE(after.empty()) << driver.err();
  EXPECT_EQ(nlohmann::json::parse(after),
            (nlohmann::json{{{"c", "runner_get_mode"}, {"ok", "approve"}},
                            {{"c", "runner_get_root"}, {"ok", ""}},
                            {{"c", "runner_status"}, {"ok", false}}}));
  const std::string admitted = "for http://127.0.0.1:" + std::to_string(port) + "/allowed.html";
  EXPECT_NE(xt::index_of(driver.lines(), "admitted runner_get_mode " + admitted), SIZE_MAX);
}

TEST(Bridge, DispatcherHoldsTheAppCommandsOfTheAccessTableAndRunsTheSlowOnesOnTheRuntime) {
  std::vector<std::string> names;
  std::vector<std::string> tasks;
  for (const auto& c : app_commands()) {
    names.push_back(c.name);
    if (c.runs == Runs::task) tasks.push_back(c.name);
    EXPECT_TRUE(c.body) << c.name;
  }
  EXPECT_EQ(names, config::app_command_names());
  // (The runner_ commands start tasks of their own.)
  const std::vector<std::string> want_tasks = {"login_local_agent", "start_local_agent", "updater_begin"};
  EXPECT_EQ(tasks, want_tasks);
}

TEST(Bridge, LocalRelayAndTargetUrl) {
  const auto port_file = kestrove::testing::home() / ".kestrove/code-host.port";
  EXPECT_EQ(cmd_local_relay(), "");
  const std::pair<const char*, const char*> cases[] = {
      {"0", "http://127.0.0.1:0"}, {"8123", "http://127.0.0.1:8123"}, {"8123\n", "http://127.0.0.1:8123"},
      {"", ""}, {"abc", ""}, {"70000", ""}, {"-1", ""}};
  for (const auto& [text, want] : cases) {
    kestrove::testing::write_text(port_file, text);
    EXPECT_EQ(cmd_local_relay(), want) << text;
  }
  setenv("KESTROVE_TARGET_URL", "https://t.example//", 1);
  EXPECT_EQ(cmd_target_url(), "https://t.example/chat?platform=linux");
  unsetenv("KESTROVE_TARGET_URL");
  EXPECT_EQ(cmd_target_url(), "https://kestrove.ai/chat?platform=linux");
}

}  // namespace
}  // namespace kestrove::desktop
