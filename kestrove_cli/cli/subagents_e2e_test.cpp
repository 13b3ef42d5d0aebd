// Sub-agents through the real program: a headless run whose model calls
// `task` twice in one turn.
// ctest-label: e2e
// ctest-label: agents.subagents.e2e
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_env.hpp"

#include "kestrove_cli/agents/git_test_support.hpp"

namespace kestrove::cli {
namespace {

namespace fs = std::filesystem;
using common::Json;
using kestrove::testing::FakeService;
using kestrove::testing::home;
using kestrove::testing::make_dir;
using kestrove::testing::read_text;
using kestrove::testing::write_text;

// Only the main conversation's system prompt lists the skills.
constexpr const char* MAIN = "## Available skills";

Json task(const std::string& description) {
  return {{"name", "task"},
          {"arguments", {{"description", description}, {"prompt", "look into " + description}}}};
}

TEST(SubagentsEndToEnd, TwoTasksInOneTurnReachTheModel) {
  FakeService service;
  kestrove::testing::sign_in_for_tests();
  fs::path project = make_dir("project");
  service.set_script(Json::array({
      {{"match", MAIN}, {"tool_calls", Json::array({task("first angle"), task("second angle")})}},
      {{"match", "Sub-task: first angle"}, {"text", "report one: the parser is in p.c"}, {"delay_ms", 50}},
      {{"match", "Sub-task: second angle"}, {"text", "report two: the lexer is in l.c"}},
      {{"match", MAIN}, {"text", "Both sub-agents reported."}},
  }));

  common::ProcessOptions opt;
  opt.argv = {KESTROVE_PROGRAM, "-p", "study the code"};
  opt.cwd = project.string();
  opt.env_add = {{"HOME", home().string()},
                 {"KESTROVE_API_BASE", service.base_url()},
                 {"KESTROVE_BROWSER", "off"},
                 {"NO_COLOR", "1"}};
  opt.timeout = std::chrono::seconds(60);
  auto r = common::run_process(opt);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string all = r.out + r.err;
  EXPECT_NE(all.find("running 2 sub-agents in parallel"), std::string::npos) << all;
  EXPECT_NE(all.find("first angle"), std::string::npos) << all;
  EXPECT_NE(all.find("[second angle] report two: the lexer is in l.c"), std::string::npos) << all;
  EXPECT_NE(all.find("[first angle] report one: the parser is in p.c"), std::string::npos) << all;
  EXPECT_NE(r.out.find("Both sub-agents reported."), std::string::npos) << r.out;

  // The main conversation's second request carries both reports.
  Json last;
  for (const auto& req : service.requests())
    if (req["body"].dump().find(MAIN) != std::string::npos) last = req;
  const std::string sent = last["body"]["messages"].dump();
  EXPECT_NE(sent.find("report one: the parser is in p.c"), std::string::npos) << sent;
  EXPECT_NE(sent.find("report two: the lexer is in l.c"), std::string::npos) << sent;
}

using agents::testing_git::run_git;

// A run killed while its writing sub-agent works leaves the checkout and
// its branch behind; the next run in the folder keeps the work as a patch,
// removes them and says so.
TEST(SubagentsEndToEnd, TheNextRunTidiesWhatAKilledRunLeft) {
  FakeService service;
  kestrove::testing::sign_in_for_tests();
  const fs::path project = make_dir("project");
  run_git(project, {"init", "-q", "-b", "main"});
  write_text(project / "README", "readme\n");
  run_git(project, {"add", "."});
  run_git(project, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "init"});
  const Json write = {{"name", "write_file"}, {"arguments", {{"path", "delta.txt"}, {"content", "delta work\n"}}}};
  const Json general = {{"name", "task"},
                        {"arguments", {{"description", "delta"}, {"prompt", "write"}, {"subagent_type", "general"}}}};
  service.set_script(Json::array({
      {{"match", MAIN}, {"tool_calls", Json::array({general})}},
      {{"match", "Sub-task: delta"}, {"tool_calls", Json::array({write})}},
      {{"match", "Sub-task: delta"}, {"text", "never arrives"}, {"delay_ms", 120000}},
  }));

  common::ProcessOptions opt;
  opt.argv = {KESTROVE_PROGRAM, "-p", "delegate"};
  opt.cwd = project.string();
  opt.env_add = {{"HOME", home().string()},
                 {"TMPDIR", make_dir("tmp").string()},
                 {"KESTROVE_API_BASE", service.base_url()},
                 {"KESTROVE_BROWSER", "off"},
                 {"NO_COLOR", "1"}};
  std::string error;
  auto killed = common::Child::spawn(opt, {}, &error);
  ASSERT_TRUE(killed) << error;
  // The sub-agent's second turn is asked for once its file was written.
  auto second_turn = [&] {
    int n = 0;
    for (const auto& req : service.requests())
      if (req["body"].dump().find("Sub-task: delta") != std::string::npos) ++n;
    return n >= 2;
  };
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !second_turn() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(second_turn());
  killed->kill_group(SIGKILL);
  killed->wait();
  ASSERT_NE(run_git(project, {"branch", "--list", "kst/*"}), "");
  EXPECT_FALSE(fs::exists(project / "delta.txt"));

  service.set_script(Json::array({{{"match", MAIN}, {"text", "hello again"}}}));
  opt.argv = {KESTROVE_PROGRAM, "-p", "hello"};
  opt.timeout = std::chrono::seconds(60);
  auto next = common::run_process(opt);
  ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
  const std::string said = "removed 1 sub-agent worktree left by a run that ended without cleaning up; "
                           "their changes were kept in ";
  const auto at = next.err.find(said);
  ASSERT_NE(at, std::string::npos) << next.err;
  const std::string rest = next.err.substr(at + said.size());
  const fs::path kept = rest.substr(0, rest.find('\n'));
  EXPECT_NE(read_text(kept).find("+delta work"), std::string::npos) << kept;
  EXPECT_EQ(next.err.find(said, at + 1), std::string::npos) << "said once";
  EXPECT_EQ(run_git(project, {"branch", "--list", "kst/*"}), "");
  EXPECT_EQ(run_git(project, {"worktree", "list", "--porcelain"}).find("kst-wt-"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(home() / "tmp"));
  EXPECT_NE(next.out.find("hello again"), std::string::npos);
}

}  // namespace
}  // namespace kestrove::cli
