// ctest-label: account.auth
#include "kestrove_cli/account/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "common/http.hpp"
#include "common/process.hpp"
#include "common/url.hpp"
#include "kestrove_cli/engine/auth_services.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* DEV_EMAIL = "dev@example.com";
constexpr const char* DEV_PASSWORD = "correct horse battery";

testing::FakeService* g_service = nullptr;

std::string base() { return g_service->base_url(); }

common::HttpResponse http(const std::string& method, const std::string& url, const std::string& body = "",
                          bool follow = false, common::Headers headers = {}) {
  common::HttpRequest r;
  r.method = method;
  r.url = url;
  r.body = body;
  r.headers = std::move(headers);
  r.follow_redirects = follow;
  r.timeout = 10s;
  return common::default_transport().send(r);
}

Json control_get(const std::string& what) {
  return Json::parse(http("GET", base() + "/__control/" + what).body);
}

void control_set(const std::string& what, const Json& options) {
  ASSERT_EQ(http("POST", base() + "/__control/" + what, options.dump(), false,
                 {{"Content-Type", "application/json"}})
                .status,
            200);
}

int count(const char* name) { return control_get("identity")["counts"][name].get<int>(); }

// The requests the stand-in received on one path, oldest first.
std::vector<Json> requests_to(const std::string& path) {
  std::vector<Json> out;
  for (const auto& r : g_service->requests())
    if (r["path"] == path) out.push_back(r);
  return out;
}

Json read_record() { return Json::parse(testing::read_text(auth_file())); }

void write_record(const Json& record) { testing::write_text(auth_file(), record.dump(2)); }

std::int64_t real_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The printed "  <url>" line of a sign-in's instructions.
std::string printed_url(const std::string& out) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("  http", 0) == 0) return line.substr(2);
  return "";
}

std::vector<std::pair<std::string, std::string>> query_of(const std::string& url) {
  const auto q = url.find('?');
  return q == std::string::npos ? decltype(query_of(url)){} : common::parse_query(url.substr(q + 1));
}

std::string param(const std::string& url, const std::string& name) {
  for (const auto& [k, v] : query_of(url))
    if (k == name) return v;
  return "";
}

// A browser that loads the address and follows the redirects.
bool follow_browser(const std::string& url) {
  http("GET", url, "", true);
  return true;
}

std::string expect_auth_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const engine::AuthError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no AuthError";
  return "";
}

class AuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_service = new testing::FakeService(); }
  static void TearDownTestSuite() {
    delete g_service;
    g_service = nullptr;
  }

  void SetUp() override {
    ::setenv("KESTROVE_TWI_ISSUER", (base() + "/").c_str(), 1);  // the trailing "/" is dropped
    ::setenv("KESTROVE_TWI_PASTE_REDIRECT", (base() + "/cli/auth-callback").c_str(), 1);
    ::setenv("KESTROVE_API_BASE", base().c_str(), 1);
    ::unsetenv("KESTROVE_TWI_CLIENT_ID");
    reload_auth_settings();
    g_service->reset();
    set_browser_opener(follow_browser);
    set_auth_clock(nullptr);
  }
  void TearDown() override {
    set_browser_opener(nullptr);
    set_auth_clock(nullptr);
  }

  static LoginIo quiet(std::ostringstream& out) {
    LoginIo io;
    io.out = &out;
    io.callback_timeout = 20s;
    return io;
  }

  static std::string sign_in() { return login_password(DEV_EMAIL, DEV_PASSWORD); }

  // Marks the stored access token as expiring at `at`.
  static void set_expires_at(const Json& at) {
    Json r = read_record();
    if (at.is_null()) r.erase("expires_at");
    else r["expires_at"] = at;
    write_record(r);
  }
};

// ---- building blocks --------------------------------------------------------

TEST_F(AuthTest, PkceAndStateHaveTheirShapes) {
  const Pkce a = make_pkce();
  const Pkce b = make_pkce();
  EXPECT_EQ(a.verifier.size(), 86u);
  EXPECT_EQ(a.verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_EQ(a.challenge, pkce_challenge(a.verifier));
  EXPECT_EQ(a.challenge.size(), 43u);
  // Computed independently: printf %s ... | openssl dgst -sha256 -binary | base64url
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mJ92-8IfoOiBN8wZD1a6ZHpBHKsq-0"),
            "k3du3SWXVCOCNw6f-uC_UTkfaFWxsyV6Kb_cquVLVXI");
  const std::string s = make_state();
  EXPECT_EQ(s.size(), 32u);
  EXPECT_NE(s, make_state());
}

TEST_F(AuthTest, AuthorizationUrlKeepsTheParameterOrder) {
  const std::string with = authorization_url("https://id.example/authorize", "kestrove-cli",
                                             "http://127.0.0.1:5555/callback", "CH", "ST",
                                             std::string("microsoft"));
  EXPECT_EQ(with,
            "https://id.example/authorize?response_type=code&client_id=kestrove-cli"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback"
            "&scope=openid+email+profile+offline_access&code_challenge=CH"
            "&code_challenge_method=S256&state=ST&idp=microsoft");
  const std::string without = authorization_url("https://id.example/authorize", "c", "r", "CH", "ST",
                                                std::nullopt);
  EXPECT_THAT(without, Not(HasSubstr("idp=")));
  EXPECT_THAT(without, ::testing::EndsWith("&state=ST"));
}

TEST_F(AuthTest, SettingsAreReadOnceAndDefaultWhenUnset) {
  EXPECT_EQ(auth_settings().issuer, base());
  ::setenv("KESTROVE_TWI_ISSUER", "http://elsewhere.invalid", 1);
  EXPECT_EQ(auth_settings().issuer, base());  // kept for the process
  ::unsetenv("KESTROVE_TWI_ISSUER");
  ::unsetenv("KESTROVE_TWI_PASTE_REDIRECT");
  ::setenv("KESTROVE_TWI_CLIENT_ID", "", 1);
  reload_auth_settings();
  EXPECT_EQ(auth_settings().issuer, DEFAULT_TWI_ISSUER);
  EXPECT_EQ(auth_settings().client_id, DEFAULT_TWI_CLIENT_ID);
  EXPECT_EQ(auth_settings().paste_redirect, DEFAULT_TWI_PASTE_REDIRECT);
}

// ---- loopback sign-in ----------------------------------------------------------

TEST_F(AuthTest, LoopbackSignInRunsEndToEnd) {
  std::ostringstream out;
  EXPECT_EQ(login_loopback(std::string("google"), quiet(out)), DEV_EMAIL);

  const std::string url = printed_url(out.str());
  EXPECT_EQ(out.str(), "Opening your browser to sign in to Kestrove…\nIf it doesn't open, visit:\n  " + url +
                           "\n\n");
  EXPECT_EQ(url.rfind(base() + "/oauth2/authorize?", 0), 0u);
  std::vector<std::string> names;
  for (const auto& kv : query_of(url)) names.push_back(kv.first);
  EXPECT_THAT(names, ::testing::ElementsAre("response_type", "client_id", "redirect_uri", "scope",
                                            "code_challenge", "code_challenge_method", "state", "idp"));
  EXPECT_THAT(url, HasSubstr("&scope=openid+email+profile+offline_access&"));
  const std::string redirect = param(url, "redirect_uri");
  EXPECT_THAT(redirect, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/callback"));

  // The code exchange: the fields in order, the same redirect, the verifier
  // that the stand-in checked against the challenge.
  const auto token_requests = requests_to("/oauth2/token");
  ASSERT_EQ(token_requests.size(), 1u);
  const std::string body = token_requests[0]["body"].get<std::string>();
  const auto form = common::parse_query(body);
  ASSERT_EQ(form.size(), 5u);
  EXPECT_EQ(form[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
  EXPECT_EQ(form[1].first, "code");
  EXPECT_EQ(form[2], (std::pair<std::string, std::string>{"redirect_uri", redirect}));
  EXPECT_EQ(form[3], (std::pair<std::string, std::string>{"client_id", "kestrove-cli"}));
  EXPECT_EQ(form[4].first, "code_verifier");
  EXPECT_EQ(pkce_challenge(form[4].second), param(url, "code_challenge"));
  EXPECT_EQ(token_requests[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(count("code"), 1);

  // The listener is gone once the sign-in returned.
  EXPECT_THROW(http("GET", redirect + "?code=x&state=y"), common::NetworkError);

  const Json r = read_record();
  EXPECT_EQ(r["email"], DEV_EMAIL);
  EXPECT_TRUE(r["refresh_token"].is_string());
  EXPECT_TRUE(r["id_token"].is_string());
  EXPECT_TRUE(is_logged_in());
}

TEST_F(AuthTest, LoopbackSignInThroughTheBrowserVariable) {
  // The default opener runs $BROWSER: a missing first command is skipped,
  // the stand-in browser loads the address and follows the redirect.
  const fs::path log = testing::home() / "browser.log";
  const std::string browser =
      "kestrove-no-such-browser:" + (testing::source_dir() / "tests/fixtures/account/fake_browser.js").string();
  ::setenv("BROWSER", browser.c_str(), 1);
  ::setenv("FAKE_BROWSER_LOG", log.c_str(), 1);
  set_browser_opener(nullptr);
  std::ostringstream out;
  const std::string email = login_loopback(std::string("microsoft"), quiet(out));
  ::unsetenv("BROWSER");
  ::unsetenv("FAKE_BROWSER_LOG");
  EXPECT_EQ(email, "ms@example.com");
  // The browser finishes reading the page just after the sign-in returns.
  for (int i = 0; i < 200 && testing::read_text(log).find("STATUS") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  const std::string visited = testing::read_text(log);
  EXPECT_THAT(visited, HasSubstr("GET " + printed_url(out.str())));
  EXPECT_THAT(visited, HasSubstr("/callback?code="));
  EXPECT_THAT(visited, HasSubstr("STATUS 200"));
}

TEST_F(AuthTest, LoopbackRefusesAForeignStateEvenWithACode) {
  control_set("identity", {{"callback_state", "forged-state-from-elsewhere"}});
  std::ostringstream out;
  EXPECT_EQ(expect_auth_error([&] { login_loopback(std::string("google"), quiet(out)); }),
            "State mismatch — aborting for safety. Try again.");
  EXPECT_EQ(count("code"), 0);  // the code was never exchanged
  EXPECT_FALSE(is_logged_in());
}

TEST_F(AuthTest, LoopbackCallbackErrorsName_TheReason) {
  struct Case {
    Json callback_error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"error", "access_denied"}}, "Sign-in failed: access_denied"},
      {{{"error", "access_denied"}, {"error_description", "The user said no."}},
       "Sign-in failed: The user said no."},
      // Control characters from the callback must not reach the terminal.
      {{{"error", "server_error"}, {"error_description", "bad\x1b[31m thing"}}, "Sign-in failed: bad [31m thing"},
  };
  for (const auto& c : cases) {
    g_service->reset();
    control_set("identity", {{"callback_error", c.callback_error}});
    std::ostringstream out;
    EXPECT_EQ(expect_auth_error([&] { login_loopback(std::string("apple"), quiet(out)); }), c.message);
    EXPECT_FALSE(is_logged_in());
  }
  // A callback with our state but neither code nor error.
  set_browser_opener([](const std::string& url) {
    http("GET", param(url, "redirect_uri") + "?state=" + param(url, "state"));
    return true;
  });
  std::ostringstream out;
  EXPECT_EQ(expect_auth_error([&] { login_loopback(std::nullopt, quiet(out)); }), "Sign-in failed: no code");
}

TEST_F(AuthTest, LoopbackIgnoresStrayRequestsOnTheListener) {
  set_browser_opener([](const std::string& url) {
    const std::string callback = param(url, "redirect_uri");
    const std::string origin = callback.substr(0, callback.find("/callback"));
    const auto stray = http("GET", origin + "/favicon.ico");
    EXPECT_EQ(stray.status, 404);
    EXPECT_EQ(stray.body, "");
    return follow_browser(url);
  });
  std::ostringstream out;
  EXPECT_EQ(login_loopback(std::string("google"), quiet(out)), DEV_EMAIL);
}

TEST_F(AuthTest, LoopbackTimesOutAndClosesTheListener) {
  std::string url;
  set_browser_opener([&](const std::string& u) {
    url = u;
    return false;  // could not open: ignored, the wait goes on
  });
  std::ostringstream out;
  LoginIo io = quiet(out);
  io.callback_timeout = 300ms;
  EXPECT_EQ(expect_auth_error([&] { login_loopback(std::string("google"), io); }),
            "Timed out waiting for the browser sign-in. Try `kestrove login --paste`.");
  ASSERT_FALSE(url.empty());
  EXPECT_THROW(http("GET", param(url, "redirect_uri")), common::NetworkError);
}

TEST_F(AuthTest, LoopbackTakesTheEmailFromUserinfoWhenTheAnswerHasNoUser) {
  control_set("identity", {{"omit_user", true},
                           {"userinfo", {{"sub", "user-dev"}, {"email", "from-userinfo@example.com"}}}});
  std::ostringstream out;
  EXPECT_EQ(login_loopback(std::string("google"), quiet(out)), "from-userinfo@example.com");
  EXPECT_EQ(count("userinfo"), 1);
  EXPECT_TRUE(read_record()["email"].is_null());
}

// ---- paste sign-in ----------------------------------------------------------------

TEST_F(AuthTest, PasteSignInExchangesTheCodeShownByThePage) {
  std::ostringstream out;
  LoginIo io = quiet(out);
  std::string asked;
  io.read_line = [&](const std::string& prompt) -> std::optional<std::string> {
    asked = prompt;
    // The user opens the address on "any device" and copies the code.
    const auto page = http("GET", printed_url(out.str()), "", true);
    const auto at = page.body.find("<code id=\"code\">");
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + 16;
    return "  " + page.body.substr(start, page.body.find('<', start) - start) + " \n";
  };
  EXPECT_EQ(login_paste(std::string("google"), io), DEV_EMAIL);
  EXPECT_EQ(asked, "Paste the code here: ");
  const std::string url = printed_url(out.str());
  EXPECT_EQ(out.str(), "On any device, open this URL, sign in, then copy the code shown:\n\n  " + url + "\n\n");
  EXPECT_EQ(param(url, "redirect_uri"), base() + "/cli/auth-callback");
  EXPECT_EQ(param(url, "state").size(), 32u);
  const auto form = common::parse_query(requests_to("/oauth2/token").at(0)["body"].get<std::string>());
  EXPECT_EQ(form.at(2), (std::pair<std::string, std::string>{"redirect_uri", base() + "/cli/auth-callback"}));
  EXPECT_EQ(read_record()["email"], DEV_EMAIL);
}

TEST_F(AuthTest, PasteSignInWithoutACodeMakesNoRequest) {
  for (const std::optional<std::string>& answer : {std::optional<std::string>(""),
                                                   std::optional<std::string>("   "),
                                                   std::optional<std::string>()}) {
    g_service->reset();
    std::ostringstream out;
    LoginIo io = quiet(out);
    io.read_line = [&](const std::string&) { return answer; };
    EXPECT_EQ(expect_auth_error([&] { login_paste(std::string("apple"), io); }), "No code entered.");
    EXPECT_TRUE(requests_to("/oauth2/token").empty());
  }
}

TEST_F(AuthTest, PasteSignInWithAWrongCodeIsRefused) {
  std::ostringstream out;
  LoginIo io = quiet(out);
  io.read_line = [](const std::string&) { return std::optional<std::string>("not-a-real-code"); };
  EXPECT_EQ(expect_auth_error([&] { login_paste(std::string("google"), io); }), SESSION_REVOKED_MESSAGE);
  EXPECT_FALSE(is_logged_in());
}

// ---- password login -----------------------------------------------------------------

TEST_F(AuthTest, PasswordLoginStoresTheAnswer) {
  EXPECT_EQ(login_password(DEV_EMAIL, DEV_PASSWORD), DEV_EMAIL);
  const auto req = requests_to("/api/auth/login").at(0);
  EXPECT_EQ(req["headers"]["content-type"], "application/json");
  EXPECT_EQ(req["body"],
            Json({{"email", DEV_EMAIL}, {"password", DEV_PASSWORD}, {"client_id", "kestrove-cli"},
                  {"scope", "openid email profile offline_access"}}));
  const std::string text = testing::read_text(auth_file());
  EXPECT_THAT(text, Not(HasSubstr(DEV_PASSWORD)));
  EXPECT_EQ(read_record()["email"], DEV_EMAIL);
}

TEST_F(AuthTest, PasswordLoginAnswersBecomeTheirMessages) {
  struct Case {
    std::string email, password;
    Json scripted;  // null: the stand-in's own answer
    std::string message;
  };
  const std::vector<Case> cases = {
      {DEV_EMAIL, "wrong", nullptr, "Incorrect email or password."},
      {"nobody@example.com", "x", nullptr, "Incorrect email or password."},
      {"unverified@example.com", "pw-unverified", nullptr,
       "Your email isn't verified yet — check your inbox, then try again."},
      {"pending@example.com", "pw-pending", nullptr, "Check your email to verify your account, then sign in again."},
      {DEV_EMAIL, "p", {{"status", 429}, {"body", {{"error", "slow_down"}}}},
       "Too many attempts. Wait ~15 minutes and try again."},
      {DEV_EMAIL, "p", {{"status", 500}, {"body", "upstream exploded"}}, "upstream exploded"},
      {DEV_EMAIL, "p", {{"status", 500}, {"body", {{"error", "server_error"}}}}, "Sign-in failed (500)."},
      {DEV_EMAIL, "p", {{"status", 400}, {"body", {{"error_description", "Email is malformed."}}}},
       "Email is malformed."},
      {DEV_EMAIL, "p", {{"status", 200}, {"body", {{"user", {{"email", DEV_EMAIL}}}}}},
       "Sign-in returned no token — unexpected response."},
      {DEV_EMAIL, "p", {{"status", 200}, {"body", "<html>not json</html>"}},
       "Sign-in returned no token — unexpected response."},
  };
  for (const auto& c : cases) {
    g_service->reset();
    if (!c.scripted.is_null()) control_set("identity", {{"password_answer", c.scripted}});
    EXPECT_EQ(expect_auth_error([&] { login_password(c.email, c.password); }), c.message) << c.email;
    EXPECT_FALSE(is_logged_in());
  }
}

TEST_F(AuthTest, PasswordLoginIsRateLimitedAfterRepeatedFailures) {
  control_set("identity", {{"max_login_failures", 2}});
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(expect_auth_error([] { login_password(DEV_EMAIL, "nope"); }), "Incorrect email or password.");
  EXPECT_EQ(expect_auth_error([] { login_password(DEV_EMAIL, DEV_PASSWORD); }),
            "Too many attempts. Wait ~15 minutes and try again.");
}

TEST_F(AuthTest, PasswordLoginReturnsTheTypedEmailWhenTheAnswerHasNoUser) {
  control_set("identity", {{"password_answer",
                            {{"status", 200}, {"body", {{"access_token", "at-1"}, {"refresh_token", "rt-1"}}}}}});
  EXPECT_EQ(login_password("Typed@Example.com", "p"), "Typed@Example.com");
  EXPECT_TRUE(read_record()["email"].is_null());
}

// ---- the token file ----------------------------------------------------------------------

TEST_F(AuthTest, TokenFileHasItsKeysInOrderAndMode0600EvenUnderUmaskZero) {
  fs::create_directories(auth_file().parent_path());
  testing::write_text(auth_file(), "{\"old\": true}");
  ::chmod(auth_file().c_str(), 0666);
  const mode_t old_mask = ::umask(0);
  set_auth_clock([] { return std::int64_t{1000000}; });
  sign_in();
  ::umask(old_mask);

  struct stat st {};
  ASSERT_EQ(::stat(auth_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = testing::read_text(auth_file());
  EXPECT_EQ(text.rfind("{\n  \"access_token\": \"", 0), 0u);
  EXPECT_NE(text.back(), '\n');
  const Json r = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("access_token", "refresh_token", "id_token", "expires_at", "email"));
  EXPECT_EQ(r["expires_at"], 1000000 + 3600);
  // No temporary sibling left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(auth_file().parent_path())) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("auth.json", "auth.json.lock"));
}

TEST_F(AuthTest, AnswerWithoutExpiresInLastsHalfAnHour) {
  control_set("identity", {{"expires_in", nullptr}});
  set_auth_clock([] { return std::int64_t{5000}; });
  sign_in();
  EXPECT_EQ(read_record()["expires_at"], 5000 + 1800);
}

// A lifetime past what the clock arithmetic holds is kept to ten years, not
// wrapped into the past (which made every command refresh); one below zero
// has already run out.
TEST_F(AuthTest, LifetimesOutOfRangeAreKeptWithinIt) {
  const std::int64_t ten_years = 10LL * 365 * 24 * 3600;
  struct Case {
    Json expires_in;
    std::int64_t lasts;
  } cases[] = {
      {9223372036854775807LL, ten_years}, {1e300, ten_years}, {"99999999999999999999999", ten_years},
      {-5, 0},                            {"7200", 7200},     {3600.5, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in.dump());
    control_set("identity", {{"expires_in", c.expires_in}});
    set_auth_clock([] { return std::int64_t{5000}; });
    sign_in();
    EXPECT_EQ(read_record()["expires_at"], 5000 + c.lasts);
  }
}

// Whatever stands in the token file's place counts as a sign-in to try, and
// a damaged one is named with what is wrong with it rather than taken for
// no sign-in at all.
TEST_F(AuthTest, IsLoggedInLooksOnlyAtThePresenceOfTheFile) {
  EXPECT_FALSE(is_logged_in());
  const std::string named = "Not logged in: could not use " + auth_file().string() + " (";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"not JSON", [] { testing::write_text(auth_file(), "not json at all"); }, "it is not valid JSON"},
      {"truncated", [] { testing::write_text(auth_file(), R"({"access_token": "ab)"); }, "it is not valid JSON"},
      {"a list", [] { testing::write_text(auth_file(), R"(["x"])"); }, "it does not hold a sign-in record"},
      {"no token", [] { testing::write_text(auth_file(), R"({"refresh_token": null, "expires_at": 9999999999})"); },
       "it holds no access token"},
      {"link loop", [] { fs::create_symlink(auth_file(), auth_file()); },
       "it cannot be read: Too many levels of symbolic links"},
      {"dangling link", [] { fs::create_symlink(auth_file().string() + ".gone", auth_file()); },
       "it cannot be read: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(auth_file());
    c.make();
    EXPECT_TRUE(is_logged_in());
    EXPECT_EQ(expect_auth_error([] { get_access_token(); }), named + c.why + "). Run `kestrove login`.");
  }
  fs::remove(auth_file());
  try {
    get_access_token();
    FAIL() << "no error";
  } catch (const engine::NotLoggedIn& e) {
    EXPECT_EQ(std::string(e.what()), NOT_LOGGED_IN_MESSAGE);
  }
  EXPECT_TRUE(g_service->requests().empty());
}

// ---- get_access_token and refresh ------------------------------------------------------------

TEST_F(AuthTest, RefreshHappensAtTheNinetySecondMargin) {
  const std::int64_t now = 2'000'000'000;
  set_auth_clock([&] { return now; });
  struct Case {
    Json expires_at;  // null: the key is absent
    bool refreshed;
  };
  const std::vector<Case> cases = {{now + 91, false}, {now + 3600, false}, {now + 90, true},
                                   {now + 89, true},  {now - 5, true},     {nullptr, true},
                                   {"soon", true}};
  for (const auto& c : cases) {
    g_service->reset();
    sign_in();  // a fresh family for each case
    set_expires_at(c.expires_at);
    const Json before = read_record();
    const std::string token = get_access_token();
    EXPECT_EQ(count("refresh"), c.refreshed ? 1 : 0) << c.expires_at.dump();
    if (c.refreshed) {
      const Json after = read_record();
      EXPECT_EQ(token, after["access_token"]);
      EXPECT_NE(token, before["access_token"]);
      EXPECT_NE(after["refresh_token"], before["refresh_token"]);  // rotated
      EXPECT_EQ(after["expires_at"], now + 3600);
      EXPECT_TRUE(after["email"].is_null());  // refresh answers carry no user
    } else {
      EXPECT_EQ(token, before["access_token"]);
    }
  }
}

TEST_F(AuthTest, RefreshAnswerWithoutARefreshTokenKeepsTheOldOne) {
  sign_in();
  const std::string old_refresh = read_record()["refresh_token"];
  set_expires_at(0);
  control_set("identity", {{"rotate", false}});
  const std::string token = get_access_token();
  const Json r = read_record();
  EXPECT_EQ(r["refresh_token"], old_refresh);
  EXPECT_EQ(r["access_token"], token);
  // And the kept token still works for the next refresh.
  set_expires_at(0);
  EXPECT_NE(get_access_token(), token);
  EXPECT_EQ(count("refresh"), 2);
}

TEST_F(AuthTest, DueTokenWithoutARefreshTokenIsNotLoggedIn) {
  sign_in();
  Json r = read_record();
  r["refresh_token"] = nullptr;
  r["expires_at"] = 0;
  write_record(r);
  try {
    get_access_token();
    FAIL() << "no error";
  } catch (const engine::NotLoggedIn& e) {
    EXPECT_EQ(std::string(e.what()), NO_REFRESH_TOKEN_MESSAGE);
  }
}

TEST_F(AuthTest, RevokedSessionGivesTheRevokedTextAndKeepsTheFile) {
  sign_in();
  set_expires_at(0);
  const std::string refresh_token = read_record()["refresh_token"];
  ASSERT_EQ(http("POST", base() + "/oauth2/revoke", "token=" + refresh_token, false,
                 {{"Content-Type", "application/x-www-form-urlencoded"}})
                .status,
            200);
  const std::string before = testing::read_text(auth_file());
  for (int i = 0; i < 2; ++i) {
    const std::string message = expect_auth_error([] { get_access_token(); });
    EXPECT_EQ(message, SESSION_REVOKED_MESSAGE);
    EXPECT_THAT(message, Not(HasSubstr(refresh_token)));
    EXPECT_EQ(testing::read_text(auth_file()), before);
  }
  EXPECT_TRUE(is_logged_in());
}

TEST_F(AuthTest, ReusingARotatedRefreshTokenIsRefused) {
  sign_in();
  set_expires_at(0);
  const std::string stale = testing::read_text(auth_file());
  get_access_token();  // rotates
  testing::write_text(auth_file(), stale);
  EXPECT_EQ(expect_auth_error([] { get_access_token(); }), SESSION_REVOKED_MESSAGE);
}

TEST_F(AuthTest, OtherRefreshErrorsNameTheStatusAndHideTheTokens) {
  struct Case {
    Json answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Json{{"status", 400},
            {"body", {{"error", "invalid_request"}, {"error_description", "bad token {refresh_token}"}}}},
       "TWI 400: bad token [redacted]"},
      {Json{{"status", 401}, {"body", {{"error", "invalid_client"}}}}, "TWI 401: {\"error\":\"invalid_client\"}"},
      {Json{{"status", 503}, {"body", "upstream down\n"}}, "TWI 503: upstream down"},
  };

  for (const auto& c : cases) {
    g_service->reset();
    sign_in();
    set_expires_at(0);
    const std::string refresh_token = read_record()["refresh_token"];
    control_set("identity", {{"token_error", c.answer}});
    const std::string message = expect_auth_error([] { get_access_token(); });
    EXPECT_EQ(message, c.message);
    EXPECT_THAT(message, Not(HasSubstr(refresh_token)));
  }
}

TEST_F(AuthTest, UnreachableIdentityServiceIsANetworkError) {
  sign_in();
  set_expires_at(0);
  ::setenv("KESTROVE_TWI_ISSUER", "http://127.0.0.1:1", 1);
  reload_auth_settings();
  EXPECT_THROW(get_access_token(), common::NetworkError);
  // A token that is not due needs no service.
  set_expires_at(real_now() + 3600);
  EXPECT_EQ(get_access_token(), read_record()["access_token"]);
}

TEST_F(AuthTest, ConcurrentThreadsRefreshOnce) {
  sign_in();
  set_expires_at(0);
  control_set("identity", {{"token_delay_ms", 300}});
  std::vector<std::string> tokens(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < tokens.size(); ++i)
    threads.emplace_back([&, i] {
      try {
        tokens[i] = get_access_token();
      } catch (const std::exception& e) {
        tokens[i] = std::string("ERROR ") + e.what();
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& t : tokens) EXPECT_EQ(t, read_record()["access_token"]);
  EXPECT_EQ(count("refresh"), 1);
  EXPECT_EQ(count("refresh_denied"), 0);
}

// Run as a separate process by ConcurrentProcessesRefreshOnce.
TEST(AuthWorker, GetAccessToken) {
  const char* home = std::getenv("KESTROVE_AUTH_WORKER_HOME");
  if (!home) GTEST_SKIP() << "runs only as a child of ConcurrentProcessesRefreshOnce";
  ::setenv("HOME", home, 1);
  reload_auth_settings();
  try {
    std::cout << "TOKEN " << get_access_token() << std::endl;
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

TEST_F(AuthTest, ConcurrentProcessesRefreshOnce) {
  sign_in();
  set_expires_at(0);
  control_set("identity", {{"token_delay_ms", 400}});
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<common::ProcessResult> results(2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      common::ProcessOptions o;
      o.argv = {self, "--gtest_filter=AuthWorker.GetAccessToken"};
      o.env_add = {{"KESTROVE_AUTH_WORKER_HOME", testing::home().string()}};
      o.timeout = 60s;
      results[i] = common::run_process(o);
    });
  for (auto& t : threads) t.join();
  const std::string expected = "TOKEN " + read_record()["access_token"].get<std::string>();
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(expected + "\n"));
  }
  EXPECT_EQ(count("refresh"), 1);
  EXPECT_EQ(count("refresh_denied"), 0);
}

// ---- whoami, logout, services ---------------------------------------------------------------------

TEST_F(AuthTest, WhoamiAsksTheUserinfoEndpoint) {
  EXPECT_THROW(whoami(), engine::NotLoggedIn);
  sign_in();
  const WhoAmI who = whoami();
  EXPECT_EQ(who.email, DEV_EMAIL);
  EXPECT_EQ(who.name, std::optional<std::string>("Dev Example"));
  const auto req = requests_to("/oauth2/userinfo").at(0);
  EXPECT_EQ(req["headers"]["authorization"], "Bearer " + read_record()["access_token"].get<std::string>());

  struct Case {
    Json userinfo;
    std::string email;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {{{"sub", "user-42"}}, "user-42", std::nullopt},
      {{{"name", "Only Name"}}, "(unknown)", "Only Name"},
      {Json::object(), "(unknown)", std::nullopt},
  };
  for (const auto& c : cases) {
    control_set("identity", {{"userinfo", c.userinfo}});
    const WhoAmI w = whoami();
    EXPECT_EQ(w.email, c.email);
    EXPECT_EQ(w.name, c.name);
  }
}

TEST_F(AuthTest, WhoamiRefreshesADueTokenFirst) {
  sign_in();
  set_expires_at(0);
  EXPECT_EQ(whoami().email, DEV_EMAIL);
  EXPECT_EQ(count("refresh"), 1);
}

TEST_F(AuthTest, LogoutRevokesAndDeletes) {
  sign_in();
  const std::string refresh_token = read_record()["refresh_token"];
  EXPECT_TRUE(logout());
  EXPECT_FALSE(is_logged_in());
  const auto req = requests_to("/oauth2/revoke").at(0);
  EXPECT_EQ(req["body"], "token=" + refresh_token);
  // The family is gone at the service as well.
  const auto again = http("POST", base() + "/oauth2/token",
                          "grant_type=refresh_token&refresh_token=" + refresh_token + "&client_id=kestrove-cli",
                          false, {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(again.status, 400);
}

TEST_F(AuthTest, LogoutFallsBackToTheIssuersRevokeAddress) {
  control_set("identity", {{"discovery_omit", {"revocation_endpoint"}}});
  sign_in();
  EXPECT_TRUE(logout());
  EXPECT_EQ(requests_to("/revoke").size(), 1u);
  EXPECT_TRUE(requests_to("/oauth2/revoke").empty());
}

TEST_F(AuthTest, LogoutWithTheServiceDownStillDeletesTheFile) {
  sign_in();
  ::setenv("KESTROVE_TWI_ISSUER", "http://127.0.0.1:1", 1);
  reload_auth_settings();
  EXPECT_FALSE(logout());
  EXPECT_FALSE(is_logged_in());
}

TEST_F(AuthTest, LogoutWithoutATokenFileMakesNoRequest) {
  EXPECT_FALSE(logout());
  EXPECT_TRUE(g_service->requests().empty());
  // A broken file has no refresh token to revoke, and is deleted.
  testing::write_text(auth_file(), "{broken");
  EXPECT_FALSE(logout());
  EXPECT_FALSE(is_logged_in());
  EXPECT_TRUE(g_service->requests().empty());
}

TEST_F(AuthTest, InstalledServicesAreTheRealOnes) {
  install_account_services();
  const auto services = engine::auth_services();
  EXPECT_FALSE(services.is_logged_in());
  sign_in();
  set_expires_at(0);
  EXPECT_TRUE(services.is_logged_in());
  const std::string token = services.get_access_token();
  EXPECT_EQ(token, read_record()["access_token"]);
  EXPECT_EQ(count("refresh"), 1);  // the engine's defaults would not refresh
}

}  // namespace
}  // namespace kestrove::account
