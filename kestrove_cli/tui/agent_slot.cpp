#include "kestrove_cli/tui/agent_slot.hpp"

#include "kestrove_cli/tui/bridge.hpp"

namespace kestrove::tui {

AgentSlot::AgentSlot(std::unique_ptr<engine::AgentUI> ui, std::unique_ptr<engine::Agent> agent)
    : ui_(std::move(ui)), agent_(std::move(agent)) {
  if (auto* bridge = dynamic_cast<TuiUI*>(ui_.get())) bridge->set_agent(agent_.get());
}

AgentSlot::~AgentSlot() { agent_.reset(); }

void AgentSlot::close(std::chrono::milliseconds wait) {
  {
    std::lock_guard guard(close_mutex_);
    if (close_done_) return;
    close_done_ = true;
  }
  bool locked = false;
  {
    std::unique_lock lock(run_mutex_);
    locked = run_free_.wait_for(lock, wait, [&] { return !running_; });
    if (locked) running_ = true;
    closed_ = true;
  }
  try {
    agent_->close();
  } catch (...) {
    // Closing is best effort; every step of it runs regardless.
  }
  if (locked) release();
}

void AgentSlot::release() {
  {
    std::lock_guard lock(run_mutex_);
    running_ = false;
  }
  run_free_.notify_all();
}

bool AgentSlot::closed() const {
  std::lock_guard guard(close_mutex_);
  return close_done_;
}

}  // namespace kestrove::tui
