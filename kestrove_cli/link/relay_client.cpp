#include "kestrove_cli/link/relay_client.hpp"

#include <nlohmann/json.hpp>

#include "common/socketio/client.hpp"
#include "common/text.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/engine/config.hpp"

namespace kestrove::link {

using common::Json;

namespace {

std::string text_field(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool answered_ok(const std::optional<Json>& answer) {
  return answer && answer->is_object() && answer->value("ok", Json()) == Json(true);
}

}  // namespace

void HandshakeToken::prime() {
  std::string token = account::get_access_token();
  std::lock_guard lk(mu_);
  first_ = std::move(token);
}

Json HandshakeToken::auth() {
  std::optional<std::string> token;
  bool refresh = false;
  std::string refused;
  {
    std::lock_guard lk(mu_);
    token.swap(first_);
    refresh = std::exchange(refresh_next_, false);
    refused = presented_;
  }
  if (!token) token = refresh ? account::refresh_access_token(refused) : account::get_access_token();
  std::lock_guard lk(mu_);
  presented_ = *token;
  return Json{{"token", *token}};
}

void HandshakeToken::attempt_ended(bool ok, const std::string& message) {
  std::lock_guard lk(mu_);
  if (ok) {
    refreshed_ = false;
    return;
  }
  if (common::to_lower(common::trim(message)) != RELAY_UNAUTHORIZED || refreshed_ || presented_.empty()) return;
  refresh_next_ = true;
  refreshed_ = true;
}

std::unique_ptr<socketio::Client> make_relay_client(HandshakeToken& token) {
  socketio::ClientOptions co;
  co.url = engine::api_base();
  co.transports = {socketio::Transport::websocket, socketio::Transport::polling};
  co.reconnection = true;
  co.auth = [&token] { return token.auth(); };
  co.on_attempt = [&token](bool ok, const std::string& message) { token.attempt_ended(ok, message); };
  return std::make_unique<socketio::Client>(std::move(co));
}

std::vector<PeerRow> relay_list_peers(socketio::Client& client, const std::string& self_id,
                                      std::chrono::milliseconds timeout) {
  std::vector<PeerRow> rows;
  std::optional<Json> answer;
  try {
    answer = client.call("peer.list", Json{{"id", self_id}}, timeout);
  } catch (...) {
    return rows;
  }
  if (!answered_ok(answer)) return rows;
  auto it = answer->find("peers");
  if (it == answer->end() || !it->is_array()) return rows;
  for (const Json& r : *it) {
    if (!r.is_object()) continue;
    rows.push_back(PeerRow{text_field(r, "id"), text_field(r, "name"), text_field(r, "repo"),
                           text_field(r, "branch"), text_field(r, "kind"), text_field(r, "cwd")});
  }
  return rows;
}

bool relay_send_peer(socketio::Client& client, const Json& message, std::chrono::milliseconds timeout) {
  try {
    return answered_ok(client.call("peer.message", message, timeout));
  } catch (...) {
    return false;
  }
}

bool peer_message_for_me(const Json& data, const std::string& self_id,
                         const std::function<std::string()>& self_name) {
  auto to_id = data.find("to_id");
  auto to_name = data.find("to_name");
  if (to_id != data.end() && !to_id->is_null()) return *to_id == Json(self_id);
  if (to_name != data.end() && !to_name->is_null()) return *to_name == Json(self_name());
  return true;
}

}  // namespace kestrove::link
