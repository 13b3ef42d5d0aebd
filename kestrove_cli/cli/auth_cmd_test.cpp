// ctest-label: cli.commands
#include "kestrove_cli/cli/auth_cmd.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/http.hpp"
#include "kestrove_cli/account/device.hpp"
#include "kestrove_cli/cli/cli_test_support.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::cli {
namespace {

using common::Json;
using kestrove::cli::testing::FakeConsole;
using kestrove::cli::testing::ScopedEnv;
using Args = std::vector<std::string>;

TEST(FmtUsd, FourDecimalsOnlyBelowOneCent) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {0.009, "$0.0090"}, {0.0042, "$0.0042"}, {0.01, "$0.01"}, {0, "$0.00"},
      {1.5, "$1.50"},     {-2, "$-2.00"},      {"abc", "$0.00"}, {"0.25", "$0.25"},
      {Json(), "$0.00"},  {Json::array(), "$0.00"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(fmt_usd(value), text) << value.dump();
}

Json sample_usage() {
  return Json::parse(R"({
    "month": {"period": "2026-12", "cost_usd": 1.5, "calls": 42, "tokens_in": 1234567,
              "tokens_out": 89012, "by_surface": {"web": 0.25, "cli": 1.25}},
    "week": {"period": "2026-W51", "cost_usd": 0.0042, "calls": 3, "tokens_in": 5000,
             "tokens_out": 700, "by_surface": {}}
  })");
}

TEST(PrintUsage, ShortAndLongForms) {
  {
    FakeConsole con;
    print_usage(*con.console.err, sample_usage(), false);
    EXPECT_EQ(con.text(),
              "This month (2026-12): $1.50  ·  42 calls\n"
              "This week (2026-W51): $0.0042  ·  3 calls\n");
  }
  {
    FakeConsole con;
    print_usage(*con.console.err, sample_usage(), true);
    EXPECT_EQ(con.text(),
              "This month (2026-12): $1.50  ·  42 calls\n"
              "  tokens: 1,234,567 in / 89,012 out\n"
              "  by surface: cli=$1.25  web=$0.25\n"
              "This week (2026-W51): $0.0042  ·  3 calls\n"
              "  tokens: 5,000 in / 700 out\n");
  }
  {
    // Missing figures read as empty and zero.
    FakeConsole con;
    print_usage(*con.console.err, Json::parse(R"({"month": {"calls": 2.0}})"), true);
    EXPECT_EQ(con.text(),
              "This month (): $0.00  ·  2 calls\n"
              "  tokens: 0 in / 0 out\n"
              "This week (): $0.00  ·  0 calls\n"
              "  tokens: 0 in / 0 out\n");
  }
  for (const Json& none : {Json(), Json::object(), Json("x")}) {
    FakeConsole con;
    print_usage(*con.console.err, none, false);
    EXPECT_EQ(con.text(), "No usage recorded yet.\n");
  }
}

// Sign-in operations that record what was asked.
struct Recorder {
  std::vector<std::string> calls;
  std::string email = "dev@example.com";

  AuthOps ops() {
    AuthOps o;
    o.login_loopback = [this](const std::optional<std::string>& p, const account::LoginIo&) {
      calls.push_back("loopback " + p.value_or("-"));
      return email;
    };
    o.login_paste = [this](const std::optional<std::string>& p, const account::LoginIo&) {
      calls.push_back("paste " + p.value_or("-"));
      return email;
    };
    o.login_password = [this](const std::string& e, const std::string& pw) {
      calls.push_back("password " + e + " " + pw);
      return e;
    };
    o.logout = [this] {
      calls.push_back("logout");
      return true;
    };
    o.whoami = [this] {
      calls.push_back("whoami");
      return account::WhoAmI{email, std::string("Dev Example")};
    };
    o.backend_whoami = [this] {
      calls.push_back("backend_whoami");
      return Json{{"email", email}, {"tier", "pro"}, {"usage", sample_usage()}};
    };
    return o;
  }
};

TEST(Login, ChoosesOneSignInInTheDocumentedOrder) {
  ScopedEnv env("KESTROVE_DEVICE_NAME", "bench");  // no naming question
  struct Case {
    Args args;
    std::string call;
  };
  const std::vector<Case> cases = {
      {{"--idp", "microsoft", "--google"}, "loopback google"},
      {{"--microsoft", "--apple"}, "loopback apple"},
      {{"--idp", "microsoft"}, "loopback microsoft"},
      {{"microsoft"}, ""},  // a bare word counts only with --idp
      {{"--paste", "--apple"}, "paste apple"},
      {{"--password", "--google", "--paste"}, "password dev@example.com pw secret"},
      {{"--whatever", "--google"}, "loopback google"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    FakeConsole con;
    con.answer("  dev@example.com ");
    con.answer("pw secret");
    int status = auth_cmd("login", c.args, con.console, rec.ops());
    if (c.call.empty()) {
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(rec.calls.empty());
      continue;
    }
    EXPECT_EQ(status, 0) << c.args[0];
    EXPECT_EQ(rec.calls, (std::vector<std::string>{c.call}));
    EXPECT_EQ(con.text(), "✓ Signed in as dev@example.com.\n");
  }
}

TEST(Login, PasswordIsAskedWithoutEcho) {
  Recorder rec;
  FakeConsole con;
  con.answer("dev@example.com");
  con.answer("  spaced  ");
  ASSERT_EQ(auth_cmd("login", {"--password"}, con.console, rec.ops()), 0);
  EXPECT_EQ(con.prompts(), (std::vector<std::string>{"Email: ", "(secret) Password: "}));
  // The password is taken as typed.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"password dev@example.com   spaced  "}));
}

TEST(Login, RefusesWhenItCannotAskAndExplainsPaste) {
  Recorder rec;
  FakeConsole headless(false);
  EXPECT_EQ(auth_cmd("login", {}, headless.console, rec.ops()), 1);
  EXPECT_EQ(headless.text(),
            "Sign in to Kestrove: run kestrove login --password (no browser), or kestrove login "
            "--paste --google to open the URL on another device.\n");

  FakeConsole paste(true);
  EXPECT_EQ(auth_cmd("login", {"--paste"}, paste.console, rec.ops()), 1);
  EXPECT_EQ(paste.text(),
            "Pick a provider for --paste: kestrove login --paste --google (or --microsoft / "
            "--apple).\n");
  EXPECT_TRUE(rec.calls.empty());

  // End of input at the e-mail question is a failure, not a sign-in.
  FakeConsole eof(false);
  EXPECT_THROW(auth_cmd("login", {"--password"}, eof.console, rec.ops()), EndOfInput);
}

TEST(Login, MenuOnTerminals) {
  ScopedEnv env("KESTROVE_DEVICE_NAME", "bench");
  struct Case {
    std::string choice;
    std::string call;
  };
  for (const Case& c : std::vector<Case>{{"", "loopback google"},
                                         {" 2 ", "loopback microsoft"},
                                         {"3", "loopback apple"},
                                         {"4", "password dev@example.com pw"}}) {
    Recorder rec;
    FakeConsole con(true);
    con.answer(c.choice);
    con.answer("dev@example.com");
    con.answer("pw");
    EXPECT_EQ(auth_cmd("login", {}, con.console, rec.ops()), 0);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{c.call}));
    EXPECT_EQ(con.prompts().front(), "Choose [1]: ");
    EXPECT_TRUE(con.text().starts_with("Sign in to Kestrove\n  1) Google\n  2) Microsoft\n"
                                       "  3) Apple\n  4) Email & password\n"))
        << con.text();
  }

  Recorder rec;
  FakeConsole bad(true);
  bad.answer("x");
  try {
    interactive_login(bad.console, rec.ops());
    ADD_FAILURE() << "an unknown choice signed in";
  } catch (const engine::AuthError& e) {
    EXPECT_STREQ(e.what(), "Unknown choice 'x'. Pick 1–4.");
  }
  // Through the command the same error is one line.
  FakeConsole bad2(true);
  bad2.answer("9");
  EXPECT_EQ(auth_cmd("login", {}, bad2.console, rec.ops()), 1);
  EXPECT_NE(bad2.text().find("Auth error: Unknown choice '9'. Pick 1–4.\n"), std::string::npos);

  FakeConsole interrupted(true);
  interrupted.answer_interrupt();
  EXPECT_THROW(interactive_login(interrupted.console, rec.ops()), Interrupted);
  FakeConsole ended(true);
  EXPECT_THROW(interactive_login(ended.console, rec.ops()), EndOfInput);
  EXPECT_TRUE(rec.calls.empty());
}

TEST(AccountCommands, WhoamiUsageLogout) {
  {
    Recorder rec;
    FakeConsole con;
    EXPECT_EQ(auth_cmd("whoami", {}, con.console, rec.ops()), 0);
    EXPECT_EQ(con.text(),
              "dev@example.com  (Dev Example)  ·  plan: pro\n"
              "This month (2026-12): $1.50  ·  42 calls\n"
              "This week (2026-W51): $0.0042  ·  3 calls\n");
  }
  {
    // The backend failing after a good identity answer is not a failure.
    Recorder rec;
    AuthOps ops = rec.ops();
    ops.backend_whoami = []() -> Json {
      throw common::NetworkError(common::NetworkError::Kind::connect, "connection refused");
    };
    FakeConsole con;
    EXPECT_EQ(auth_cmd("whoami", {}, con.console, ops), 0);
    EXPECT_EQ(con.text(), "dev@example.com  (Dev Example)\n");
  }
  {
    Recorder rec;
    FakeConsole con;
    EXPECT_EQ(auth_cmd("usage", {}, con.console, rec.ops()), 0);
    EXPECT_TRUE(con.text().starts_with("dev@example.com  ·  plan: pro\nThis month (2026-12): "
                                       "$1.50  ·  42 calls\n  tokens: 1,234,567 in / 89,012 out\n"))
        << con.text();
    AuthOps bare = rec.ops();
    bare.backend_whoami = [] { return Json::object(); };
    FakeConsole con2;
    EXPECT_EQ(auth_cmd("usage", {}, con2.console, bare), 0);
    EXPECT_EQ(con2.text(), "  ·  plan: ?\nNo usage recorded yet.\n");
  }
  {
    Recorder rec;
    FakeConsole con;
    EXPECT_EQ(auth_cmd("logout", {}, con.console, rec.ops()), 0);
    EXPECT_EQ(con.text(), "✓ Signed out. Session revoked.\n");
    AuthOps kept = rec.ops();
    kept.logout = [] { return false; };
    FakeConsole con2;
    EXPECT_EQ(auth_cmd("logout", {}, con2.console, kept), 0);
    EXPECT_EQ(con2.text(), "✓ Signed out.\n");
  }
}

TEST(AccountCommands, SignInErrorsAreOneLineAndStatusOne) {
  Recorder rec;
  AuthOps ops = rec.ops();
  ops.whoami = []() -> account::WhoAmI {
    throw engine::NotLoggedIn("Not logged in. Run `kestrove login`.");
  };
  ops.backend_whoami = []() -> Json { throw engine::AuthError("Session was revoked."); };
  FakeConsole con;
  EXPECT_EQ(auth_cmd("whoami", {}, con.console, ops), 1);
  EXPECT_EQ(auth_cmd("usage", {}, con.console, ops), 1);
  EXPECT_EQ(con.text(),
            "Not logged in. Run `kestrove login`.\n"
            "Auth error: Session was revoked.\n");

  // Anything else (an unreachable service) passes out to the entry.
  ops.whoami = []() -> account::WhoAmI {
    throw common::NetworkError(common::NetworkError::Kind::connect, "connection refused");
  };
  EXPECT_THROW(auth_cmd("whoami", {}, con.console, ops), common::NetworkError);
}

TEST(NameDevice, AsksOnceOnTerminals) {
  ScopedEnv env("KESTROVE_DEVICE_NAME", nullptr);
  {
    FakeConsole headless(false);
    maybe_name_device(headless.console);
    EXPECT_TRUE(headless.prompts().empty());
  }
  const std::string before = account::load_or_create_device().name;
  {
    // End of input stores nothing and leaves the question for next time.
    FakeConsole con(true);
    maybe_name_device(con.console);
    EXPECT_EQ(con.prompts(), (std::vector<std::string>{"Name this device [" + before + "]: "}));
    EXPECT_FALSE(account::load_or_create_device().name_set);
  }
  {
    // A slash command typed at the question is refused and the question
    // asked again; the next answer is the name.
    FakeConsole con(true);
    con.answer("/resume");
    con.answer_eof();
    maybe_name_device(con.console);
    EXPECT_EQ(con.prompts(), (std::vector<std::string>{"Name this device [" + before + "]: ",
                                                       "Name this device [" + before + "]: "}));
    EXPECT_NE(con.text().find("A device name cannot start with \"/\""), std::string::npos) << con.text();
    EXPECT_FALSE(account::load_or_create_device().name_set);
    EXPECT_EQ(account::load_or_create_device().name, before);
  }
  {
    // "-x" is no name: the stored one stays, now marked as chosen.
    FakeConsole con(true);
    con.answer("-x");
    maybe_name_device(con.console);
    account::DeviceRecord record = account::load_or_create_device();
    EXPECT_TRUE(record.name_set);
    EXPECT_EQ(record.name, before);
    EXPECT_EQ(con.text(), "Device name: " + before +
                              " — change it anytime with `kestrove device name <name>`.\n");
  }
  {
    FakeConsole con(true);
    maybe_name_device(con.console);
    EXPECT_TRUE(con.prompts().empty());  // chosen already
  }
}

TEST(NameDevice, StoresTheAnswerOrTheCurrentName) {
  ScopedEnv env("KESTROVE_DEVICE_NAME", nullptr);
  FakeConsole con(true);
  con.answer("  Build box  ");
  maybe_name_device(con.console);
  EXPECT_EQ(account::load_or_create_device().name, "Build box");
  EXPECT_TRUE(account::load_or_create_device().name_set);

  ScopedEnv named("KESTROVE_DEVICE_NAME", "ci");
  kestrove::testing::reset_home();
  FakeConsole skipped(true);
  maybe_name_device(skipped.console);
  EXPECT_TRUE(skipped.prompts().empty());
}

}  // namespace
}  // namespace kestrove::cli
