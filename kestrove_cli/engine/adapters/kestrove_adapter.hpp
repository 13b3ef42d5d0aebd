#pragma once
// The adapter for the maker's backend: its chat proxy under
// <base>/api/v1/cli, with the signed-in user's access token.
#include <optional>
#include <string>

#include "kestrove_cli/engine/adapters/fireworks_adapter.hpp"

namespace kestrove::engine {

/// Output limit when none is given.
inline constexpr int KESTROVE_DEFAULT_MAX_TOKENS = 32000;

/// The maker's backend. Threads: as FireworksAdapter.
class KestroveAdapter : public FireworksAdapter {
 public:
  /// model is sent exactly as configured (the backend maps it). api_base
  /// is the backend's root address; without it KESTROVE_API_BASE, else the
  /// staging backend. Obtains an access token at once: throws AuthError /
  /// NotLoggedIn when none can be had. overrides: the transport and time-outs
  /// for tests.
  KestroveAdapter(std::string system, std::string model, int max_tokens = KESTROVE_DEFAULT_MAX_TOKENS,
                  std::optional<std::string> api_base = std::nullopt, ClientOverrides overrides = {});

  /// The chat proxy prefix requests go to ("<base>/api/v1/cli").
  const std::string& base_url() const { return base_url_; }

 protected:
  /// A new client with a freshly obtained token before every request:
  /// access tokens are short-lived.
  ChatClient& client_for_request() override;
  /// A token the backend refused is refreshed (once per refusal) through
  /// the sign-in's refresh token; false when no refresh is installed.
  bool renew_refused_credentials() override;

 private:
  void rebuild_client();
  void build_client(std::string token);

  std::string base_url_;
  std::string token_;  // the token of client_
  ClientOverrides overrides_;
};

}  // namespace kestrove::engine
