#pragma once
// Named thread workers whose state changes arrive on the UI thread. A body
// runs on a thread of its own; its result or error is delivered through the
// event loop. Cancelling is cooperative: the worker is reported as cancelled
// at once, its thread runs on to its end, and what it then produces is
// discarded. Starting an exclusive worker cancels the running workers of its
// group.
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrove_cli/termkit/event_loop.hpp"

namespace kestrove::termkit {

enum class WorkerState { pending, running, success, error, cancelled };

/// The text of a state ("pending", "running", "success", "error",
/// "cancelled").
const char* worker_state_name(WorkerState state);

class Workers;

/// One worker. name(), group() and is_cancelled() are thread-safe; state(),
/// result() and error() belong to the UI thread (they change only there).
class Worker {
 public:
  const std::string& name() const { return name_; }
  const std::string& group() const { return group_; }
  bool exclusive() const { return exclusive_; }

  /// True once cancel was requested. The body polls it to stop early.
  /// Thread-safe.
  bool is_cancelled() const { return cancel_requested_.load(); }

  /// UI thread: the state as last reported.
  WorkerState state() const { return state_; }
  /// UI thread: true for success, error and cancelled.
  bool is_finished() const {
    return state_ == WorkerState::success || state_ == WorkerState::error ||
           state_ == WorkerState::cancelled;
  }
  /// UI thread: what the body answered (set with success).
  const std::any& result() const { return result_; }
  /// UI thread: the body's exception text (set with error).
  const std::string& error() const { return error_; }

  /// Any thread: waits up to timeout for the body's thread to return (it may
  /// still run after a cancel). Answers whether it has returned. Never wait
  /// on the UI thread for a body that calls onto the UI thread.
  bool wait_returned(std::chrono::milliseconds timeout) const;
  /// Thread-safe: whether the body's thread has returned.
  bool returned() const;

 private:
  friend class Workers;
  Worker(std::string name, std::string group, bool exclusive)
      : name_(std::move(name)), group_(std::move(group)), exclusive_(exclusive) {}

  std::string name_;
  std::string group_;
  bool exclusive_ = false;
  std::atomic<bool> cancel_requested_{false};
  WorkerState state_ = WorkerState::pending;
  std::any result_;
  std::string error_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool returned_ = false;
};

using WorkerPtr = std::shared_ptr<Worker>;
/// A worker's body: runs on the worker's thread, may poll
/// worker.is_cancelled(), answers a result or throws.
using WorkerBody = std::function<std::any(Worker& worker)>;

struct WorkerOptions {
  std::string group = "default";
  /// Cancels the running workers of the same group when started.
  bool exclusive = false;
};

/// The workers of one application. Every member is for the UI thread except
/// where said.
class Workers {
 public:
  /// on_state is called on the UI thread, from the loop, for every change of
  /// state with the new state (running, then one of success, error or
  /// cancelled). worker.state() may already have moved on by then.
  using StateHandler = std::function<void(Worker& worker, WorkerState state)>;
  /// on_returned is called on the UI thread, from the loop, once a body's
  /// thread has returned: after its end state, and also for a cancelled
  /// worker whose thread ran on (what waits for that thread waits here,
  /// never blocking the UI thread).
  using ReturnHandler = std::function<void(Worker& worker)>;
  Workers(std::shared_ptr<EventLoop> loop, StateHandler on_state, ReturnHandler on_returned = {});
  /// Cancels every worker and waits up to a second for their threads.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  /// Starts body on a new thread under name. An exclusive worker first
  /// cancels the running workers of its group. UI thread.
  WorkerPtr run(std::string name, WorkerBody body, WorkerOptions options = {});

  /// Cancels one worker (reported as cancelled when it had not ended).
  /// Thread-safe: from another thread the report is posted to the UI thread.
  void cancel(const WorkerPtr& worker);
  /// Cancels every running worker named name, or of group; UI thread.
  void cancel_named(const std::string& name);
  void cancel_group(const std::string& group);
  /// Cancels every running worker; UI thread.
  void cancel_all();

  /// The workers that have not been reported as ended; UI thread.
  std::vector<WorkerPtr> running() const;

  /// Cancels everything and waits up to timeout for the threads to return;
  /// answers whether all did. Threads still running afterwards are left to
  /// finish on their own (they keep what they use alive). The UI thread, or
  /// any thread once the loop has stopped; never a worker's own.
  bool shutdown(std::chrono::milliseconds timeout);

  /// Thread-safe: bodies whose thread has not returned yet.
  int live_threads() const;

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int live = 0;
  };

  void report(const WorkerPtr& w, WorkerState state);
  void notify(const WorkerPtr& w, WorkerState state);
  void mark_cancelled(const WorkerPtr& w);

  std::shared_ptr<EventLoop> loop_;
  StateHandler on_state_;
  ReturnHandler on_returned_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<WorkerPtr> active_;  // UI thread
  // Set by the destructor so that deliveries still queued do nothing.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace kestrove::termkit
