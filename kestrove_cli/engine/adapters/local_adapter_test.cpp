// The offline-model adapter: lazy server start through the model service,
// its request shape, and the failures before a server exists.
#include "kestrove_cli/engine/adapters/local_adapter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove_cli/engine/local_models.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/test_env.hpp"

// ctest-label: engine.adapters

namespace kestrove::engine {
namespace {

using testing::FakeService;

// Serves every model from the stand-in service's /v1 endpoint.
class FakeModels : public LocalModelService {
 public:
  explicit FakeModels(std::string base_url) : base_url_(std::move(base_url)) {}

  bool downloaded = true;
  bool fail_start = false;
  std::vector<std::string> checked;
  std::vector<std::string> started;

  bool is_downloaded(std::string_view id) override {
    checked.emplace_back(id);
    model_for(id);  // unknown ids fail as the real service does
    return downloaded;
  }
  std::uint64_t total_size(std::string_view) override { return 0; }
  std::filesystem::path model_path(std::string_view) override { return {}; }
  bool remove_model(std::string_view) override { return false; }
  std::filesystem::path ensure_model(std::string_view, ProgressCb) override { return {}; }
  std::filesystem::path download_server_binary(ProgressCb) override { return {}; }
  LocalServer start_local_server(std::string_view id) override {
    started.emplace_back(id);
    if (fail_start) throw std::runtime_error("llama-server didn't become healthy within 120s.");
    return {base_url_ + "/v1", "qwen2.5-7b-instruct-q4_k_m"};
  }

 private:
  std::string base_url_;
};

class LocalAdapterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new FakeService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    service_->reset();
    models_ = std::make_shared<FakeModels>(service_->base_url());
    install_local_model_service(models_);
    unsetenv("KESTROVE_LOCAL_TEMP");
  }
  void TearDown() override {
    install_local_model_service(nullptr);
    unsetenv("KESTROVE_LOCAL_TEMP");
  }

  static FakeService* service_;
  std::shared_ptr<FakeModels> models_;
};

FakeService* LocalAdapterTest::service_ = nullptr;

TEST_F(LocalAdapterTest, StartsTheServerAtTheFirstTurnAndSendsLocalSampling) {
  setenv("KESTROVE_LOCAL_TEMP", "0.7", 1);
  LocalAdapter a("sys", "local");
  EXPECT_TRUE(models_->started.empty());  // building it starts nothing
  EXPECT_EQ(a.model_path(), "local");

  service_->set_script(Json::array({{{"text", "offline answer"}, {"usage", {{"total_tokens", 9}}}}}));
  a.add_user("hi");
  std::string text;
  TurnResult r = a.run_turn({}, [&](const std::string& t) { text += t; });
  EXPECT_EQ(text, "offline answer");
  EXPECT_EQ(r.stop_reason, "end");
  EXPECT_EQ(a.total_tokens(), 9);
  EXPECT_EQ(models_->checked, std::vector<std::string>{"qwen2.5-7b"});  // the alias resolved
  EXPECT_EQ(models_->started, std::vector<std::string>{"local"});
  EXPECT_EQ(a.model_path(), "qwen2.5-7b-instruct-q4_k_m");

  const Json requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer dummykey");
  const Json& body = requests[0]["body"];
  EXPECT_EQ(body["model"], "qwen2.5-7b-instruct-q4_k_m");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.7);
  EXPECT_DOUBLE_EQ(body["top_p"].get<double>(), 0.9);
  EXPECT_DOUBLE_EQ(body["repeat_penalty"].get<double>(), 1.1);
  EXPECT_EQ(body["stream_options"]["include_usage"], true);

  // The client is kept: no second start.
  service_->set_script(Json::array({{{"text", "again"}}}));
  a.add_user("more");
  a.run_turn({}, [](const std::string&) {});
  EXPECT_EQ(models_->started.size(), 1u);
}

TEST_F(LocalAdapterTest, TemperatureFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    double want;
  } cases[] = {{nullptr, 0.2}, {"0.5", 0.5}, {" 1 ", 1.0}, {"warm", 0.2}, {"0.3x", 0.2}, {"", 0.2}, {"nan", 0.2}, {"1e-1", 0.1}};
  for (const auto& c : cases) {
    if (c.value) setenv("KESTROVE_LOCAL_TEMP", c.value, 1);
    else unsetenv("KESTROVE_LOCAL_TEMP");
    EXPECT_DOUBLE_EQ(local_temperature(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(LocalAdapterTest, FailuresBeforeAServerRunsAndTheNextTurnTriesAgain) {
  LocalAdapter a("sys", "qwen2.5-3b", 100);
  a.add_user("hi");
  models_->downloaded = false;
  try {
    a.run_turn({}, [](const std::string&) {});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "On-device model is still downloading — try again in a moment.");
  }
  // The compaction check needs the model too.
  EXPECT_THROW(a.maybe_compact(100000), std::runtime_error);

  models_->downloaded = true;
  models_->fail_start = true;
  try {
    a.run_turn({}, [](const std::string&) {});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "llama-server didn't become healthy within 120s.");
  }
  EXPECT_EQ(a.dump_messages().size(), 1u);

  models_->fail_start = false;
  service_->set_script(Json::array({{{"text", "up"}}}));
  EXPECT_EQ(a.run_turn({}, [](const std::string&) {}).text, "up");
  EXPECT_EQ(service_->requests()[0]["body"]["max_tokens"], 100);

  install_local_model_service(nullptr);
  LocalAdapter orphan("sys", "local");
  orphan.add_user("hi");
  try {
    orphan.run_turn({}, [](const std::string&) {});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("not available"), std::string::npos) << e.what();
  }
}

TEST_F(LocalAdapterTest, CompactionStartsTheServerAndSummarisesWithoutSampling) {
  LocalAdapter a("sys", "local");
  std::vector<Json> history;
  for (int i = 0; i < 4; ++i) {
    history.push_back({{"role", "user"}, {"content", "q" + std::to_string(i)}});
    history.push_back({{"role", "assistant"}, {"content", "a" + std::to_string(i)}});
  }
  a.restore_messages(history);
  service_->set_script(Json::array({{{"text", "short brief"}}}));
  EXPECT_EQ(a.maybe_compact(1), 4);
  EXPECT_EQ(models_->started.size(), 1u);
  const Json body = service_->requests()[0]["body"];
  EXPECT_EQ(body["model"], "qwen2.5-7b-instruct-q4_k_m");
  EXPECT_EQ(body["max_tokens"], 1500);
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("repeat_penalty"));
  EXPECT_FALSE(body.contains("tools"));
}

}  // namespace
}  // namespace kestrove::engine
