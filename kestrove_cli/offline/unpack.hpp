#pragma once
// Unpacking a downloaded archive (zip, or gzip-compressed tar) into a folder
// that nothing of it may leave.
#include <cstdint>
#include <filesystem>
#include <stdexcept>

namespace kestrove::offline {

/// The archive is damaged, too large, or holds an entry that would land
/// outside the target folder or is not a plain file, folder or link.
class UnpackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Limits on what an archive may unpack to.
struct UnpackLimits {
  std::uint64_t max_total_bytes = 4ULL << 30;
  std::uint64_t max_entries = 100000;
};

/// Unpacks archive into the existing empty folder dest: as zip when zip is
/// set, else as gzip-compressed tar. Leading "/" of entry names is dropped;
/// a ".." component, a symbolic link that is absolute or climbs above its
/// own folder, a hard link to anything but an earlier entry, a device, a
/// FIFO or a socket fails the whole unpacking. Set-user-id, set-group-id
/// and sticky bits and write permission for group and others are dropped;
/// owners are ignored. Nothing is ever written through a symbolic link.
/// Throws UnpackError; dest may then hold part of the archive. Thread-safe.
void unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                    bool zip, const UnpackLimits& limits = {});

}  // namespace kestrove::offline
