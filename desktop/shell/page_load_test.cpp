// ctest-label: desktop.proxy
// The page-load hook in a real window: an embedded page reaches the service
// through the local API proxy with a plain fetch of a path and of a Request,
// learns the local host's address and token, and an outside page in the
// sign-in window learns none of it.
#include "desktop/shell/page_load.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/testing/driver_process.hpp"
#include "desktop/testing/x_session.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace xt = kestrove::desktop::testing;

TEST(PageLoad, EmbeddedPageReachesTheServiceThroughTheProxyAndOutsidePagesLearnNothing) {
  kestrove::testing::write_text(kestrove::testing::home() / ".kestrove/code-host.port", " +8123\n");
  kestrove::testing::write_text(kestrove::testing::home() / ".kestrove/code-host.token", "tok-123\n");
  httplib::Server server;  // the service's stand-in and the test's mailbox at once
  std::mutex mu;
  std::condition_variable cv;
  std::string report, outside;
  std::vector<json> upstream;
  auto echo = [&](const httplib::Request& req, httplib::Response& res) {
    json seen = {{"method", req.method}, {"target", req.target}, {"body", req.body},
                 {"origin", req.get_header_value("Origin")}, {"key", req.has_header("x-kestrove-proxy-key")}};
    {
      std::lock_guard lock(mu);
      upstream.push_back(seen);
    }
    res.set_content(seen.dump(), "application/json");
  };
  server.Get("/api/echo", echo);
  server.Post("/api/echo", echo);
  server.Get("/outside.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><title>outside</title><body><script>setTimeout(() => fetch('/outside', {method: 'POST', "
                    "body: JSON.stringify({base: typeof window.__KS_API_BASE__, relay: typeof window.__KS_LOCAL_RELAY__, "
                    "patched: typeof window.__ksFetchPatched})}), 500);</script></body></html>",
                    "text/html");
  });
  for (auto [path, into] : {std::pair{"/report", &report}, {"/outside", &outside}}) {
    server.Post(path, [&, into = into](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      std::lock_guard lock(mu);
      *into = req.body;
      cv.notify_all();
    });
  }
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  xt::Driver driver({"bridge", std::to_string(port), "proxy"}, {{"KESTROVE_API_ORIGIN", origin}});
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return !report.empty() && !outside.empty(); });
  }
  server.stop();
  serving.join();
  ASSERT_FALSE(report.empty()) << driver.err();
  const json r = json::parse(report);
  EXPECT_EQ(r["base"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u) << r.dump();
  EXPECT_EQ(r["relay"], "http://127.0.0.1:8123");
  EXPECT_EQ(r["token"], "tok-123");
  // Through the proxy: with the service's own origin, without the key.
  const json text = json::parse(r["text"]["body"].get<std::string>());
  EXPECT_EQ(text["target"], "/api/echo?via=text");
  EXPECT_EQ(text["origin"], origin);
  EXPECT_EQ(text["key"], false);
  EXPECT_EQ(json::parse(r["get"]["body"].get<std::string>())["target"], "/api/echo?via=get-request");
  const json request = json::parse(r["request"]["body"].get<std::string>());
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["target"], "/api/echo?via=request");
  EXPECT_EQ(request["body"], "payload");
  // The proxy itself refuses what comes without the patched fetch's key.
  EXPECT_EQ(r["keyless"]["status"], 403);
  {
    std::lock_guard lock(mu);
    for (const auto& u : upstream) EXPECT_NE(u["target"], "/api/echo?via=keyless");
  }
  // Paths outside /api/ and /auth/ stay with the embedded pages.
  EXPECT_EQ(r["other"]["status"], 200);
  // The outside page in the sign-in window got nothing.
  ASSERT_FALSE(outside.empty());
  EXPECT_EQ(json::parse(outside), (json{{"base", "undefined"}, {"relay", "undefined"}, {"patched", "undefined"}}));
}

}  // namespace
}  // namespace kestrove::desktop
