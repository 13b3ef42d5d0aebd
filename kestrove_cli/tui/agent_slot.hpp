#pragma once
// One agent of the application with the UI bridge it reports through, and
// the run lock that keeps the agent to one task at a time: every thread that
// drives the agent (a run, its closing) holds the lock, so a run started
// after an interrupt waits for the interrupted run's thread to return
// instead of driving the agent from a second thread.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/agent_ui.hpp"

namespace kestrove::tui {

class AgentSlot {
 public:
  /// Takes the bridge and the agent built with it (the bridge outlives the
  /// agent).
  AgentSlot(std::unique_ptr<engine::AgentUI> ui, std::unique_ptr<engine::Agent> agent);
  /// Destroys the agent before its bridge.
  ~AgentSlot();
  AgentSlot(const AgentSlot&) = delete;
  AgentSlot& operator=(const AgentSlot&) = delete;

  engine::Agent& agent() { return *agent_; }
  engine::AgentUI& ui() { return *ui_; }

  /// Runs fn holding the run lock: waits (on the calling worker thread,
  /// never the UI thread) until no other thread drives the agent. Answers
  /// false, without calling fn, once the agent has been closed.
  template <class F>
  bool exclusive(F&& fn) {
    {
      std::unique_lock lock(run_mutex_);
      run_free_.wait(lock, [&] { return !running_; });
      if (closed_) return false;
      running_ = true;
    }
    struct Release {
      AgentSlot* slot;
      ~Release() { slot->release(); }
    } release{this};
    fn();
    return true;
  }

  /// Closes the agent once (MCP servers, peers, shells, session end) after
  /// the running task's thread returned; when that thread does not return
  /// within wait, closes anyway so that nothing it started outlives the
  /// program. Never throws. Worker threads, or the UI thread after the loop
  /// stopped.
  void close(std::chrono::milliseconds wait = std::chrono::milliseconds(3000));
  /// Whether close ran. Thread-safe.
  bool closed() const;

 private:
  std::unique_ptr<engine::AgentUI> ui_;
  std::unique_ptr<engine::Agent> agent_;
  void release();

  // The run lock is a flag under a plain mutex with a condition variable
  // rather than a timed mutex: close() needs a bounded wait, and the thread
  // sanitizer does not follow a timed mutex's timed lock.
  std::mutex run_mutex_;
  std::condition_variable run_free_;
  bool running_ = false;  // guarded by run_mutex_
  bool closed_ = false;   // guarded by run_mutex_
  mutable std::mutex close_mutex_;
  bool close_done_ = false;  // guarded by close_mutex_
};

}  // namespace kestrove::tui
