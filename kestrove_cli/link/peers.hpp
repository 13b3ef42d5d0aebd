#pragma once
// Peer agents on this machine: presence files and per-recipient inboxes under
// ~/.kestrove/agents/, shared by every session of the program (no daemon, no
// network), plus the address resolution that also covers the relay's
// directory of the user's other devices.
//
// Several processes share the folder: presence and message files are
// replaced whole (temporary sibling, sync, rename), so a reader never sees a
// partial one; a message file belongs to its recipient, which alone deletes
// it. Every function is thread-safe.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_forms.hpp"

namespace kestrove::link {

/// A presence not refreshed for this long counts as gone.
inline constexpr double STALE_SECONDS = 75;
/// Refresh period of a live session's presence.
inline constexpr double HEARTBEAT_SECONDS = 25;
/// A presence file this old (or of a dead process) is deleted by readers.
inline constexpr double PRUNE_SECONDS = 300;

/// One session as the peer directory lists it.
struct Presence {
  std::string id, name, cwd, repo;
  std::string branch, model;
  std::int64_t pid = 0;  ///< 0: unknown (counts as alive)
  std::string device_id;
  std::string scope = "local";  ///< "local" or "remote"
  std::string status = "idle";  ///< "idle" or "busy"
  double started_at = 0, last_seen = 0;

  /// The one-line label of list_agents and /agents:
  /// "<name> — <repo>[ · <branch>] · <status>[ · on another device] (id <id>)".
  std::string row() const;
  common::Json to_json() const;
  /// nullopt when a required key (id, name, cwd, repo) is missing or not
  /// text; other keys take their defaults when missing or mistyped.
  static std::optional<Presence> from_json(const common::Json& j);
};

/// One inbox message.
struct PeerMessage {
  std::string text, from_id, from_name, to_id, to_name;
  std::string scope = "local";
  std::string id;  ///< 32 lower-case hexadecimal digits
  double ts = 0;   ///< seconds since the epoch

  common::Json to_json() const;
  static std::optional<PeerMessage> from_json(const common::Json& j);
};

/// The relay's directory, installed when a session is linked.
struct RemoteDirectory {
  /// The user's online sessions on other devices (scope "remote"); may throw.
  std::function<std::vector<Presence>()> list_remote;
  /// Sends text to a remote session's id; true when the relay accepted it.
  std::function<bool(const std::string& address, const std::string& text)> send_remote;
};

/// ~/.kestrove/agents, created with its parents.
std::filesystem::path agents_dir();
/// The inbox folder of a session (not created).
std::filesystem::path inbox_dir(const std::string& session_id);

/// Whether an id may become a file name: 1 to 128 characters of A-Z a-z
/// 0-9 . _ -, beginning with a letter or digit. Pure.
bool is_safe_id(std::string_view id);

/// Seconds since the epoch, with fraction.
double now_seconds();

/// The last component of `git rev-parse --show-toplevel` in the folder (2 s
/// limit), else of the folder's resolved path, else "session".
std::string repo_label(const std::string& folder);
/// The checked-out branch (account::branch); "" when detached, outside a
/// repository or before the first commit.
std::string branch_of(const std::string& folder);
/// name_from of the folder's repository label and the session id.
std::string derive_name(const std::string& folder, const std::string& session_id);

/// Whether a process runs: pid 0 counts as alive, and so does every failure
/// of the null signal other than "no such process".
bool process_alive(std::int64_t pid);

/// Builds this process's presence (label and branch of the folder, status
/// "idle", started_at and last_seen now) and writes it. Throws on an unsafe
/// id or a failed write (the previous file then stays).
Presence register_presence(const std::string& session_id, const std::string& name, const std::string& cwd,
                           const std::string& model = "", const std::string& device_id = "",
                           const std::string& scope = "local");
/// Refreshes last_seen (and status / model when given) of an existing
/// presence; nothing when it is absent. Throws on a failed write.
void heartbeat(const std::string& session_id, const std::optional<std::string>& status = std::nullopt,
               const std::optional<std::string>& model = std::nullopt);
/// Deletes the presence file, the inbox's messages and the inbox folder;
/// errors ignored.
void unregister_presence(const std::string& session_id);
/// Live local sessions other than exclude_id, newest last_seen first;
/// deletes presence files of gone processes and those older than
/// PRUNE_SECONDS.
std::vector<Presence> list_local(const std::string& exclude_id = "");
/// Writes the message into its recipient's inbox; returns once it is on
/// disk. Throws std::runtime_error on an unsafe recipient id or a failed
/// write.
void deliver_local(const PeerMessage& message);
/// The session's queued messages, oldest first (file-name order: time, then
/// id); each file is deleted as it is taken, unreadable ones too.
std::vector<PeerMessage> drain_inbox(const std::string& session_id);
/// The addressed peer: the live local sessions other than exclude_id, then
/// the remote directory's rows (its failure ignored); an exact name or id
/// wins, else a unique name or id prefix; nothing when empty or ambiguous.
std::optional<Presence> resolve(const std::string& reference, const std::string& exclude_id,
                                const RemoteDirectory* remote);

/// A new message with a fresh id and the time now.
PeerMessage make_message(const std::string& text, const std::string& from_id, const std::string& from_name,
                         const std::string& to_id, const std::string& to_name, const std::string& scope = "local");

}  // namespace kestrove::link
