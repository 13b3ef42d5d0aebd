#pragma once
// Test helpers for sub-agents that talk to the stand-in service: one
// service per test suite, a signed-in HOME, and readers of its request log
// (conversations are told apart by their system prompt's sub-task line).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrove_cli/agents/delegation.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::agents::testing_service {

using engine::Json;

/// The system prompt of a recorded chat request ("" when none).
inline std::string system_of(const Json& request) {
  const Json& body = request["body"];
  if (!body.is_object() || !body.contains("messages")) return {};
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "system" && m["content"].is_string()) return m["content"];
  return {};
}

/// The first user message of a recorded chat request ("" when none).
inline std::string first_user(const Json& request) {
  const Json& body = request["body"];
  if (!body.is_object() || !body.contains("messages")) return {};
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "user" && m["content"].is_string()) return m["content"];
  return {};
}

/// The chat requests whose system prompt holds part ("Sub-task: <d>" for a
/// sub-agent described d), oldest first; every chat request when empty.
inline std::vector<Json> chat_requests(kestrove::testing::FakeService& service,
                                       const std::string& part = "") {
  std::vector<Json> out;
  for (const auto& r : service.requests()) {
    if (r.value("path", "") != "/api/v1/cli/chat/completions") continue;
    if (!part.empty() && system_of(r).find(part) == std::string::npos) continue;
    out.push_back(r);
  }
  return out;
}

/// The chat requests of the sub-agent described description, oldest first.
inline std::vector<Json> subagent_requests(kestrove::testing::FakeService& service,
                                           const std::string& description) {
  return chat_requests(service, "Sub-task: " + description);
}

/// A scripted turn served only to the sub-agent described description.
inline Json turn(const std::string& description, Json body) {
  body["match"] = "Sub-task: " + description;
  return body;
}

/// A configuration on the backend's kimi-k3 in cwd.
inline engine::Config config_for(const std::filesystem::path& cwd, const std::string& mode = "auto") {
  engine::ConfigOptions o;
  o.model = "kimi-k3";
  o.cwd = cwd.string();
  o.permission_mode = mode;
  return engine::Config(o);
}

/// One stand-in service for the suite; each test starts signed in with an
/// empty script and checks that no sub-agent thread outlives it.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new kestrove::testing::FakeService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    service_->reset();
    kestrove::testing::write_text(
        kestrove::testing::home() / ".kestrove" / "auth.json",
        R"({"access_token": "t", "refresh_token": "r", "expires_at": 4102444800})");
    ::setenv("KESTROVE_API_BASE", service_->base_url().c_str(), 1);
  }
  void TearDown() override {
    EXPECT_TRUE(wait_for_subagent_threads(std::chrono::seconds(60)));
    ::unsetenv("KESTROVE_API_BASE");
  }

  static inline kestrove::testing::FakeService* service_ = nullptr;
};

}  // namespace kestrove::agents::testing_service
