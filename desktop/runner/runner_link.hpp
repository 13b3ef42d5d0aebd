#pragma once
// The runner's link to the relay and the runner_ app commands: connect this
// machine as a runner (a stable id, a name, the platform), report the link's
// state to the pages, register and replay unacknowledged results on every
// connection, and the approval mode and project folder the user sets.
//
// Threads: every function may block (the link, the file system) and runs
// on a worker thread, never on the UI thread; runner_status only reads an
// atomic. The link's handlers run on the client's event thread, one at a
// time, in arrival order.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"

namespace kestrove::desktop::runner {

struct RunnerState;
class Link;

/// Sends an app event (name, JSON value) to every window. Any thread.
using AppEvents = std::function<void(const std::string& event, const common::Json& payload)>;

/// The answer of an app command: a JSON value, or an error text.
struct Answer {
  bool ok = true;
  common::Json value;
  std::string error;
  static Answer of(common::Json v) { return {true, std::move(v), {}}; }
  static Answer fail(std::string e) { return {false, nullptr, std::move(e)}; }
};

struct RunnerIdentity {
  std::string runner_id;
  std::string name;
  std::string platform = "macos";
};

/// What every relay event handler is given.
struct LinkContext {
  std::shared_ptr<RunnerState> state;
  /// The client that received the event.
  std::shared_ptr<Link> link;
  AppEvents app_events;
  RunnerIdentity identity;
};

/// "runner-" and the nanoseconds since the Unix epoch.
std::string make_machine_id();
/// The id in ~/.kestrove/machine_id, made and stored when missing or blank.
std::string runner_id_from_machine_file();
/// The name to register: the page's choice unless blank or "My machine",
/// else the host name (without ".local"), COMPUTERNAME, "My machine".
std::string runner_name(const std::optional<std::string>& chosen);

/// nullopt when the relay address may carry the user's token: https or wss
/// anywhere, http or ws only to this machine. Else the reason.
std::optional<std::string> relay_address_problem(const std::string& url);

struct ConnectArgs {
  std::string url;
  std::string token;
  std::string user_id;
  std::optional<std::string> runner_name;
};

/// Replaces any link by a new one to the relay, registers the runner and
/// answers its id; "could not connect to Kestrove: {}" or "connected but
/// could not register: {}".
Answer runner_connect(const std::shared_ptr<RunnerState>& state, const AppEvents& events, const ConnectArgs& args);
/// Closes the link (no reconnection) and tells the pages; answers null.
Answer runner_disconnect(const std::shared_ptr<RunnerState>& state, const AppEvents& events);
bool runner_status(const RunnerState& state);
Answer runner_get_mode(RunnerState& state);
/// "approve", "auto" or "free", else "invalid mode".
Answer runner_set_mode(RunnerState& state, const std::string& mode);
Answer runner_get_root(RunnerState& state);
/// An existing directory becomes the project folder (and the folder task
/// payloads may move within); empty or absent clears it; else "Not a
/// directory".
Answer runner_set_root(RunnerState& state, const std::optional<std::string>& path);
/// The window's answer to a waiting approval; answers null.
Answer runner_approve(RunnerState& state, const std::string& task_id, bool approved);

/// The Connect handler: registers, reports the link up, replays every
/// cached result. Event thread.
void on_link_up(const LinkContext& ctx);
/// The Close handler: reports the link down. Event thread.
void on_link_down(const LinkContext& ctx);
/// runner.result_ack {task_id}: the relay has that result.
void on_result_ack(RunnerState& state, const common::Json& payload);

}  // namespace kestrove::desktop::runner
