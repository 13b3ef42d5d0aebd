#pragma once
// Home folder and per-user state paths.
#include <cstddef>
#include <filesystem>
#include <string>

namespace kestrove::common {

/// $HOME (read at each call), or the password database's home when unset.
std::filesystem::path home_dir();

/// "~" and "~/..." expanded from $HOME; anything else unchanged.
std::string expand_user(const std::string& path);

/// ~/.kestrove (not created).
std::filesystem::path state_dir();

/// Whether path lies inside the state folder (compared lexically, as the
/// program builds every such path from state_dir()).
bool in_state_dir(const std::filesystem::path& path);

/// Creates dir with its parents. Folders of the state folder, from
/// state_dir() itself down to dir, are made private (mode 0700), also when
/// they existed with looser bits: they hold conversations, tokens and
/// messages. Other folders are created as usual. Failures are left for the
/// caller's next step to report. Thread-safe.
void make_dirs(const std::filesystem::path& dir);

/// Once per state folder: takes the group's and others' bits off every
/// file and folder under it that this user owns (files written by earlier
/// releases with looser modes), then leaves a marker so later starts skip
/// the walk. Links are not followed. Thread-safe.
void tighten_state_dir();

/// Absolute, "~" expanded, symbolic links resolved where they exist
/// (a path that does not exist yet is made absolute and normalised).
std::filesystem::path resolve_path(const std::string& path);

/// A folder in canonical form ("~" expanded, absolute, links resolved, no
/// trailing "/"): the form in which folders are compared. The text as given
/// when that fails; "" stays "".
std::string canonical_folder(const std::string& folder);

/// Reads a whole regular file. Returns false when it cannot be read or is
/// not a regular file (a FIFO, a device or a folder is refused at once,
/// never waited on); error, when given, then names the file and the cause
/// ("<path> is not a regular file"). Thread-safe.
bool read_file(const std::filesystem::path& path, std::string& out, std::string* error = nullptr);

/// read_file for a file that is small by nature (a state or settings
/// file): one larger than max_bytes is refused without being read, error
/// then saying "<path> is larger than <max_bytes> bytes". Thread-safe.
bool read_file_capped(const std::filesystem::path& path, std::string& out, std::size_t max_bytes,
                      std::string* error = nullptr);

/// The first max_bytes of a regular file (all of a shorter one), with
/// read_file_capped's checks: for a file the program did not write and
/// only looks into the start of, which may be of any size. Thread-safe.
bool read_file_head(const std::filesystem::path& path, std::string& out, std::size_t max_bytes,
                    std::string* error = nullptr);

/// The most a state or settings file may hold unless its reader sets a
/// smaller bound: each is a few kilobytes by nature.
inline constexpr std::size_t STATE_FILE_MAX_BYTES = 16 << 20;

/// How every state and settings file is read (anything the program keeps
/// under its state folder or reads from a project's settings): a FIFO, a
/// device or a folder in its place is refused at once, and one larger than
/// max_bytes is refused unread, so no such file can hang a run or cost it
/// more than a moment. read_file_capped with the state files' bound.
/// Thread-safe.
inline bool read_state_file(const std::filesystem::path& path, std::string& out,
                            std::string* error = nullptr,
                            std::size_t max_bytes = STATE_FILE_MAX_BYTES) {
  return read_file_capped(path, out, max_bytes, error);
}

}  // namespace kestrove::common
