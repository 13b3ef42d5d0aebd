// Choosing the adapter for a run configuration, and one whole task driven
// through the chosen adapter against the stand-in backend.
#include "kestrove_cli/engine/adapters/factory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove_cli/engine/adapters/kestrove_adapter.hpp"
#include "kestrove_cli/engine/adapters/local_adapter.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/scripted_adapter.hpp"
#include "tests/support/test_env.hpp"

// ctest-label: engine.adapters

namespace kestrove::engine {
namespace {

namespace fs = std::filesystem;

Config config_for(const std::string& model, int max_tokens = 32000) {
  ConfigOptions o;
  o.model = model;
  o.max_tokens = max_tokens;
  o.cwd = testing::home().string();
  return Config(o);
}

void sign_in() {
  testing::write_text(testing::home() / ".kestrove" / "auth.json", R"({"access_token": "tok-e2e"})");
}

TEST(BuildAdapter, OfflineModelsGetTheLocalAdapterWithoutStartingAnything) {
  for (const char* id : {"local", "qwen2.5-vl-3b"}) {
    auto a = build_adapter(config_for(id, 2048), "sys");
    auto* local = dynamic_cast<LocalAdapter*>(a.get());
    ASSERT_NE(local, nullptr) << id;
    EXPECT_EQ(local->model_id(), id);
    EXPECT_EQ(local->max_tokens(), 2048);
    EXPECT_EQ(local->system(), "sys");
  }
}

TEST(BuildAdapter, BackendModelsNeedASignIn) {
  // Even an id the backend does not know asks for a sign-in first.
  for (const char* id : {"kimi-k3", "no-such-model"}) {
    try {
      build_adapter(config_for(id), "sys");
      ADD_FAILURE() << id << ": no error";
    } catch (const NotLoggedIn& e) {
      EXPECT_STREQ(e.what(),
                   "Sign in to use Kestrove models: run `kestrove login` (or `kestrove login --paste` on a "
                   "headless machine).");
    }
  }
  sign_in();
  setenv("KESTROVE_API_BASE", "http://127.0.0.1:9/", 1);
  auto a = build_adapter(config_for("glm-5.3-flash", 1234), "sys");
  unsetenv("KESTROVE_API_BASE");
  auto* backend = dynamic_cast<KestroveAdapter*>(a.get());
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->model_path(), "glm-5.3-flash");
  EXPECT_EQ(backend->max_tokens(), 1234);
  EXPECT_EQ(backend->base_url(), "http://127.0.0.1:9/api/v1/cli");
}

TEST(BuildAdapter, ClaudeModelsUseTheRegisteredFactory) {
  register_anthropic_factory(nullptr);
  try {
    build_adapter(config_for("claude-sonnet-4-6"), "sys");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Claude models are not available"), std::string::npos);
  }

  std::vector<std::string> seen;
  register_anthropic_factory([&](const std::string& system, const std::string& model, const std::string& effort,
                                 int max_tokens) -> std::unique_ptr<Adapter> {
    seen = {system, model, effort, std::to_string(max_tokens)};
    return std::make_unique<testing::ScriptedAdapter>(system);
  });
  Config c = config_for("Claude-Opus-4-8", 5000);
  c.effort = "high";
  auto a = build_adapter(c, "sys");  // no sign-in needed for Claude
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(seen, std::vector<std::string>({"sys", "Claude-Opus-4-8", "high", "5000"}));
  register_anthropic_factory(nullptr);
}

// End to end: a signed-in user, the backend address pointing at the
// stand-in service, a task in which the model writes a file and then answers.
TEST(BuildAdapter, TaskWhereTheModelWritesAFileThenAnswers) {
  testing::FakeService service;
  setenv("KESTROVE_API_BASE", service.base_url().c_str(), 1);
  sign_in();
  const fs::path project = testing::make_dir("project");
  service.set_script(Json::parse(R"([
    {"text": "I'll write the file.",
     "tool_calls": [{"id": "call_w", "name": "write_file",
                     "arguments": {"path": "hello.txt", "content": "hello from the model\n"}}]},
    {"text": "Wrote hello.txt.", "usage": {"total_tokens": 77}}
  ])"));

  auto adapter = build_adapter(config_for("kimi-k3"), "You are a coding assistant.");
  const std::vector<Json> tools = {
      {{"name", "write_file"},
       {"description", "Write a file"},
       {"input_schema",
        {{"type", "object"},
         {"properties", {{"path", {{"type", "string"}}}, {"content", {{"type", "string"}}}}},
         {"required", {"path", "content"}}}}}};

  // The loop's part, in miniature: turns until the model stops calling tools.
  adapter->add_user("Create hello.txt saying hello.");
  std::string shown;
  TurnResult turn;
  for (int step = 0; step < 5; ++step) {
    turn = adapter->run_turn(tools, [&](const std::string& t) { shown += t; });
    if (turn.tool_calls.empty()) break;
    std::vector<ToolOutcome> outcomes;
    for (const auto& call : turn.tool_calls) {
      ASSERT_EQ(call.name, "write_file");
      testing::write_text(project / call.input.at("path").get<std::string>(), call.input.at("content").get<std::string>());
      outcomes.push_back({call.id, "Wrote " + call.input.at("path").get<std::string>(), false});
    }
    adapter->add_tool_results(outcomes);
  }
  unsetenv("KESTROVE_API_BASE");

  EXPECT_EQ(testing::read_text(project / "hello.txt"), "hello from the model\n");
  EXPECT_EQ(turn.stop_reason, "end");
  EXPECT_EQ(turn.text, "Wrote hello.txt.");
  EXPECT_EQ(shown, "I'll write the file.Wrote hello.txt.");

  const Json requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json second = requests[1]["body"]["messages"];
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[3], Json({{"role", "tool"}, {"tool_call_id", "call_w"}, {"name", "write_file"}, {"content", "Wrote hello.txt"}}));
  EXPECT_EQ(requests[1]["headers"]["authorization"], "Bearer tok-e2e");

  const auto dump = adapter->dump_messages();
  ASSERT_EQ(dump.size(), 4u);
  EXPECT_EQ(dump[3], Json({{"role", "assistant"}, {"content", "Wrote hello.txt."}}));
  adapter->close();
  adapter->close();
}

}  // namespace
}  // namespace kestrove::engine
