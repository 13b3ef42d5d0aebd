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
  const bool locked = run_mutex_.try_lock_for(wait);
  closed_ = true;
  try {
    agent_->close();
  } catch (...) {
    // Closing is best effort; every step of it runs regardless.
  }
  if (locked) run_mutex_.unlock();
}

bool AgentSlot::closed() const {
  std::lock_guard guard(close_mutex_);
  return close_done_;
}

}  // namespace kestrove::tui
