// ctest-label: account.auth
#include "kestrove_cli/account/auth_callback.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/http.hpp"

namespace kestrove::account {
namespace {

using namespace std::chrono_literals;

common::HttpResponse send(const std::string& method, const std::string& url) {
  common::HttpRequest r;
  r.method = method;
  r.url = url;
  r.timeout = 5s;
  return common::default_transport().send(r);
}

std::string base_of(const CallbackServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

TEST(CallbackServer, ListensOnIpv4LoopbackWithTheCallbackPath) {
  CallbackServer s;
  ASSERT_GT(s.port(), 0);
  EXPECT_EQ(s.redirect_uri(), "http://127.0.0.1:" + std::to_string(s.port()) + "/callback");
  // Reachable on 127.0.0.1 only: "localhost" may resolve to ::1 first, so
  // the IPv6 loopback must refuse.
  EXPECT_THROW(send("GET", "http://[::1]:" + std::to_string(s.port()) + "/callback"),
               common::NetworkError);
}

TEST(CallbackServer, StrayRequestsAreAnswered404AndDoNotEndTheWait) {
  CallbackServer s;
  const auto base = base_of(s);
  for (const char* path : {"/favicon.ico", "/", "/callbackx", "/callback/extra"}) {
    const auto r = send("GET", base + path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
  }
  EXPECT_EQ(send("POST", base + "/callback?code=c&state=s").status, 404);
  EXPECT_EQ(send("HEAD", base + "/callback?code=c&state=s").status, 404);
  EXPECT_FALSE(s.wait(50ms).has_value());

  const auto r = send("GET", base + "/callback?code=abc&state=xyz&state=second&error=");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("You're signed in"), std::string::npos);
  const auto result = s.wait(1s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->at("code"), "abc");
  EXPECT_EQ(result->at("state"), "xyz");  // the first value of a repeated name
  EXPECT_EQ(result->at("error"), "");
}

TEST(CallbackServer, OnlyTheFirstCallbackCounts) {
  CallbackServer s;
  const auto base = base_of(s);
  EXPECT_EQ(send("GET", base + "/callback?state=s1&error=access_denied").status, 200);
  EXPECT_EQ(send("GET", base + "/callback?state=s2&code=late").status, 404);
  const auto result = s.wait(1s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->at("state"), "s1");
  EXPECT_EQ(result->count("code"), 0u);
}

TEST(CallbackServer, FailurePageWithoutACode) {
  CallbackServer s;
  const auto r = send("GET", base_of(s) + "/callback?error=access_denied&state=x");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Sign-in didn't complete"), std::string::npos);
  EXPECT_EQ(r.body.find("access_denied"), std::string::npos);  // nothing of the request echoed
}

TEST(CallbackServer, WaitTimesOutAndStopClosesTheListener) {
  CallbackServer s;
  const auto base = base_of(s);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.wait(150ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
  s.stop();
  s.stop();  // idempotent
  EXPECT_THROW(send("GET", base + "/callback?code=a&state=b"), common::NetworkError);
}

TEST(CallbackServer, ManyShortLivedListenersStopCleanly) {
  for (int i = 0; i < 20; ++i) {
    CallbackServer s;
    EXPECT_GT(s.port(), 0);
  }
}

TEST(ConfirmationPage, HoldsTheTextsOfBothOutcomes) {
  const std::string ok = confirmation_page(true);
  const std::string failed = confirmation_page(false);
  for (const auto& page : {ok, failed}) {
    EXPECT_NE(page.find("<title>Kestrove CLI — sign-in</title>"), std::string::npos);
    EXPECT_NE(page.find("max-width: 420px"), std::string::npos);
    EXPECT_NE(page.find("prefers-color-scheme: dark"), std::string::npos);
    EXPECT_NE(page.find("<svg"), std::string::npos);
    EXPECT_NE(page.find("width=\"52\" height=\"52\""), std::string::npos);
    EXPECT_NE(page.find("<footer>Kestrove CLI</footer>"), std::string::npos);
  }
  EXPECT_NE(ok.find("✓"), std::string::npos);
  EXPECT_NE(ok.find("#1B4D3E\">✓"), std::string::npos);
  EXPECT_NE(ok.find("<h1>You're signed in</h1>"), std::string::npos);
  EXPECT_NE(ok.find("Kestrove CLI is ready. You can close this tab and return to your terminal."),
            std::string::npos);
  EXPECT_NE(failed.find("#b23b2e\">✕"), std::string::npos);
  EXPECT_NE(failed.find("<h1>Sign-in didn't complete</h1>"), std::string::npos);
  EXPECT_NE(failed.find("Something went wrong. Head back to your terminal and run <code>kestrove "
                        "login</code> again."),
            std::string::npos);
}

}  // namespace
}  // namespace kestrove::account
