// ctest-label: offline.server
#include "kestrove_cli/offline/local_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/process_util.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::offline {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class Servers : public ::testing::Test {
 protected:
  void SetUp() override {
    kestrove::testing::become_subreaper();
    OfflineSettings s;
    s.home = kestrove::testing::home() / "offline";
    s.models = builtin_models();
    // Tiny stand-ins for the model files, recorded with their own sizes.
    for (auto& [id, model_spec] : s.models) {
      model_spec.size = 4;
      if (model_spec.mmproj) model_spec.mmproj->size = 2;
    }
    settings_ = s;
    record_ = kestrove::testing::home() / "record.jsonl";
    env_.set("FAKE_LLAMA_RECORD", record_.c_str());
    env_.set("KESTROVE_LLAMA_SERVER", FAKE_LLAMA_SERVER);
    for (const char* v : {"FAKE_LLAMA_EXIT", "FAKE_LLAMA_SIGNAL", "FAKE_LLAMA_HANG", "FAKE_LLAMA_IGNORE_TERM",
                          "FAKE_LLAMA_HEALTH_DELAY_MS", "KESTROVE_LOCAL_NGL", "KESTROVE_LOCAL_CTX",
                          "KESTROVE_LOCAL_DEBUG"})
      env_.set(v, nullptr);
  }
  void place(const std::string& id) {
    ModelStore store(settings_);
    kestrove::testing::write_text(store.model_path(id), "gguf");
    if (auto p = store.mmproj_path(id)) kestrove::testing::write_text(*p, "mm");
  }
  // The command lines the stand-in was started with, in order.
  std::vector<std::vector<std::string>> starts() {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line);
      if (j.contains("argv")) out.push_back(j["argv"].get<std::vector<std::string>>());
    }
    return out;
  }

  kestrove::testing::ScopedEnv env_;
  OfflineSettings settings_;
  fs::path record_;
};

TEST_F(Servers, CommandLineAddressAndName) {
  ModelStore store(settings_);
  struct Row {
    const char* id;
    const char* ngl;  // KESTROVE_LOCAL_NGL, nullptr for unset
    std::string ngl_arg;
    bool mmproj;
  };
  for (const Row& r : std::vector<Row>{{"local", nullptr, "999", false},
                                       {"qwen2.5-3b", "0", "0", false},
                                       {"qwen2.5-vl-3b", " 12", " 12", true}}) {
    SCOPED_TRACE(r.id);
    env_.set("KESTROVE_LOCAL_NGL", r.ngl);
    LocalServer server(store.model_path(r.id), "/opt/llama-server", default_ctx(store, r.id),
                       store.mmproj_path(r.id), 8123);
    std::vector<std::string> expected{"/opt/llama-server", "--model", store.model_path(r.id).string(),
                                      "--host", "127.0.0.1", "--port", "8123", "--ctx-size", "32768",
                                      "-ngl", r.ngl_arg, "--jinja"};
    if (r.mmproj) {
      expected.push_back("--mmproj");
      expected.push_back(store.mmproj_path(r.id)->string());
    }
    EXPECT_EQ(server.args(), expected);
    EXPECT_EQ(server.base_url(), "http://127.0.0.1:8123/v1");
  }
  LocalServer local(store.model_path("local"), "x", 2048, std::nullopt);
  EXPECT_EQ(local.model_name(), "Qwen2.5-7B-Instruct-Q4_K_M");
  EXPECT_GT(local.port, 0);
}

TEST_F(Servers, ContextSize) {
  ModelStore store(settings_);
  struct Row {
    const char* value;
    int ctx;
  };
  for (const Row& r : std::vector<Row>{{nullptr, 32768}, {"1000", 2048}, {"65536", 65536}, {"abc", 32768},
                                       {"", 32768}, {" 4096 ", 4096}, {"-5", 2048}}) {
    env_.set("KESTROVE_LOCAL_CTX", r.value);
    EXPECT_EQ(default_ctx(store, "qwen2.5-3b"), r.ctx) << (r.value ? r.value : "(unset)");
  }
  env_.set("KESTROVE_LOCAL_CTX", nullptr);
  EXPECT_EQ(default_ctx(store), 32768);
  EXPECT_EQ(default_ctx(store, "no-such-model"), 32768);
}

TEST_F(Servers, StartWaitsForHealthAndReusesTheRunningServer) {
  env_.set("FAKE_LLAMA_HEALTH_DELAY_MS", "900");
  auto server = std::make_shared<LocalServer>(kestrove::testing::home() / "m.gguf", FAKE_LLAMA_SERVER,
                                              2048, std::nullopt);
  server->poll = 100ms;
  const auto t0 = std::chrono::steady_clock::now();
  server->start(20s);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 800ms);
  EXPECT_TRUE(server->healthy());
  const int pid = server->pid();
  EXPECT_TRUE(alive(pid));
  server->start(20s);
  EXPECT_EQ(server->pid(), pid);
  EXPECT_EQ(starts().size(), 1u);
  server->stop();
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(server->pid(), -1);
  server->stop();  // twice is harmless
  LocalServer never(kestrove::testing::home() / "m.gguf", FAKE_LLAMA_SERVER, 2048, std::nullopt);
  never.stop();
}

TEST_F(Servers, FailedStartsGiveTheirTexts) {
  struct Row {
    const char* var;
    const char* value;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"FAKE_LLAMA_EXIT", "3",
       "llama-server exited early (code 3). Re-run with KESTROVE_LOCAL_DEBUG=1 to see why."},
      {"FAKE_LLAMA_SIGNAL", "9",
       "llama-server exited early (code -9). Re-run with KESTROVE_LOCAL_DEBUG=1 to see why."},
      {"FAKE_LLAMA_HANG", "1", "llama-server didn't become healthy within 2s."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.var);
    env_.set(r.var, r.value);
    auto server = std::make_shared<LocalServer>(kestrove::testing::home() / "m.gguf", FAKE_LLAMA_SERVER,
                                                2048, std::nullopt);
    server->poll = 100ms;
    try {
      server->start(2s);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
    }
    EXPECT_FALSE(server->running());
    env_.set(r.var, nullptr);
  }
  // A program that cannot be executed: the spawn error.
  auto missing = std::make_shared<LocalServer>(kestrove::testing::home() / "m.gguf",
                                               kestrove::testing::home() / "no-server", 2048, std::nullopt);
  try {
    missing->start(2s);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot start"), std::string::npos) << e.what();
  }
  for (const auto& start : starts()) EXPECT_EQ(start[0], FAKE_LLAMA_SERVER);
}

TEST_F(Servers, StopEscalatesToSigkill) {
  env_.set("FAKE_LLAMA_IGNORE_TERM", "1");
  auto server = std::make_shared<LocalServer>(kestrove::testing::home() / "m.gguf", FAKE_LLAMA_SERVER,
                                              2048, std::nullopt);
  server->poll = 100ms;
  server->stop_grace = 500ms;
  server->start(20s);
  const int pid = server->pid();
  const auto t0 = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 450ms);
  EXPECT_FALSE(alive(pid));
}

TEST_F(Servers, RegistryKeepsOneServerPerModelFile) {
  place("qwen2.5-7b");
  ModelStore store(settings_);
  ServerRegistry registry(store);
  registry.configure = [](LocalServer& s) { s.poll = 50ms; };

  // "local" and its model share one server, also when asked at once.
  std::vector<std::shared_ptr<LocalServer>> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { got[i] = registry.start_local_server(i % 2 ? "local" : "qwen2.5-7b"); });
  for (auto& t : threads) t.join();
  for (auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(got[0]->model_name(), "Qwen2.5-7B-Instruct-Q4_K_M");

  // An ended server is replaced by a new record on a new port.
  const int old_port = got[0]->port;
  ::kill(got[0]->pid(), SIGKILL);
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       got[0]->running() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  auto fresh = registry.start_local_server("local");
  EXPECT_NE(fresh, got[0]);
  EXPECT_NE(fresh->port, old_port);
  EXPECT_TRUE(fresh->healthy());
  EXPECT_EQ(starts().size(), 2u);

  const int pid = fresh->pid();
  registry.stop_all();
  EXPECT_FALSE(alive(pid));
}

TEST_F(Servers, MissingModelFailsBeforeLookingForTheServer) {
  env_.set("KESTROVE_LLAMA_SERVER", nullptr);
  env_.set("PATH", "/nonexistent");
  ModelStore store(settings_);
  ServerRegistry registry(store);
  try {
    registry.start_local_server("local");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), std::string(NOT_DOWNLOADED));
  }
  // Downloaded but no server program anywhere: the program lookup's error,
  // and nothing registered.
  place("qwen2.5-3b");
  settings_.release_api_base = "http://127.0.0.1:9";
  ModelStore offline(settings_);
  ServerRegistry second(offline);
  try {
    second.start_local_server("qwen2.5-3b");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), install_hint(""));
  }
  EXPECT_TRUE(starts().empty());
}

}  // namespace
}  // namespace kestrove::offline
