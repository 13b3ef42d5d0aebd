#pragma once
// The maker's backend as this program's account, device and artifact code
// reaches it: one place that builds every authenticated request on the base
// address (engine::api_base(), KESTROVE_API_BASE) with a bearer token taken
// from get_access_token() right before the request.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/http.hpp"
#include "common/json_forms.hpp"

namespace kestrove::account {

/// Time-out of the backend requests made through this module.
inline constexpr std::chrono::seconds BACKEND_HTTP_TIMEOUT{30};
/// Largest answer body of a backend or sign-in request: far above any real
/// answer, so that a server cannot make the program hold gigabytes.
inline constexpr std::size_t BACKEND_MAX_BODY = 32u << 20;

/// The backend base address plus path (path begins with "/"). The base is
/// read at each call. Thread-safe.
std::string backend_url(std::string_view path);

/// A request to backend_url(path) carrying "Authorization: Bearer <token>"
/// (fresh from get_access_token) and "Accept: application/json". Throws
/// engine::NotLoggedIn, engine::AuthError, common::NetworkError (a refresh
/// that got no answer). Thread-safe.
common::HttpRequest backend_request(std::string_view method, std::string_view path);

/// The same with a JSON body ("Content-Type: application/json").
common::HttpRequest backend_request(std::string_view method, std::string_view path,
                                    const common::Json& body);

/// Sends a backend request and parses its JSON answer. Throws
/// common::HttpStatusError (status 400 or more), common::NetworkError, and
/// BackendError when a success answer is not JSON. Thread-safe.
common::Json backend_send_json(const common::HttpRequest& request,
                               common::HttpTransport& transport = common::default_transport());

/// A success answer of the backend that this program cannot read.
class BackendError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// GET /api/v1/cli/whoami: the backend's account mapping, unchanged (the
/// command line reads `email`, `tier` and `usage`). Throws
/// engine::NotLoggedIn, engine::AuthError, common::NetworkError,
/// common::HttpStatusError, BackendError. Thread-safe.
common::Json backend_whoami();

}  // namespace kestrove::account
