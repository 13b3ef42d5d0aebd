#pragma once
// The Code session id each folder keeps across launches of `code-host`, so
// that a relaunched host continues the same session on the surfaces.
#include <filesystem>
#include <string>

namespace kestrove::link {

/// ~/.kestrove/code_folder_sessions.json: {absolute folder: session id}.
std::filesystem::path folder_sessions_path();

/// The folder's key: absolute and normalised, symbolic links not resolved,
/// without a trailing "/".
std::string folder_key(const std::string& folder);

/// The folder's stable Code session id: the one the map holds for it, else
/// 12 new hexadecimal digits added to the map. The map is read, changed and
/// written whole under a lock, so hosts started together in one folder
/// agree on one id; a map that cannot be written leaves the new id for this
/// run only. A malformed map counts as empty (its text is kept beside it as
/// ".bad"). Never throws for file trouble. Thread-safe and safe across
/// processes.
std::string stable_session_id(const std::string& folder);

}  // namespace kestrove::link
