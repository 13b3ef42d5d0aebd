#pragma once
// Test support for the link tests.
#include <chrono>
#include <functional>
#include <thread>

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

}  // namespace kestrove::link::testing_support
