#pragma once
// Keeps a chat-completions conversation in its own shape: messages stored by
// a messages-interface (block-shaped) conversation are turned into their
// chat-completions equivalents when they are restored, so one conversation
// never holds both shapes (a provider rejects the foreign one). Thread-safe
// pure functions.
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrove::engine {

/// True when message has the messages-interface block shape: a content list
/// holding a block that chat-completions messages never carry (tool_use,
/// tool_result, thinking, redacted_thinking, image), or an assistant
/// content list (chat-completions assistant content is text or null).
bool is_block_shaped(const nlohmann::ordered_json& message);

/// messages with every block-shaped message replaced by its
/// chat-completions form; chat-completions messages pass unchanged.
/// - assistant: the text blocks joined become `content` (null when none);
///   tool_use blocks become `tool_calls` with their input as JSON text;
///   thinking blocks are dropped.
/// - user: each tool_result block becomes a tool message (`tool_call_id`,
///   `name` of the matching call or "tool", its text); the remaining text
///   and image blocks stay one user message (images as data URLs).
/// known_calls: earlier messages of the conversation in chat shape, used to
/// find the names of the calls that tool results answer.
std::vector<nlohmann::ordered_json> to_chat_shape(const std::vector<nlohmann::ordered_json>& messages,
                                                  const std::vector<nlohmann::ordered_json>& known_calls = {});
/// The same, taking over the messages: those already in chat shape are
/// moved, not copied; messages is left in a moved-from state.
std::vector<nlohmann::ordered_json> to_chat_shape(std::vector<nlohmann::ordered_json>&& messages,
                                                  const std::vector<nlohmann::ordered_json>& known_calls = {});

}  // namespace kestrove::engine
