#include "kestrove_cli/termkit/event_loop.hpp"

#include <vector>

namespace kestrove::termkit {

EventLoop::EventLoop() = default;

EventLoop::~EventLoop() { close(); }

bool EventLoop::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void EventLoop::close() {
  std::deque<Task> dropped;
  std::map<TimerId, Timer> timers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
    timers.swap(timers_);
  }
  // Destroyed outside the lock: dropping a call's task breaks its promise,
  // which wakes the waiting thread.
  dropped.clear();
  timers.clear();
  cv_.notify_all();
}

bool EventLoop::in_loop_thread() const {
  std::lock_guard lock(mu_);
  return running_ && loop_thread_ == std::this_thread::get_id();
}

bool EventLoop::post(Task fn) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return true;
}

void EventLoop::quit(int code) {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    quit_ = true;
    exit_code_ = code;
  }
  cv_.notify_all();
}

TimerId EventLoop::add_timer(std::chrono::milliseconds delay, Task fn, std::chrono::milliseconds repeat) {
  TimerId id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    id = next_timer_++;
    timers_.emplace(id, Timer{Clock::now() + delay, repeat, std::move(fn)});
    timers_changed_ = true;
  }
  cv_.notify_one();
  return id;
}

bool EventLoop::cancel_timer(TimerId id) {
  Task doomed;
  {
    std::lock_guard lock(mu_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return false;
    doomed = std::move(it->second.fn);
    timers_.erase(it);
  }
  return true;
}

std::size_t EventLoop::timer_count() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void EventLoop::set_idle_handler(Task fn) {
  std::lock_guard lock(mu_);
  idle_ = std::move(fn);
}

void EventLoop::set_error_handler(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  on_error_ = std::move(fn);
}

std::size_t EventLoop::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void EventLoop::report(std::exception_ptr e) {
  std::string text;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
    text = "unknown error";
  }
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mu_);
    handler = on_error_;
  }
  if (!handler) return;
  try {
    handler(text);
  } catch (...) {
  }
}

std::optional<EventLoop::Clock::time_point> EventLoop::run_timers() {
  // Take the due timers one at a time so that a timer may add or cancel
  // timers (itself included) while it runs.
  const auto now = Clock::now();
  std::vector<TimerId> due;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, t] : timers_)
      if (t.due <= now) due.push_back(id);
  }
  for (TimerId id : due) {
    Task fn;
    {
      std::lock_guard lock(mu_);
      auto it = timers_.find(id);
      if (it == timers_.end() || quit_) continue;
      if (it->second.repeat.count() > 0) {
        fn = it->second.fn;
        // The next firing keeps its rhythm, but a loop that fell behind
        // does not fire a burst to catch up.
        it->second.due = std::max(it->second.due + it->second.repeat, now);
      } else {
        fn = std::move(it->second.fn);
        timers_.erase(it);
      }
    }
    try {
      fn();
    } catch (...) {
      report(std::current_exception());
    }
  }
  std::lock_guard lock(mu_);
  std::optional<Clock::time_point> next;
  for (const auto& [id, t] : timers_)
    if (!next || t.due < *next) next = t.due;
  return next;
}

int EventLoop::run() {
  {
    std::lock_guard lock(mu_);
    if (running_ || closed_) return -1;
    running_ = true;
    loop_thread_ = std::this_thread::get_id();
  }
  int since_idle = 0;
  for (;;) {
    Task task;
    Task idle;
    {
      std::lock_guard lock(mu_);
      if (quit_) break;
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!task || since_idle >= IDLE_BATCH) idle = idle_;
    }
    if (task) {
      ++since_idle;
      try {
        task();
      } catch (...) {
        report(std::current_exception());
      }
      task = nullptr;
      if (!idle) continue;
    }
    auto next_timer = run_timers();
    if (idle) {
      since_idle = 0;
      try {
        idle();
      } catch (...) {
        report(std::current_exception());
      }
    }
    std::unique_lock lock(mu_);
    if (quit_) break;
    if (!queue_.empty()) continue;
    // The idle handler may have added a timer.
    for (const auto& [id, t] : timers_)
      if (!next_timer || t.due < *next_timer) next_timer = t.due;
    timers_changed_ = false;
    auto woken = [&] { return quit_ || !queue_.empty() || closed_ || timers_changed_; };
    if (next_timer) cv_.wait_until(lock, *next_timer, woken);
    else cv_.wait(lock, woken);
    if (closed_) break;
  }
  int code;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    code = exit_code_;
  }
  close();
  return code;
}

}  // namespace kestrove::termkit
