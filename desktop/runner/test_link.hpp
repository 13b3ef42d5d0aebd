#pragma once
// Test support (header only): a link that records what the runner sends
// and lets a test wait for it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/runner/link.hpp"
#include "desktop/runner/task_frame.hpp"

namespace kestrove::desktop::runner::testing {

struct Sent {
  std::string event;
  common::Json data;
  std::chrono::steady_clock::time_point at;
};

class RecordingLink : public Link {
 public:
  /// Runs for every emit after it is recorded (may answer an approval).
  std::function<void(const Sent&)> on_emit;
  bool up = true;

  bool emit(std::string_view event, const common::Json& data) override {
    Sent s{std::string(event), sorted_keys(data), std::chrono::steady_clock::now()};
    {
      std::lock_guard lk(mu_);
      sent_.push_back(s);
    }
    cv_.notify_all();
    if (on_emit) on_emit(s);
    return up;
  }

  std::vector<Sent> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::vector<Sent> sent(const std::string& event) {
    std::lock_guard lk(mu_);
    std::vector<Sent> r;
    for (const auto& s : sent_)
      if (s.event == event) r.push_back(s);
    return r;
  }
  /// Waits until an event of that name was sent; its payload, or nullopt.
  std::optional<common::Json> wait_for(const std::string& event,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    std::optional<common::Json> found;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& s : sent_)
        if (s.event == event) {
          found = s.data;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
};

}  // namespace kestrove::desktop::runner::testing
