#pragma once
// Remote control: a console run registered on the relay as a runner, so the
// web, desktop and mobile surfaces can watch its transcript (`runner.stream`),
// answer its approvals (`runner.approval_request` / `runner.approve`), send
// it prompts (`runner.prompt`) and stop its task (`stream_stopped`). The run
// also joins the relay's peer directory. No heartbeat, no outbox: what
// happens while the link is down is not sent later.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json_forms.hpp"
#include "kestrove_cli/engine/agent_ui.hpp"
#include "kestrove_cli/link/code_session.hpp"
#include "kestrove_cli/link/mirror_ui.hpp"
#include "kestrove_cli/link/relay_client.hpp"
#include "kestrove_cli/link/relay_peers.hpp"

namespace kestrove::socketio {
class Client;
}

namespace kestrove::link {

/// Longest diff text (in code points) sent with a "permission_needed" event.
inline constexpr std::size_t REMOTE_DIFF_LIMIT = 2000;

/// KESTROVE_WEB_BASE without trailing "/" when set and not empty, else the
/// production web origin. Thread-safe.
std::string remote_web_base();

/// remote_web_base() + "/remote/" + the runner id. Thread-safe.
std::string remote_session_url(const std::string& runner_id);

/// The URL as a QR code in terminal text (one-module quiet zone); "" when
/// no QR renderer is available or it cannot be drawn. Thread-safe.
std::string ascii_qr(const std::string& url);

/// What RemoteUI streams a run to (the relay's runner link, or a fake).
class RunnerStream {
 public:
  virtual ~RunnerStream() = default;
  /// The session's display name.
  virtual std::string name() const = 0;
  /// Sends one transcript event; dropped when it cannot be sent.
  virtual void emit_activity(const std::string& kind, const common::Json& payload) = 0;
  /// Asks the surfaces to approve text and blocks until answered; false
  /// (deny) when it cannot be asked or on time-out.
  virtual bool await_approval(const std::string& text,
                              std::chrono::milliseconds timeout = APPROVAL_TIMEOUT) = 0;
};

/// Construction values.
struct RemoteSessionOptions {
  /// Display and peer name; this machine's host name when empty.
  std::string name;
};

/// A runner's presence on the relay.
///
/// Threads: every operation may be called from any thread. The callbacks run
/// on the link's event thread, one at a time, and must return quickly;
/// install them before connect().
class RemoteSession : public RunnerStream, public RelayPeerLink {
 public:
  explicit RemoteSession(RemoteSessionOptions options = {});
  /// Closes the link (as close()).
  ~RemoteSession() override;
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  /// Opens the link to the backend base address (WebSocket, then
  /// long-polling) with {token}. Throws engine::NotLoggedIn and
  /// engine::AuthError when no token can be had, socketio::ConnectError when
  /// this first attempt fails; afterwards the link reconnects by itself,
  /// presenting a token good at that moment, and registers again each time.
  void connect();
  /// Disconnects and refuses waiting approvals. Never throws; idempotent.
  void close();

  bool connected() const { return connected_.load(); }
  /// 12 random lower-case hexadecimal digits, new for every object.
  const std::string& runner_id() const { return runner_id_; }
  std::string name() const override;

  /// Sends `runner.register` (nothing when not connected; failures ignored).
  void register_runner();

  // ---- the peer directory ----
  bool has_peer_identity() const override { return true; }
  /// Adopts the name (when not empty), repository label, folder and branch;
  /// registers again when connected.
  void set_peer_identity(const std::string& name, const std::string& repo, const std::string& cwd,
                         const std::string& branch) override;
  std::string peer_self_id() const { return runner_id_; }
  std::vector<PeerRow> list_peers(std::chrono::milliseconds timeout = PEER_CALL_TIMEOUT) override;
  bool send_peer(const std::string& to_id, const std::string& text, const std::string& to_name = "",
                 std::chrono::milliseconds timeout = PEER_CALL_TIMEOUT) override;
  void on_peer_message(std::function<void(const common::Json& payload)> handler) override;

  // ---- the run ----
  /// `runner.stream` {runner_id, kind, the payload's keys} when connected.
  void emit_activity(const std::string& kind, const common::Json& payload) override;
  /// `runner.approval_request` {runner_id, task_id, kind "command", code:
  /// text} and waits for the matching `runner.approve`: denied at once when
  /// not connected or the request cannot be sent, after the time-out, and
  /// when close() runs first.
  bool await_approval(const std::string& text, std::chrono::milliseconds timeout = APPROVAL_TIMEOUT) override;
  /// Approvals waiting for an answer.
  std::size_t pending_approvals() const { return approvals_.size(); }

  /// A prompt from a surface (non-empty).
  void on_prompt(std::function<void(const std::string& prompt)> handler);
  /// A stop request addressed to this runner.
  void on_stop(std::function<void()> handler);

 private:
  struct Handlers {
    std::function<void(const std::string&)> prompt;
    std::function<void()> stop;
    std::function<void(const common::Json&)> peer_message;
  };
  Handlers handlers() const;
  bool addressed_to_me(const common::Json& payload) const;
  void install_inbound();

  const std::string runner_id_;

  mutable std::mutex fields_mu_;
  std::string name_, repo_, cwd_, branch_;
  // Held from reading the fields to queueing the registration, so the relay's
  // last registration is always the newest identity (the connect handler and
  // set_peer_identity register from different threads).
  std::mutex register_mu_;

  std::atomic<bool> connected_{false};
  ApprovalTable approvals_;

  mutable std::mutex handlers_mu_;
  Handlers handlers_;

  HandshakeToken token_;

  // Last: destroyed first, so no client thread outlives the members above.
  std::unique_ptr<socketio::Client> client_;
};

/// An AgentUI that shows a run through the wrapped UI and streams it to the
/// remote surfaces; approvals are asked on the surfaces only.
///
/// Threads: as the engine calls an AgentUI. Streaming is best effort and
/// never stops the run.
class RemoteUI : public MirrorUI {
 public:
  RemoteUI(engine::AgentUI& base, RunnerStream& session) : MirrorUI(base), session_(session) {}

  /// Also sends "start" with the branch of cwd ("" when none).
  void start(const std::string& model, const std::string& provider, const std::string& cwd,
             const std::string& mode) override;
  void agent_text(const std::string& text) override;
  void agent_text_end() override;
  void tool_call(const std::string& name, const std::string& detail) override;
  void tool_result(const std::string& summary, int extra_lines, bool is_error,
                   const std::optional<std::string>& full = std::nullopt) override;
  void status(const std::string& msg, const std::string& style = "dim") override;
  void warning(const std::string& msg) override;
  void todos(const engine::Json& items) override;
  void finish(bool ok = true, const std::optional<std::string>& note = std::nullopt) override;
  /// Sends "permission_needed", shows that it waits, and asks the surfaces.
  bool confirm(const std::string& action, const std::string& detail) override;
  /// The same for a proposed change (the diff cut to its first
  /// REMOTE_DIFF_LIMIT code points).
  bool confirm_diff(const std::string& title, const std::string& diff) override;

 private:
  void send(const std::string& kind, const engine::Json& payload);

  RunnerStream& session_;
};

}  // namespace kestrove::link
