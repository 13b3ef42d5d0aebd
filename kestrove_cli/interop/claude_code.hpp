#pragma once
// The reader of the other assistant's session store: ~/.claude/projects, one
// folder per working folder, one JSON-lines file per session. Lists the
// sessions of a folder (or of all folders) reading as little of each file as
// it can, finds one by id, and converts one into the stored conversation form
// (chat-completions shaped messages) along its active branch. It never writes
// into that store, and passes over the files our own mirror wrote there.
//
// Plain functions without state: safe on any thread. They do not read the
// interop switch; the session store checks it before calling them.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kestrove_cli/engine/interop.hpp"

namespace kestrove::interop {

using Json = nlohmann::ordered_json;
using engine::ClaudeConversation;
using engine::ClaudeSession;

/// Lines after which the head scan stops once a working folder is known.
inline constexpr std::size_t HEAD_LINE_LIMIT = 30;
/// The tail window searched for a title.
inline constexpr std::size_t TITLE_WINDOW_BYTES = 65536;
/// Characters kept of a first user text used as a title.
inline constexpr std::size_t FIRST_USER_TEXT_CHARS = 200;

/// The sessions of folder (its canonical form compared with the folder each
/// file records; files recording none are kept), or of every folder with
/// all_dirs, newest modification time first (ties in the order found), at
/// most limit. Without all_dirs only the folder's own store folders are
/// searched when one exists, else every folder. Empty when there is no store.
std::vector<ClaudeSession> discover_sessions(const std::string& folder, bool all_dirs = false,
                                             std::size_t limit = 200);

/// The session file of that id: first a file named by it in any project
/// folder, then a file whose first parsed line records it as sessionId.
/// Mirrors never match. None for an id that is empty or not a plain name.
std::optional<std::filesystem::path> find_session(const std::string& session_id);

/// Reads a whole session file (an unreadable one gives an empty
/// conversation titled "(imported Claude Code session)").
ClaudeConversation load_session(const std::filesystem::path& path);

/// The stored conversation along the active branch of the parsed lines.
std::vector<Json> to_messages(const std::vector<Json>& lines);

/// The metadata of one file, or none for a mirror or a file whose head
/// records no folder, session id or branch.
std::optional<ClaudeSession> session_meta(const std::filesystem::path& path);

/// True when the first line of the file that parses has kestroveMirror true.
bool is_mirror_file(const std::filesystem::path& path);

}  // namespace kestrove::interop
