#pragma once
// The files of the offline models and of the server program: where they
// live, their verified and resumable download, and finding or installing
// llama-server. The model table's user-facing fields (display, licence,
// context, vision) are the engine's; this module adds what a download needs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_cli/engine/local_models.hpp"
#include "kestrove_cli/offline/download.hpp"

namespace kestrove::offline {

/// One file of a model: name in the models folder, its SHA-256 digest (64
/// lower-case hexadecimal digits) and its size in bytes.
struct ModelFile {
  std::string filename;
  std::string sha256;
  std::uint64_t size = 0;
};

/// One entry of the offline model table.
struct ModelSpec {
  std::string repo;      ///< "owner/name" on the model hub
  std::string revision;  ///< the repository commit the files are taken from
  std::string filename;  ///< the main model file
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<ModelFile> mmproj;  ///< the vision projector
  int ctx = 32768;
  bool vision = false;
  std::string license;
  std::string display;
};

/// The model hub's and the release listing's base addresses.
inline constexpr std::string_view DEFAULT_HUB_BASE = "https://huggingface.co";
inline constexpr std::string_view DEFAULT_RELEASE_API_BASE = "https://api.github.com";

/// Everything the module reads from outside, so tests can point it at
/// loopback servers and small files.
struct OfflineSettings {
  std::filesystem::path home;  ///< KESTROVE_HOME (models/ and bin/ live here)
  std::string hub_base{DEFAULT_HUB_BASE};
  std::string release_api_base{DEFAULT_RELEASE_API_BASE};
  /// Expected SHA-256 of a server release archive, by asset name. An asset
  /// without one is never downloaded.
  std::map<std::string, std::string> server_digests;
  /// The table, in listing order.
  std::vector<std::pair<std::string, ModelSpec>> models;
  /// System and processor names for the choice of a release asset.
  std::string system_name;
  std::string machine;
  DownloadOptions download;
  std::chrono::milliseconds listing_timeout{30000};
};

/// The built-in table (the engine's entries with their pinned files).
std::vector<std::pair<std::string, ModelSpec>> builtin_models();

/// The settings in force: the built-in table, the engine's offline home and
/// this machine's names, then the object "offline" of the user's
/// settings.json: "hub_base", "release_api_base", "server_digests" (asset
/// name to digest) and "models" (id to any of repo, revision, filename,
/// sha256, size and mmproj {filename, sha256, size}) for a table id. Only
/// the user's file counts: a project must not choose what is downloaded
/// and run. Values of the wrong form are ignored. Thread-safe.
OfflineSettings load_offline_settings();

/// The three-line installation hint for system_name ("darwin", "windows",
/// anything else).
std::string install_hint(std::string_view system_name);

/// Release-asset keywords in order of preference.
std::vector<std::string> platform_asset_keys(std::string_view system_name, std::string_view machine);

/// A release asset: its name and download address.
struct ReleaseAsset {
  std::string name;
  std::string url;
};

/// The first qualifying asset of a release listing (JSON text, newest
/// release first), or none (also for text that is not a listing).
std::optional<ReleaseAsset> find_release_asset(const std::string& listing,
                                               const std::vector<std::string>& keys);

/// The offline model registry over one set of settings. Every operation
/// runs on the caller's thread and blocks it; callbacks run there too.
/// Thread-safe: concurrent downloads of one file wait for each other.
class ModelStore {
 public:
  explicit ModelStore(OfflineSettings settings);

  const OfflineSettings& settings() const { return settings_; }
  std::filesystem::path models_dir() const;
  std::filesystem::path bin_dir() const;

  /// The entry of id ("local" allowed); throws engine::UnknownLocalModel
  /// naming the id as given.
  const ModelSpec& spec_for(std::string_view id) const;
  std::optional<std::filesystem::path> mmproj_path(std::string_view id) const;
  std::filesystem::path model_path(std::string_view id) const;
  /// The download address of file (the main file when empty).
  std::string hf_url(std::string_view id, std::string_view file = {}) const;
  /// Every required file exists with exactly its table size; false on any
  /// file-system error.
  bool is_downloaded(std::string_view id) const;
  std::uint64_t total_size(std::string_view id) const;
  /// Downloads and verifies what is missing; returns the main file's path.
  std::filesystem::path ensure_model(std::string_view id, const ProgressCb& progress = {},
                                     bool verify = true);
  /// True when at least one required file existed and was deleted.
  bool remove_model(std::string_view id);

  std::optional<std::filesystem::path> find_server_binary() const;
  /// Fetches, verifies and installs the server program into bin_dir().
  std::filesystem::path download_server_binary(const ProgressCb& progress = {});
  std::filesystem::path ensure_server_binary(const ProgressCb& progress = {});

 private:
  std::vector<ModelFile> files(const ModelSpec& model_spec) const;
  OfflineSettings settings_;
};

/// The server program's file name on this system.
std::string server_name();

}  // namespace kestrove::offline
