#include "kestrove_cli/tui/code_sender.hpp"

namespace kestrove::tui {

CodeSender::~CodeSender() { stop(); }

bool CodeSender::post(std::function<void()> job) {
  std::lock_guard lock(s_->mu);
  if (s_->stopping) return false;
  s_->jobs.push_back(std::move(job));
  if (!thread_.joinable()) thread_ = std::thread([s = s_] { loop(s); });
  s_->cv.notify_one();
  return true;
}

void CodeSender::loop(const std::shared_ptr<State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    s->cv.wait(lock, [&] { return s->stopping || !s->jobs.empty(); });
    if (s->jobs.empty()) break;  // stopping, and nothing left
    std::function<void()> job = std::move(s->jobs.front());
    s->jobs.pop_front();
    s->running_job = true;
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Mirroring is best effort.
    }
    job = nullptr;  // what it held (a link being closed) goes here, off the caller
    lock.lock();
    s->running_job = false;
    s->done_cv.notify_all();
  }
  s->stopped = true;
  s->done_cv.notify_all();
}

void CodeSender::stop(std::chrono::milliseconds wait) {
  std::unique_lock lock(s_->mu);
  s_->stopping = true;
  if (!thread_.joinable()) return;
  s_->cv.notify_one();
  const bool ended = s_->done_cv.wait_for(lock, wait, [&] { return s_->stopped; });
  std::thread t = std::move(thread_);
  lock.unlock();
  // A job that hangs (a relay that does not answer) must not hold up
  // leaving the program: its thread finishes on its own.
  if (ended) t.join();
  else t.detach();
}

bool CodeSender::idle() const {
  std::lock_guard lock(s_->mu);
  return s_->jobs.empty() && !s_->running_job;
}

}  // namespace kestrove::tui
