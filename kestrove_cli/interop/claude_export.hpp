#pragma once
// The mirror of our sessions into the other assistant's store: every saved
// session is kept as one JSON-lines file there (appended to as the session
// grows, rewritten whole when what it holds changed), named by an id
// derived from the session id (the same on every machine), each line marked
// with kestroveMirror so our own reader passes over it; and the
// `export-sessions` command that mirrors every saved session at once.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/style.hpp"
#include "kestrove_cli/engine/interop.hpp"

namespace kestrove::interop {

using Json = nlohmann::ordered_json;

/// The version written when no version of the other program is found.
inline constexpr std::string_view FALLBACK_VERSION = "2.1.273";
/// The content of a tool result made up for a tool call left unanswered.
inline constexpr std::string_view INTERRUPTED_RESULT =
    "[tool result unavailable \u2014 the turn was interrupted]";
/// The URL whose name-based UUID (under the URL namespace) is the namespace
/// of every mirror id. Never change it once mirrors exist: every mirror's
/// file name and line ids derive from it.
inline constexpr std::string_view MIRROR_NAMESPACE_URL = "https://kestrove.ai/claude-code-mirror";

/// The version-5 (SHA-1, name-based) UUID of name under namespace_uuid (16
/// bytes), in canonical lower-case form. Pure.
std::string uuid_v5(const unsigned char (&namespace_uuid)[16], std::string_view name);

/// The mirror namespace as canonical text. Pure.
std::string mirror_namespace();

/// The other assistant's id for one of our sessions. Pure.
std::string claude_session_id(const std::string& session_id);

/// The UTC ISO 8601 form of a time: microseconds (rounded to the nearest)
/// only when not zero, then "Z". 1735732800.001 gives
/// "2025-01-01T12:00:00.001000Z". Pure.
std::string iso_utc(double epoch_seconds);

/// A stored conversation (either stored shape) as messages-interface
/// messages: tool results gathered into user messages, system messages and
/// thinking dropped, every tool call answered (made-up error results where
/// an answer is missing). Pure.
std::vector<Json> to_anthropic_messages(std::span<const Json> messages);

/// Gives every tool call of an assistant message an answer in the message
/// after it. Pure.
std::vector<Json> repair_tool_pairs(std::vector<Json> messages);

/// The whole text of a session's mirror file (no file is written), or "" when
/// nothing converts. version is the other program's version to write.
std::string mirror_text(const engine::SavedRecord& record, const std::string& version);

/// The other program's version, found once per process from the newest
/// session file of its store (FALLBACK_VERSION when none names one).
/// Thread-safe.
std::string claude_version();
/// Forgets the version found (tests).
void reset_version_cache();

/// The mirror file of a record: <projects root>/<store folder of the resolved
/// working folder>/<claude session id>.jsonl. None when id or cwd is empty.
std::optional<std::filesystem::path> mirror_path(const engine::SavedRecord& record);

/// Brings the mirror of a saved session to mirror_text (files 0600, folders
/// it creates 0700): a session that grew since its last save has only its
/// new lines converted and appended (an append that fails is cut back
/// off); a mirror whose earlier lines changed (a rewind, a compaction, a
/// tool call answered since) or that another program changed is rewritten
/// whole through a unique temporary sibling. Does nothing when the interop
/// switch is off, id or cwd is empty, or nothing converts. Never throws.
/// Thread-safe.
void mirror_session(const engine::SavedRecord& record) noexcept;

/// The counts of an export run.
struct BackfillCounts {
  std::size_t mirrored = 0;
  std::size_t skipped = 0;
  std::size_t failed = 0;
};

/// Mirrors every record of ~/.kestrove/sessions (in path order); a dry run
/// only counts. Nothing when the switch is off or there is no sessions
/// folder.
BackfillCounts backfill(bool dry_run = false);

/// The `export-sessions` command: "--dry-run" or "-n" makes a dry run, other
/// arguments are ignored; messages on out. Always 0.
int run_backfill(const std::vector<std::string>& args, common::StyledWriter& out);

}  // namespace kestrove::interop
