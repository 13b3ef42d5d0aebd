// ctest-label: desktop.proxy
#include "desktop/shell/auth_proxy.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/shell/page_load.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The service's stand-in: answers by path and keeps what it was sent.
class Upstream {
 public:
  struct Seen {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // lower-case names
  };
  Upstream() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s{req.method, req.target, req.body, {}};
      for (const auto& [k, v] : req.headers) {
        std::string name = k;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name != "remote_addr" && name != "remote_port" && name != "local_addr" && name != "local_port")
          s.headers[name] = v;
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      const std::string& path = req.path;
      if (path == "/api/set-cookie") {
        res.set_header("Set-Cookie", "sid=abc123; Path=/; HttpOnly");
        res.set_content("set", "text/plain");
      } else if (path == "/api/redirect") {
        res.status = 302;
        res.set_header("Location", "/api/echo?from=redirect");
      } else if (path == "/api/plain") {
        res.status = 201;  // no body, no type
      } else if (path == "/api/teapot") {
        res.status = 418;
        res.set_content("short and stout", "text/plain");
      } else if (path == "/api/slow") {
        std::this_thread::sleep_for(800ms);
        res.set_content("slow", "text/plain");
      } else if (path == "/api/hang") {
        std::this_thread::sleep_for(3s);
        res.set_content("late", "text/plain");
      } else if (path == "/api/slow-body") {
        res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
          if (offset == 0) {
            sink.write("first", 5);
            return true;
          }
          std::this_thread::sleep_for(3s);
          sink.done();
          return true;
        });
      } else {
        res.set_content(json{{"method", s.method}, {"target", s.target}, {"body", s.body}}.dump(),
                        "application/json");
      }
    };
    for (auto route : {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put,
                       &httplib::Server::Delete, &httplib::Server::Patch})
      (server_.*route)(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Upstream() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  Seen last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

struct Answer {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  bool failed = false;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "(none)" : it->second;
  }
};

const char* SECRET = "s3cret-key";

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProxyOptions o;
    o.upstream_origin = upstream.origin();
    o.allowed_origins = {"kestrove-app://localhost", "https://kestrove.ai", "https://*.example.org"};
    o.secret = SECRET;
    o.header_timeout = 1s;
    o.body_timeout = 1s;
    proxy = AuthProxy::start(o);
    ASSERT_TRUE(proxy);
  }
  // One request to the proxy; the key header is added unless key is empty.
  Answer call(const std::string& method, const std::string& target, httplib::Headers headers = {},
              const std::string& body = "", const std::string& key = SECRET) {
    httplib::Client c("127.0.0.1", proxy->port());
    c.set_read_timeout(20, 0);
    httplib::Request req;
    req.method = method;
    req.path = target;
    req.headers = std::move(headers);
    if (!key.empty()) req.headers.emplace(std::string(PROXY_KEY_HEADER), key);
    req.body = body;
    auto res = c.send(req);
    Answer a;
    if (!res) {
      a.failed = true;
      return a;
    }
    a.status = res->status;
    a.body = res->body;
    a.headers = res->headers;
    return a;
  }
  Upstream upstream;
  std::unique_ptr<AuthProxy> proxy;
};

TEST_F(ProxyTest, OnlyTheApiAndSignInPrefixesAreForwardedAsTheyCame) {
  const std::pair<const char*, bool> targets[] = {
      {"/api", false},   {"/auth", false},   {"/authz/x", false}, {"/API/echo", false}, {"/Auth/x", false},
      {"/apix/", false}, {"/", false},       {"/api/", true},     {"/auth/", true},     {"/auth/callback", true},
      {"/api/echo?a=1&b=%2F%20x&c", true}};
  for (const auto& [target, forwarded] : targets) {
    const auto before = upstream.seen().size();
    const Answer a = call("GET", target, {{"Origin", "kestrove-app://localhost"}});
    if (forwarded) {
      EXPECT_EQ(a.status, 200) << target;
      EXPECT_EQ(upstream.last().target, target);  // the query byte for byte
      EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "kestrove-app://localhost");
    } else {
      EXPECT_EQ(a.status, 404) << target;
      EXPECT_EQ(a.body, "not found");
      EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=UTF-8");
      EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "(none)") << target;
      EXPECT_EQ(upstream.seen().size(), before) << target;
    }
  }
}

TEST_F(ProxyTest, MethodsHeadersAndBodyUpstream) {
  struct Case {
    const char* method;
    const char* upstream_method;
    std::string body;
  };
  const Case cases[] = {{"GET", "GET", ""},        {"HEAD", "GET", ""},          {"PROPFIND", "GET", ""},
                        {"POST", "POST", "{\"a\":1}"}, {"PUT", "PUT", "put-body"}, {"DELETE", "DELETE", ""},
                        {"PATCH", "PATCH", "p"},   {"POST", "POST", ""}};
  for (const auto& c : cases) {
    httplib::Headers h = {{"Origin", "https://kestrove.ai"},
                          {"Cookie", "page=1"},
                          {"Authorization", "Bearer page-token"},
                          {"X-Other", "x"}};
    if (!c.body.empty()) h.emplace("Content-Type", "application/json; charset=utf-8");
    const Answer a = call(c.method, "/api/echo", h, c.body);
    EXPECT_EQ(a.status, 200) << c.method;
    auto seen = upstream.last();
    EXPECT_EQ(seen.method, c.upstream_method) << c.method;
    EXPECT_EQ(seen.body, c.body) << c.method;
    EXPECT_EQ(seen.headers["origin"], upstream.origin());
    EXPECT_EQ(seen.headers["referer"], upstream.origin() + "/");
    EXPECT_EQ(seen.headers.count("content-type"), c.body.empty() ? 0u : 1u) << c.method;
    if (!c.body.empty()) {
      EXPECT_EQ(seen.headers["content-type"], "application/json; charset=utf-8");
    }
    // Nothing else of the page's goes up: not its cookie, token, key or own headers.
    for (const char* name : {"cookie", "authorization", "x-other", "x-kestrove-proxy-key"})
      EXPECT_EQ(seen.headers.count(name), 0u) << c.method << " " << name;
    EXPECT_EQ(a.header("Access-Control-Allow-Credentials"), "true");
    if (std::string(c.method) == "HEAD") {
      EXPECT_EQ(a.body, "");
    }
  }
}

TEST_F(ProxyTest, OriginsPreflightsAndTheKey) {
  // Preflights of allowed pages are answered here, for any path.
  for (const char* target : {"/api/echo", "/elsewhere"}) {
    const auto before = upstream.seen().size();
    const Answer a = call("OPTIONS", target, {{"Origin", "https://a.b.example.org"}}, "", "");
    EXPECT_EQ(a.status, 204) << target;
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "https://a.b.example.org");
    EXPECT_EQ(a.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, PATCH, OPTIONS");
    EXPECT_EQ(a.header("Access-Control-Allow-Headers"), "content-type, authorization, x-kestrove-proxy-key");
    EXPECT_EQ(a.header("Vary"), "Origin");
    EXPECT_EQ(a.header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(upstream.seen().size(), before);
  }
  // Foreign pages get 403 and nothing else, preflight or not.
  for (const char* origin : {"https://evil.example", "https://example.org", "http://kestrove.ai", "null",
                             "https://kestrove.ai.evil.example", "kestrove-app://other"}) {
    for (const char* method : {"GET", "OPTIONS"}) {
      const auto before = upstream.seen().size();
      const Answer a = call(method, "/api/echo", {{"Origin", origin}});
      EXPECT_EQ(a.status, 403) << origin << " " << method;
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "(none)");
      EXPECT_EQ(upstream.seen().size(), before);
    }
  }
  // Without an Origin: forwarded, answered to any origin, without credentials.
  Answer a = call("GET", "/api/echo");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.header("Access-Control-Allow-Credentials"), "(none)");
  // Without the key, or with another, nothing is forwarded.
  for (const std::string key : {"", "s3cret-kez", "s3cret-key-"}) {
    const auto before = upstream.seen().size();
    httplib::Headers h = {{"Origin", "kestrove-app://localhost"}};
    if (!key.empty()) h.emplace(std::string(PROXY_KEY_HEADER), key);
    a = call("POST", "/api/echo", h, "x", "");
    EXPECT_EQ(a.status, 403) << key;
    EXPECT_EQ(upstream.seen().size(), before) << key;
  }
}

TEST_F(ProxyTest, UpstreamAnswers) {
  // A redirect is followed; the page sees the end of it.
  Answer a = call("GET", "/api/redirect");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body)["target"], "/api/echo?from=redirect");
  // The service's cookie stays in the proxy and goes back up, unseen by the page.
  a = call("GET", "/api/set-cookie");
  EXPECT_EQ(a.header("Set-Cookie"), "(none)");
  call("GET", "/api/echo");
  EXPECT_EQ(upstream.last().headers["cookie"], "sid=abc123");
  // Types and statuses pass through as they are.
  a = call("GET", "/api/plain");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.header("Content-Type"), "(none)");
  a = call("GET", "/api/teapot");
  EXPECT_EQ(a.status, 418);
  EXPECT_EQ(a.body, "short and stout");
  EXPECT_EQ(a.header("Content-Type"), "text/plain");
  // No headers in time: 502; headers but a body that stalls: the status with no body.
  a = call("GET", "/api/hang");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body.rfind("auth_proxy upstream error: ", 0), 0u) << a.body;
  a = call("GET", "/api/slow-body");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
}

TEST_F(ProxyTest, OneRequestAtATime) {
  std::chrono::steady_clock::time_point slow_done, quick_done;
  std::thread slow([&] {
    EXPECT_EQ(call("GET", "/api/slow").status, 200);
    slow_done = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(call("GET", "/api/echo").status, 200);
  quick_done = std::chrono::steady_clock::now();
  slow.join();
  EXPECT_GE(quick_done, slow_done);
}

TEST(Proxy, UnreachableUpstreamIs502) {
  ProxyOptions o;
  o.upstream_origin = "http://127.0.0.1:1";
  o.secret = SECRET;
  auto proxy = AuthProxy::start(o);
  ASSERT_TRUE(proxy);
  httplib::Client c("127.0.0.1", proxy->port());
  auto res = c.Get("/api/x", {{std::string(PROXY_KEY_HEADER), SECRET}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body.rfind("auth_proxy upstream error: ", 0), 0u) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
}

TEST(Proxy, PortFileText) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"8123", 8123},   {" +8123\n", 8123}, {"\t8123 \r\n", 8123}, {"\u00a08123\u3000", 8123},
      {"0", 0},         {"00080", 80},      {"65535", 65535},      {"65536", std::nullopt},
      {"-1", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt}, {"+", std::nullopt},
      {"8123x", std::nullopt}, {"81 23", std::nullopt}, {"++1", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"\xff" "80", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_port_text(text), want) << text;
  // The file itself, read anew each time.
  const auto file = kestrove::testing::home() / ".kestrove/code-host.port";
  EXPECT_EQ(read_code_host_port(), std::nullopt);
  kestrove::testing::write_text(file, " +8123\n");
  EXPECT_EQ(read_code_host_port(), 8123);
  for (const char* text : {"-1", "65536", ""}) {
    kestrove::testing::write_text(file, text);
    EXPECT_EQ(read_code_host_port(), std::nullopt) << text;
  }
}

TEST(Proxy, WhoMayUseItAndWhoGetsTheAddresses) {
  const std::vector<std::string> allowed = {"kestrove-app://localhost", "https://kestrove.ai", "https://*.x.org"};
  const std::pair<const char*, bool> origins[] = {
      {"kestrove-app://localhost", true}, {"https://kestrove.ai", true}, {"https://a.x.org", true},
      {"https://a.b.x.org", true},        {"https://x.org", false},      {"https://ax.org", false},
      {"http://a.x.org", false},          {"https://kestrove.ai:444", false}, {"", false}};
  for (const auto& [origin, ok] : origins) EXPECT_EQ(origin_allowed(origin, allowed), ok) << origin;

  const std::tuple<const char*, const char*, bool> pages[] = {
      {"main", "kestrove-app://localhost/index.html", true},
      {"updater", "kestrove-app://localhost/updater.html?current=1", true},
      {"main", "https://kestrove.ai/chat?x=1", true},
      {"main", "https://qa.kestrove.ai/", true},
      {"main", "https://evil.example/", false},
      {"main", "http://kestrove.ai/", false},
      {"mcp-oauth", "kestrove-app://localhost/index.html", false},
      {"mcp-oauth", "https://kestrove.ai/", false},
      {"other", "kestrove-app://localhost/index.html", false}};
  for (const auto& [label, url, ok] : pages) EXPECT_EQ(page_gets_injection(label, url), ok) << label << " " << url;
}

}  // namespace
}  // namespace kestrove::desktop
