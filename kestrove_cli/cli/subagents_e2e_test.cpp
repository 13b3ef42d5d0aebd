// Sub-agents through the real program: a headless run whose model calls
// `task` twice in one turn.
// ctest-label: e2e
// ctest-label: agents.subagents.e2e
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::cli {
namespace {

namespace fs = std::filesystem;
using common::Json;
using kestrove::testing::FakeService;
using kestrove::testing::home;
using kestrove::testing::make_dir;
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

}  // namespace
}  // namespace kestrove::cli
