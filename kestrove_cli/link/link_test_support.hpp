#pragma once
// Test support for the link tests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "kestrove_cli/account/auth.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::link::testing_support {

/// Polls pred every 20 ms until it holds or timeout passes; its last answer.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

/// Whether the stand-in service's relay can run (its socket.io package is
/// installed); the failure says how to install it.
inline ::testing::AssertionResult relay_stand_in_installed() {
  if (std::filesystem::exists(kestrove::testing::source_dir() / "tests" / "fake_service" / "node_modules" /
                              "socket.io" / "package.json"))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "run `npm ci` in tests/fake_service (scripts/install-deps does)";
}

/// Points this process's backend and sign-in at service until env goes.
inline void use_stand_in(const kestrove::testing::FakeService& service, kestrove::testing::ScopedEnv& env) {
  env.set("KESTROVE_TWI_ISSUER", service.base_url().c_str());
  env.set("KESTROVE_API_BASE", service.base_url().c_str());
  account::reload_auth_settings();
}

/// use_stand_in, then signs in as the stand-in's user.
inline void sign_in_at(const kestrove::testing::FakeService& service, kestrove::testing::ScopedEnv& env) {
  use_stand_in(service, env);
  account::login_password("dev@example.com", "correct horse battery");
}

}  // namespace kestrove::link::testing_support
