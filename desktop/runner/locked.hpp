#pragma once
// A value reachable only under its own lock.
#include <mutex>
#include <utility>

namespace kestrove::desktop::runner {

/// Holds a T behind a mutex. with() runs fn on the value under the lock and
/// returns its result; keep fn short (copy, insert, remove, replace). Any thread.
template <class T>
class Locked {
 public:
  Locked() = default;
  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(value_);
  }
  template <class F>
  auto with(F&& fn) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(static_cast<const T&>(value_));
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace kestrove::desktop::runner
