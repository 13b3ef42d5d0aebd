// The `kestrove` program end to end: the real binary in a temporary HOME,
// talking to the stand-in service.
// ctest-label: e2e
// ctest-label: cli.commands
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/service_suite.hpp"
#include "tests/support/pty_run.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::cli {
namespace {

namespace fs = std::filesystem;
using common::Json;
using kestrove::testing::FakeService;
using kestrove::testing::home;
using kestrove::testing::make_dir;
using kestrove::testing::read_text;
using kestrove::testing::write_text;
using Args = std::vector<std::string>;

constexpr const char* HINT =
    "run kestrove login --password (no browser), or kestrove login --paste --google to open the "
    "URL on another device.";

using Outcome = kestrove::testing::RunOutcome;

class Cli : public kestrove::testing::ServiceSuite {
 protected:
  std::map<std::string, std::string> env() const { return kestrove::testing::service_env_vars(*service_); }

  void sign_in_with_token_file() { kestrove::testing::sign_in_for_tests(); }

  Outcome kestrove(const Args& args, const std::string& input = "") {
    return kestrove::testing::run_program(KESTROVE_PROGRAM, args, project_, env(), input);
  }

  fs::path project_ = make_dir("project");
};

TEST_F(Cli, VersionAndHelp) {
  Outcome v = kestrove({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "kestrove-cli 0.9.53\n");
  EXPECT_EQ(v.err, "");
  Outcome h = kestrove({"--help"});
  EXPECT_EQ(h.code, 0);
  EXPECT_NE(h.out.find("\ncommands:\n"), std::string::npos);
}

TEST_F(Cli, UsageErrorsExitTwo) {
  struct Case {
    Args args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "kestrove: error: unrecognized option '--bogus'"},
      {{"--max-iterations", "x", "fix"}, "needs a whole number, not 'x'"},
      {{"fix", "-p", "the", "tests"}, "unrecognized arguments: the tests"},
      {{"--resume", "-p", "fix"},
       "--resume needs a session id in headless mode. Use -c/--continue, pass an id (--resume "
       "<id>), or drop -p to pick from a list.\n"},
      {{"--resume", "-p"}, "Nothing to do. Usage: kestrove \"<what you want done>\""},
      {{}, "Nothing to do."},  // no terminal: nothing to run
      {{"import", "--primary-only"},
       "Usage: kestrove import <export.zip | conversations.json> [--primary-only]\n"},
      {{"device", "name", "--help"}, "Usage: kestrove device name <name>\n"},
  };
  for (const auto& c : cases) {
    Outcome r = kestrove(c.args);
    EXPECT_EQ(r.code, 2) << c.text << "\n" << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(Cli, NoSignInAndNoTerminalGivesTheHint) {
  Outcome r = kestrove({"-p", "fix the tests"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, std::string("Sign in to use Kestrove: ") + HINT + "\n");
  EXPECT_EQ(r.out, "");
  // Only the first word selects a sub-command, exactly as typed.
  Outcome task = kestrove({"Status", "of", "the", "build"});
  EXPECT_EQ(task.code, 1);
  EXPECT_NE(task.err.find("Sign in to use Kestrove"), std::string::npos);
  Outcome login = kestrove({"login"});
  EXPECT_EQ(login.code, 1);
  EXPECT_EQ(login.err, std::string("Sign in to Kestrove: ") + HINT + "\n");
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(Cli, HeadlessTaskStreamsTheAnswer) {
  sign_in_with_token_file();
  service_->set_script(Json::array({{{"text", "Hello from the model."}}}));
  Outcome r = kestrove({"-p", "say hello"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Hello from the model.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✓ done"), std::string::npos);
  auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/v1/cli/chat/completions");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer t");
}

// An MCP server that reads and never answers is named among the run's status
// lines, with its cause, once its start time is over; the task goes on.
TEST_F(Cli, AnMcpServerThatNeverAnswersIsNamedAndTheTaskRuns) {
  sign_in_with_token_file();
  write_text(project_ / ".kestrove/mcp.json",
             Json{{"mcpServers",
                   {{"silent", {{"command", "/bin/sh"}, {"args", {"-c", "while read -r line; do :; done"}}}}}}}
                 .dump());
  service_->set_script(Json::array({{{"text", "Hello from the model."}}}));
  auto vars = env();
  vars["KESTROVE_MCP_START_TIMEOUT_MS"] = "1500";
  Outcome r = kestrove::testing::run_program(KESTROVE_PROGRAM, {"-p", "say hello"}, project_, vars, "");
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string line = "MCP silent failed: the server did not start within 1500 ms (no answer to initialize)";
  const auto at = r.out.find(line);
  EXPECT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << "named twice: " << r.out;
  EXPECT_NE(r.out.find("Hello from the model.\n"), std::string::npos) << r.out;
}

// A session that cannot be written (its folder is a regular file, which
// root cannot write through either) is said once, and fails the run.
TEST_F(Cli, UnsavedSessionIsSaidOnceAndExitsOne) {
  sign_in_with_token_file();
  const fs::path sessions = home() / ".kestrove" / "sessions";
  service_->set_script(Json::array({{{"text", "first"}}}));
  Outcome saved = kestrove({"-p", "say hello"});
  ASSERT_EQ(saved.code, 0) << saved.err;
  EXPECT_EQ(saved.err.find("could not be saved"), std::string::npos) << saved.err;

  fs::remove_all(sessions);
  write_text(sessions, "not a folder");
  service_->reset();
  service_->set_script(Json::array({{{"text", "Hello from the model."}}}));
  Outcome r = kestrove({"-p", "say hello"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.out.find("Hello from the model."), std::string::npos) << r.out;
  const std::string notice = "the session could not be saved";
  const auto at = r.err.find(notice);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(notice, at + 1), std::string::npos) << r.err;
  EXPECT_EQ(read_text(sessions), "not a folder");
}

// The backend refusing a token mid-session (the stand-in forgets every
// access token it issued): a real sign-in is refreshed once and the same
// request sent again; a refused refresh says the sign-in's own advice; a
// sign-in without a refresh token, and a Claude key the service refuses,
// say what is wrong without a refresh.
TEST_F(Cli, RefusedTokenIsRefreshedOnceOrTheSignInAdviceIsSaid) {
  auto refreshes = [&] { return service_->control_json("GET", "/__control/identity")["counts"]["refresh"]; };
  auto chat_requests = [&] {
    std::vector<std::string> bearers;
    for (const auto& r : service_->requests())
      if (r["path"] == "/api/v1/cli/chat/completions") bearers.push_back(r["headers"].value("authorization", ""));
    return bearers;
  };
  auto signed_in_and_refused = [&] {
    service_->reset();
    ASSERT_EQ(kestrove({"login", "--password"}, "dev@example.com\ncorrect horse battery\n").code, 0);
    service_->control_json("POST", "/__control/relay/expire", Json::object());
    service_->set_script(Json::array({{{"require_token", true}, {"text", "answered after the refresh"}}}));
  };

  // The control: the first request is refused, the refreshed token is taken.
  signed_in_and_refused();
  Outcome mended = kestrove({"-p", "say hello"});
  EXPECT_EQ(mended.code, 0) << mended.err;
  EXPECT_NE(mended.out.find("answered after the refresh"), std::string::npos) << mended.out << mended.err;
  EXPECT_EQ(refreshes(), 1);
  std::vector<std::string> bearers = chat_requests();
  ASSERT_EQ(bearers.size(), 2u);
  EXPECT_NE(bearers[0], bearers[1]);

  // The identity service refuses the refresh.
  signed_in_and_refused();
  service_->control_json("POST", "/__control/identity",
                         {{"token_error", {{"status", 400}, {"body", {{"error", "invalid_grant"}}}}}});
  Outcome revoked = kestrove({"-p", "say hello"});
  EXPECT_EQ(revoked.code, 1);
  EXPECT_EQ(revoked.err, "Error: AuthError: Session was revoked. Run `kestrove login` again.\n");
  EXPECT_EQ(chat_requests().size(), 1u);

  // A token file without a refresh token: nothing to refresh with.
  signed_in_and_refused();
  Json record = Json::parse(read_text(home() / ".kestrove" / "auth.json"));
  record["refresh_token"] = nullptr;
  write_text(home() / ".kestrove" / "auth.json", record.dump());
  Outcome no_refresh = kestrove({"-p", "say hello"});
  EXPECT_EQ(no_refresh.code, 1);
  EXPECT_EQ(no_refresh.err, "Error: NotLoggedIn: No refresh token. Run `kestrove login`.\n");
  EXPECT_EQ(refreshes(), 0);

  // A Claude key the service refuses: its own 401 and the hint, no refresh.
  signed_in_and_refused();
  service_->set_script(Json::array(
      {{{"status", 401},
        {"body", {{"type", "error"}, {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}}}}}));
  std::map<std::string, std::string> claude = env();
  claude["ANTHROPIC_API_KEY"] = "not-a-key";
  claude["ANTHROPIC_BASE_URL"] = service_->base_url();
  Outcome key = kestrove::testing::run_program(KESTROVE_PROGRAM, {"--model", "claude-sonnet-4-5", "-p", "hi"},
                                               project_, claude);
  EXPECT_EQ(key.code, 1);
  EXPECT_NE(key.err.find("HTTP 401"), std::string::npos) << key.err;
  EXPECT_NE(key.err.find("invalid x-api-key"), std::string::npos) << key.err;
  EXPECT_NE(key.err.find("For Kestrove's own models, run `kestrove login`."), std::string::npos) << key.err;
  EXPECT_EQ(refreshes(), 0);
}

TEST_F(Cli, ModelWritesAFile) {
  sign_in_with_token_file();
  service_->set_script(Json::array(
      {{{"tool_calls", Json::array({{{"name", "write_file"},
                                     {"arguments",
                                      {{"path", "notes/out.txt"}, {"content", "written\n"}}}}})}},
       {{"text", "Wrote it."}}}));
  Outcome r = kestrove({"-p", "--accept-edits", "write the notes"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(project_ / "notes" / "out.txt"), "written\n");
  EXPECT_NE(r.out.find("Wrote it."), std::string::npos);
}

TEST_F(Cli, StoppedTasksExitOne) {
  sign_in_with_token_file();
  const Json again = {{"tool_calls", Json::array({{{"name", "list_dir"},
                                                   {"arguments", {{"path", "."}}}}})}};
  // The step ceiling.
  service_->set_script(Json::array({again, again, {{"text", "never"}}}));
  Outcome ceiling = kestrove({"-p", "--max-iterations", "1", "look around"});
  EXPECT_EQ(ceiling.code, 1) << ceiling.err;
  EXPECT_NE(ceiling.out.find("step ceiling"), std::string::npos) << ceiling.out;
  EXPECT_NE(ceiling.out.find("\nstopped\n"), std::string::npos) << ceiling.out;

  // A rate limit.
  service_->reset();
  // The client repeats a refused call once before it gives up.
  const Json refused = {{"status", 429}, {"body", {{"error", "quota"}}}};
  service_->set_script(Json::array({refused, refused, {{"text", "never"}}}));
  Outcome limited = kestrove({"-p", "anything"});
  EXPECT_EQ(limited.code, 1) << limited.err;
  EXPECT_NE(limited.out.find("stopped"), std::string::npos) << limited.out;

  // A proxy's error page with a success status is no answer.
  service_->reset();
  service_->set_script(Json::array({{{"raw", Json::array({"<html><title>502 Bad Gateway</title></html>\n"})},
                                     {"headers", {{"Content-Type", "text/html"}}}}}));
  Outcome page = kestrove({"-p", "anything"});
  EXPECT_EQ(page.code, 1) << page.out << page.err;
  EXPECT_EQ(page.out.find("done"), std::string::npos) << page.out;
  EXPECT_NE((page.out + page.err).find("HTTP 200 with text/html"), std::string::npos) << page.out << page.err;
  EXPECT_NE((page.out + page.err).find("502 Bad Gateway"), std::string::npos) << page.out << page.err;
}

TEST_F(Cli, ALibraryThatCannotBeLoadedIsAMissingDependency) {
  sign_in_with_token_file();
  // libcurl is opened only for what the program's own HTTP client leaves to
  // it, such as a request through a proxy; a broken one is found first on
  // the search path.
  fs::path libs = make_dir("broken-libs");
  write_text(libs / "libcurl.so.4", "");
  common::ProcessOptions opt;
  opt.argv = {KESTROVE_PROGRAM, "-p", "x"};
  opt.cwd = project_.string();
  opt.env_add = env();
  opt.env_add["LD_LIBRARY_PATH"] = libs.string();
  opt.timeout = std::chrono::seconds(60);
  // A task over plain http never needs it.
  service_->set_script(Json::array({{{"text", "fine without libcurl"}}}));
  auto r = common::run_process(opt);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("fine without libcurl"), std::string::npos) << r.out;
  // Through a proxy it does.
  opt.env_add["http_proxy"] = "http://127.0.0.1:9";
  r = common::run_process(opt);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Missing dependency: " + (libs / "libcurl.so.4").string()))
      << r.err;
  // Commands that need no HTTP start without it.
  opt.argv = {KESTROVE_PROGRAM, "--version"};
  EXPECT_EQ(common::run_process(opt).exit_code, 0);
}

TEST_F(Cli, ModeOptionsResolveInPrecedence) {
  sign_in_with_token_file();
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"--plan", "--unattended"}, "mode=bypassPermissions"},
      {{"--auto", "--accept-edits"}, "mode=acceptEdits"},
      {{"--default", "--plan"}, "mode=plan"},
      {{}, "mode=auto"},
  };
  for (const auto& [options, mode] : cases) {
    service_->set_script(Json::array({{{"text", "ok"}}}));
    Args args = options;
    args.insert(args.end(), {"-p", "x"});
    Outcome r = kestrove(args);
    EXPECT_EQ(r.code, 0) << r.err;
    std::string first = r.out.substr(0, r.out.find('\n'));
    EXPECT_TRUE(first.ends_with(" · " + mode)) << first;
  }
}

TEST_F(Cli, InterruptDuringASlowStreamExits130) {
  sign_in_with_token_file();
  service_->set_script(Json::array(
      {{{"chunks", Json::array({"first ", "second ", "third ", "fourth ", "fifth "})},
        {"delay_ms", 800}}}));
  common::ProcessOptions opt;
  opt.argv = {KESTROVE_PROGRAM, "-p", "take your time"};
  opt.cwd = project_.string();
  opt.env_add = env();
  auto child = common::Child::spawn(opt, common::Child::Pipes{});
  ASSERT_TRUE(child);
  std::string out;
  char buf[4096];
  while (out.find("first") == std::string::npos) {
    ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  const auto sent = std::chrono::steady_clock::now();
  ::kill(child->pid(), SIGINT);
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  std::string err;
  for (ssize_t n; (n = ::read(child->stderr_fd(), buf, sizeof buf)) > 0;)
    err.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(child->wait(), 130);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2000));
  EXPECT_EQ(err, "\nInterrupted.\n");
  EXPECT_EQ(out.find("fifth"), std::string::npos) << out;
}

TEST_F(Cli, AccountCommandsAgainstTheService) {
  Outcome login = kestrove({"login", "--password"}, "dev@example.com\ncorrect horse battery\n");
  EXPECT_EQ(login.code, 0) << login.err;
  EXPECT_EQ(login.out, "Email: Password: ");
  EXPECT_EQ(login.err, "✓ Signed in as dev@example.com.\n");
  EXPECT_TRUE(fs::exists(home() / ".kestrove" / "auth.json"));

  Outcome who = kestrove({"whoami"});
  EXPECT_EQ(who.code, 0) << who.err;
  EXPECT_EQ(who.err,
            "dev@example.com  (Dev Example)  ·  plan: pro\n"
            "This month (2026-12): $1.50  ·  42 calls\n"
            "This week (2026-W51): $0.0042  ·  3 calls\n");

  Outcome usage = kestrove({"usage"});
  EXPECT_EQ(usage.code, 0) << usage.err;
  EXPECT_NE(usage.err.find("  by surface: cli=$1.25  web=$0.25\n"), std::string::npos);

  Outcome out = kestrove({"logout"});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.err, "✓ Signed out. Session revoked.\n");
  Outcome gone = kestrove({"whoami"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err, "Not logged in. Run `kestrove login`.\n");

  Outcome wrong = kestrove({"login", "--password"}, "dev@example.com\nnope\n");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.err, "Auth error: Incorrect email or password.\n");
}

TEST_F(Cli, SubCommandsDispatchOnTheFirstWord) {
  Outcome status = kestrove({"status", "of", "the", "build"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_TRUE(status.err.starts_with("Device: e2e box (")) << status.err;
  EXPECT_NE(status.err.find("\nConnected: yes\n"), std::string::npos);

  Outcome off = kestrove({"disconnect"});
  EXPECT_EQ(off.code, 0);
  Outcome device = kestrove({"device"});
  EXPECT_NE(device.err.find("\nConnected: no — run `kestrove connect`\n"), std::string::npos);
  Outcome help = kestrove({"device", "help"});
  EXPECT_TRUE(help.err.starts_with("kestrove device — device / Code-surface control\n"));
}

TEST_F(Cli, ChromeCommandWritesToStandardOutput) {
  Outcome usage = kestrove({"chrome", "nothing"});
  EXPECT_EQ(usage.code, 0);
  EXPECT_TRUE(usage.out.starts_with("kestrove chrome <install|status|test|path|package>\n")) << usage.out;
  EXPECT_EQ(usage.err, "");
  Outcome host = kestrove({"chrome-extension://abc/"});
  EXPECT_EQ(host.code, 0);
  EXPECT_EQ(host.out.size(), 34u);
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(Cli, AccountDeviceAndUtilityEdgeCases) {
  struct Case {
    Args args;
    int code;
    std::string err;  // the whole of standard error, or its start when it ends in "…"
  };
  const std::vector<Case> cases = {
      {{"whoami"}, 1, "Not logged in. Run `kestrove login`.\n"},
      {{"usage"}, 1, "Not logged in. Run `kestrove login`.\n"},
      {{"login", "--paste"},
       1,
       "Pick a provider for --paste: kestrove login --paste --google (or --microsoft / --apple).\n"},
      {{"login"}, 1, std::string("Sign in to Kestrove: ") + HINT + "\n"},
      {{"device", "name", "--help"}, 2, "Usage: kestrove device name <name>\n"},
      {{"device", "name"}, 2, "Usage: kestrove device name <name>\n"},
      {{"device", "help"},
       0,
       "kestrove device — device / Code-surface control\n\n"
       "  kestrove status           device + git context + connected state\n"
       "  kestrove connect          show this machine in Code\n"
       "  kestrove disconnect       stop this machine appearing in Code\n"
       "  kestrove device name <name>   rename this device in the Code list\n"},
      {{"device", "foo"}, 0, "Device: e2e box (…"},
      {{"device"}, 0, "Device: e2e box (…"},
      {{"connect"},
       0,
       "✓ Connected. Your kestrove sessions will appear in Code (sign in with `kestrove login` if you "
       "haven't).\n"},
      {{"disconnect"},
       0,
       "Disconnected. This machine will no longer appear in Code until you reconnect (`kestrove "
       "connect`).\n"},
      {{"device", "name", "Desk", "two"},
       0,
       "✓ Device renamed to Desk two. It'll update in the Code list the next time this device connects.\n"},
      {{"models", "frob"},
       0,
       "kestrove models <list|pull|rm|path> [model-id]\nlist — show models & download state · pull — "
       "download · rm — delete the local file · path — print the on-disk path\n"},
      {{"models", "path", "nope"}, 1, "Unknown local model: nope\n"},
      {{"design"}, 2, "Usage: kestrove design \"<what to design>\"  [--out page.html]\n"},
      // A lone --out is the brief: the task needs a sign-in, not a usage line.
      {{"design", "--out"}, 1, "Sign in to use Kestrove models…"},
  };
  for (const auto& c : cases) {
    Outcome r = kestrove(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0] << " " << r.err;
    if (c.err.ends_with("…"))
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 3))) << r.err;
    else
      EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  Outcome list = kestrove({"models"});
  EXPECT_EQ(list.code, 0);
  EXPECT_TRUE(list.err.starts_with("qwen2.5-7b — Qwen2.5-7B Instruct · Q4_K_M · offline  (4.7 GB · not "
                                   "downloaded)\n  Apache-2.0 · "))
      << list.err;

  // Signed in: the identity service answers while the backend is down.
  ASSERT_EQ(kestrove({"login", "--password"}, "dev@example.com\ncorrect horse battery\n").code, 0);
  common::ProcessOptions opt;
  opt.argv = {KESTROVE_PROGRAM, "whoami"};
  opt.cwd = project_.string();
  opt.env_add = env();
  opt.env_add["KESTROVE_API_BASE"] = "http://127.0.0.1:1";
  auto who = common::run_process(opt);
  EXPECT_EQ(who.exit_code, 0) << who.err;
  EXPECT_EQ(who.err, "dev@example.com  (Dev Example)\n");
  // And the identity service down too: a failure.
  opt.env_add["KESTROVE_TWI_ISSUER"] = "http://127.0.0.1:1";
  who = common::run_process(opt);
  EXPECT_EQ(who.exit_code, 1) << who.err;
  EXPECT_EQ(std::count(who.err.begin(), who.err.end(), '\n'), 1) << who.err;
}

TEST_F(Cli, InitExitsOneWhenItsTaskStopped) {
  sign_in_with_token_file();
  service_->set_script(Json::array({{{"status", 429}, {"body", {{"error", "quota"}}}},
                                    {{"status", 429}, {"body", {{"error", "quota"}}}},
                                    {{"text", "never"}}}));
  Outcome limited = kestrove({"init"});
  EXPECT_EQ(limited.code, 1) << limited.out << limited.err;
  EXPECT_NE(limited.out.find("stopped"), std::string::npos) << limited.out;
}

TEST_F(Cli, DesignWritesThePageOrSaysNothingWasProduced) {
  sign_in_with_token_file();
  Outcome usage = kestrove({"design"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err, "Usage: kestrove design \"<what to design>\"  [--out page.html]\n");

  service_->set_script(Json::array({{{"text", "I will not write anything."}}}));
  Outcome none = kestrove({"design", "a", "landing", "page", "--out", "page.html"});
  EXPECT_EQ(none.code, 1) << none.err;
  EXPECT_TRUE(none.err.ends_with("No file was produced.\n")) << none.err;

  const fs::path page = fs::canonical(project_) / "page.html";
  service_->set_script(Json::array(
      {{{"tool_calls", Json::array({{{"name", "write_file"},
                                     {"arguments",
                                      {{"path", page.string()}, {"content", "<h1>hi</h1>"}}}}})}},
       {{"text", "Done."}}}));
  Outcome made = kestrove({"design", "a", "landing", "page", "--out", "page.html"});
  EXPECT_EQ(made.code, 0) << made.out << made.err;
  EXPECT_EQ(made.err, "✓ Design written → " + page.string() + "\n");
  // The brief and the output path reached the model.
  auto requests = service_->requests();
  ASSERT_FALSE(requests.empty());
  std::string first_prompt = requests[0]["body"]["messages"].back()["content"].dump();
  EXPECT_NE(first_prompt.find("a landing page"), std::string::npos);
  EXPECT_NE(first_prompt.find(page.string()), std::string::npos);
}

TEST_F(Cli, ResearchPrintsTheReportAndSavesIt) {
  sign_in_with_token_file();
  Outcome usage = kestrove({"research", "--breadth", "3"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err, "Usage: kestrove research \"<question>\"  [--breadth N] [--out report.md]\n");

  const std::string report = "# Answer\nYes [1].\n\n## Sources\n1. https://e.example/0";
  auto script = [&] {
    service_->set_script(Json::array({{{"match", "You plan research."}, {"text", "only angle"}},
                                      {{"match", "Sub-task: research angle"}, {"text", "fact https://e.example/0"}},
                                      {{"match", "adversarial fact-checker"}, {"text", "supported"}},
                                      {{"match", "writing a final briefing"}, {"text", report}}}));
  };
  script();
  // A breadth that is not a number is consumed, not taken as a word.
  Outcome saved = kestrove({"research", "--breadth", "many", "is", "it", "so", "--out", "r.md"});
  EXPECT_EQ(saved.code, 0) << saved.err;
  EXPECT_EQ(saved.out, report + "\n");
  EXPECT_TRUE(saved.err.ends_with("✓ Report saved → r.md\n")) << saved.err;
  EXPECT_EQ(read_text(project_ / "r.md"), report);
  auto requests = service_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests[0]["body"].dump().find("is it so"), std::string::npos);

  // A report file that cannot be written fails, but the report was printed first.
  script();
  Outcome lost = kestrove({"research", "is", "it", "so", "--out", "no/such/folder/r.md"});
  EXPECT_EQ(lost.code, 1) << lost.err;
  EXPECT_EQ(lost.out, report + "\n");
  EXPECT_EQ(lost.err.find("Report saved"), std::string::npos) << lost.err;

  // A failing pipeline says so.
  service_->set_script(Json::array({{{"match", "You plan research."}, {"text", "  "}}}));
  Outcome failed = kestrove({"research", "anything"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(failed.err.find("Research failed: ") != std::string::npos) << failed.err;

  // A writing turn that wrote nothing is no report: nothing is saved.
  service_->set_script(Json::array({{{"match", "You plan research."}, {"text", "only angle"}},
                                    {{"match", "Sub-task: research angle"}, {"text", "fact https://e.example/0"}},
                                    {{"match", "adversarial fact-checker"}, {"text", "supported"}},
                                    {{"match", "writing a final briefing"}, {"text", ""}}}));
  Outcome empty = kestrove({"research", "is", "it", "so", "--out", "empty.md"});
  EXPECT_EQ(empty.code, 1);
  EXPECT_NE(empty.err.find("Research failed: no report produced"), std::string::npos) << empty.err;
  EXPECT_EQ(empty.err.find("Report saved"), std::string::npos) << empty.err;
  EXPECT_FALSE(fs::exists(project_ / "empty.md"));
}

TEST_F(Cli, InitRunsOneTaskAndNeedsSignIn) {
  Outcome refused = kestrove({"init"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("Sign in to use Kestrove models"), std::string::npos) << refused.err;
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;

  sign_in_with_token_file();
  service_->set_script(Json::array({{{"text", "Nothing to write."}}}));
  Outcome ran = kestrove({"init"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_NE(ran.out.find("mode=acceptEdits"), std::string::npos) << ran.out;

  // A folder that does not exist is a usage error, before any model call.
  service_->reset();
  Outcome missing = kestrove({"init", "no/such/folder"});
  EXPECT_EQ(missing.code, 2) << missing.err;
  EXPECT_EQ(missing.err, "Error: init: no such folder: no/such/folder\n");
  EXPECT_TRUE(service_->requests().empty());
}

// ---- on a terminal -------------------------------------------------------------

// Runs the program on a pseudo-terminal, answering each expected prompt.
testing::PtyRun on_terminal(const Args& args, std::map<std::string, std::string> env, const fs::path& cwd,
                            const std::vector<std::pair<std::string, std::string>>& talk) {
  env["TERM"] = "dumb";
  env["NO_COLOR"] = "1";
  return testing::run_on_terminal(KESTROVE_PROGRAM, args, env, cwd, talk);
}

TEST_F(Cli, SignInGateOnATerminal) {
  auto env = this->env();
  env.erase("KESTROVE_DEVICE_NAME");
  testing::PtyRun r = on_terminal({}, env, project_,
                         {{"Choose [1]: ", "4"},
                          {"Email: ", "dev@example.com"},
                          {"Password: ", "correct horse battery"},
                          {"Name this device [", "Desk one"},
                          {"Kestrove CLI v0.9.53", "/quit"}});  // the inline front end (a dumb terminal)
  EXPECT_EQ(r.code, 0) << r.screen;
  EXPECT_NE(r.screen.find("Welcome to Kestrove. Let's sign you in."), std::string::npos)
      << r.screen;
  EXPECT_NE(r.screen.find("  4) Email & password"), std::string::npos);
  EXPECT_EQ(r.screen.find("correct horse battery"), std::string::npos) << "the password echoed";
  EXPECT_NE(r.screen.find("Signed in"), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find("Device name: Desk one"), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find("Kestrove CLI v0.9.53"), std::string::npos) << r.screen;
  EXPECT_TRUE(fs::exists(home() / ".kestrove" / "auth.json"));

  // Signed in and named: straight to the front end.
  testing::PtyRun again = on_terminal({}, env, project_, {{"Kestrove CLI v0.9.53", "/quit"}});
  EXPECT_EQ(again.code, 0) << again.screen;
  EXPECT_EQ(again.screen.find("Welcome"), std::string::npos) << again.screen;
  EXPECT_EQ(again.screen.find("Name this device"), std::string::npos) << again.screen;
}

TEST_F(Cli, InterruptAtTheSignInMenuExits130) {
  auto env = this->env();
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (::chdir(project_.c_str()) != 0) _exit(127);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl(KESTROVE_PROGRAM, KESTROVE_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  char buf[4096];
  while (screen.find("Choose [1]: ") == std::string::npos) {
    ssize_t n = ::read(master, buf, sizeof buf);
    ASSERT_GT(n, 0) << screen;
    screen.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGINT);
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
    screen.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status)) << screen;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_NE(screen.find("Interrupted."), std::string::npos) << screen;
}

}  // namespace
}  // namespace kestrove::cli
