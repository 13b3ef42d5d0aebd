#include "kestrove_cli/engine/adapters/chat_shape.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

// ctest-label: engine.adapters

namespace kestrove::engine {
namespace {

using Json = nlohmann::ordered_json;

TEST(ChatShape, ChatMessagesPassUnchanged) {
  const std::vector<Json> chat = {
      {{"role", "user"}, {"content", "hi"}},
      {{"role", "user"},
       {"content", Json::array({{{"type", "text"}, {"text", "look"}},
                                {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}}})}},
      {{"role", "assistant"},
       {"content", nullptr},
       {"tool_calls", Json::array({{{"id", "c1"}, {"type", "function"},
                                    {"function", {{"name", "ls"}, {"arguments", "{ \"a\" : 1 }"}}}}})}},
      {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "x"}},
  };
  for (const auto& m : chat) EXPECT_FALSE(is_block_shaped(m)) << m.dump();
  EXPECT_EQ(to_chat_shape(chat), chat);
}

TEST(ChatShape, BlockConversationBecomesChatCompletions) {
  const std::vector<Json> blocks = {
      {{"role", "user"}, {"content", "list the files"}},
      {{"role", "assistant"},
       {"content", Json::array({{{"type", "thinking"}, {"thinking", "hmm"}, {"signature", "s"}},
                                {{"type", "text"}, {"text", "Looking."}},
                                {{"type", "tool_use"}, {"id", "tu_1"}, {"name", "ls"}, {"input", {{"path", "."}}}}})}},
      {{"role", "user"},
       {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "tu_1"}, {"content", "a.txt"},
                                 {"is_error", false}},
                                {{"type", "tool_result"}, {"tool_use_id", "tu_9"},
                                 {"content", Json::array({{{"type", "text"}, {"text", "ERROR: no"}}})},
                                 {"is_error", true}},
                                {{"type", "text"}, {"text", "and then?"}}})}},
      {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", "Done."}}})}},
  };
  const std::vector<Json> want = {
      {{"role", "user"}, {"content", "list the files"}},
      {{"role", "assistant"},
       {"content", "Looking."},
       {"tool_calls", Json::array({{{"id", "tu_1"}, {"type", "function"},
                                    {"function", {{"name", "ls"}, {"arguments", R"({"path":"."})"}}}}})}},
      {{"role", "tool"}, {"tool_call_id", "tu_1"}, {"name", "ls"}, {"content", "a.txt"}},
      {{"role", "tool"}, {"tool_call_id", "tu_9"}, {"name", "tool"}, {"content", "ERROR: no"}},
      {{"role", "user"}, {"content", "and then?"}},
      {{"role", "assistant"}, {"content", "Done."}},
  };
  EXPECT_EQ(to_chat_shape(blocks), want);
}

TEST(ChatShape, ImagesBecomeDataUrlsAndNamesComeFromEarlierMessages) {
  const std::vector<Json> known = {
      {{"role", "assistant"},
       {"content", nullptr},
       {"tool_calls", Json::array({{{"id", "old"}, {"type", "function"},
                                    {"function", {{"name", "read_file"}, {"arguments", "{}"}}}}})}}};
  const std::vector<Json> blocks = {
      {{"role", "user"},
       {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "old"}, {"content", "text"}},
                                {{"type", "text"}, {"text", "see"}},
                                {{"type", "image"},
                                 {"source", {{"type", "base64"}, {"media_type", "image/gif"}, {"data", "R0lG"}}}}})}}};
  const auto out = to_chat_shape(blocks, known);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["name"], "read_file");
  EXPECT_EQ(out[1]["content"][1]["image_url"]["url"], "data:image/gif;base64,R0lG");
  EXPECT_EQ(out[1]["content"][0]["text"], "see");
}

TEST(ChatShape, TakingOverTheMessagesGivesTheSameConversation) {
  const std::vector<Json> known = {
      {{"role", "assistant"},
       {"content", nullptr},
       {"tool_calls", Json::array({{{"id", "old"}, {"type", "function"},
                                    {"function", {{"name", "read_file"}, {"arguments", "{}"}}}}})}}};
  // Chat messages (moved) between block messages (converted), a result
  // naming a call both of an earlier message and of this run.
  const std::vector<Json> mixed = {
      {{"role", "user"}, {"content", "first"}, {"timestamp", "2025-05-01T10:00:00.000Z"}},
      {{"role", "assistant"},
       {"content", Json::array({{{"type", "tool_use"}, {"id", "tu_1"}, {"name", "ls"}, {"input", Json::object()}}})}},
      {{"role", "user"},
       {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "tu_1"}, {"content", "a"}},
                                {{"type", "tool_result"}, {"tool_use_id", "old"}, {"content", "b"}}})}},
      {{"role", "assistant"}, {"content", "plain"}},
      {{"role", "tool"}, {"tool_call_id", "tu_1"}, {"content", "c"}},
      {{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", "parts"}}})}},
  };
  for (const auto* before : {&known, static_cast<const std::vector<Json>*>(nullptr)}) {
    const std::vector<Json> calls = before ? *before : std::vector<Json>{};
    const std::vector<Json> borrowed = to_chat_shape(mixed, calls);
    std::vector<Json> owned = mixed;
    EXPECT_EQ(to_chat_shape(std::move(owned), calls), borrowed);
  }
  std::vector<Json> owned = mixed;
  const auto out = to_chat_shape(std::move(owned), known);
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0], mixed[0]);  // kept whole, its time included
  EXPECT_EQ(out[2]["name"], "ls");
  EXPECT_EQ(out[3]["name"], "read_file");
  EXPECT_EQ(out[4], mixed[3]);
}

}  // namespace
}  // namespace kestrove::engine
