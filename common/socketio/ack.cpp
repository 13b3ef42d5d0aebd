#include "common/socketio/ack.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

namespace kestrove::socketio {

struct Ack::State {
  std::function<void(const Json&)> send;
  std::atomic<bool> sent{false};
};

Ack::Ack(std::function<void(const Json& reply)> send) : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
}

bool Ack::answered() const { return state_ && state_->sent.load(); }

void Ack::operator()(const Json& reply) const {
  if (!state_ || state_->sent.exchange(true)) return;
  if (state_->send) state_->send(reply);
}

}  // namespace kestrove::socketio
