#include "kestrove_cli/termkit/workers.hpp"

#include <algorithm>
#include <exception>
#include <thread>

namespace kestrove::termkit {

const char* worker_state_name(WorkerState state) {
  switch (state) {
    case WorkerState::pending: return "pending";
    case WorkerState::running: return "running";
    case WorkerState::success: return "success";
    case WorkerState::error: return "error";
    case WorkerState::cancelled: return "cancelled";
  }
  return "?";
}

bool Worker::wait_returned(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return returned_; });
}

bool Worker::returned() const {
  std::lock_guard lock(mu_);
  return returned_;
}

Workers::Workers(std::shared_ptr<EventLoop> loop, StateHandler on_state, ReturnHandler on_returned)
    : loop_(std::move(loop)), on_state_(std::move(on_state)), on_returned_(std::move(on_returned)) {}

Workers::~Workers() {
  alive_->store(false);
  shutdown(std::chrono::milliseconds(1000));
}

void Workers::notify(const WorkerPtr& w, WorkerState state) {
  if (!on_state_) return;
  try {
    on_state_(*w, state);
  } catch (...) {
    // A handler's failure must not end the application.
  }
}

void Workers::report(const WorkerPtr& w, WorkerState state) {
  // The state changes at once; the handler hears of it from the loop, so
  // that it never runs inside the call that caused the change.
  w->state_ = state;
  loop_->post([w, state, alive = alive_, self = this] {
    if (alive->load()) self->notify(w, state);
  });
}

WorkerPtr Workers::run(std::string name, WorkerBody body, WorkerOptions options) {
  if (options.exclusive) cancel_group(options.group);
  WorkerPtr w(new Worker(std::move(name), std::move(options.group), options.exclusive));
  active_.push_back(w);
  report(w, WorkerState::running);

  {
    std::lock_guard lock(shared_->mu);
    ++shared_->live;
  }
  // The thread owns what it needs: the worker, the loop (to deliver) and the
  // shared counter, so it may outlive this object.
  std::thread([w, body = std::move(body), loop = loop_, shared = shared_, alive = alive_, self = this]() mutable {
    std::any result;
    std::string error;
    bool failed = false;
    try {
      result = body(*w);
    } catch (const std::exception& e) {
      failed = true;
      error = e.what();
    } catch (...) {
      failed = true;
      error = "unknown error";
    }
    body = nullptr;  // captures die on the worker's thread, not the UI's
    loop->post([w, result = std::move(result), error = std::move(error), failed, alive, self]() mutable {
      if (!alive->load() || w->is_finished()) return;  // cancelled: discard
      if (failed) w->error_ = std::move(error);
      else w->result_ = std::move(result);
      auto& list = self->active_;
      list.erase(std::remove(list.begin(), list.end(), w), list.end());
      w->state_ = failed ? WorkerState::error : WorkerState::success;
      self->notify(w, w->state_);
    });
    {
      std::lock_guard lock(w->mu_);
      w->returned_ = true;
    }
    w->cv_.notify_all();
    // Posted after the end state, so the handler sees the end first; a
    // cancelled worker's return is reported too.
    loop->post([w, alive, self] {
      if (!alive->load() || !self->on_returned_) return;
      try {
        self->on_returned_(*w);
      } catch (...) {
        // A handler's failure must not end the application.
      }
    });
    {
      std::lock_guard lock(shared->mu);
      --shared->live;
    }
    shared->cv.notify_all();
  }).detach();
  return w;
}

void Workers::mark_cancelled(const WorkerPtr& w) {
  if (w->is_finished()) return;
  w->cancel_requested_.store(true);
  active_.erase(std::remove(active_.begin(), active_.end(), w), active_.end());
  report(w, WorkerState::cancelled);
}

void Workers::cancel(const WorkerPtr& worker) {
  if (!worker) return;
  worker->cancel_requested_.store(true);
  if (loop_->in_loop_thread()) {
    mark_cancelled(worker);
    return;
  }
  loop_->post([worker, alive = alive_, self = this] {
    if (alive->load()) self->mark_cancelled(worker);
  });
}

void Workers::cancel_named(const std::string& name) {
  for (auto w : std::vector<WorkerPtr>(active_))
    if (w->name() == name) mark_cancelled(w);
}

void Workers::cancel_group(const std::string& group) {
  for (auto w : std::vector<WorkerPtr>(active_))
    if (w->group() == group) mark_cancelled(w);
}

void Workers::cancel_all() {
  for (auto w : std::vector<WorkerPtr>(active_)) mark_cancelled(w);
}

std::vector<WorkerPtr> Workers::running() const { return active_; }

bool Workers::shutdown(std::chrono::milliseconds timeout) {
  for (auto& w : active_) w->cancel_requested_.store(true);
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->live == 0; });
}

int Workers::live_threads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->live;
}

}  // namespace kestrove::termkit
