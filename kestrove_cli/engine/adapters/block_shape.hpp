#pragma once
// Keeps a messages-interface conversation in its own shape: messages stored
// by a chat-completions conversation (a model switch in the middle of a
// session) are turned into their block-shaped equivalents when they are
// restored, so the provider never sees the foreign shape. The reverse of
// chat_shape. Thread-safe pure functions.
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrove::engine {

/// True when message has the chat-completions shape and not the block
/// shape: role "tool" or "system"; an assistant message with `tool_calls`
/// or whose content is neither a text nor a list (null); a user content
/// list holding an "image_url" part.
bool is_chat_shaped(const nlohmann::ordered_json& message);

/// A tool-call id the messages interface accepts (letters, digits, "_" and
/// "-"): every other character becomes "_"; an empty id becomes "call".
/// The same id always maps to the same result, so calls and results still
/// pair up.
std::string block_tool_id(const std::string& id);

/// messages with every chat-shaped message replaced by its block form;
/// block-shaped messages pass unchanged (byte for byte).
/// - assistant: a text block (when the content is not empty), then one
///   tool_use block per call with its arguments read as the input ({} when
///   they are not a JSON object); a message left without blocks is dropped.
/// - tool messages in a row: one user message of tool_result blocks
///   (`is_error` when the text begins "ERROR", the system's convention).
/// - user content lists: text parts as text blocks (empty ones dropped),
///   data-URL images as base64 image blocks, other image addresses as url
///   image blocks.
/// - system messages are dropped (the system prompt travels separately).
std::vector<nlohmann::ordered_json> to_block_shape(const std::vector<nlohmann::ordered_json>& messages);
/// The same, taking over the messages: those already in block shape are
/// moved, not copied; messages is left in a moved-from state.
std::vector<nlohmann::ordered_json> to_block_shape(std::vector<nlohmann::ordered_json>&& messages);

}  // namespace kestrove::engine
