// Turning chat-completions messages into the messages-interface block shape
// when a session moves to a Claude model.
#include "kestrove_cli/engine/adapters/block_shape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove_cli/engine/adapters/chat_shape.hpp"

// ctest-label: engine.anthropic

namespace kestrove::engine {
namespace {

using Json = nlohmann::ordered_json;

std::vector<Json> list(const char* text) { return Json::parse(text).get<std::vector<Json>>(); }

TEST(BlockShape, ChatMessagesBecomeBlocks) {
  const auto chat = list(R"([
    {"role": "system", "content": "old system prompt"},
    {"role": "user", "content": [{"type": "text", "text": "look"}, {"type": "text", "text": ""},
                                 {"type": "image_url", "image_url": {"url": "data:image/webp;base64,AAAA"}},
                                 {"type": "image_url", "image_url": {"url": "https://example.test/i.png"}},
                                 {"type": "image_url", "image_url": {"url": "file:///etc/passwd"}}]},
    {"role": "assistant", "content": "Two calls.",
     "tool_calls": [{"id": "call_0", "type": "function", "function": {"name": "read_file", "arguments": "{\"path\":\"a\"}"}},
                    {"id": "call 1", "type": "function", "function": {"name": "glob", "arguments": "{\"pattern\": \"src/"}}]},
    {"role": "tool", "tool_call_id": "call_0", "name": "read_file", "content": "alpha"},
    {"role": "tool", "tool_call_id": "call 1", "content": "ERROR: bad pattern"},
    {"role": "user", "content": "[Earlier conversation summary]\nwe read a"},
    {"role": "assistant", "content": null},
    {"role": "assistant", "content": "done"}
  ])");
  EXPECT_EQ(Json(to_block_shape(chat)), Json::parse(R"([
    {"role": "user", "content": [{"type": "text", "text": "look"},
                                 {"type": "image", "source": {"type": "base64", "media_type": "image/webp", "data": "AAAA"}},
                                 {"type": "image", "source": {"type": "url", "url": "https://example.test/i.png"}}]},
    {"role": "assistant", "content": [{"type": "text", "text": "Two calls."},
                                      {"type": "tool_use", "id": "call_0", "name": "read_file", "input": {"path": "a"}},
                                      {"type": "tool_use", "id": "call_1", "name": "glob", "input": {}}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "call_0", "content": "alpha", "is_error": false},
                                 {"type": "tool_result", "tool_use_id": "call_1", "content": "ERROR: bad pattern", "is_error": true}]},
    {"role": "user", "content": "[Earlier conversation summary]\nwe read a"},
    {"role": "assistant", "content": "done"}
  ])"));
}

TEST(BlockShape, BlockShapedMessagesPassUnchanged) {
  const auto blocks = list(R"([
    {"role": "user", "content": "hi"},
    {"role": "assistant", "content": [{"type": "thinking", "thinking": "hm", "signature": "c2ln"},
                                      {"type": "redacted_thinking", "data": "ZGF0YQ=="},
                                      {"type": "tool_use", "id": "toolu_1", "name": "x", "input": {"k": [1, 2]}}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_1", "content": "r", "is_error": false},
                                 {"type": "text", "text": "and this"}]},
    {"role": "user", "content": [{"type": "text", "text": "plain list"}]}
  ])");
  for (const auto& m : blocks) EXPECT_FALSE(is_chat_shaped(m)) << m;
  EXPECT_EQ(to_block_shape(blocks), blocks);
  // Taken over (moved), the same, also between converted chat messages.
  auto mixed = blocks;
  mixed.insert(mixed.begin() + 1, Json{{"role", "tool"}, {"tool_call_id", "c"}, {"content", "t"}});
  mixed.push_back(Json{{"role", "assistant"}, {"content", "done"}});
  const auto borrowed = to_block_shape(mixed);
  EXPECT_EQ(to_block_shape(std::vector<Json>(mixed)), borrowed);
  EXPECT_EQ(borrowed.size(), mixed.size());
}

TEST(BlockShape, ABlockConversationSurvivesATripThroughTheChatShape) {
  // Claude -> backend model -> Claude: everything but the thinking returns
  // (a text-only reply as plain text, which the provider takes as well).
  const auto blocks = list(R"([
    {"role": "user", "content": "hi"},
    {"role": "assistant", "content": [{"type": "thinking", "thinking": "hm", "signature": "c2ln"},
                                      {"type": "text", "text": "reading"},
                                      {"type": "tool_use", "id": "toolu_1", "name": "read_file", "input": {"path": "a"}}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_1", "content": "alpha", "is_error": false}]},
    {"role": "assistant", "content": [{"type": "text", "text": "It says alpha."}]}
  ])");
  auto expected = blocks;
  expected[1]["content"].erase(0);
  expected[3]["content"] = "It says alpha.";
  EXPECT_EQ(to_block_shape(to_chat_shape(blocks)), expected);
}

TEST(BlockShape, ToolIdsKeepOnlyCharactersTheProviderTakes) {
  EXPECT_EQ(block_tool_id("toolu_01A-b"), "toolu_01A-b");
  EXPECT_EQ(block_tool_id("functions.read_file:0"), "functions_read_file_0");
  EXPECT_EQ(block_tool_id("call/é"), "call___");
  EXPECT_EQ(block_tool_id(""), "call");
}

}  // namespace
}  // namespace kestrove::engine
