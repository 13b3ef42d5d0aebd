#include "kestrove_cli/engine/adapters/local_adapter.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "kestrove_cli/engine/local_models.hpp"

namespace kestrove::engine {

namespace {

// The local server checks no key; the client still sends one.
constexpr const char* PLACEHOLDER_KEY = "dummykey";

}  // namespace

double local_temperature() {
  const char* raw = std::getenv("KESTROVE_LOCAL_TEMP");
  if (!raw) return LOCAL_DEFAULT_TEMPERATURE;
  std::string text(raw);
  const char* ws = " \t\r\n\f\v";
  const auto begin = text.find_first_not_of(ws);
  if (begin == std::string::npos) return LOCAL_DEFAULT_TEMPERATURE;
  text = text.substr(begin, text.find_last_not_of(ws) - begin + 1);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Not finite: a request cannot carry it as a JSON number.
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return LOCAL_DEFAULT_TEMPERATURE;
  return value;
}

LocalAdapter::LocalAdapter(std::string system, std::string model, int max_tokens, ClientOverrides overrides)
    : FireworksAdapter(std::move(system), "local", max_tokens),
      model_id_(std::move(model)),
      overrides_(overrides) {
  sampling_ = Json{{"temperature", local_temperature()}, {"top_p", 0.9}};
  extra_body_ = Json{{"repeat_penalty", 1.1}};
}

void LocalAdapter::ensure_client() {
  if (client_) return;
  auto service = local_model_service();
  if (!service)
    throw std::runtime_error("On-device models are not available in this build of kestrove.");
  if (!service->is_downloaded(resolve_alias(model_id_)))
    throw std::runtime_error("On-device model is still downloading — try again in a moment.");
  const LocalServer server = service->start_local_server(model_id_);

  ChatClientOptions options;
  options.base_url = server.base_url;
  options.api_key = PLACEHOLDER_KEY;
  // No read time-out: a large model on a CPU may think long before its
  // first token.
  options.connect_timeout = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::milliseconds(0);
  options.max_retries = 2;
  overrides_.apply(options);
  client_ = std::make_unique<ChatClient>(std::move(options));
  set_model_path(server.model_name);
}

ChatClient& LocalAdapter::client_for_request() {
  ensure_client();
  return *client_;
}

}  // namespace kestrove::engine
