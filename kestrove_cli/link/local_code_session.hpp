#pragma once
// The Code session served by this program itself on 127.0.0.1, for the
// desktop page when there is no relay between them (offline, or a folder
// host): a small Socket.IO server that speaks the `code.*` part of the relay
// contract unchanged, keeps the transcript for pages that connect later and
// admits only clients that present the secret of the token file.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_forms.hpp"
#include "kestrove_cli/link/code_handlers.hpp"
#include "kestrove_cli/link/code_session.hpp"

namespace kestrove::socketio {
class Server;
}

namespace kestrove::link {

/// Entries of the history kept for late clients; the oldest go first.
inline constexpr std::size_t LOCAL_HISTORY_LIMIT = 2000;
/// How long connect() waits for the server to come up.
inline constexpr std::chrono::seconds LOCAL_START_LIMIT{15};
inline constexpr std::string_view LOCAL_SESSION_TITLE = "Offline session";
/// Connections without the token kept at once; a newer one (accepted at
/// once, so the page never queues behind a flood) closes one of them, those
/// that never finished a request first, then the oldest, so a flood cannot
/// starve the page of descriptors.
inline constexpr std::size_t LOCAL_MAX_UNJOINED = 32;
/// Polling sessions without the token kept at once, apart from those: they
/// hold no descriptor between requests, and more room lets a page's fresh
/// session outlive a flood of handshakes until its token comes.
inline constexpr std::size_t LOCAL_MAX_UNJOINED_POLLING = 256;
/// How long a connection may go without presenting the token. The page
/// sends it right after the handshake; a flood of sessions that never do
/// must not sit in the bounded room for long.
inline constexpr std::chrono::seconds LOCAL_JOIN_LIMIT{10};
/// The error text of a host that did not come up.
inline constexpr std::string_view LOCAL_START_ERROR = "local code host did not start in time";

/// Raised by LocalCodeSession::connect when the server is not up in time
/// (also when it cannot listen, e.g. the port is taken).
class LocalHostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// ~/.kestrove/code-host.port (read at each call).
std::filesystem::path port_file_path();
/// ~/.kestrove/code-host.token (read at each call).
std::filesystem::path token_file_path();

/// Whether an HTTP Host header names this machine's loopback: "localhost",
/// an address of 127.0.0.0/8 or [::1], with or without a port. A page of
/// another name that resolves here (DNS rebinding) is refused. Pure.
bool is_loopback_host(std::string_view host);

/// The page origins admitted: the list "code_host_origins" of the user's
/// settings file when it is a non-empty list of texts, else the desktop
/// page's origin alone. Only the user's file counts: a project must not
/// widen who may drive this machine. Thread-safe.
std::vector<std::string> allowed_page_origins();

/// The secret every client must present as auth.token: the token file's
/// when it holds a well-formed one (64 lower-case hexadecimal digits) and is
/// a private regular file of this user; else a new random one written there
/// (mode 0600). Two processes racing here agree on one token. Throws
/// std::runtime_error when no token can be stored. Thread-safe.
std::string ensure_host_token();
/// The token file's secret when it is well formed and private; else none.
std::optional<std::string> read_host_token();

/// Construction values; empty fields take their defaults.
struct LocalCodeSessionOptions {
  std::string cwd;         ///< "." when empty
  std::string title;       ///< LOCAL_SESSION_TITLE when empty
  std::string session_id;  ///< 12 random hexadecimal digits when empty
  std::string model, mode;
  std::string host = "127.0.0.1";
  /// Above 0: listen there and never touch the port file; else choose a
  /// port and announce it in the port file.
  int port = 0;
  /// Admitted page origins; nullopt: allowed_page_origins().
  std::optional<std::vector<std::string>> origins;
  std::chrono::milliseconds start_limit = LOCAL_START_LIMIT;
};

/// One Code session served on the loopback address.
///
/// Threads: the server runs on a network thread of its own; the callbacks
/// and the greeting run there, one at a time, and must return quickly.
/// Every other operation may be called from any thread; sends are handed to
/// the network thread without waiting and dropped while the server is not
/// running.
class LocalCodeSession : public CodeSessionBase {
 public:
  using PromptHandler = CodeSession::PromptHandler;
  using ConfigHandler = CodeSession::ConfigHandler;

  /// Fills the members; starts nothing.
  explicit LocalCodeSession(LocalCodeSessionOptions options = {});
  /// Closes the host (as close()).
  ~LocalCodeSession() override;
  LocalCodeSession(const LocalCodeSession&) = delete;
  LocalCodeSession& operator=(const LocalCodeSession&) = delete;

  /// Makes sure the token file holds the secret, listens (on the fixed
  /// port, or on one the system chooses, read back from the listening
  /// socket), and when the port was chosen writes it to the port file.
  /// Blocks up to the start limit; throws LocalHostError with
  /// LOCAL_START_ERROR when the server is not up by then or cannot listen.
  void connect();
  /// Stops serving, answers waiting approvals as refused and, when the port
  /// was chosen here, removes the port file and the token file (each only
  /// while it still holds this host's value). Never throws; idempotent.
  void close();

  bool running() const { return running_.load(); }
  /// The port in use (0 before connect()).
  int port() const { return port_.load(); }
  const std::string& session_id() const { return session_id_; }
  const std::string& cwd() const { return cwd_; }
  /// The current status ("working" at start).
  std::string status() const;
  /// A copy of the kept history.
  Json history_snapshot() const;

  void update(const SessionUpdate& fields) override;
  /// `code.activity` to every client; "message", "tool_call" and
  /// "tool_result" are kept for clients that connect later.
  void activity(const std::string& kind, const Json& payload) override;
  void message(const std::string& role, const std::string& content, const Json& attachments) override;
  /// Replaces the kept history with items and sends it to every client.
  void history(const Json& items);
  void download_progress(const std::string& model, std::int64_t done, std::int64_t total,
                         const std::string& state = "downloading");
  account::DiffStats push_diff() override;
  /// Asks the connected pages and blocks the caller until answered, the
  /// time-out, or close(); false when the server does not run, on time-out
  /// and on refusal.
  bool await_approval(const std::string& action, const std::string& detail,
                      std::chrono::milliseconds timeout = APPROVAL_TIMEOUT) override;

  ApprovalTable& approvals() { return approvals_; }

  void on_prompt(PromptHandler handler);
  void on_stop(std::function<void()> handler);
  void on_create_pr(std::function<void()> handler);
  void on_config(ConfigHandler handler);
  /// After each client's greeting.
  void on_connected(std::function<void()> handler);

 private:
  void install_handlers(socketio::Server& server);
  void greet(const std::string& client);
  bool admit_token(const Json& auth) const;
  void broadcast(std::string_view event, const Json& data);

  const std::string cwd_;
  const std::string session_id_;
  const std::string host_;
  const int fixed_port_;
  const std::vector<std::string> origins_;
  const std::chrono::milliseconds start_limit_;

  std::atomic<int> port_{0};
  std::atomic<bool> running_{false};
  std::string token_;  // set by connect() before the server starts

  mutable std::mutex history_mu_;  // guards history_, status_ and the fields below
  std::deque<Json> history_;
  std::string status_ = "working";
  // As last sent to the pages: a page that connects later is greeted with them.
  std::string title_, model_, mode_;

  ApprovalTable approvals_;

  CodeHandlers handlers_;

  std::mutex server_mu_;
  std::shared_ptr<socketio::Server> server_;
};

}  // namespace kestrove::link
