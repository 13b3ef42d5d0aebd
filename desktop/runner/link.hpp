#pragma once
// The relay link as the runner's operations see it: something to send
// events on. The real one is the Socket.IO client that delivered the task
// event; tests use a recording one.
#include <memory>
#include <string_view>

#include "common/json_forms.hpp"

namespace kestrove::socketio {
class Client;
}

namespace kestrove::desktop::runner {

class Link {
 public:
  virtual ~Link() = default;
  /// Hands one event (one argument, keys written in ascending order) to the
  /// link; false when it could not be (the link is down or gone). Never
  /// throws. Any thread.
  virtual bool emit(std::string_view event, const common::Json& data) = 0;
};

/// A link on a Socket.IO client that it does not keep alive: once the client
/// is released, every emit fails.
std::shared_ptr<Link> client_link(std::weak_ptr<socketio::Client> client);

}  // namespace kestrove::desktop::runner
