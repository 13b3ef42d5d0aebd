#pragma once
// Whole-file writes that a crash or a concurrent writer can never tear: the
// text goes to a unique temporary sibling, is synced, renamed over the target,
// and the folder is synced.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace kestrove::common {

/// Writes data to path atomically, creating parent folders. mode, when given,
/// is applied to the temporary file before the rename (so the target never
/// exists with looser bits). A file inside the state folder is private:
/// mode 0600 by default and never more than the owner's bits, its folders
/// 0700 (make_dirs). Temporary siblings of path left by writers that died
/// mid-write are removed first (remove_stale_temps), at the process's first
/// write of path. Returns false and sets
/// error on failure; the old file is then untouched. Thread-safe and safe
/// across processes.
bool atomic_write(const std::filesystem::path& path, std::string_view data,
                  std::optional<mode_t> mode = std::nullopt, std::string* error = nullptr);

/// A piece of what atomic_write_parts writes: text, or (fd not -1) length
/// bytes of the open file fd from offset, which the kernel copies.
struct WritePart {
  std::string_view text;
  int fd = -1;
  off_t offset = 0;
  std::size_t length = 0;
};

/// atomic_write of the concatenation of parts, which is never made whole in
/// memory (an edit of a large file writes the bytes around its change from
/// where they already are). Fails when a file part cannot be read whole.
bool atomic_write_parts(const std::filesystem::path& path, std::span<const WritePart> parts,
                        std::optional<mode_t> mode = std::nullopt, std::string* error = nullptr);

/// Writes the concatenation of parts at fd's position. False when a part
/// cannot be read or written whole.
bool write_parts(int fd, std::span<const WritePart> parts);

/// atomic_write without the syncs, for a record that lasts only while its
/// writer runs (a running session's presence, rewritten at each change of
/// status): readers still see the old text or the new one, never a torn one,
/// but a crash of the machine may lose the latest. Each sync costs a disk
/// write and its wait, which such a record never needs.
bool replace_unsynced(const std::filesystem::path& path, std::string_view data,
                      std::optional<mode_t> mode = std::nullopt, std::string* error = nullptr);

/// Removes the temporary siblings that atomic_write made for path and whose
/// writing process is gone (killed mid-write); those of live writers stay.
/// Returns how many were removed. Thread-safe.
int remove_stale_temps(const std::filesystem::path& path);

/// Removes the temporary siblings that atomic_write made for any file of
/// dir whose writing process is gone: those of files that are never written
/// again (a killed run's own record). Returns how many. Thread-safe.
int remove_stale_temps_in(const std::filesystem::path& dir);

/// Appends data as one write(2) call with O_APPEND (whole lines stay whole
/// between processes). Creates parent folders. Inside the state folder the
/// file is private as with atomic_write, also when it existed looser.
/// Returns false on failure.
bool append_line(const std::filesystem::path& path, std::string_view data,
                 std::optional<mode_t> mode = std::nullopt);

}  // namespace kestrove::common
