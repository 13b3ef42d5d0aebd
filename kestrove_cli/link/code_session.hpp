#pragma once
// One session's presence on the service's Code relay: an outbound Socket.IO
// link that registers this machine and the run, mirrors the run's events to
// the Code surfaces (durable kinds survive drops in a bounded outbox) and
// takes prompts, approvals, stop, configuration and pull-request requests
// back. There are no inbound ports.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json_forms.hpp"
#include "kestrove_cli/account/device.hpp"
#include "kestrove_cli/link/code_handlers.hpp"
#include "kestrove_cli/link/peer_name.hpp"
#include "kestrove_cli/link/relay_client.hpp"
#include "kestrove_cli/link/relay_peers.hpp"

namespace kestrove::socketio {
class Client;
}

namespace kestrove::link {

using common::Json;

/// Activity kinds that must survive a disconnection.
inline constexpr std::array<std::string_view, 5> DURABLE_KINDS{"diff", "message", "artifact", "tool_call",
                                                               "tool_result"};
/// Outbox entries kept while disconnected; the oldest go first.
inline constexpr std::size_t OUTBOX_CAPACITY = 400;
inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{30};
inline constexpr std::chrono::seconds APPROVAL_TIMEOUT{300};
inline constexpr std::chrono::seconds PEER_CALL_TIMEOUT{6};
inline constexpr std::string_view DEFAULT_SESSION_TITLE = "Coding session";

/// Deployment defaults of the Code surface's web origins.
inline constexpr std::string_view PRODUCTION_WEB_BASE = "https://kestrove.ai";
inline constexpr std::string_view QA_WEB_BASE = "https://qa.kestrove.ai";

/// Whether an interactive run attaches to the relay: false when
/// KESTROVE_CODE (trimmed, lower-cased) is "0", "false", "no" or "off", or
/// nobody is signed in; else the device record's connected flag. Never
/// throws. Thread-safe.
bool enabled();

/// KESTROVE_WEB_BASE without trailing "/" when set and not empty; else the
/// QA origin when the backend base address contains "qa"; else the
/// production origin. Thread-safe.
std::string web_base();

/// web_base() + "/code?session=" + the id. Thread-safe.
std::string session_url(const std::string& session_id);


/// One approval waiting for an answer from a Code surface (or, in the
/// full-screen UI, from its local dialog too). The first answer wins;
/// later ones change nothing. Every member is thread-safe.
class PendingApproval {
 public:
  /// Records the answer (answers copied when given) and sets the signal
  /// unless answered already. Returns whether this answer was the one taken.
  bool answer(bool approved, const Json* answers = nullptr);
  /// Waits for the signal at most timeout; true when it was set.
  bool wait_for(std::chrono::milliseconds timeout) const;
  bool signalled() const;
  /// False until answered with approval.
  bool approved() const;
  /// Set only when the answer carried an `answers` key.
  std::shared_ptr<const Json> answers() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool signalled_ = false;
  bool approved_ = false;
  std::shared_ptr<const Json> answers_;
};

/// Request id -> pending approval, under one lock. Thread-safe.
class ApprovalTable {
 public:
  /// Inserts a fresh record for id (replacing one of the same id).
  std::shared_ptr<PendingApproval> insert(const std::string& id);
  /// nullptr when the id is unknown.
  std::shared_ptr<PendingApproval> find(const std::string& id) const;
  void remove(const std::string& id);
  std::size_t size() const;
  /// Answers every record as refused (the session is closing).
  void refuse_all();
  /// A stop: answers every record as refused, and so every record
  /// inserted until resume() (an approval the stopped task was about to
  /// ask when the stop came).
  void refuse_until_resumed();
  /// A new task begins: records wait for their answer again.
  void resume();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<PendingApproval>> records_;
  bool refusing_ = false;
};

/// Fields of a `code.session.update`; unset fields are left out.
struct SessionUpdate {
  std::optional<std::string> status, title, model, effort, mode;
  std::optional<std::int64_t> diff_added, diff_removed;
};

/// What CodeUI mirrors a run onto: the relay session below, or a host that
/// offers the same operations offline.
class CodeSessionBase {
 public:
  virtual ~CodeSessionBase() = default;
  virtual void update(const SessionUpdate& fields) = 0;
  virtual void activity(const std::string& kind, const Json& payload) = 0;
  /// attachments: a list (left out of the payload when empty or not a list).
  virtual void message(const std::string& role, const std::string& content, const Json& attachments) = 0;
  virtual account::DiffStats push_diff() = 0;
  virtual bool await_approval(const std::string& action, const std::string& detail,
                              std::chrono::milliseconds timeout = APPROVAL_TIMEOUT) = 0;
};

/// Construction values; empty fields take their defaults.
struct CodeSessionOptions {
  std::string cwd;         ///< "." when empty
  std::string title;       ///< DEFAULT_SESSION_TITLE when empty
  std::string session_id;  ///< 12 random hexadecimal digits when empty
  std::string model, effort, mode;
  /// Pause between heartbeats (tests shorten it).
  std::chrono::milliseconds heartbeat_interval = HEARTBEAT_INTERVAL;
};

/// A session's presence on the relay.
///
/// Threads: every operation may be called from any thread. The callbacks
/// run on the link's event thread, one at a time, and must return quickly
/// (start a worker, queue the request or post it to a UI thread); install
/// them before connect().
class CodeSession : public CodeSessionBase, public RelayPeerLink {
 public:
  using PromptHandler = CodePromptHandler;
  using ConfigHandler = CodeConfigHandler;

  /// Loads (or creates) the device record and installs the inbound
  /// handlers; no network traffic.
  explicit CodeSession(CodeSessionOptions options = {});
  /// Closes the link (as close()).
  ~CodeSession() override;
  CodeSession(const CodeSession&) = delete;
  CodeSession& operator=(const CodeSession&) = delete;

  /// Opens the link to the backend base address, WebSocket first, then
  /// long-polling, presenting {token} from a fresh access token at every
  /// handshake. Throws engine::NotLoggedIn and engine::AuthError when no
  /// token can be had, socketio::ConnectError when this first attempt
  /// fails; afterwards the link reconnects by itself without limit.
  void connect();
  /// Disconnects, stops the heartbeat and answers waiting approvals as
  /// refused. Never throws; idempotent.
  void close();

  bool connected() const { return connected_.load(); }
  /// Whether this connection's registrations went out, so that updates and
  /// activity are sent rather than left to the next registration.
  bool linked() const { return linked_.load(); }
  const std::string& session_id() const { return session_id_; }
  const std::string& cwd() const { return cwd_; }
  const account::DeviceRecord& device() const { return device_; }
  /// This session's name in the peer directory (name_from of the folder's
  /// repository label and the session id).
  std::string peer_name();

  /// The next registration carries the new values.
  void set_title(std::string title);
  void set_model(std::string model);
  void set_effort(std::string effort);
  void set_mode(std::string mode);

  void update(const SessionUpdate& fields) override;
  /// `code.activity` {session_id, kind, payload} (payload {} when null). A
  /// kind in DURABLE_KINDS goes through the outbox when it cannot be sent.
  void activity(const std::string& kind, const Json& payload) override;
  /// Activity "message" {role, content[, attachments]}.
  void message(const std::string& role, const std::string& content, const Json& attachments) override;
  /// `code.session.history` {session_id, items}, durable.
  void history(const Json& items);
  /// Activity "download_progress" with pct rounded to one decimal.
  void download_progress(const std::string& model, std::int64_t done, std::int64_t total,
                         const std::string& state = "downloading");
  /// Sends the folder's diff counts as an update and returns them.
  account::DiffStats push_diff() override;
  /// `code.session.register` (dropped when not connected).
  void register_session();
  /// Asks the surfaces and blocks the calling thread until answered, the
  /// time-out, or close(); false (deny) when not connected, on time-out and
  /// on refusal.
  bool await_approval(const std::string& action, const std::string& detail,
                      std::chrono::milliseconds timeout = APPROVAL_TIMEOUT) override;
  /// The relay's peer directory; empty when not connected, on failure, on
  /// time-out and for an answer whose `ok` is not true.
  std::vector<PeerRow> list_peers(std::chrono::milliseconds timeout = PEER_CALL_TIMEOUT) override;
  /// Sends a message to a peer through the relay; true only when the relay
  /// answered {ok: true} in time.
  bool send_peer(const std::string& to_id, const std::string& text, const std::string& to_name = "",
                 std::chrono::milliseconds timeout = PEER_CALL_TIMEOUT) override;

  /// The approval table (the full-screen UI inserts records of its own).
  ApprovalTable& approvals() { return approvals_; }
  /// Entries waiting in the outbox.
  std::size_t outbox_size() const;

  void on_prompt(PromptHandler handler);
  void on_stop(std::function<void()> handler);
  void on_create_pr(std::function<void()> handler);
  void on_config(ConfigHandler handler);
  /// After every (re)connection, once registered and the outbox flushed.
  void on_connected(std::function<void()> handler);
  void on_peer_message(std::function<void(const Json& payload)> handler) override;

 private:
  void handle_connect();
  void handle_disconnect();
  void install_inbound();
  bool is_mine(const Json& payload) const;

  bool send_plain(std::string_view event, const Json& payload);
  void send_durable(const std::string& event, Json payload);
  void flush_locked();
  void start_heartbeat();
  void run_heartbeat();

  const std::string cwd_;
  const account::DeviceRecord device_;
  const std::string session_id_;
  const std::chrono::milliseconds heartbeat_interval_;

  mutable std::mutex fields_mu_;
  std::string title_, model_, effort_, mode_;
  std::optional<std::string> peer_name_;

  // connected_: the relay's connect/disconnect notifications; linked_: the
  // registrations of this connection went out, so the session's own events
  // may follow them.
  std::atomic<bool> connected_{false};
  std::atomic<bool> linked_{false};

  ApprovalTable approvals_;

  struct OutboxEntry;
  mutable std::mutex outbox_mu_;
  std::deque<std::unique_ptr<OutboxEntry>> outbox_;

  std::mutex heartbeat_mu_;
  std::condition_variable heartbeat_cv_;
  std::thread heartbeat_;
  bool heartbeat_alive_ = false;
  bool closing_ = false;

  CodeHandlers handlers_;
  HandshakeToken token_;

  // Last: destroyed first, so no client thread outlives the members above.
  std::unique_ptr<socketio::Client> client_;
};

}  // namespace kestrove::link
