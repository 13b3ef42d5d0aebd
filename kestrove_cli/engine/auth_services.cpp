#include "kestrove_cli/engine/auth_services.hpp"

#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "common/paths.hpp"
#include "kestrove_cli/engine/errors.hpp"

namespace kestrove::engine {

namespace {

std::mutex g_mu;
AuthServices* g_installed = nullptr;

std::filesystem::path token_file() { return common::state_dir() / "auth.json"; }

AuthServices defaults() {
  AuthServices s;
  s.is_logged_in = [] {
    std::error_code ec;
    return std::filesystem::exists(token_file(), ec);
  };
  s.get_access_token = []() -> std::string {
    std::string text;
    common::Json j;
    if (common::read_state_file(token_file(), text) && common::try_parse(text, j) && j.is_object()) {
      auto it = j.find("access_token");
      if (it != j.end() && it->is_string() && !it->get<std::string>().empty())
        return it->get<std::string>();
    }
    throw NotLoggedIn("Not logged in. Run `kestrove login`.");
  };
  return s;
}

}  // namespace

void install_auth_services(AuthServices services) {
  std::lock_guard lock(g_mu);
  delete g_installed;
  g_installed = new AuthServices(std::move(services));
}

AuthServices auth_services() {
  std::lock_guard lock(g_mu);
  if (g_installed) return *g_installed;
  return defaults();
}

}  // namespace kestrove::engine
