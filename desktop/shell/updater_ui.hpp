#pragma once
// The program's update flow: which versions are offered, the check at start
// that opens the update window, the three updater_ commands of that window,
// the progress events with their throttle, and the relaunch into the new
// version.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/updater/updater.hpp"

namespace kestrove::desktop::framework {
class App;
struct Invocation;
struct SemVer;
}  // namespace kestrove::desktop::framework

namespace kestrove::desktop {

inline constexpr std::string_view UPDATER_LOG_TARGET = "kestrove_desktop_lib::updater_ui";
inline constexpr std::string_view UPDATER_WINDOW = "updater";

/// The update events, sent to the update window only.
inline constexpr std::string_view EVENT_UPTODATE = "updater://uptodate";
inline constexpr std::string_view EVENT_PROGRESS = "updater://progress";
inline constexpr std::string_view EVENT_INSTALLING = "updater://installing";
inline constexpr std::string_view EVENT_READY = "updater://ready";
inline constexpr std::string_view EVENT_ERROR = "updater://error";

/// Whether remote is offered to a program running current: only a version
/// of higher precedence (a replayed older manifest, whose old package is
/// genuinely signed, must not take the program back; build metadata alone
/// makes no version newer). Pure.
bool is_newer_version(const framework::SemVer& current, const framework::SemVer& remote);

/// The throttle of the progress events of one download: one event for the
/// first chunk, then one each time the whole percent (known length above
/// 0) or the whole MiB (otherwise) changes. Thread-safe (atomics only).
class ProgressThrottle {
 public:
  /// Counts a chunk of n bytes; the `updater://progress` payload to send,
  /// {"downloaded":d,"total":t|null}, or nullopt when the marker did not move.
  std::optional<std::string> on_chunk(std::uint64_t n, std::optional<std::uint64_t> total);

 private:
  std::atomic<std::uint64_t> downloaded_{0};
  std::atomic<std::uint64_t> last_marker_{std::numeric_limits<std::uint64_t>::max()};
};

/// Sends one update event (name, JSON payload).
using UpdateEmit = std::function<void(std::string_view event, const std::string& payload)>;

/// One run of updater_begin on a built updater: check, then download and
/// install with the events. nullopt for nothing offered or installed, else
/// the error text for the page. Blocks; any thread.
std::optional<std::string> run_update(const updater::Updater& updater, const UpdateEmit& emit);

/// The executable path of this process as it was when first asked (later,
/// after an update replaced the file, the system would name the removed
/// one). nullopt when it cannot be resolved. Any thread.
std::optional<std::filesystem::path> startup_executable();

/// The folder an update replaces for the program at exe: the prefix it was
/// installed under ("<prefix>/bin/<program>"). nullopt when there is none
/// (the root). Pure.
std::optional<std::filesystem::path> install_dir_of(const std::filesystem::path& exe);

/// Whether install holds this program and nothing else: every entry in it
/// lies on the way to, or is, exe or the resource folder. An update swaps
/// the whole folder, so a shared prefix (/usr, /usr/local) must never be
/// one. Reads the folder.
bool is_own_install_folder(const std::filesystem::path& install, const std::filesystem::path& exe,
                           const std::filesystem::path& resources);

/// An updater from the application's update settings and version, with
/// is_newer_version as comparator, the program's own folder as install
/// folder, and the sidecars stopped before the swap. Any thread.
std::optional<updater::Updater> build_updater(framework::App& app, std::string* error);

/// The check at start: logs what it finds and opens (or focuses) the
/// update window when a version is offered. Blocks on the network: run it
/// on the runtime.
void check_for_update_at_startup(framework::App& app);

/// The address of the update window's page for the two versions.
std::string updater_page_url(const std::string& current, const std::string& available);

/// The app commands of the update window (bodies for the dispatcher).
/// updater_begin runs on the runtime; the other two on the main thread.
void updater_begin(framework::App& app, framework::Invocation& call);
void updater_dismiss(framework::App& app, framework::Invocation& call);
void updater_relaunch(framework::App& app, framework::Invocation& call);

/// Starts `/bin/sh` with a loop that waits until process pid has ended and
/// then starts program; both are passed as positional parameters, never as
/// script text. The child leads a session of its own so that it outlives
/// this process. False when it cannot be started.
bool spawn_relaunch(pid_t pid, const std::filesystem::path& program, const char* shell = "/bin/sh");

}  // namespace kestrove::desktop
