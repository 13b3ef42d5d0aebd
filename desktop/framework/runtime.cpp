#include "desktop/framework/runtime.hpp"

#include <algorithm>

namespace kestrove::desktop::framework {

Runtime::Runtime(std::size_t max_workers, std::chrono::milliseconds idle_limit)
    : max_workers_(std::max<std::size_t>(1, max_workers)), idle_limit_(idle_limit) {}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(std::function<void()> job) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    // Collect the threads of workers that retired, so they do not pile up.
    for (auto id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(), [id](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) {
        done.push_back(std::move(*it));
        threads_.erase(it);
      }
    }
    finished_.clear();
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size() || alive_ >= max_workers_) {
      wake_.notify_one();
    } else {
      ++alive_;
      threads_.emplace_back([this] { work(); });
    }
  }
  for (auto& t : done) t.join();
  return true;
}

void Runtime::work() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woken = wake_.wait_for(lock, idle_limit_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;  // idle too long: let the thread go
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A task's failure is its own; the worker goes on.
    }
    job = nullptr;  // release what the job held before taking the lock
    lock.lock();
  }
  --alive_;
  if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

void Runtime::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads = std::move(threads_);
    threads_.clear();
    finished_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

std::size_t Runtime::workers() const {
  std::lock_guard lock(mu_);
  return alive_;
}

}  // namespace kestrove::desktop::framework
