#pragma once
// The local work of compacting a chat-completions conversation: where to
// cut, the transcript of the older part that a model summarises, the note
// that replaces it, and the hard truncation of last resort. Pure functions
// over the message list (element 0 the system message); the adapter makes
// the summary request. Safe to call from any thread on data it owns.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrove::engine {

/// First line of the user message that stands for a summarised past.
inline constexpr std::string_view SUMMARY_NOTE_HEADER = "[Earlier conversation summary]";
/// Marker left in the middle of a text cut by force_fit_messages.
inline constexpr std::string_view TRUNCATION_MARKER = "… [truncated to fit the context window] …";
/// Output limit of a summary request.
inline constexpr int SUMMARY_MAX_TOKENS = 1500;
/// Bounds of the transcript a summary is made from.
inline constexpr std::size_t TRANSCRIPT_MAX_CHARS = 60000;
inline constexpr std::size_t TRANSCRIPT_TOOL_RESULT_CHARS = 1200;

/// Characters (code points) of a message as the estimate counts them: its
/// content text plus the argument texts of its tool calls.
std::size_t message_chars(const nlohmann::ordered_json& message);

/// Characters of a whole message list (the estimate times 4).
std::size_t conversation_chars(const std::vector<nlohmann::ordered_json>& messages);

/// Normal cut: the first index at or after max(1, floor(n * 0.6)) whose
/// message has role "user"; none when there is no such message.
std::optional<std::size_t> normal_cut_index(const std::vector<nlohmann::ordered_json>& messages);

/// Aggressive cut: the oldest message that still fits, walking back from the
/// newest (always kept) within floor(limit * 0.5) * 4 characters, then moved
/// past tool results so that results stay with the call that asked for them.
/// None when that leaves nothing to summarise or runs past the end.
std::optional<std::size_t> aggressive_keep_start(const std::vector<nlohmann::ordered_json>& messages,
                                                 long context_limit);

/// One line per message of [begin, end), cut to TRANSCRIPT_MAX_CHARS.
std::string compaction_transcript(const std::vector<nlohmann::ordered_json>& messages,
                                  std::size_t begin, std::size_t end);

/// The whole text of the single user message of a summary request.
std::string summary_request_text(const std::string& transcript);

/// The user message that replaces the summarised part.
nlohmann::ordered_json summary_note(const std::string& summary);

/// Hard truncation: cuts the longest message texts (never the message at
/// index 0, never tool-call arguments or images) until the estimate is at
/// or below floor(limit * 0.6), at most 500 cuts. Returns the characters
/// removed; sets *cut_input when a user's own message was among those cut.
long force_fit_messages(std::vector<nlohmann::ordered_json>& messages, long context_limit,
                        bool* cut_input = nullptr);

// ---- the messages-interface block shape ----------------------------------------
// The same compaction for a conversation of blocks (no system message in the
// list; tool calls are "tool_use" blocks of assistant messages, their results
// "tool_result" blocks of user messages).

/// Characters a block-shaped message counts for: its text blocks (or text
/// content), the JSON text of its tool_use inputs and the text of its
/// tool_result blocks (images do not count).
std::size_t block_message_chars(const nlohmann::ordered_json& message);

/// Characters of a whole block-shaped list.
std::size_t block_conversation_chars(const std::vector<nlohmann::ordered_json>& messages);

/// Normal cut: the first index at or after floor(n * 0.6) holding a user
/// prompt (a user message without tool_result blocks); none when there is
/// none or it is index 0.
std::optional<std::size_t> block_normal_cut_index(const std::vector<nlohmann::ordered_json>& messages);

/// Aggressive cut: as aggressive_keep_start, walking back to index 0 and
/// moving past user messages of tool results (they stay with the assistant
/// message that called for them). None when nothing would be summarised.
std::optional<std::size_t> block_aggressive_keep_start(const std::vector<nlohmann::ordered_json>& messages,
                                                       long context_limit);

/// One line per message of [begin, end), cut to TRANSCRIPT_MAX_CHARS:
/// "assistant (called: a, b): <text>", "tool result: <first 1200>" per
/// result block, else "<role>: <text>".
std::string block_compaction_transcript(const std::vector<nlohmann::ordered_json>& messages,
                                        std::size_t begin, std::size_t end);

/// The list with messages [0, cut) replaced by the summary note: merged as
/// the first text block of the message at cut when that is a user prompt
/// (the interface wants user and assistant turns to alternate), else as a
/// user message of its own before it.
std::vector<nlohmann::ordered_json> block_with_summary(std::vector<nlohmann::ordered_json> messages,
                                                       std::size_t cut, const std::string& summary);

/// Hard truncation of a block-shaped list: as force_fit_messages, the
/// estimate counting fixed_chars (the system prompt) besides the messages,
/// and the cut texts being text blocks and tool_result texts (never tool_use
/// inputs or images). Returns the characters removed; sets *cut_input when
/// a user's own message (not one of tool results) was among those cut.
long block_force_fit(std::vector<nlohmann::ordered_json>& messages, long context_limit,
                     std::size_t fixed_chars, bool* cut_input = nullptr);

}  // namespace kestrove::engine
