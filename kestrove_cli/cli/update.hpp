#pragma once
// Self-update: the hourly background check, `kestrove update`, and the four
// ways this program can be installed:
//  - a binary the Debian package manager owns (`dpkg -S`): left to apt;
//  - a binary installed from a build with `cmake --install` (the install
//    writes INSTALL_MARKER_SUFFIX beside it): left alone, the user told how
//    to build and install again;
//  - a binary inside a git work tree of this project (a source checkout):
//    fast-forwarded with git;
//  - anything else, the self-contained release binary: a newer binary from
//    the release feed is swapped in, to take effect at the next launch.
//
// The program's path never lacks a working binary: the download (https only)
// goes to a sibling, is checked (length, digest when the feed has one), gets
// its mode, must answer `--version` with the version the feed announced, and
// replaces the program with one atomic rename, after the old binary was kept
// by a hard link. One lock on the program file keeps two processes from
// swapping at once.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove::common {
class StyledWriter;
}

namespace kestrove::cli {

/// Seconds between two background checks.
inline constexpr std::chrono::seconds CHECK_INTERVAL{3600};
/// Limits of the feed request and of the download.
inline constexpr std::chrono::seconds FEED_TIMEOUT{30};
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{600};
/// How long the background check waits after start before it does anything:
/// a command that ends sooner never reaches the network.
inline constexpr std::chrono::seconds BACKGROUND_START_DELAY{1};
/// Largest binary accepted from the feed.
inline constexpr std::size_t MAX_BINARY_BYTES = std::size_t{1} << 30;
/// How long the downloaded binary has to answer `--version`.
inline constexpr std::chrono::seconds PROBE_TIMEOUT{10};

/// Downloads url into fresh (replacing an older file of that name) and
/// checks it: not empty, not over MAX_BINARY_BYTES (refused before a byte is
/// written when its Content-Length says so), complete (a body shorter than
/// its Content-Length is refused) and, when the feed gave a digest, that
/// digest. Past limit: "the download timed out after <n> s". Throws on any
/// failure.
void download_binary(const std::string& url, const std::filesystem::path& fresh,
                     const std::optional<std::string>& sha256,
                     std::chrono::milliseconds limit = DOWNLOAD_TIMEOUT);

/// ~/.kestrove/.last_update_check (only its modification time counts).
std::filesystem::path update_stamp_file();
/// ~/.kestrove/.update_staged.
std::filesystem::path staged_marker_file();

/// "linux", or "linux-arm64" on aarch64/arm64 machines.
std::string platform_key();
/// KESTROVE_UPDATE_URL when set and not empty, else the backend base address
/// + "/api/v1/cli/latest?platform=" + platform_key().
std::string manifest_url();

/// What the feed says of the newest release.
struct Release {
  std::optional<std::string> version;
  std::optional<std::string> url;
  std::optional<std::string> sha256;  ///< lower-case hex, when the feed gives one
};

/// Reads the feed (no token is sent). Throws on any failure.
Release latest_release();

/// Whether a release may be downloaded from url: https, or plain http to
/// this machine (127.0.0.0/8, ::1, localhost: a local test feed). Pure.
bool download_address_allowed(const std::string& url);

enum class InstallKind { release_binary, source_checkout, package_manager, installed_build };

/// The file `cmake --install` writes beside each kestrove program it
/// installs: "<program>" + this suffix, lines "source=", "build=" and
/// "prefix=" naming the source and build folders and the install prefix.
inline constexpr std::string_view INSTALL_MARKER_SUFFIX = ".installed-from-build";

/// What the install marker beside a program says (a field it lacks is "").
struct BuildInstall {
  std::string source, build, prefix;
};

struct Installation {
  InstallKind kind = InstallKind::release_binary;
  std::filesystem::path binary;  ///< the program file
  std::filesystem::path root;    ///< the work tree of a source checkout
  std::string package;           ///< the owning package of a package-manager install
  BuildInstall build;            ///< an installed build's marker
};

/// How the program file binary was installed. Runs `dpkg -S` when dpkg is
/// on PATH. Never throws.
Installation detect_installation(const std::filesystem::path& binary);
/// The Debian package that owns binary (`dpkg -S`), or none. Never throws.
std::optional<std::string> package_owner(const std::filesystem::path& binary);
/// The work tree of this project that holds binary (a folder with `.git`
/// and `kestrove_cli/`), or none.
std::optional<std::filesystem::path> source_checkout_root(const std::filesystem::path& binary);

/// The install marker beside binary, or none. Never throws.
std::optional<BuildInstall> build_install_marker(const std::filesystem::path& binary);

/// What `kestrove update` answers for an installed build: nothing is
/// replaced; how to update it. Pure.
std::string installed_build_message(const BuildInstall& build);

/// The running program's file (/proc/self/exe).
std::filesystem::path running_binary();

struct UpdateResult {
  bool changed = false;
  std::string message;
};

/// Told a step of an update before it is taken (the release about to be
/// downloaded, and from where). Called on the updating thread.
using UpdateProgress = std::function<void(const std::string& line)>;

/// Swaps a newer release into binary's place. With ask_package_manager, a
/// binary the package manager owns is left alone once the feed offers a
/// newer release. Before anything is downloaded or replaced, say (when set)
/// is told "Downloading <version> (this is <running version>) from
/// <scheme://host[:port] of the download address>…". Failures are
/// answers, not exceptions.
UpdateResult update_release_binary(const std::filesystem::path& binary, bool ask_package_manager = false,
                                   const UpdateProgress& say = {});

/// One update of the installation by its kind; say as update_release_binary.
/// Throws when a step cannot run (git missing, a time-out). A source
/// checkout is fetched and fast-forwarded only when it has no local changes
/// to tracked files and its branch has nothing its upstream lacks;
/// otherwise the answer says what was skipped and nothing moves. An
/// installed build is never changed (installed_build_message).
UpdateResult do_update(const Installation& installation, const UpdateProgress& say = {});

/// Before most sub-commands: removes the "-old" binary a swap left, then,
/// unless KESTROVE_DISABLE_AUTOUPDATE is set or the last check was less than
/// CHECK_INTERVAL ago, touches the stamp and starts one update on a
/// background thread (silent; it begins after BACKGROUND_START_DELAY and
/// the process does not wait for it; an installed build is left alone). Returns at once: no network and no
/// child process on the caller's thread.
void maybe_autoupdate();

/// Stops the background update at the program's end: it is told to stop
/// (requests and child processes it waits on end within about 50 ms) and
/// waited for up to limit. False when it still runs: the program must then
/// end without destroying static objects the update may still use (_exit
/// after flushing); a swap is one rename, so the program file stays whole.
bool stop_background_update(std::chrono::milliseconds limit);

/// `kestrove update`: one update in the foreground, its message on out;
/// 0, or 1 when a step raised.
int run_update(common::StyledWriter& out);

}  // namespace kestrove::cli
