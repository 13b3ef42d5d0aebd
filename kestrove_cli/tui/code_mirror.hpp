#pragma once
// The pieces of the Code mirroring that need no application: the backfill
// of a conversation, the position of an edited user turn, the note that
// lists a surface's attached files, and the approval link whose sends go
// through the sender thread in order with the rest of the mirroring.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_forms.hpp"

namespace kestrove::link {
class CodeSession;
}
namespace kestrove::engine {
class Adapter;
}

namespace kestrove::tui {

class ApprovalLink;
class CodeSender;

using common::Json;

/// Cuts of the backfill, in characters.
inline constexpr std::size_t BACKFILL_USER_CHARS = 8000;
inline constexpr std::size_t BACKFILL_ASSISTANT_CHARS = 16000;
inline constexpr std::size_t BACKFILL_DETAIL_CHARS = 80;
inline constexpr std::size_t BACKFILL_SUMMARY_CHARS = 200;
inline constexpr std::size_t BACKFILL_TITLE_CHARS = 60;
/// The first characters of the run's first prompt become the title.
inline constexpr std::size_t RUN_TITLE_CHARS = 80;
/// The longest working-tree patch sent at a run's end, in characters.
inline constexpr std::size_t DIFF_PATCH_CHARS = 200000;

/// The line that introduces a surface's attached files.
inline constexpr const char* FILES_NOTE_HEAD =
    "[Files attached from a Code surface, saved locally — read them with your tools as needed]";

/// The conversation as backfill items ({kind, payload}), in order.
struct Backfill {
  std::vector<Json> items;
  /// From the first user message with text: its words joined by single
  /// spaces, cut to BACKFILL_TITLE_CHARS.
  std::optional<std::string> title;
};

/// The backfill of a dumped conversation (chat-completions messages; other
/// shapes give fewer items). Pure.
Backfill backfill_items(const std::vector<Json>& messages);

/// The index in messages of the ordinal-th message (from 0) whose role is
/// "user"; none when there are fewer. Pure.
std::optional<long> user_turn_position(const std::vector<Json>& messages, long ordinal);

/// Drops the ordinal-th user turn and everything after it from the
/// adapter's conversation; false (nothing changed) when there is no such
/// turn or the adapter fails. The caller must be the only one using the
/// adapter.
bool rewind_user_turn(engine::Adapter& adapter, long ordinal);

/// "\n\n" + FILES_NOTE_HEAD + one "\n- <path>" per file; "" without files.
/// Pure.
std::string files_note(const std::vector<std::string>& files);

/// An approval link over session whose surface sends (the request, the
/// status) are queued on sender after the mirroring before them; entering
/// and removing table entries happen at once. Keeps both alive.
std::shared_ptr<ApprovalLink> queued_approval_link(std::shared_ptr<link::CodeSession> session,
                                                   std::shared_ptr<CodeSender> sender);

}  // namespace kestrove::tui
