// Assembling the final message from the events of a messages stream.
#include "kestrove_cli/engine/adapters/anthropic_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrove_cli/engine/errors.hpp"

// ctest-label: engine.anthropic

namespace kestrove::engine {
namespace {

using Json = nlohmann::ordered_json;

const char* const START = R"({"type": "message_start", "message": {"id": "msg_1", "type": "message",
  "role": "assistant", "content": [], "stop_reason": null, "usage": {"input_tokens": 7, "output_tokens": 1}}})";

void apply_all(MessageAccumulator& acc, const std::vector<const char*>& events, std::string* text = nullptr) {
  for (const char* e : events)
    acc.apply(Json::parse(e), [text](const std::string& t) {
      if (text) *text += t;
    });
}

TEST(MessageAccumulator, BuildsBlocksFromDeltas) {
  MessageAccumulator acc;
  std::string text;
  apply_all(acc, {START,
                  R"({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}})",
                  R"({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "See "}})",
                  R"({"type": "content_block_delta", "index": 0,
                      "delta": {"type": "citations_delta", "citation": {"type": "char_location", "cited_text": "x"}}})",
                  R"({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "this"}})",
                  R"({"type": "content_block_stop", "index": 0})",
                  R"({"type": "content_block_start", "index": 1,
                      "content_block": {"type": "tool_use", "id": "t1", "name": "x", "input": {}}})",
                  R"({"type": "content_block_delta", "index": 1, "delta": {"type": "input_json_delta", "partial_json": ""}})",
                  R"({"type": "content_block_delta", "index": 1, "delta": {"type": "input_json_delta", "partial_json": "{\"a\": [1,"}})",
                  R"({"type": "content_block_delta", "index": 1, "delta": {"type": "some_future_delta", "x": 1}})",
                  R"({"type": "content_block_delta", "index": 1, "delta": {"type": "input_json_delta", "partial_json": " 2]}"}})",
                  R"({"type": "some_future_event"})",
                  R"({"type": "content_block_start", "index": 2,
                      "content_block": {"type": "tool_use", "id": "t2", "name": "y", "input": {}}})",
                  R"({"type": "content_block_delta", "index": 2, "delta": {"type": "input_json_delta", "partial_json": "{\"b\": 1}"}})",
                  R"({"type": "message_delta", "delta": {"stop_reason": "tool_use", "stop_sequence": null},
                      "usage": {"output_tokens": 42}})"},
            &text);
  EXPECT_FALSE(acc.complete());
  apply_all(acc, {R"({"type": "message_stop"})"});
  EXPECT_TRUE(acc.complete());
  EXPECT_EQ(text, "See this");
  // Block 2 never got its stop event: its input is still read at the end.
  EXPECT_EQ(acc.message(), Json::parse(R"({"id": "msg_1", "type": "message", "role": "assistant",
    "content": [{"type": "text", "text": "See this", "citations": [{"type": "char_location", "cited_text": "x"}]},
                {"type": "tool_use", "id": "t1", "name": "x", "input": {"a": [1, 2]}},
                {"type": "tool_use", "id": "t2", "name": "y", "input": {"b": 1}}],
    "stop_reason": "tool_use", "usage": {"input_tokens": 7, "output_tokens": 42}, "stop_sequence": null})"));
}

TEST(MessageAccumulator, ProtocolViolationsAndErrorEvents) {
  struct Case {
    std::vector<const char*> events;
    bool rate_limit;
  } cases[] = {
      {{R"({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}})"}, false},
      {{START, R"({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "x"}})"}, false},
      {{START, R"({"type": "content_block_start", "index": 1, "content_block": {"type": "text", "text": ""}})"}, false},
      {{START, R"({"type": "content_block_stop", "index": -1})"}, false},
      {{R"({"type": "message_stop"})"}, false},
      {{START, R"({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})"}, false},
      {{START, R"({"type": "error", "error": {"type": "rate_limit_error", "message": "slow"}})"}, true},
  };
  for (const auto& c : cases) {
    MessageAccumulator acc;
    try {
      apply_all(acc, c.events);
      ADD_FAILURE() << c.events.back() << ": no error";
    } catch (const RateLimited&) {
      EXPECT_TRUE(c.rate_limit) << c.events.back();
    } catch (const MessagesStreamError&) {
      EXPECT_FALSE(c.rate_limit) << c.events.back();
    }
  }
}

}  // namespace
}  // namespace kestrove::engine
