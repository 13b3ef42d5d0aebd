// An agent built with the tool suite's pieces: the built-in tools and a real
// MCP server are offered and run, and close stops the server and the
// folder's background shells.
// ctest-label: engine.agent
#include "kestrove_cli/tools/agent_wiring.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/process.hpp"
#include "kestrove_cli/tools/registry.hpp"
#include "kestrove_cli/tools/shell.hpp"
#include "tests/support/recording_ui.hpp"
#include "tests/support/scripted_adapter.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tools {
namespace {

namespace fs = std::filesystem;
using engine::Json;
using testing::ScriptedTurn;

// Live processes whose environment holds KESTROVE_MCP_TEST_MARK=mark.
int count_marked(const std::string& mark) {
  const std::string needle = "KESTROVE_MCP_TEST_MARK=" + mark;
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string env = ss.str();
    for (std::size_t pos = 0; pos < env.size();) {
      std::size_t end = env.find('\0', pos);
      if (end == std::string::npos) end = env.size();
      if (env.compare(pos, end - pos, needle) == 0) {
        ++count;
        break;
      }
      pos = end + 1;
    }
  }
  return count;
}

bool eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(AgentWiring, ToolsServersAndShellsLiveFromRunToClose) {
  const std::string node = common::which("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  const fs::path cwd = testing::make_dir("proj");
  const std::string mark = "wiring-" + std::to_string(::getpid());
  const char* path_var = std::getenv("PATH");
  Json servers = {
      {"fake",
       {{"command", node},
        {"args", {(testing::source_dir() / "tests/fixtures/mcp/fake_server.js").string()}},
        {"env", {{"KESTROVE_MCP_TEST_MARK", mark}, {"PATH", path_var ? path_var : "/usr/bin"}}}}},
      {"broken", {{"command", (cwd / "no-such-server").string()}}}};
  testing::write_text(cwd / ".kestrove/mcp.json", Json{{"mcpServers", servers}}.dump());

  engine::ConfigOptions o;
  o.cwd = cwd.string();
  o.browser = false;
  o.permission_mode = "auto";
  o.task = "use the tools";
  engine::SharedConfig config{engine::Config(o)};
  const std::string folder = config.snapshot().cwd.string();
  testing::RecordingUI ui;
  testing::ScriptedAdapter* model = nullptr;
  engine::AgentDeps deps;
  deps.adapter_factory = [&](const engine::Config&, const std::string& system) {
    auto a = std::make_unique<testing::ScriptedAdapter>(system);
    a->push(ScriptedTurn::calls(
        {{"c1", "mcp__fake__echo", {{"text", "hi there"}}},
         {"c2", "run_command", {{"command", "sleep 30"}, {"background", true}}}}));
    a->push(ScriptedTurn::text("done"));
    model = a.get();
    return std::unique_ptr<engine::Adapter>(std::move(a));
  };
  auto agent = engine::make_agent(config, ui, agent_deps(std::move(deps)));
  ASSERT_EQ(agent->run(), 0);

  std::vector<std::string> statuses;
  for (const auto& s : ui.named("status")) statuses.push_back(s["msg"]);
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], "MCP connected: fake (15 tools)");
  EXPECT_EQ(statuses[1].rfind("MCP broken failed: ", 0), 0u) << statuses[1];

  // Built-in tools first, then the server's.
  auto offered = model->turns().at(0).tool_names();
  ASSERT_EQ(offered.size(), TOOLS.size() + 15);
  EXPECT_EQ(offered.front(), TOOLS.front().name);
  EXPECT_EQ(offered[TOOLS.size()], "mcp__fake__echo");

  auto results = model->tool_results().at(0);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].content, "hi there");
  const std::string started = results[1].content;
  ASSERT_EQ(started.rfind("Started in background as ", 0), 0u) << started;
  std::string shell_id = started.substr(25, started.find('.') - 25);
  EXPECT_EQ(bash_output(folder, {{"shell_id", shell_id}}).rfind("[" + shell_id + "] running", 0),
            0u);
  EXPECT_GT(count_marked(mark), 0);

  agent->close();
  EXPECT_EQ(bash_output(folder, {{"shell_id", shell_id}}),
            "ERROR: no background shell '" + shell_id + "'");
  EXPECT_TRUE(eventually([&] { return count_marked(mark) == 0; }));
}

TEST(AgentWiring, AServerThatNeverAnswersIsNamedByTheStartTimeOutFromTheEnvironment) {
  const fs::path cwd = testing::make_dir("proj-silent");
  const std::string mark = "wiring-silent-" + std::to_string(::getpid());
  // Reads its input and never answers.
  Json servers = {{"silent",
                   {{"command", "/bin/sh"},
                    {"args", {"-c", "while read -r line; do :; done"}},
                    {"env", {{"KESTROVE_MCP_TEST_MARK", mark}}}}}};
  testing::write_text(cwd / ".kestrove/mcp.json", Json{{"mcpServers", servers}}.dump());
  ::setenv("KESTROVE_MCP_START_TIMEOUT_MS", "1500", 1);

  engine::ConfigOptions o;
  o.cwd = cwd.string();
  o.browser = false;
  o.task = "hello";
  engine::SharedConfig config{engine::Config(o)};
  testing::RecordingUI ui;
  engine::AgentDeps deps;
  deps.adapter_factory = [&](const engine::Config&, const std::string& system) {
    auto a = std::make_unique<testing::ScriptedAdapter>(system);
    a->push(ScriptedTurn::text("hi"));
    return std::unique_ptr<engine::Adapter>(std::move(a));
  };
  auto agent = engine::make_agent(config, ui, agent_deps(std::move(deps)));
  ::unsetenv("KESTROVE_MCP_START_TIMEOUT_MS");
  ASSERT_EQ(agent->run(), 0);
  std::vector<std::string> statuses;
  for (const auto& s : ui.named("status")) statuses.push_back(s["msg"]);
  EXPECT_EQ(statuses, std::vector<std::string>{
                          "MCP silent failed: the server did not start within 1500 ms (no answer to initialize)"});
  EXPECT_TRUE(eventually([&] { return count_marked(mark) == 0; }));
  agent->close();
}

}  // namespace
}  // namespace kestrove::tools
