#include "kestrove_cli/account/backend.hpp"

#include <nlohmann/json.hpp>

#include "common/outside_json.hpp"

#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/engine/config.hpp"

namespace kestrove::account {

std::string backend_url(std::string_view path) { return engine::api_base() + std::string(path); }

common::HttpRequest backend_request(std::string_view method, std::string_view path) {
  common::HttpRequest request;
  request.method = std::string(method);
  request.url = backend_url(path);
  request.headers = {{"Authorization", "Bearer " + get_access_token()}, {"Accept", "application/json"}};
  request.timeout = BACKEND_HTTP_TIMEOUT;
  request.max_body = BACKEND_MAX_BODY;
  return request;
}

common::HttpRequest backend_request(std::string_view method, std::string_view path,
                                    const common::Json& body) {
  common::HttpRequest request = backend_request(method, path);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = common::dump_compact(body);
  return request;
}

common::Json backend_send_json(const common::HttpRequest& request, common::HttpTransport& transport) {
  const auto response = common::http_send_checked(request, transport);
  common::Json answer;
  if (!common::parse_outside_json(response.body, answer))
    throw BackendError("The backend answered " + std::to_string(response.status) +
                       " with something that is not JSON.");
  return answer;
}

common::Json backend_whoami() { return backend_send_json(backend_request("GET", "/api/v1/cli/whoami")); }

}  // namespace kestrove::account
