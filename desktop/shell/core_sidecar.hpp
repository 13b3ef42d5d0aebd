#pragma once
// The command-line program `kestrove` run beside the desktop program: the
// local agent (`code-host`), the offline host (`code-host --local-serve`),
// folder hosts (`code-host --local-serve --cwd F --port P`), the model
// prefetch (`models pull all`), and the short `whoami` and `login` runs.
//
// Every kept child leads a process group of its own and is killed with it;
// it is forked with the kernel's parent-death signal, so none outlives the
// desktop program, a crash included. The model prefetch alone is left to
// run on its own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "desktop/runner/locked.hpp"

namespace kestrove::desktop::framework {
class App;
struct Invocation;
}  // namespace kestrove::desktop::framework

namespace kestrove::desktop {

inline constexpr std::string_view SIDECAR_LOG_TARGET = "kestrove_desktop_lib::core_sidecar";
/// How long `kestrove whoami` may take (a token refresh and a user request
/// to the identity service) before the user counts as not signed in.
inline constexpr std::chrono::seconds WHOAMI_LIMIT{60};
/// How long `kestrove login` may hold a sign-in dialogue on the program's
/// terminal before it is ended as not completed.
inline constexpr std::chrono::minutes LOGIN_LIMIT{15};

/// The operating system's handle of a started child: dropping it neither
/// stops nor reaps the process.
struct ChildRecord {
  pid_t pid = -1;
  bool waited = false;
};

/// Kills the child's process group with SIGKILL (the child itself when it
/// leads none) and reaps it.
void kill_and_wait(ChildRecord& child);

using ChildSlot = runner::Locked<std::optional<ChildRecord>>;

struct SidecarState {
  ChildSlot local_agent;
  ChildSlot offline_host;
  /// In start order.
  runner::Locked<std::vector<ChildRecord>> folder_hosts;
  /// Held by a start of the local agent from its check of the slot to its
  /// store, so two starts at one moment never both spawn an agent. Never
  /// taken on the main thread.
  std::mutex local_agent_start;
};

/// Where the program is looked for, in order: the resource folder's
/// `kestrove`; with a development folder, that folder's `kestrove` and then
/// `kestrove` in each entry of path_env (PATH; may be null).
std::vector<std::filesystem::path> core_candidates(const std::filesystem::path& resource_dir,
                                                   const std::optional<std::filesystem::path>& dev_dir,
                                                   const char* path_env);
/// The first candidate whose metadata can be read (a folder counts).
std::optional<std::filesystem::path> first_existing(const std::vector<std::filesystem::path>& candidates);

/// The program this build runs: the one installed in the application's
/// resource folder (development builds also look in the build tree and on
/// PATH). Any thread.
std::optional<std::filesystem::path> find_core_binary(framework::App& app);

/// What the start-up steps and the commands work with.
struct Sidecars {
  /// The lookup above (each call looks anew).
  std::function<std::optional<std::filesystem::path>()> find_core_binary;
  /// The managed state; nullptr when none is managed.
  std::shared_ptr<SidecarState> state;
};
Sidecars sidecars_of(framework::App& app);

/// Runs `<binary> whoami` (output to /dev/null) and waits up to limit: true
/// exactly when it started and exited with status 0. Blocks; not on the
/// main thread.
bool core_signed_in(const std::filesystem::path& binary, std::chrono::milliseconds limit = WHOAMI_LIMIT);

/// Under the slot's lock: whether its child still runs. A child that has
/// ended (or cannot be asked about) is reaped and the slot cleared. Any
/// thread.
bool is_running(ChildSlot& slot);

/// A port of 127.0.0.1 that was free a moment ago.
std::optional<std::uint16_t> free_local_port();

/// The three start-up steps; each logs what it did. Blocking; each on a
/// thread of its own.
void auto_start_local_agent(const Sidecars& s);
void start_offline_host(const Sidecars& s);
void prefetch_models(const Sidecars& s);

/// Starts the three steps above on threads of their own, in that order.
/// Throws std::system_error when a thread cannot be started. Main thread.
void start_sidecar_threads(framework::App& app);

/// An app command's answer: the value, or the error text.
struct SidecarAnswer {
  std::string value;
  std::optional<std::string> error;
};

/// "running" (already, or started now for root; empty root: the current
/// folder), "login_required", or an error. Blocking (whoami).
SidecarAnswer start_local_agent(const Sidecars& s, const std::string& root);
/// Kills and reaps the local agent when there is one.
void stop_local_agent(const Sidecars& s);
bool local_agent_status(const Sidecars& s);
/// Runs `kestrove login` on the program's own terminal and waits: "ok" or
/// an error. Blocking.
SidecarAnswer login_local_agent(const Sidecars& s);
/// Starts a folder host for folder on a free port: its address
/// "http://127.0.0.1:<port>", or "" when it could not be started.
std::string start_folder_host(const Sidecars& s, const std::string& folder);

/// Kills and reaps every child the state holds: the local agent, the offline
/// host, then each folder host in start order. Any thread.
void stop_all_sidecars(SidecarState& state);
/// The same on the application's managed SidecarState; nothing when none.
void stop_all_sidecars(framework::App& app);

/// The bodies of the app commands start_local_agent, stop_local_agent,
/// local_agent_status, login_local_agent and cmd_start_folder_host.
void cmd_start_local_agent(framework::App& app, framework::Invocation& call);
void cmd_stop_local_agent(framework::App& app, framework::Invocation& call);
void cmd_local_agent_status(framework::App& app, framework::Invocation& call);
void cmd_login_local_agent(framework::App& app, framework::Invocation& call);
void cmd_start_folder_host(framework::App& app, framework::Invocation& call);

}  // namespace kestrove::desktop
