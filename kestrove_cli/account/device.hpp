#pragma once
// This machine as the Code surface lists it: the device record
// ~/.kestrove/device.json (a random id minted once, the display name, the
// platform and the opt-out flag), and the repository facts a Code session
// shows (repository, branch, changed-line counts, the patch, whether GitHub is
// usable) with the pull-request action.
//
// Everything here is best effort: failures read as defaults. The one
// exception is the push step of create_pr, whose start failure or time-out is
// thrown to the caller.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove::account {

/// Longest display name kept, in characters (code points).
inline constexpr std::size_t DEVICE_NAME_MAX = 60;

/// Result of create_pr when GitHub cannot be used from the folder.
inline constexpr std::string_view GITHUB_NOT_CONNECTED_MESSAGE =
    "GitHub not connected — run `gh auth login` and add an `origin` remote, then retry.";

/// ~/.kestrove/device.json (HOME read at each call).
std::filesystem::path device_file();

/// The device record as callers see it.
struct DeviceRecord {
  /// 32 lower-case hexadecimal digits (a version 4 UUID without dashes).
  std::string device_id;
  /// Display name, always sanitised (clean_name).
  std::string name;
  /// Lower-case operating system name, e.g. "linux".
  std::string platform;
  /// True once the user chose the name.
  bool name_set = false;
  /// False only when the record stores connected as JSON false.
  bool connected = true;
  /// False when this record lives in memory only: the file could not be
  /// written, or a damaged file could not be moved aside. Every load of the
  /// run then gives this same record.
  bool stored = true;
};

// ---- the record -------------------------------------------------------------
// The operations that write take a lock file beside the record (and a mutex in
// the process), so threads and processes that load the record at the same
// time agree on one id. Writes replace the file atomically with mode 0600.
// Anything in the record's place that holds no usable record (something
// other than a regular file, a file over 1 MiB, one that cannot be read, text
// that is not a record with an id) is moved aside to
// device.json.broken-<date>-<time> before a record replaces it, and the user
// is told once (take_device_notice); when its text still shows a whole
// device id, that id is kept. All are thread-safe.

/// Loads the record, creating it with a fresh id when there is none. The
/// name stored is KESTROVE_DEVICE_NAME (sanitised) when that is not empty,
/// else the stored name when usable, else default_name(); a change is
/// written back.
DeviceRecord load_or_create_device();

/// Replaces the stored name when name sanitises to something; marks it as
/// chosen when mark_chosen. Returns the updated record.
DeviceRecord set_name(std::string_view name, bool mark_chosen = false);

/// The one line, "" when there is none, that names a damaged record file
/// found by this process and what became of it ("Could not use
/// ~/.kestrove/device.json (it is not a regular file); kept it as … and made
/// a new device record."). Given once: the call clears it. For the front
/// ends and commands that load the record. Thread-safe.
std::string take_device_notice();

/// False only when the record parses and its "connected" is JSON false (or,
/// while the run keeps its record in memory, that record's is false).
bool is_connected();

/// Stores the connected flag (creating the record when there is none).
void set_connected(bool value);

// ---- naming -------------------------------------------------------------------

/// Sanitises a display name: surrounding white space trimmed; "" for an
/// empty name or one that begins with "-" (a leaked command-line flag) or
/// "/" (a slash command typed at the naming question);
/// otherwise every non-printable character dropped (controls, format,
/// surrogate, private-use and unassigned characters, every separator but the
/// ASCII space, bytes that are not UTF-8), trimmed again and cut to
/// DEVICE_NAME_MAX characters. Thread-safe.
std::string clean_name(std::string_view raw);

/// Lower-case operating system name from uname ("linux"), "unknown" when
/// empty. Thread-safe.
std::string platform_name();

/// The name the program picks by itself: sanitised KESTROVE_DEVICE_NAME,
/// else the sanitised host name, else "<platform> device" in lower case.
/// Thread-safe.
std::string default_name();

/// default_name() from given inputs (env_name and host_name raw).
std::string default_name_from(std::string_view env_name, std::string_view host_name,
                              std::string_view platform);

// ---- repository helpers ---------------------------------------------------------
// Each runs git (or gh) as a child process with an argument list; a failure,
// a missing program or a time-out gives the default. Thread-safe.

/// Added and removed line counts.
struct DiffStats {
  std::int64_t added = 0;
  std::int64_t removed = 0;
  bool operator==(const DiffStats&) const = default;
};

/// "owner/name" from the last two path segments of a remote address
/// ("git@host:team/app.git" -> "team/app"); nullopt when there are not two
/// segments after a ":" or "/".
std::optional<std::string> parse_repo_from_remote(std::string_view url);

/// Sums the first two tab-separated fields of each `git diff --numstat`
/// line when they are all digits ("-" of binary files adds nothing).
DiffStats parse_numstat(std::string_view text);

/// "owner/name" of the origin remote, else the name of the folder's resolved
/// path, else "workspace".
std::string repo(const std::string& folder = ".");

/// The checked-out branch; "" outside a repository, before the first
/// commit and on a detached head.
std::string branch(const std::string& folder = ".");

/// Tracked changes (staged and unstaged) against the last commit, or against
/// the index before the first commit; untracked files are not counted.
DiffStats diff_stats(const std::string& folder = ".");

/// The unified diff matching diff_stats, "" when there is none. Nothing is
/// staged for it (untracked files stay out).
std::string diff_patch(const std::string& folder = ".");

/// True when the folder has an origin remote and `gh auth status` succeeds
/// within 5 seconds.
bool github_connected(const std::string& folder = ".");

struct PrResult {
  bool ok = false;
  /// The pull request's address or gh's message on success; why it failed
  /// otherwise.
  std::string message;
};

/// Pushes the current branch to origin (`git push -u origin <branch>`) and
/// opens a pull request with `gh pr create --fill [--title T] [--body B]`
/// (an empty title or body counts as none). A push that git rejects gives
/// ok false and gh is not run. Throws std::runtime_error when git cannot be
/// started for the push or the push runs out of time (90 seconds).
PrResult create_pr(const std::string& folder = ".",
                   const std::optional<std::string>& title = std::nullopt,
                   const std::optional<std::string>& body = std::nullopt);

}  // namespace kestrove::account
