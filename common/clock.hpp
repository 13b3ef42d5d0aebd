#pragma once
// Time as waiting code sees it: a monotonic "now" and a sleep. The agent
// loop and the request repeats wait through this seam, so tests can run a
// whole back-off schedule without sleeping.
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrove::common {

/// A monotonic clock with a sleep. Implementations are thread-safe.
class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  /// The current time; never goes backwards.
  virtual TimePoint now() const = 0;
  /// Blocks the calling thread for about d (a fake returns at once).
  virtual void sleep_for(Duration d) = 0;
};

/// The real clock: std::chrono::steady_clock and std::this_thread::sleep_for.
class SystemClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
};

/// The process-wide real clock.
inline Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

/// A clock for tests: time stands still until sleep_for (or advance) moves
/// it; every sleep is recorded. An optional hook runs after each sleep, on
/// the sleeping thread, outside the lock (e.g. to cancel after the n-th
/// slice). Thread-safe.
class ManualClock : public Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleep_for(Duration d) override {
    std::function<void(Duration)> hook;
    {
      std::lock_guard lock(mu_);
      now_ += std::max(d, Duration::zero());
      sleeps_.push_back(d);
      hook = on_sleep_;
    }
    if (hook) hook(d);
  }
  /// Moves time forward without recording a sleep.
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  /// Every sleep so far, in order.
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  void set_on_sleep(std::function<void(Duration)> hook) {
    std::lock_guard lock(mu_);
    on_sleep_ = std::move(hook);
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_{};
  std::vector<Duration> sleeps_;
  std::function<void(Duration)> on_sleep_;
};

}  // namespace kestrove::common
