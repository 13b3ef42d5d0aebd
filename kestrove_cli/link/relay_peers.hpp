#pragma once
// The peer directory of the relay as a linked session offers it: list the
// user's sessions on other devices, send one of them a message, and take the
// messages addressed to this session.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/json_forms.hpp"

namespace kestrove::link {

/// One row of the relay's cross-device peer directory (absent fields "").
struct PeerRow {
  std::string id, name, repo, branch, kind, cwd;
};

/// A session linked to the relay, as the peers see it. Thread-safe.
class RelayPeerLink {
 public:
  virtual ~RelayPeerLink() = default;
  /// The directory; empty on any failure.
  virtual std::vector<PeerRow> list_peers(std::chrono::milliseconds timeout) = 0;
  /// True only when the relay accepted the message.
  virtual bool send_peer(const std::string& to_id, const std::string& text, const std::string& to_name,
                         std::chrono::milliseconds timeout) = 0;
  /// Installs the handler of messages addressed to this session (the
  /// payload object as the relay sent it); it runs on the link's thread.
  virtual void on_peer_message(std::function<void(const common::Json& payload)> handler) = 0;
  /// Whether set_peer_identity does anything (remote-control sessions).
  virtual bool has_peer_identity() const { return false; }
  /// The name, repository label, folder and branch this session shows.
  virtual void set_peer_identity(const std::string& name, const std::string& repo, const std::string& cwd,
                                 const std::string& branch) {
    (void)name;
    (void)repo;
    (void)cwd;
    (void)branch;
  }
};

}  // namespace kestrove::link
