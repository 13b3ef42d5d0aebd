#pragma once
// The framework's asynchronous runtime: a pool of worker threads for the
// work that must not hold up the main thread (app commands that run as
// tasks, calls that wait on the network or on another process). The pool
// grows while every worker is busy and lets idle workers go, so a job may
// block for as long as it needs.
//
// Threads: spawn() from any thread; shutdown() and the destructor from the
// thread that owns the runtime.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrove::desktop::framework {

class Runtime {
 public:
  /// max_workers: the most threads at once; jobs beyond them wait their turn.
  explicit Runtime(std::size_t max_workers = 64,
                   std::chrono::milliseconds idle_limit = std::chrono::seconds(10));
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Runs job on a worker soon; its handle is not kept. False (and the job
  /// dropped) once the runtime shuts down. A job that throws is ended
  /// quietly. Any thread.
  bool spawn(std::function<void()> job);
  /// Takes no new jobs, lets the queued and running ones finish and joins
  /// every worker. Not from a worker.
  void shutdown();
  /// Workers alive now (for tests).
  std::size_t workers() const;

 private:
  void work();
  const std::size_t max_workers_;
  const std::chrono::milliseconds idle_limit_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  /// Threads whose worker ended while idle; joined on the next spawn or at shutdown.
  std::vector<std::thread::id> finished_;
  std::size_t idle_ = 0;
  std::size_t alive_ = 0;
  bool stopping_ = false;
};

}  // namespace kestrove::desktop::framework
