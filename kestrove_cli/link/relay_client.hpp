#pragma once
// What every link to the relay shares: the Socket.IO client it opens (the
// backend base address, WebSocket first, then long-polling, reconnecting
// without limit), the access token each handshake presents, and the peer
// directory's two calls.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_forms.hpp"
#include "kestrove_cli/link/relay_peers.hpp"

namespace kestrove::socketio {
class Client;
}

namespace kestrove::link {

/// The relay's refusal of a token it no longer takes.
inline constexpr std::string_view RELAY_UNAUTHORIZED = "unauthorized";

/// The token of the next handshake: the one connect() obtained for the
/// first, a token good at that moment for every later one, so a link that
/// outlives its access token can still come back after a drop. A token the
/// relay refused before its expiry is refreshed once before the next try
/// (once until a handshake succeeds again, so a relay that refuses every
/// token does not drive a refresh per attempt). Thread-safe.
class HandshakeToken {
 public:
  /// Obtains a token for the first handshake. Throws engine::NotLoggedIn and
  /// engine::AuthError when none can be had (before any network traffic).
  void prime();
  /// {token}: the primed one once, afterwards a fresh one (throws as prime).
  common::Json auth();
  /// The end of one handshake attempt (the client's on_attempt).
  void attempt_ended(bool ok, const std::string& message);

 private:
  std::mutex mu_;
  std::optional<std::string> first_;
  std::string presented_;     // the token of the latest handshake
  bool refresh_next_ = false; // the relay refused presented_
  bool refreshed_ = false;    // a refresh was spent since the last success
};

/// A client for the relay that presents token at every handshake; not yet
/// connected. token must outlive the client.
std::unique_ptr<socketio::Client> make_relay_client(HandshakeToken& token);

/// `peer.list` {id: self_id}: the rows of an answer {ok: true, peers: [...]};
/// empty on failure, time-out or any other answer.
std::vector<PeerRow> relay_list_peers(socketio::Client& client, const std::string& self_id,
                                      std::chrono::milliseconds timeout);
/// `peer.message` {to_id, to_name, from_id, from_name, message}; true only
/// when the relay answered {ok: true} in time.
bool relay_send_peer(socketio::Client& client, const common::Json& message, std::chrono::milliseconds timeout);

/// Whether a `peer.message` payload is addressed to this session: by to_id
/// when given, else by to_name (self_name is asked only then), else to
/// everyone.
bool peer_message_for_me(const common::Json& data, const std::string& self_id,
                         const std::function<std::string()>& self_name);

}  // namespace kestrove::link
