#pragma once
// The reply handle given to event handlers, shared by the client and the
// server.
#include <functional>
#include <memory>

#include "common/json_forms.hpp"

namespace kestrove::socketio {

using Json = common::Json;

/// Lets a handler answer an event that the peer sent with an
/// acknowledgement request. Copyable; every copy shares one state, so the
/// reply is sent at most once. Thread-safe: it may be called later from any
/// thread; a reply after the link has gone is dropped.
class Ack {
 public:
  /// An ack that was not requested: calling it does nothing.
  Ack() = default;
  /// An ack whose reply is handed to send (used by the client and server).
  explicit Ack(std::function<void(const Json& reply)> send);

  /// True when the peer asked for an acknowledgement.
  bool requested() const { return state_ != nullptr; }
  /// True once a reply was sent through any copy.
  bool answered() const;
  /// Sends the reply (one argument); later calls do nothing.
  void operator()(const Json& reply) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestrove::socketio
