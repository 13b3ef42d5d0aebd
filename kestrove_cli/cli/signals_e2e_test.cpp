// The `kestrove` program on a pseudo-terminal, stopped as a user stops it:
// Ctrl-C typed once or twice, SIGTERM, and the terminal closing (SIGHUP),
// while the agent runs a shell command. Nothing the program started may be
// left running: the test lists every process of the terminal's session,
// since commands run in process groups of their own.
// ctest-label: e2e
// ctest-label: e2e.signals
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_service.hpp"
#include "tests/support/process_util.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/service_suite.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::cli {
namespace {

namespace fs = std::filesystem;
using common::Json;
using kestrove::testing::FakeService;
using kestrove::testing::home;
using kestrove::testing::live_session_members;
using kestrove::testing::make_dir;
using kestrove::testing::write_text;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until) return false;
    kestrove::testing::reap_ended_children();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The program running on a pseudo-terminal of its own (it leads a new
// session whose id is its pid).
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const fs::path& cwd) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (::chdir(cwd.c_str()) != 0) _exit(127);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::setenv("TERM", "dumb", 1);
      ::setenv("NO_COLOR", "1", 1);
      std::vector<char*> argv{const_cast<char*>(KESTROVE_PROGRAM)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(KESTROVE_PROGRAM, argv.data());
      _exit(127);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  pid_t pid() const { return pid_; }
  const std::string& screen() const { return screen_; }

  // Reads until text is on the screen; false on time-out or when the
  // program has ended.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 30s) {
    const auto until = Clock::now() + limit;
    while (screen_.find(text) == std::string::npos) {
      if (Clock::now() > until || !read_some(200)) return false;
    }
    return true;
  }

  void type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Closing the terminal hangs it up: the program gets SIGHUP.
  void hang_up() {
    ::close(master_);
    master_ = -1;
  }

  // Reads the rest of the screen and waits for the exit; the exit status,
  // or 128 + signal when a signal ended it, or nullopt after limit.
  std::optional<int> finish(std::chrono::milliseconds limit = 30s) {
    const auto until = Clock::now() + limit;
    while (!status_ && Clock::now() < until) {
      if (master_ >= 0) read_some(50);
      else std::this_thread::sleep_for(20ms);
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (status_ && master_ >= 0) {
      while (read_some(50)) {
      }
    }
    return status_;
  }

 private:
  bool read_some(int timeout_ms) {
    if (master_ < 0) return false;
    pollfd p{master_, POLLIN, 0};
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc <= 0) return rc == 0;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once every process has let go of the terminal
    screen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
  std::optional<int> status_;
};

class Signals : public kestrove::testing::ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    kestrove::testing::become_subreaper();
    ServiceSuite::SetUpTestSuite();
  }
  void SetUp() override {
    ServiceSuite::SetUp();
    kestrove::testing::sign_in_for_tests();
  }

  std::map<std::string, std::string> env() const { return kestrove::testing::service_env_vars(*service_); }

  static Json command_turn(const std::string& command, bool background = false) {
    Json args = {{"command", command}};
    if (background) args["background"] = true;
    return {{"tool_calls", Json::array({{{"name", "run_command"}, {"arguments", args}}})}};
  }

  // A headless run whose model starts a long background shell and then a
  // foreground command that would leave a marker after 30 s.
  std::unique_ptr<TerminalRun> start_long_command() {
    service_->set_script(Json::array({command_turn("sleep 300", true),
                                      command_turn("sleep 30; touch marker"),
                                      {{"text", "never reached"}}}));
    auto run = std::make_unique<TerminalRun>(
        std::vector<std::string>{"-p", "--unattended", "run the slow job"}, env(), project_);
    EXPECT_TRUE(run->wait_for("sleep 30; touch marker")) << run->screen();
    // The command is under way once its sleep is.
    EXPECT_TRUE(eventually([&] { return live_session_members(run->pid()).size() >= 4; }, 10s))
        << run->screen();
    return run;
  }

  void expect_nothing_left(TerminalRun& run) {
    EXPECT_TRUE(eventually([&] { return live_session_members(run.pid()).empty(); }, 5s))
        << live_session_members(run.pid()).size() << " process(es) left behind\n"
        << run.screen();
    EXPECT_FALSE(fs::exists(project_ / "marker"));
  }

  fs::path project_ = make_dir("project");
};

TEST_F(Signals, OneCtrlCStopsTheCommandAndTheRun) {
  auto run = start_long_command();
  run->type("\x03");
  std::optional<int> status = run->finish(20s);
  ASSERT_TRUE(status) << "still running 20 s after Ctrl-C\n" << run->screen();
  EXPECT_EQ(*status, 130) << run->screen();
  EXPECT_NE(run->screen().find("ERROR: command interrupted: sleep 30; touch marker"),
            std::string::npos)
      << run->screen();
  EXPECT_NE(run->screen().find("Interrupted."), std::string::npos) << run->screen();
  expect_nothing_left(*run);
  // The interrupted call was not followed by another model turn.
  EXPECT_EQ(service_->requests().size(), 2u);
}

// A sub-agent's command belongs to the run: one Ctrl-C ends it and what it
// started, as it ends the agent's own.
TEST_F(Signals, OneCtrlCStopsASubagentsCommand) {
  Json sub = command_turn("sleep 30 & sleep 30; touch marker");
  sub["match"] = "Sub-task: slow job";
  service_->set_script(Json::array(
      {{{"tool_calls", Json::array({{{"name", "task"},
                                     {"arguments", {{"description", "slow job"}, {"subagent_type", "general"},
                                                    {"prompt", "run it"}}}}})}},
       sub,
       {{"text", "never reached"}, {"match", "Sub-task: slow job"}}}));
  auto run = std::make_unique<TerminalRun>(std::vector<std::string>{"-p", "--unattended", "delegate the slow job"},
                                           env(), project_);
  // The sub-agent's two sleeps are under way.
  ASSERT_TRUE(eventually([&] { return live_session_members(run->pid()).size() >= 4; }, 30s)) << run->screen();
  run->type("\x03");
  std::optional<int> status = run->finish(20s);
  ASSERT_TRUE(status) << "still running 20 s after Ctrl-C\n" << run->screen();
  EXPECT_EQ(*status, 130) << run->screen();
  EXPECT_NE(run->screen().find("(sub-agent cancelled)"), std::string::npos) << run->screen();
  expect_nothing_left(*run);
}

TEST_F(Signals, TwoCtrlCsInARowLeaveNothingBehind) {
  auto run = start_long_command();
  run->type("\x03\x03");
  std::optional<int> status = run->finish(20s);
  ASSERT_TRUE(status) << run->screen();
  EXPECT_EQ(*status, 130) << run->screen();
  expect_nothing_left(*run);
}

TEST_F(Signals, TerminationAndHangUpStopTheRunCleanly) {
  struct Case {
    const char* name;
    int expected;
  };
  for (const Case& c : {Case{"SIGTERM", 143}, Case{"SIGHUP", 129}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home() / ".kestrove" / "sessions");
    auto run = start_long_command();
    if (c.expected == 143)
      ::kill(run->pid(), SIGTERM);
    else
      run->hang_up();
    std::optional<int> status = run->finish(20s);
    ASSERT_TRUE(status) << run->screen();
    EXPECT_EQ(*status, c.expected) << run->screen();
    expect_nothing_left(*run);
    // The interrupt path saved the session before the program ended.
    std::error_code ec;
    EXPECT_FALSE(fs::is_empty(home() / ".kestrove" / "sessions", ec) || ec);
  }
}

// A command's child that leaves its process group and session (setsid) is
// still ended when a stop ends the program.
TEST_F(Signals, EscapedGrandchildrenEndWithTheProgram) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    fs::remove(project_ / "escaped.pid");
    service_->set_script(Json::array(
        {command_turn("setsid sh -c 'echo $$ > escaped.pid; exec sleep 300' & sleep 30"),
         {{"text", "never reached"}}}));
    TerminalRun run(std::vector<std::string>{"-p", "--unattended", "start it"}, env(), project_);
    ASSERT_TRUE(eventually(
        [&] {
          return fs::exists(project_ / "escaped.pid") &&
                 !kestrove::testing::read_text(project_ / "escaped.pid").empty();
        },
        20s))
        << run.screen();
    const pid_t escaped = std::stoi(kestrove::testing::read_text(project_ / "escaped.pid"));
    ASSERT_NE(::getsid(escaped), ::getsid(run.pid()));
    if (sig == SIGINT)
      run.type("\x03");
    else if (sig == SIGTERM)
      ::kill(run.pid(), SIGTERM);
    else
      run.hang_up();
    std::optional<int> status = run.finish(30s);
    ASSERT_TRUE(status) << run.screen();
    EXPECT_EQ(*status, 128 + sig) << run.screen();
    // It leads a session of its own: that session has nobody left alive.
    EXPECT_TRUE(eventually([&] { return live_session_members(escaped).empty(); }, 10s))
        << "the setsid child " << escaped << " outlived the program";
    ::kill(escaped, SIGKILL);
  }
}

// A process below the program before it started (a shell's background job,
// the shell then exec'ing the program) is not the program's to end at exit;
// what the program started and adopted still ends with it.
TEST_F(Signals, TheExitSweepLeavesWhatWasThereBeforeTheProgram) {
  service_->set_script(Json::array(
      {command_turn("setsid sh -c 'echo $$ > escaped.pid; exec sleep 300' &"), {{"text", "all started"}}}));
  const std::map<std::string, std::string> vars = env();
  const pid_t shell = ::fork();
  if (shell == 0) {
    if (::chdir(project_.c_str()) != 0) _exit(127);
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl("/bin/sh", "sh", "-c", "sleep 300 & echo $! > before.pid; exec \"$0\" -p --unattended 'start it'",
            KESTROVE_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(shell, 0);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(shell, &status, WNOHANG) == shell; }, 60s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto live = [](pid_t pid) {
    std::string stat = kestrove::testing::read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  ASSERT_TRUE(fs::exists(project_ / "before.pid"));
  ASSERT_TRUE(fs::exists(project_ / "escaped.pid"));
  const pid_t before = std::stoi(kestrove::testing::read_text(project_ / "before.pid"));
  const pid_t escaped = std::stoi(kestrove::testing::read_text(project_ / "escaped.pid"));
  // The control: what the program started, though it left its session, went.
  EXPECT_TRUE(eventually([&] { return !live(escaped); }, 10s)) << "the setsid child outlived the program";
  EXPECT_TRUE(live(before)) << "the job that was there before the program was ended";
  ::kill(before, SIGKILL);
  ::kill(escaped, SIGKILL);
  kestrove::testing::reap_ended_children();
}

// A stop ends a slow PreToolUse hook at once: the run does not wait out
// the hook's time limit, and the call it guarded does not run.
TEST_F(Signals, AStopEndsARunningHookAtOnce) {
  write_text(project_ / ".kestrove" / "settings.json",
             R"({"hooks": {"PreToolUse": [{"command": "echo $$ > hook.pid; sleep 40"}]}})");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    fs::remove(project_ / "hook.pid");
    service_->set_script(Json::array({command_turn("touch marker"), {{"text", "never reached"}}}));
    TerminalRun run(std::vector<std::string>{"-p", "--unattended", "make the marker"}, env(), project_);
    ASSERT_TRUE(eventually([&] { return fs::exists(project_ / "hook.pid"); }, 20s)) << run.screen();
    const auto stopped = Clock::now();
    if (sig == SIGINT)
      run.type("\x03");
    else if (sig == SIGTERM)
      ::kill(run.pid(), SIGTERM);
    else
      run.hang_up();
    std::optional<int> status = run.finish(30s);
    ASSERT_TRUE(status) << run.screen();
    EXPECT_LT(Clock::now() - stopped, 30s);
    EXPECT_EQ(*status, 128 + sig) << run.screen();
    expect_nothing_left(run);
  }
}

// A stop during a hook of the session's start or end does not wait out the
// hook (sleep 40), and what the hook started in a session of its own ends.
TEST_F(Signals, AStopEndsSessionHooksAndWhatTheyStarted) {
  for (const char* event : {"SessionStart", "Stop", "SessionEnd"}) {
    write_text(project_ / ".kestrove" / "settings.json",
               std::string(R"({"hooks": {")") + event +
                   R"(": [{"command": "setsid sh -c 'echo $$ > esc.pid; exec sleep 300' & echo $$ > hook.pid; sleep 40"}]}})");
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(event) + " / " + std::to_string(sig));
      fs::remove(project_ / "hook.pid");
      fs::remove(project_ / "esc.pid");
      service_->set_script(Json::array({{{"text", "hello"}}}));
      TerminalRun run(std::vector<std::string>{"-p", "--unattended", "say hello"}, env(), project_);
      ASSERT_TRUE(eventually([&] { return !kestrove::testing::read_trimmed(project_ / "esc.pid").empty(); }, 20s))
          << run.screen();
      const pid_t escaped = std::stoi(kestrove::testing::read_trimmed(project_ / "esc.pid"));
      const auto stopped = Clock::now();
      if (sig == SIGINT)
        run.type("\x03");
      else if (sig == SIGTERM)
        ::kill(run.pid(), SIGTERM);
      else
        run.hang_up();
      std::optional<int> status = run.finish(30s);
      ASSERT_TRUE(status) << run.screen();
      EXPECT_LT(Clock::now() - stopped, 20s);
      EXPECT_TRUE(eventually([&] { return live_session_members(escaped).empty(); }, 10s))
          << "the hook's setsid child " << escaped << " outlived the stop";
      ::kill(escaped, SIGKILL);
    }
  }
}

TEST_F(Signals, CtrlCAtAnApprovalRefusesThatCallOnly) {
  service_->set_script(Json::array({command_turn("echo should-not-run"),
                                    {{"text", "Understood, I will not run it."}}}));
  TerminalRun run({"-p", "--default", "say hi"}, env(), project_);
  ASSERT_TRUE(run.wait_for("? [y/N] ")) << run.screen();
  run.type("\x03");
  std::optional<int> status = run.finish(30s);
  ASSERT_TRUE(status) << run.screen();
  EXPECT_EQ(*status, 0) << run.screen();
  EXPECT_NE(run.screen().find("Understood, I will not run it."), std::string::npos) << run.screen();
  EXPECT_NE(run.screen().find("✓ done"), std::string::npos) << run.screen();
  EXPECT_EQ(run.screen().find("Interrupted."), std::string::npos) << run.screen();
  // A refusal by the user shows nothing further on the console.
  EXPECT_EQ(run.screen().find("User declined"), std::string::npos) << run.screen();
  auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1]["body"]["messages"].back().dump().find("User declined this action"),
            std::string::npos);
  EXPECT_EQ(run.screen().find("should-not-run\r\n"), std::string::npos) << run.screen();
}

}  // namespace
}  // namespace kestrove::cli
