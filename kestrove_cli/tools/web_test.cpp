// ctest-label: tools.web
#include "kestrove_cli/tools/web.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/auth_services.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "kestrove_cli/tools/address_guard.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tools {
namespace {

using common::Json;
using testing::FakeService;

constexpr const char* NO_RESULTS =
    "No results. For broad coverage set BRAVE_API_KEY (free) or TAVILY_API_KEY; keyless search "
    "only covers Wikipedia + DDG instant answers.";

// A port of 127.0.0.1 that nothing listens on.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class WebTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new FakeService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY", "TAVILY_API_KEY", "BRAVE_API_KEY",
                          "KESTROVE_WEB_SEARCH"})
      unsetenv(v);
    service_->reset();
    setenv("KESTROVE_API_BASE", (base() + "/").c_str(), 1);
    guard_testing::reset();
    guard_testing::allow_loopback_port(service_->port());
    guard_testing::set_resolver([this](const std::string& host) {
      std::lock_guard lock(mu_);
      ++lookups_[host];
      auto it = answers_.find(host);
      if (it == answers_.end() || it->second.empty()) return Resolution{{}, "unknown test host"};
      Resolution r = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return r;
    });
    set_search_endpoints({base() + "/tavily", base() + "/brave", base() + "/ddg", base() + "/wikipedia"});
    sign_out();
  }

  void TearDown() override {
    guard_testing::reset();
    set_search_endpoints({});
    engine::install_auth_services(engine::AuthServices{});
    unsetenv("KESTROVE_API_BASE");
  }

  static std::string base() { return service_->base_url(); }
  static std::string port() { return std::to_string(service_->port()); }
  static std::string url(const std::string& path) { return base() + path; }

  // Answers the resolver gives for host, one per look-up; the last repeats.
  void resolve(const std::string& host, std::vector<std::vector<std::string>> answers) {
    std::lock_guard lock(mu_);
    answers_[host].clear();
    for (auto& a : answers) answers_[host].push_back({std::move(a), ""});
  }
  int lookups(const std::string& host) {
    std::lock_guard lock(mu_);
    return lookups_[host];
  }

  static void control(const std::string& path, const Json& body) {
    common::HttpRequest r;
    r.method = "POST";
    r.url = url(path);
    r.body = body.dump();
    r.headers = {{"Content-Type", "application/json"}};
    common::http_send_checked(r);
  }
  static void page(const std::string& name, const Json& page_def) { control("/__control/web", {{"pages", {{name, page_def}}}}); }
  static void source(const std::string& name, const Json& answer) { control("/__control/search", {{name, answer}}); }
  static std::vector<std::string> raw_source_requests() {
    common::HttpRequest r;
    r.url = url("/__control/search");
    const Json j = Json::parse(common::http_send_checked(r).body);
    return j["raw"].get<std::vector<std::string>>();
  }
  // Paths the service saw, in order.
  static std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const Json& r : service_->requests()) out.push_back(r["path"].get<std::string>());
    return out;
  }
  static Json last_request(const std::string& path) {
    Json found;
    for (const Json& r : service_->requests())
      if (r["path"] == path) found = r;
    return found;
  }

  static void sign_in(const std::string& token = "tok-123") {
    engine::AuthServices s;
    s.is_logged_in = [] { return true; };
    s.get_access_token = [token] { return token; };
    engine::install_auth_services(s);
  }
  static void sign_out() {
    engine::AuthServices s;
    s.is_logged_in = [] { return false; };
    s.get_access_token = []() -> std::string { throw engine::NotLoggedIn("not signed in"); };
    engine::install_auth_services(s);
  }

  static std::string fetch(const std::string& u) { return web_fetch("/tmp", Json{{"url", u}}); }

  static FakeService* service_;
  std::mutex mu_;
  std::map<std::string, std::vector<Resolution>> answers_;
  std::map<std::string, int> lookups_;
};

FakeService* WebTest::service_ = nullptr;

// ---- web_fetch ---------------------------------------------------------------

TEST_F(WebTest, FetchRefusesOtherSchemesAndBadArguments) {
  for (const char* u : {"ftp://example.com/file", "HTTP://example.com/", "Https://example.com/",
                        "file:///etc/passwd", "javascript:alert(1)", "example.com", ""})
    EXPECT_EQ(fetch(u), "ERROR: url must start with http:// or https://") << u;
  EXPECT_EQ(web_fetch("/tmp", Json::object()), "ERROR: bad arguments for web_fetch: missing argument 'url'");
  EXPECT_EQ(web_fetch("/tmp", Json{{"url", 5}}), "ERROR: bad arguments for web_fetch: 'url' must be a string");
  EXPECT_EQ(web_fetch("/tmp", Json{{"url", "http://x.test/"}, {"extra", 1}}),
            "ERROR: bad arguments for web_fetch: unexpected argument 'extra'");
  EXPECT_EQ(fetch("http://:8080/path"), "ERROR: no host in URL");
  // libcurl alone would read these as the host "path".
  EXPECT_EQ(fetch("http:///path"), "ERROR: no host in URL");
  EXPECT_EQ(fetch("https://user@/path"), "ERROR: no host in URL");
  EXPECT_TRUE(paths().empty());
}

TEST_F(WebTest, FetchGuardRefusesBeforeAnyConnection) {
  resolve("mixed.test", {{"127.0.0.1", "10.0.0.7"}});
  resolve("meta.test", {{"169.254.169.254"}});
  resolve("six.test", {{"::1"}});
  const std::pair<std::string, std::string> cases[] = {
      {"http://10.1.2.3/", "10.1.2.3"},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254"},
      {"http://[::1]:" + port() + "/web/hop/0", "::1"},
      {"http://[::ffff:192.168.1.1]/", "::ffff:192.168.1.1"},
      // The loopback exemption of the tests is for 127.0.0.1 alone.
      {"http://[::ffff:127.0.0.1]:" + port() + "/web/hop/0", "::ffff:127.0.0.1"},
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/", "127.0.0.1"},
      // One private address among public ones is enough.
      {"http://mixed.test:" + port() + "/web/hop/0", "10.0.0.7"},
      {"http://meta.test/", "169.254.169.254"},
      {"http://six.test:" + port() + "/web/hop/0", "::1"},
      // Numeric forms that name a loopback address are read as one.
      {"http://2130706433:" + std::to_string(closed_port()) + "/", "127.0.0.1"},
  };
  for (const auto& [u, address] : cases)
    EXPECT_EQ(fetch(u), "ERROR: refused internal/link-local address (" + address + ") — SSRF guard") << u;
  EXPECT_EQ(fetch("http://unknown.test/"), "ERROR: cannot resolve host: unknown test host");
  EXPECT_TRUE(paths().empty());
}

TEST_F(WebTest, FetchTurnsHtmlIntoText) {
  page("article",
       {{"body",
         "<!doctype html><html><head><title>T</title><style>p{}</style>"
         "<script>var secret = 1;</script></head><body>\n<h1>Caf&eacute; &amp; Bar</h1>\n"
         "<script>alert('x')</script><p>Open &lt;daily&gt;&nbsp;</p>\n\n\n\n<p>Last</p></body></html>"}});
  const std::string u = url("/web/page/article");
  EXPECT_EQ(fetch(u), "Fetched " + u + "\n\nCaf\u00e9 & Bar\nOpen <daily>\nLast");
  const Json r = last_request("/web/page/article");
  EXPECT_EQ(r["headers"]["user-agent"], "Mozilla/5.0 (compatible; Kestrove-CLI/0.1)");
}

TEST_F(WebTest, FetchDecidesHtmlByTypeOrLeadingMarkup) {
  struct Case {
    const char* type;
    std::string body;
    std::string text;
  };
  const std::string markup = "<p>a &amp; b</p>";
  const Case cases[] = {
      {"text/plain", markup, markup},
      {"application/json", "{\"k\": \"<b>v</b>\"}", "{\"k\": \"<b>v</b>\"}"},
      {"application/xhtml+xml", markup, "a & b"},
      {"TEXT/HTML", markup, "a & b"},
      {"application/octet-stream", " \n\t<!DOCTYPE html>" + markup, "a & b"},
      {"text/plain", "<HTML><body>" + markup, "a & b"},
      // The marker must come within the first 200 characters.
      {"text/plain", std::string(200, 'x') + "<!doctype html>" + markup,
       std::string(200, 'x') + "<!doctype html>" + markup},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string name = "typed" + std::to_string(i++);
    page(name, {{"body", c.body}, {"headers", {{"Content-Type", c.type}}}});
    EXPECT_EQ(fetch(url("/web/page/" + name)), "Fetched " + url("/web/page/" + name) + "\n\n" + c.text)
        << c.type << " " << c.body;
  }
}

TEST_F(WebTest, FetchDecodesInvalidUtf8AndIgnoresDeclaredCharset) {
  // "caf\xe9 ok" in Latin-1: the byte is not UTF-8 and reads as U+FFFD.
  page("latin", {{"body_base64", "Y2Fm6SBvaw=="}, {"headers", {{"Content-Type", "text/plain; charset=iso-8859-1"}}}});
  EXPECT_EQ(fetch(url("/web/page/latin")), "Fetched " + url("/web/page/latin") + "\n\ncaf\uFFFD ok");
}

TEST_F(WebTest, FetchTruncatesLongTextByCharacters) {
  std::string long_text;
  for (int i = 0; i < 25000; ++i) long_text += "\u00e9";
  page("long", {{"body", long_text}, {"headers", {{"Content-Type", "text/plain; charset=utf-8"}}}});
  const std::string out = fetch(url("/web/page/long"));
  const std::string head = "Fetched " + url("/web/page/long") + "\n\n";
  ASSERT_TRUE(out.starts_with(head));
  const std::string tail = "\n\u2026 [truncated]";
  ASSERT_TRUE(out.ends_with(tail));
  EXPECT_EQ(common::cp_count(out.substr(head.size(), out.size() - head.size() - tail.size())), 20000u);

  std::string exact;
  for (int i = 0; i < 20000; ++i) exact += "\u00e9";
  page("exact", {{"body", exact}, {"headers", {{"Content-Type", "text/plain"}}}});
  EXPECT_EQ(fetch(url("/web/page/exact")), "Fetched " + url("/web/page/exact") + "\n\n" + exact);

  // Script text never counts towards the answer, however long.
  page("scripted", {{"body", "<p>kept</p><script>" + std::string(50000, 'x') + "</script>"}});
  EXPECT_EQ(fetch(url("/web/page/scripted")), "Fetched " + url("/web/page/scripted") + "\n\nkept");
}

TEST_F(WebTest, FetchReadsAtMostTheByteLimit) {
  const std::string out = fetch(url("/web/bytes?n=3500000"));
  ASSERT_TRUE(out.starts_with("Fetched ")) << out.substr(0, 200);
  EXPECT_TRUE(out.ends_with("\n\u2026 [truncated]"));
}

TEST_F(WebTest, FetchReportsErrorStatusesAndNetworkFailures) {
  page("missing", {{"status", 404}, {"body", "gone"}});
  EXPECT_EQ(fetch(url("/web/page/missing")), "ERROR: fetch failed: HTTP Error 404: Not Found");
  page("broken", {{"status", 503}, {"body", "later"}});
  EXPECT_EQ(fetch(url("/web/page/broken")), "ERROR: fetch failed: HTTP Error 503: Service Unavailable");
  // A 3xx that is not followed, and a redirect without a target, are errors too.
  EXPECT_EQ(fetch(url("/web/redirect?status=300&to=/web/hop/0")),
            "ERROR: fetch failed: HTTP Error 300: Multiple Choices");
  page("nowhere", {{"status", 302}, {"body", ""}});
  EXPECT_EQ(fetch(url("/web/page/nowhere")), "ERROR: fetch failed: HTTP Error 302: Found");

  const int closed = closed_port();
  guard_testing::allow_loopback_port(closed);
  const std::string out = fetch("http://127.0.0.1:" + std::to_string(closed) + "/");
  EXPECT_TRUE(out.starts_with("ERROR: fetch failed: ")) << out;
  EXPECT_GT(out.size(), std::string("ERROR: fetch failed: ").size());
}

TEST_F(WebTest, FetchFollowsRedirectsWithinLimits) {
  // Ten distinct targets are allowed, an eleventh is not.
  EXPECT_EQ(fetch(url("/web/hop/10")), "Fetched " + url("/web/hop/10") + "\n\narrived");
  EXPECT_EQ(fetch(url("/web/hop/11")),
            "ERROR: fetch failed: HTTP Error 302: too many redirects (a redirect loop?)");
  // The same target four times, not five.
  EXPECT_EQ(fetch(url("/web/repeat/a?times=4")), "Fetched " + url("/web/repeat/a?times=4") + "\n\ndone");
  EXPECT_EQ(fetch(url("/web/repeat/b?times=5")),
            "ERROR: fetch failed: HTTP Error 302: too many redirects (a redirect loop?)");
  // Every followed status, with an absolute target.
  for (int status : {301, 302, 303, 307, 308}) {
    const std::string u = url("/web/redirect?status=" + std::to_string(status) + "&to=" + url("/web/hop/0"));
    EXPECT_EQ(fetch(u), "Fetched " + u + "\n\narrived") << status;
  }
}

TEST_F(WebTest, FetchChecksEveryRedirectTarget) {
  const std::pair<std::string, std::string> cases[] = {
      {"/web/redirect?to=http://10.0.0.5/admin",
       "ERROR: fetch failed: HTTP Error 302: redirect refused internal/link-local address (10.0.0.5) — SSRF guard"},
      {"/web/redirect?status=307&to=http://169.254.169.254/latest",
       "ERROR: fetch failed: HTTP Error 307: redirect refused internal/link-local address (169.254.169.254) — SSRF guard"},
      {"/web/redirect?status=301&to=http://[::ffff:192.168.1.1]/",
       "ERROR: fetch failed: HTTP Error 301: redirect refused internal/link-local address (::ffff:192.168.1.1) — SSRF guard"},
      {"/web/redirect?to=http://127.0.0.1:" + std::to_string(closed_port()) + "/",
       "ERROR: fetch failed: HTTP Error 302: redirect refused internal/link-local address (127.0.0.1) — SSRF guard"},
      {"/web/redirect?to=ftp://example.com/file",
       "ERROR: fetch failed: HTTP Error 302: redirect to non-http(s) blocked"},
      {"/web/redirect?status=303&to=file:///etc/passwd",
       "ERROR: fetch failed: HTTP Error 303: redirect to non-http(s) blocked"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(fetch(url(path)), expected) << path;
  // Nothing was asked of the refused targets: only the redirecting pages were hit.
  for (const std::string& p : paths()) EXPECT_EQ(p, "/web/redirect");
}

TEST_F(WebTest, FetchPinsTheCheckedAddressAgainstRebinding) {
  // The first answer passes; every later one is internal.
  resolve("rebind.test", {{"127.0.0.1"}, {"10.0.0.5"}});
  const std::string u = "http://rebind.test:" + port() + "/web/hop/0";
  EXPECT_EQ(fetch(u), "Fetched " + u + "\n\narrived");
  // The connection used the checked answer; nobody looked the name up again.
  EXPECT_EQ(lookups("rebind.test"), 1);
  EXPECT_EQ(last_request("/web/hop/0")["headers"]["host"], "rebind.test:" + port());

  // A redirect back to the same name is judged afresh, and now refused.
  resolve("rebind.test", {{"127.0.0.1"}, {"10.0.0.5"}});
  const std::string again = "http://rebind.test:" + port() + "/web/redirect?to=/web/hop/0";
  EXPECT_EQ(fetch(again),
            "ERROR: fetch failed: HTTP Error 302: redirect refused internal/link-local address (10.0.0.5) — SSRF guard");
}

TEST_F(WebTest, FetchRefusesAtConnectTimeAnAddressThatWasNotChecked) {
  // The check sees a public address; the connection would go where the
  // system resolver says "localhost" is. With pinning switched off only the
  // connect-time check stands between them.
  guard_testing::set_unpinned(true);
  resolve("localhost", {{"93.184.216.34"}});
  const std::string out = fetch("http://localhost:" + port() + "/web/hop/0");
  EXPECT_TRUE(out.starts_with("ERROR: fetch failed: refused internal/link-local address (")) << out;
  EXPECT_TRUE(out.ends_with(") — SSRF guard")) << out;
  EXPECT_TRUE(paths().empty());
}

TEST_F(WebTest, FetchHonoursProxyVariables) {
  // The stand-in serves as the proxy: it reads the absolute request target.
  // (Its own control requests go to it direct.)
  setenv("no_proxy", "127.0.0.1", 1);
  setenv("http_proxy", base().c_str(), 1);
  resolve("public.test", {{"93.184.216.34"}});
  const std::string u = "http://public.test/web/hop/0";
  EXPECT_EQ(fetch(u), "Fetched " + u + "\n\narrived");
  EXPECT_EQ(last_request("/web/hop/0")["headers"]["host"], "public.test");

  // The guard still applies to the target behind a proxy.
  EXPECT_EQ(fetch("http://10.0.0.9/"), "ERROR: refused internal/link-local address (10.0.0.9) — SSRF guard");

  // no_proxy sends the listed host direct.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("no_proxy", "example.org, .direct.test,127.0.0.1", 1);
  resolve("www.direct.test", {{"127.0.0.1"}});
  const std::string d = "http://www.direct.test:" + port() + "/web/hop/0";
  EXPECT_EQ(fetch(d), "Fetched " + d + "\n\narrived");
  EXPECT_EQ(paths().size(), 2u);
}

// ---- web_search --------------------------------------------------------------

TEST_F(WebTest, SearchResultCountBounds) {
  setenv("TAVILY_API_KEY", "tvly-secret", 1);
  const std::pair<Json, int> cases[] = {
      {Json(), 6}, {Json(0), 6},     {Json(50), 10},     {Json(-3), 1},     {Json(1), 1},
      {Json(10), 10}, {Json(3.9), 3}, {Json(" 7 "), 7}, {Json(1e30), 10},
  };
  for (const auto& [given, n] : cases) {
    service_->reset();
    Json args{{"query", "q"}};
    if (!given.is_null()) args["max_results"] = given;
    const std::string out = web_search("/tmp", args);
    EXPECT_EQ(last_request("/tavily/search")["body"]["max_results"], n) << given.dump();
    EXPECT_NE(out.find(std::to_string(n) + ". Tavily " + std::to_string(n) + ": q"), std::string::npos) << out;
    EXPECT_EQ(out.find(std::to_string(n + 1) + ". "), std::string::npos) << out;
  }
  for (const Json& bad : {Json("many"), Json(true), Json::array(), Json("7.5")})
    EXPECT_EQ(web_search("/tmp", Json{{"query", "q"}, {"max_results", bad}}),
              "ERROR while running web_search: max_results must be a whole number")
        << bad.dump();
  EXPECT_EQ(web_search("/tmp", Json{{"max_results", 3}}),
            "ERROR: bad arguments for web_search: missing argument 'query'");
}

TEST_F(WebTest, SearchThroughTheServiceRoute) {
  sign_in("tok-123");
  source("route", {{"body",
                    {{"results",
                      {{{"title", "One"}, {"url", "https://one.example"}, {"snippet", "first"}},
                       {{"url", "https://two.example"}, {"snippet", ""}},
                       {{"title", "Three"}, {"url", "https://three.example"}},
                       {{"title", "Four"}, {"url", "https://four.example"}, {"snippet", "4"}}}}}}});
  setenv("TAVILY_API_KEY", "tvly-secret", 1);
  // Every result of the route is answered, even beyond max_results.
  EXPECT_EQ(web_search("/tmp", Json{{"query", "fish & chips"}, {"max_results", 2}}),
            "1. One\n   https://one.example\n   first\n"
            "2. \n   https://two.example\n"
            "3. Three\n   https://three.example\n"
            "4. Four\n   https://four.example\n   4");
  const Json r = last_request("/api/v1/cli/search");
  EXPECT_EQ(r["body"], (Json{{"query", "fish & chips"}, {"max_results", 2}}));
  EXPECT_EQ(r["headers"]["authorization"], "Bearer tok-123");
  EXPECT_EQ(r["headers"]["content-type"], "application/json");
  EXPECT_FALSE(r["headers"].contains("user-agent"));
  EXPECT_EQ(paths(), std::vector<std::string>{"/api/v1/cli/search"});
}

// The route's answer is outside JSON: a lone surrogate in one result reads
// as U+FFFD instead of losing every result, and an answer past the size a
// search reply may have is a failure of the route (the control, just under
// it, is taken), not memory taken without end.
TEST_F(WebTest, SearchRouteAnswersAreReadLenientlyAndBounded) {
  sign_in("tok-123");
  source("route", {{"body", R"({"results":[{"title":"half \ud83d","url":"https://a.example","snippet":"s"}]})"}});
  EXPECT_EQ(web_search("/tmp", Json{{"query", "q"}}), "1. half \xEF\xBF\xBD\n   https://a.example\n   s");
  for (std::size_t mib : {7u, 9u}) {
    SCOPED_TRACE(mib);
    const std::string big = std::string(mib << 20, 'x');
    source("route", {{"body", R"({"results":[{"title":"Big","url":"https://big.example","snippet":")" + big + R"("}]})"}});
    const std::string got = web_search("/tmp", Json{{"query", "q"}});
    EXPECT_EQ(got.rfind("1. Big", 0) == 0, mib == 7) << got.substr(0, 200);
  }
}

TEST_F(WebTest, SearchFallThroughOrder) {
  struct Case {
    const char* name;
    bool signed_in;
    bool token_fails;
    const char* mode;  // KESTROVE_WEB_SEARCH, nullptr: unset
    Json route;        // override of the route's answer, null: made-up results
    const char* tavily_key;
    const char* brave_key;
    std::vector<std::string> asked;  // paths asked, in order
    const char* first_line;
  };
  const Json empty{{"body", {{"results", Json::array()}}}};
  const Json missing{{"body", {{"other", 1}}}};
  const Json failing{{"status", 500}, {"body", "down"}};
  const Case cases[] = {
      {"signed in", true, false, nullptr, nullptr, "t", "b", {"/api/v1/cli/search"}, "1. Route 1: q"},
      {"direct skips the route", true, false, "direct", nullptr, "t", nullptr, {"/tavily/search"}, "1. Tavily 1: q"},
      {"only exactly direct", true, false, "Direct", nullptr, "t", nullptr, {"/api/v1/cli/search"}, "1. Route 1: q"},
      {"signed out", false, false, nullptr, nullptr, "t", nullptr, {"/tavily/search"}, "1. Tavily 1: q"},
      {"token fails", true, true, nullptr, nullptr, "t", nullptr, {"/tavily/search"}, "1. Tavily 1: q"},
      {"empty results", true, false, nullptr, empty, "t", nullptr, {"/api/v1/cli/search", "/tavily/search"}, "1. Tavily 1: q"},
      {"no results member", true, false, nullptr, missing, nullptr, "b", {"/api/v1/cli/search", "/brave/res/v1/web/search"}, "1. Brave 1: q"},
      {"route error", true, false, nullptr, failing, nullptr, nullptr, {"/api/v1/cli/search", "/ddg/", "/wikipedia/w/api.php"}, "1. q (heading)"},
      {"tavily before brave", false, false, nullptr, nullptr, "t", "b", {"/tavily/search"}, "1. Tavily 1: q"},
      {"empty key is unset", false, false, nullptr, nullptr, "", "b", {"/brave/res/v1/web/search"}, "1. Brave 1: q"},
  };
  for (const Case& c : cases) {
    service_->reset();
    if (c.signed_in && c.token_fails) {
      engine::AuthServices s;
      s.is_logged_in = [] { return true; };
      s.get_access_token = []() -> std::string { throw engine::AuthError("refresh failed"); };
      engine::install_auth_services(s);
    } else if (c.signed_in) {
      sign_in();
    } else {
      sign_out();
    }
    if (c.mode) setenv("KESTROVE_WEB_SEARCH", c.mode, 1);
    else unsetenv("KESTROVE_WEB_SEARCH");
    if (c.tavily_key) setenv("TAVILY_API_KEY", c.tavily_key, 1);
    else unsetenv("TAVILY_API_KEY");
    if (c.brave_key) setenv("BRAVE_API_KEY", c.brave_key, 1);
    else unsetenv("BRAVE_API_KEY");
    if (!c.route.is_null()) source("route", c.route);

    const std::string out = web_search("/tmp", Json{{"query", "q"}});
    EXPECT_EQ(out.substr(0, out.find('\n')), c.first_line) << c.name << "\n" << out;
    EXPECT_EQ(paths(), c.asked) << c.name;
  }
}

TEST_F(WebTest, SearchKeyedApisShapeRequestsAndResults) {
  const std::string long_text(400, 'w');
  setenv("TAVILY_API_KEY", "tvly-secret", 1);
  source("tavily", {{"body",
                     {{"results",
                       {{{"title", "A"}, {"url", "https://a.example"}, {"content", long_text}},
                        {{"title", "B"}, {"url", "https://b.example"}, {"content", ""}},
                        {{"title", "C"}, {"url", "https://c.example"}, {"content", "c"}}}}}}});
  EXPECT_EQ(web_search("/tmp", Json{{"query", "q"}, {"max_results", 2}}),
            "1. A\n   https://a.example\n   " + std::string(300, 'w') + "\n2. B\n   https://b.example");
  const Json t = last_request("/tavily/search");
  EXPECT_EQ(t["body"], (Json{{"api_key", "tvly-secret"}, {"query", "q"}, {"max_results", 2}}));
  EXPECT_EQ(t["headers"]["user-agent"], WEB_USER_AGENT);

  unsetenv("TAVILY_API_KEY");
  setenv("BRAVE_API_KEY", "brv-secret", 1);
  source("brave", {{"body",
                    {{"web",
                      {{"results",
                        {{{"title", "X"}, {"url", "https://x.example"}, {"description", long_text}},
                         {{"title", "Y"}, {"url", "https://y.example"}}}}}}}}});
  EXPECT_EQ(web_search("/tmp", Json{{"query", "two words"}, {"max_results", 5}}),
            "1. X\n   https://x.example\n   " + std::string(300, 'w') + "\n2. Y\n   https://y.example");
  const Json b = last_request("/brave/res/v1/web/search");
  EXPECT_EQ(b["headers"]["x-subscription-token"], "brv-secret");
  EXPECT_EQ(b["headers"]["accept"], "application/json");
  EXPECT_EQ(b["headers"]["user-agent"], WEB_USER_AGENT);
  EXPECT_EQ(raw_source_requests().back(), "/brave/res/v1/web/search?q=two+words&count=5");

  source("brave", {{"body", {{"web", {{"results", Json::array()}}}}}});
  EXPECT_EQ(web_search("/tmp", Json{{"query", "q"}}), NO_RESULTS);
}

TEST_F(WebTest, SearchKeyedFailureNamesNoKey) {
  setenv("TAVILY_API_KEY", "tvly-secret-key", 1);
  source("tavily", {{"status", 401}, {"body", "invalid key tvly-secret-key"}});
  EXPECT_EQ(web_search("/tmp", Json{{"query", "q"}}),
            "ERROR: web search failed: Tavily answered HTTP 401. Set BRAVE_API_KEY or TAVILY_API_KEY "
            "for a reliable search API.");

  source("tavily", {{"body", "not json tvly-secret-key"}});
  const std::string bad = web_search("/tmp", Json{{"query", "q"}});
  EXPECT_TRUE(bad.starts_with("ERROR: web search failed: ")) << bad;
  EXPECT_EQ(bad.find("tvly-secret-key"), std::string::npos) << bad;

  // An unreachable API, with the key in a path the error might echo.
  unsetenv("TAVILY_API_KEY");
  setenv("BRAVE_API_KEY", "brv-key-9", 1);
  set_search_endpoints({"", "http://127.0.0.1:" + std::to_string(closed_port()) + "/brv-key-9", "", ""});
  const std::string down = web_search("/tmp", Json{{"query", "q"}});
  EXPECT_TRUE(down.starts_with("ERROR: web search failed: Brave unreachable: ")) << down;
  EXPECT_TRUE(down.ends_with(". Set BRAVE_API_KEY or TAVILY_API_KEY for a reliable search API.")) << down;
  EXPECT_EQ(down.find("brv-key-9"), std::string::npos) << down;
}

TEST_F(WebTest, SearchKeylessMergesSourcesByUrl) {
  setenv("KESTROVE_WEB_SEARCH", "direct", 1);
  sign_in();
  // DuckDuckGo gives five; Wikipedia's first repeats the abstract's URL.
  EXPECT_EQ(web_search("/tmp", Json{{"query", "rust lang"}}),
            "1. rust lang (heading)\n   https://en.wikipedia.org/wiki/Abstract\n   The abstract text.\n"
            "2. Topic one text\n   https://duckduckgo.com/Topic_One\n   Topic one text\n"
            "3. Nested A text\n   https://duckduckgo.com/Nested_A\n   Nested A text\n"
            "4. Nested B text\n   https://duckduckgo.com/Nested_B\n   Nested B text\n"
            "5. Topic two text\n   https://duckduckgo.com/Topic_Two\n   Topic two text\n"
            "6. Wiki 2\n   https://en.wikipedia.org/wiki/Wiki_2");
  EXPECT_EQ(raw_source_requests(),
            (std::vector<std::string>{"/ddg/?q=rust+lang&format=json&no_html=1",
                                      "/wikipedia/w/api.php?action=opensearch&search=rust+lang&limit=6&format=json"}));

  // Enough from the first source: the second is not asked.
  service_->reset();
  const std::string three = web_search("/tmp", Json{{"query", "q"}, {"max_results", 3}});
  EXPECT_EQ(three.substr(three.rfind('\n') + 1), "   Nested A text");
  EXPECT_EQ(paths(), std::vector<std::string>{"/ddg/"});
}

TEST_F(WebTest, SearchAnswersNestedTooDeepAreFailuresNotCrashes) {
  sign_out();
  const std::string deep = std::string(150000, '[') + std::string(150000, ']');
  source("tavily", {{"body", R"({"results": [{"title": )" + deep + "}]}"}});
  setenv("TAVILY_API_KEY", "tvly-secret", 1);
  EXPECT_EQ(web_search("/tmp", Json{{"query", "q"}}).rfind("ERROR: web search failed: ", 0), 0u);
  unsetenv("TAVILY_API_KEY");
  // A keyless source answering so is skipped like any failing source.
  setenv("KESTROVE_WEB_SEARCH", "direct", 1);
  source("ddg", {{"body", deep}});
  EXPECT_NE(web_search("/tmp", Json{{"query", "q"}}).find("Wiki 2"), std::string::npos);
}

TEST_F(WebTest, SearchHostsComeFromTheSettings) {
  // Built-in hosts that cannot answer: only the settings lead anywhere.
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  set_search_endpoints({dead, dead, dead, dead});
  sign_out();
  const std::filesystem::path project = kestrove::testing::make_dir("search-project");
  kestrove::testing::write_text(
      kestrove::testing::home() / ".kestrove" / "settings.json",
      Json{{"search_hosts", {{"tavily", base() + "/tavily/"}, {"wikipedia", base() + "/wikipedia"}}}}.dump());
  // A project's file may move the keyless sources but never where the
  // user's key is sent.
  kestrove::testing::write_text(
      project / ".kestrove" / "settings.json",
      Json{{"search_hosts", {{"tavily", base() + "/brave"}, {"duckduckgo", base() + "/ddg"}}}}.dump());

  setenv("TAVILY_API_KEY", "tvly-secret", 1);
  EXPECT_NE(web_search(project.string(), Json{{"query", "q"}, {"max_results", 1}}).find("1. Tavily 1: q"),
            std::string::npos);
  EXPECT_EQ(paths(), std::vector<std::string>{"/tavily/search"});

  unsetenv("TAVILY_API_KEY");
  setenv("KESTROVE_WEB_SEARCH", "direct", 1);
  service_->reset();
  const std::string keyless = web_search(project.string(), Json{{"query", "q"}});
  EXPECT_NE(keyless.find("Wiki 2"), std::string::npos) << keyless;
  EXPECT_EQ(paths(), (std::vector<std::string>{"/ddg/", "/wikipedia/w/api.php"}));
  // A value that is not an http(s) address is ignored.
  kestrove::testing::write_text(project / ".kestrove" / "settings.json",
                                Json{{"search_hosts", {{"duckduckgo", "file:///etc"}}}}.dump());
  service_->reset();
  web_search(project.string(), Json{{"query", "q"}});
  EXPECT_EQ(paths(), std::vector<std::string>{"/wikipedia/w/api.php"});
}

TEST_F(WebTest, SearchKeylessSkipsFailingSourcesAndFillsTitles) {
  setenv("KESTROVE_WEB_SEARCH", "direct", 1);
  const std::string long_text(100, 't');
  source("ddg", {{"body",
                  {{"Heading", ""},
                   {"AbstractURL", "https://abs.example"},
                   {"AbstractText", ""},
                   {"RelatedTopics",
                    {{{"FirstURL", "https://t.example"}, {"Text", long_text}},
                     {{"FirstURL", "https://blank.example"}, {"Text", ""}},
                     {{"Topics", {{{"FirstURL", "https://abs.example"}, {"Text", "dup"}}}}}}}}}});
  source("wikipedia", {{"status", 500}, {"body", "down"}});
  EXPECT_EQ(web_search("/tmp", Json{{"query", "q"}}),
            "1. q\n   https://abs.example\n"
            "2. " + std::string(80, 't') + "\n   https://t.example\n   " + long_text + "\n"
            "3. https://blank.example\n   https://blank.example");

  source("ddg", {{"body", "not json"}});
  source("wikipedia", {{"body", Json::array({"q", {"Only"}, {""}, {"https://only.example"}})}});
  EXPECT_EQ(web_search("/tmp", Json{{"query", "q"}}), "1. Only\n   https://only.example");

  source("wikipedia", {{"status", 404}, {"body", "none"}});
  EXPECT_EQ(web_search("/tmp", Json{{"query", "q"}}), NO_RESULTS);
}

}  // namespace
}  // namespace kestrove::tools
