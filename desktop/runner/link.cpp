#include "desktop/runner/link.hpp"

#include <nlohmann/json.hpp>

#include "common/socketio/client.hpp"
#include "desktop/runner/task_frame.hpp"

namespace kestrove::desktop::runner {

namespace {

class ClientLink : public Link {
 public:
  explicit ClientLink(std::weak_ptr<socketio::Client> client) : client_(std::move(client)) {}
  bool emit(std::string_view event, const common::Json& data) override {
    const auto client = client_.lock();
    if (!client) return false;
    try {
      return client->emit(event, sorted_keys(data));
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  std::weak_ptr<socketio::Client> client_;
};

}  // namespace

std::shared_ptr<Link> client_link(std::weak_ptr<socketio::Client> client) {
  return std::make_shared<ClientLink>(std::move(client));
}

}  // namespace kestrove::desktop::runner
