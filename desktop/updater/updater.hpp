#pragma once
// The signed self-update facility: asks the feed's endpoints for a manifest,
// offers its release when the version comparator says so, downloads the
// package, checks its minisign signature with the configured key and puts
// it in place of the install folder.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/framework/context.hpp"
#include "desktop/updater/minisign.hpp"

namespace kestrove::desktop::updater {

/// True when remote is to be offered to a program running current.
using VersionComparator = std::function<bool(const framework::SemVer& current, const framework::SemVer& remote)>;

struct UpdaterConfig {
  /// Manifest addresses, asked in this order; each must be https.
  std::vector<std::string> endpoints;
  /// Base64 of the minisign public-key file that signs the packages.
  std::string pubkey;
  std::string current_version;
  /// The folder the package replaces.
  std::filesystem::path install_dir;
  /// Default: any version other than the running one.
  VersionComparator comparator;
  /// Runs after the package verified and unpacked, just before the install
  /// folder is swapped (the programs running from it are stopped here).
  std::function<void()> before_swap;
  /// Receives the facility's warnings (a download address that is not https).
  std::function<void(const std::string&)> warn;
  std::chrono::milliseconds manifest_timeout{30000};
  std::chrono::milliseconds connect_timeout{15000};
  /// A download that moves no byte for this long fails.
  std::chrono::milliseconds stall_timeout{60000};
  std::uint64_t max_manifest_bytes = 1u << 20;
  std::uint64_t max_package_bytes = 2ull << 30;
};

/// What a check found: a release newer (by the comparator) than the one
/// running.
struct UpdateOffer {
  std::string current_version;
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

/// Outcome of a check: error set, or offer set (an update), or neither (none).
struct CheckResult {
  std::optional<UpdateOffer> offer;
  std::optional<std::string> error;
};

/// chunk length in bytes, announced total length (nullopt when none).
using ChunkCallback = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

/// One updater, built per use. Thread-safe to use from one thread at a time.
class Updater {
 public:
  /// nullopt and the reason in *error when the configuration is unusable
  /// ("Updater does not have any endpoints set.", an endpoint that is not
  /// https, a key that is not a minisign key, a version that does not parse).
  static std::optional<Updater> build(UpdaterConfig config, std::string* error);

  /// Asks the endpoints in order until one gives a usable manifest for this
  /// platform (an endpoint that fails, answers another status than 2xx or
  /// has no entry for this platform passes the turn to the next); 204 means
  /// no update. Blocks on the network.
  CheckResult check() const;

  /// Downloads offer's package (on_chunk for every received chunk,
  /// on_complete once it has all arrived), verifies its signature and
  /// installs it. nullopt on success, else the reason; on failure the
  /// install folder is unchanged. The manifest's version is not signed, so
  /// the version that counts is the one in the signature's trusted comment
  /// (signed_version): a package signed as another version than offer's, or
  /// as one the comparator would not offer, is refused. Blocks on the
  /// network.
  std::optional<std::string> download_and_install(const UpdateOffer& offer, const ChunkCallback& on_chunk,
                                                  const std::function<void()>& on_complete) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  // The signed version must be the offered one and pass the comparator.
  std::optional<std::string> check_signed_version(const MinisignSignature& sig, const UpdateOffer& offer) const;

  Updater(UpdaterConfig config, MinisignKey key) : config_(std::move(config)), key_(key) {}
  UpdaterConfig config_;
  MinisignKey key_;
};

/// The folder the packages are downloaded into: $TMPDIR, else /tmp. Each
/// package is a file "kestrove-update-XXXXXX" there, locked (flock) by the
/// process that downloads it and removed when the download ends, whichever
/// way it ends.
std::filesystem::path download_folder();

/// Removes the files of the downloads this process has under way (they go
/// on into a removed file and fail). For the exit path: the program ends
/// without unwinding the threads that download. Thread-safe.
void remove_partial_downloads();

/// Removes the package files that downloads of processes no longer running
/// left in the download folder (a crash, a SIGKILL, an older version): this
/// user's regular files of that name that no running process holds locked.
/// Returns how many went. Thread-safe; blocks on the file system only.
std::size_t remove_stale_downloads();

}  // namespace kestrove::desktop::updater
