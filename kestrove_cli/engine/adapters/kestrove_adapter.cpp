#include "kestrove_cli/engine/adapters/kestrove_adapter.hpp"

#include <chrono>
#include <utility>

#include "kestrove_cli/engine/auth_services.hpp"
#include "kestrove_cli/engine/config.hpp"

namespace kestrove::engine {

namespace {

std::string chat_prefix(const std::optional<std::string>& api_base) {
  std::string base = api_base ? *api_base : staging_api_base();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/v1/cli";
}

}  // namespace

KestroveAdapter::KestroveAdapter(std::string system, std::string model, int max_tokens,
                                 std::optional<std::string> api_base, ClientOverrides overrides)
    : FireworksAdapter(std::move(system), std::move(model), max_tokens),
      base_url_(chat_prefix(api_base)),
      overrides_(overrides) {
  rebuild_client();
}

void KestroveAdapter::rebuild_client() { build_client(auth_services().get_access_token()); }

void KestroveAdapter::build_client(std::string token) {
  token_ = std::move(token);
  ChatClientOptions options;
  options.base_url = base_url_;
  options.api_key = token_;
  options.connect_timeout = std::chrono::seconds(15);
  options.idle_timeout = std::chrono::seconds(90);
  options.max_retries = 1;
  overrides_.apply(options);
  client_ = std::make_unique<ChatClient>(std::move(options));
}

ChatClient& KestroveAdapter::client_for_request() {
  rebuild_client();
  return *client_;
}

bool KestroveAdapter::renew_refused_credentials() {
  const AuthServices auth = auth_services();
  if (!auth.refresh_access_token) return false;
  build_client(auth.refresh_access_token(token_));
  return true;
}

}  // namespace kestrove::engine
