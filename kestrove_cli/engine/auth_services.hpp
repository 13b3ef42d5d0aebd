#pragma once
// The engine's view of the signed-in account. The account area installs the
// real services at start-up; until then the defaults below apply, so the
// engine never depends on the account code directly.
#include <functional>
#include <string>

namespace kestrove::engine {

struct AuthServices {
  /// Cheap test: a token file exists (no network).
  std::function<bool()> is_logged_in;
  /// A valid access token, refreshed when needed, taken right before each
  /// authenticated request. Throws AuthError / NotLoggedIn.
  std::function<std::string()> get_access_token;
  /// A new access token in place of rejected, which the backend refused
  /// before its expiry (HTTP 401): the stored one when another caller
  /// already replaced it, else a refreshed one. Throws AuthError when the
  /// identity service refuses the refresh, NotLoggedIn when the sign-in
  /// holds no refresh token. Unset: no refresh is possible.
  std::function<std::string(const std::string& rejected)> refresh_access_token;
};

/// Replaces the process-wide services (call once at start-up, before any
/// agent runs). Thread-safe.
void install_auth_services(AuthServices services);

/// The services in force. Defaults: is_logged_in tests for
/// ~/.kestrove/auth.json; get_access_token reads its "access_token" and
/// throws NotLoggedIn when there is none. Thread-safe.
AuthServices auth_services();

}  // namespace kestrove::engine
