#include "kestrove_cli/link/code_handlers.hpp"

#include <nlohmann/json.hpp>

namespace kestrove::link {

void CodeHandlers::on_prompt(CodePromptHandler handler) {
  std::lock_guard lk(mu_);
  set_.prompt = std::move(handler);
}
void CodeHandlers::on_stop(std::function<void()> handler) {
  std::lock_guard lk(mu_);
  set_.stop = std::move(handler);
}
void CodeHandlers::on_create_pr(std::function<void()> handler) {
  std::lock_guard lk(mu_);
  set_.create_pr = std::move(handler);
}
void CodeHandlers::on_config(CodeConfigHandler handler) {
  std::lock_guard lk(mu_);
  set_.config = std::move(handler);
}
void CodeHandlers::on_connected(std::function<void()> handler) {
  std::lock_guard lk(mu_);
  set_.connected = std::move(handler);
}
void CodeHandlers::on_peer_message(std::function<void(const common::Json&)> handler) {
  std::lock_guard lk(mu_);
  set_.peer_message = std::move(handler);
}

CodeHandlers::Set CodeHandlers::get() const {
  std::lock_guard lk(mu_);
  return set_;
}

}  // namespace kestrove::link
