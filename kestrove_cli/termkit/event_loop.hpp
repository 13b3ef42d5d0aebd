#pragma once
// The UI thread's event loop. One thread runs it (the UI thread); every other
// thread reaches that thread only through post (non-blocking) and call
// (blocking until the function has run there). Timers fire on the UI thread.
// An idle loop sleeps on a condition variable until a task arrives or the
// next timer is due: there is no polling.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace kestrove::termkit {

/// Thrown by EventLoop::call when the loop has stopped (or stops while the
/// caller waits) before the function ran.
class LoopClosed : public std::runtime_error {
 public:
  LoopClosed() : std::runtime_error("the UI loop has stopped") {}
};

using TimerId = std::uint64_t;

/// The event loop. All members are thread-safe unless said otherwise.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  EventLoop();
  /// Destroy the loop only after run() has returned (or when it never ran);
  /// threads that may still post should share ownership of it. Pending
  /// calls fail with LoopClosed.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// Runs tasks and timers on the calling thread, which becomes the UI
  /// thread, until quit(); answers the code given to quit. The loop can run
  /// once: afterwards it is closed (posts are refused, waiting calls fail).
  int run();

  /// Makes run() return with code after the task that is running now.
  void quit(int code = 0);

  /// True once run() has returned (or close() was called).
  bool closed() const;
  /// Closes a loop that never ran: pending and later calls fail.
  void close();

  /// True on the UI thread while run() is active.
  bool in_loop_thread() const;

  /// Queues fn to run on the UI thread after the tasks already queued
  /// (tasks posted by one thread run in the order they were posted).
  /// Answers false, dropping fn, when the loop is closed.
  bool post(Task fn);

  /// Runs fn on the UI thread and waits for it; answers what fn answers and
  /// rethrows what it throws. On the UI thread itself fn is called directly.
  /// Throws LoopClosed when the loop stopped before fn ran.
  template <class F>
  auto call(F&& fn) -> std::invoke_result_t<std::decay_t<F>&> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    if (in_loop_thread()) return fn();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    // Only the task holds the promise: dropping the task unrun breaks it.
    bool queued = post([promise = std::move(promise), f = std::decay_t<F>(std::forward<F>(fn))]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          promise->set_value();
        } else {
          promise->set_value(f());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    if (!queued) throw LoopClosed();
    try {
      return future.get();
    } catch (const std::future_error&) {
      throw LoopClosed();
    }
  }

  /// Calls fn on the UI thread after delay, and then every repeat when
  /// repeat is above zero, until cancelled. Answers the timer's id.
  TimerId add_timer(std::chrono::milliseconds delay, Task fn,
                    std::chrono::milliseconds repeat = std::chrono::milliseconds(0));
  /// Cancels a timer; answers whether it was still active. A timer cancelled
  /// from another thread may still fire once if it was already due.
  bool cancel_timer(TimerId id);
  /// Number of active timers.
  std::size_t timer_count() const;

  /// Called on the UI thread whenever the queue has run empty (and at least
  /// every IDLE_BATCH tasks under a flood), before the loop sleeps; the
  /// application draws its frame there. Set it before run().
  void set_idle_handler(Task fn);
  static constexpr int IDLE_BATCH = 64;

  /// Receives the text of an exception that escaped a posted task or a
  /// timer (the loop itself goes on). Set it before run(). Without a
  /// handler such errors are dropped.
  void set_error_handler(std::function<void(const std::string&)> fn);

  /// Number of tasks that wait in the queue.
  std::size_t pending() const;

 private:
  struct Timer {
    Clock::time_point due;
    std::chrono::milliseconds repeat;
    Task fn;
  };

  void report(std::exception_ptr e);
  // Runs the due timers; answers the time the next one is due.
  std::optional<Clock::time_point> run_timers();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::map<TimerId, Timer> timers_;
  TimerId next_timer_ = 1;
  bool timers_changed_ = false;  // a timer was added while the loop slept
  bool quit_ = false;
  bool closed_ = false;
  bool running_ = false;
  int exit_code_ = 0;
  std::thread::id loop_thread_{};
  Task idle_;
  std::function<void(const std::string&)> on_error_;
};

}  // namespace kestrove::termkit
