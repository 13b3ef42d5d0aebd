#pragma once
// An agent's life as a peer: its presence (registered once, refreshed by a
// heartbeat thread, "busy" while a task runs, removed at close or process
// exit), its inbox taken into the context at the start of every task, and
// `list_agents` / `send_message` over the local sessions and, once linked,
// the relay's directory of the user's other devices.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/link/peers.hpp"
#include "kestrove_cli/link/relay_peers.hpp"

namespace kestrove::link {

/// Who this session is among the peers.
struct PeerIdentity {
  std::string session_id, cwd, model;
};

/// The engine's peer seam filled in. Every step is best effort: nothing
/// here stops a task. Thread-safe: the task thread, the heartbeat thread,
/// the relay's event thread and the process-exit hook may all call in; the
/// agent's own presence writes are serialised by one lock.
class AgentPeers : public engine::PeerDirectory {
 public:
  AgentPeers();
  /// Leaves the directory (as shutdown).
  ~AgentPeers() override;
  AgentPeers(const AgentPeers&) = delete;
  AgentPeers& operator=(const AgentPeers&) = delete;

  // ---- the engine's seam ----
  void ensure_registered(const engine::TaskContext& ctx) override;
  void drain_into_context(const engine::TaskContext& ctx, std::string& pending) override;
  void set_status(const std::string& status) override;
  std::vector<std::string> list_rows(const engine::TaskContext& ctx) override;
  std::string send(const engine::TaskContext& ctx, const std::string& to, const std::string& text) override;
  void shutdown() override;

  /// Registers once (later calls, and calls after a failed registration, do
  /// nothing): presence written, exit hook armed, heartbeat started.
  void ensure_registered(const PeerIdentity& identity);
  /// The local sessions without this one, then the remote directory's rows.
  std::vector<Presence> peer_list();
  /// The result text of send_message for a reference and a text.
  std::string peer_send(const std::string& reference, const std::string& text);
  /// Links this session's peers to the relay: installs the remote directory
  /// and takes the relay's messages for this session into its inbox. The
  /// relay link must outlive this object or be detached first.
  void attach_remote_directory(RelayPeerLink& relay, const PeerIdentity& identity);
  /// Installs (or removes, with nullopt) a remote directory directly.
  void set_remote_directory(std::optional<RemoteDirectory> directory);

  /// This session's peer name ("" before registration).
  std::string name() const;
  bool registered() const;

 private:
  void heartbeat_loop();
  std::optional<RemoteDirectory> remote() const;

  mutable std::mutex mu_;  // identity, name, status, remote directory
  bool registered_ = false;
  bool presence_written_ = false;
  PeerIdentity identity_;
  std::string name_;
  std::string status_ = "idle";
  std::optional<RemoteDirectory> remote_;

  std::mutex write_mu_;  // every write of this agent's presence file

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread heartbeat_;
};

}  // namespace kestrove::link
