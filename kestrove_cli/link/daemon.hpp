#pragma once
// The web-session daemon: stays connected to the relay and lets the Code
// surface start new headless runs on this machine, and resume saved ones, in
// the folders the user allowed. Each run streams back over a Code session of
// its own, approvals included. Running the daemon is the user's consent;
// nothing runs outside the allowed folders.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json_forms.hpp"
#include "kestrove_cli/account/device.hpp"
#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/link/relay_client.hpp"

namespace kestrove::common {
class StyledWriter;
}
namespace kestrove::socketio {
class Client;
}

namespace kestrove::link {

/// A run waits for its next prompt this long at a time.
inline constexpr std::chrono::seconds IDLE_POLL_SECONDS{30};
/// A run with no activity for longer than this ends.
inline constexpr std::chrono::seconds IDLE_LIMIT_SECONDS{1800};
/// Runs at once; more start requests are refused, so a flood of requests
/// cannot exhaust the machine.
inline constexpr std::size_t MAX_DAEMON_RUNS = 8;

/// ~/.kestrove/daemon.json: {"allow": [folder paths]}, written by the user.
std::filesystem::path daemon_file();

/// The allowed folders: the given values, then the `allow` list of
/// daemon.json (a missing, unreadable or malformed file, or an `allow` that
/// is not a list, adds nothing). Each entry has "~" expanded and is made
/// absolute with links resolved, and is kept only when it names an existing
/// folder not kept before. Thread-safe.
std::vector<std::string> collect_allowed_dirs(const std::vector<std::string>& allow_args);

/// Builds the agent of a run (the command line's own builder, or a test's).
using DaemonAgentFactory =
    std::function<std::unique_ptr<engine::Agent>(engine::SharedConfig& config, engine::AgentUI& ui)>;

struct DaemonOptions {
  /// The allowed folders (collect_allowed_dirs); in this order.
  std::vector<std::string> allowed;
  DaemonAgentFactory build_agent;
  /// Where the console lines go (standard error in the program).
  common::StyledWriter* err = nullptr;
  /// Tests shorten these.
  std::chrono::milliseconds idle_poll = IDLE_POLL_SECONDS;
  std::chrono::milliseconds idle_limit = IDLE_LIMIT_SECONDS;
  std::chrono::milliseconds heartbeat_interval = std::chrono::seconds(30);
  std::size_t max_runs = MAX_DAEMON_RUNS;
  /// The mode the user started the daemon with: the loosest a request may
  /// choose (see surface_mode).
  std::string user_mode = "auto";
  /// How long a new run waits for its own link before its first task.
  std::chrono::milliseconds link_wait = std::chrono::seconds(15);
};

/// The daemon: its relay link and its runs.
///
/// Threads: the relay's event thread runs the request handlers (which only
/// claim a run and start its worker); each run has a worker thread that
/// owns its agent and its Code session. The runs map is guarded by one lock.
/// Public operations may be called from any thread.
class Daemon {
 public:
  /// Loads the device record; no network traffic.
  explicit Daemon(DaemonOptions options);
  /// As shutdown().
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  /// Opens the relay link with {token}, WebSocket first, then long-polling.
  /// Throws engine::NotLoggedIn and engine::AuthError when no token can be
  /// had, socketio::ConnectError when this first attempt fails; afterwards
  /// the link reconnects by itself without limit, registering each time.
  void connect();
  /// Closes the relay link, then ends every run: its task is asked to
  /// cancel, its Code session is closed (refusing waiting approvals), and its
  /// worker closes the agent. Waits up to grace for the workers; those still
  /// busy after it are left to end by themselves. Idempotent.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(10));

  bool connected() const;
  /// Runs in the map (starting, serving or ending).
  std::size_t run_count() const;
  /// Whether a run with this Code session id is in the map.
  bool has_run(const std::string& session_id) const;
  const account::DeviceRecord& device() const { return device_; }

  // The relay's requests, as the event thread delivers them (public for
  // tests that drive the daemon without a relay).
  void handle_start(const common::Json& payload);
  void handle_resume(const common::Json& payload);
  void handle_prompt(const common::Json& payload);
  void handle_stop(const common::Json& payload);

 private:
  struct Run;
  struct RunArgs;

  bool for_this_device(const common::Json& payload) const;
  std::optional<std::string> allowed_folder(const std::string& folder) const;
  // Queues prompt on the session's running run, or registers a new run for
  // it when its mode is known and the limit allows; a refusal is a console
  // line "<label><subject>: <why>". Returns the new run, or nullptr when the
  // prompt went to a running one or was refused.
  std::shared_ptr<Run> admit_run(const std::string& session_id, const std::string& prompt,
                                 const std::string* unknown_mode, const char* label, const std::string& subject);
  void start_worker(RunArgs args);
  void run_worker(RunArgs args);
  void remove_run(const std::string& session_id, const std::shared_ptr<Run>& run);
  void on_connected();
  void heartbeat_loop();

  const DaemonOptions options_;
  const std::set<std::string> allowed_set_;
  const account::DeviceRecord device_;

  mutable std::mutex runs_mu_;
  std::map<std::string, std::shared_ptr<Run>> runs_;
  std::condition_variable runs_cv_;  // a run left the map
  bool stopping_ = false;

  std::mutex heartbeat_mu_;
  std::condition_variable heartbeat_cv_;
  std::thread heartbeat_;
  bool heartbeat_alive_ = false;
  bool heartbeat_stop_ = false;

  HandshakeToken token_;

  // Last: destroyed first, so no client thread outlives the members above.
  std::unique_ptr<socketio::Client> client_;
};

}  // namespace kestrove::link
