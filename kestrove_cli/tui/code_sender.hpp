#pragma once
// One thread that runs the Code link's slow steps (connecting, sends, the
// working tree's diff, closing) in the order they were asked for, so the UI
// thread never waits on the link and the surfaces see events in the order
// they happened.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrove::tui {

class CodeSender {
 public:
  CodeSender() = default;
  /// Runs what is queued (bounded by the stop wait), then ends the thread.
  ~CodeSender();
  CodeSender(const CodeSender&) = delete;
  CodeSender& operator=(const CodeSender&) = delete;

  /// Queues job; the thread starts with the first one. A job's exception
  /// is swallowed. False (job dropped) once stopped. Thread-safe.
  bool post(std::function<void()> job);
  /// Runs the queued jobs, waiting at most wait for them, and ends the
  /// thread; later posts are dropped. A thread still busy after wait is
  /// left to finish on its own. Not from the sender thread itself.
  void stop(std::chrono::milliseconds wait = std::chrono::milliseconds(3000));
  /// Whether every job posted so far has run. Thread-safe.
  bool idle() const;

 private:
  // Shared with the thread, so a thread left running after stop's wait
  // never outlives what it uses.
  struct State {
    std::mutex mu;
    std::condition_variable cv, done_cv;
    std::deque<std::function<void()>> jobs;
    bool running_job = false;
    bool stopping = false;
    bool stopped = false;
  };
  static void loop(const std::shared_ptr<State>& s);

  std::shared_ptr<State> s_ = std::make_shared<State>();
  std::thread thread_;  // started, joined and detached under s_->mu
};

}  // namespace kestrove::tui
