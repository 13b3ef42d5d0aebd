#pragma once
// Putting a downloaded update in place: the package (a gzip-compressed tar
// archive holding the program's install folder) is unpacked into a new
// folder beside the install folder, then the two are swapped and the old
// one removed. Nothing is written outside that sibling folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestrove::desktop::updater {

/// Bounds on what one package may unpack to.
struct UnpackLimits {
  std::uint64_t max_total_bytes = 4ull << 30;  // uncompressed, all members
  std::uint64_t max_entries = 200000;
};

/// Unpacks the archive at archive into dest, which must exist and be empty.
/// The whole package is refused (nullopt is success, else the reason) when
/// a member has an absolute path or a ".." component, is a symbolic link
/// whose target is absolute or leads out of dest, a hard link to such a
/// path, a device or a pipe, or when the members pass the limits. Set-user
/// and set-group bits are dropped; owners are not restored. Writes nothing
/// outside dest. Any thread.
std::optional<std::string> unpack_package(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                          const UnpackLimits& limits = {});

/// Installs the package at archive as install_dir: unpacks it into a new
/// hidden folder beside install_dir (its single top-level folder, when it
/// holds just one, is the new install folder; otherwise its top level is),
/// swaps that in for install_dir in one rename, and removes the old folder.
/// On any failure install_dir is left as it was and the folder beside it
/// is removed; the reason is returned. An unwritable parent folder is an
/// error, never a request for more rights. before_swap, when set, runs
/// once the package is unpacked, just before the swap. Any thread.
std::optional<std::string> install_package(const std::filesystem::path& archive,
                                           const std::filesystem::path& install_dir,
                                           const UnpackLimits& limits = {},
                                           const std::function<void()>& before_swap = nullptr);

}  // namespace kestrove::desktop::updater
