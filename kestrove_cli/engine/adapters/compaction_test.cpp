#include "kestrove_cli/engine/adapters/compaction.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

// ctest-label: engine.adapters

namespace kestrove::engine {
namespace {

using Json = nlohmann::ordered_json;

Json sys() { return {{"role", "system"}, {"content", "sys"}}; }
Json user(std::string t) { return {{"role", "user"}, {"content", std::move(t)}}; }
Json assistant(std::string t) { return {{"role", "assistant"}, {"content", std::move(t)}}; }
Json call(std::string id, std::string name, std::string args = "{}") {
  return {{"role", "assistant"},
          {"content", nullptr},
          {"tool_calls",
           Json::array({{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}}})}};
}
Json tool(std::string id, std::string t) {
  return {{"role", "tool"}, {"tool_call_id", std::move(id)}, {"name", "x"}, {"content", std::move(t)}};
}

TEST(Compaction, MessageCharsCountsContentAndArgumentsInCodePoints) {
  EXPECT_EQ(message_chars(user("héllo")), 5u);
  EXPECT_EQ(message_chars(call("c", "read", R"({"p":"ä"})")), 9u);
  Json image = {{"role", "user"},
                {"content", Json::array({{{"type", "image_url"}, {"image_url", {{"url", std::string(9000, 'A')}}}}})}};
  EXPECT_EQ(message_chars(image), 7u);
  EXPECT_EQ(conversation_chars({sys(), user("abcd")}), 7u);
}

TEST(Compaction, NormalCutIndex) {
  struct Case {
    const char* what;
    std::vector<Json> messages;
    std::optional<std::size_t> want;
  } cases[] = {
      {"first user message at or after 60 %",
       {sys(), user("a"), assistant("b"), user("c"), assistant("d"), user("e"), assistant("f"), user("g"),
        assistant("h"), user("i")},
       7},  // n = 10, start 6 is an assistant, 7 is a user
      {"start exactly on a user message", {sys(), user("a"), assistant("b"), user("c"), assistant("d")}, 3},
      {"no user message at or after 60 %",
       {sys(), user("a"), call("1", "t"), tool("1", "r"), call("2", "t"), tool("2", "r")},
       std::nullopt},
      {"never below index 1", {sys(), user("a")}, 1},
      {"only the system message", {sys()}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normal_cut_index(c.messages), c.want) << c.what;
}

TEST(Compaction, AggressiveKeepStart) {
  const std::string k(1000, 'k');
  struct Case {
    const char* what;
    std::vector<Json> messages;
    long limit;
    std::optional<std::size_t> want;
  } cases[] = {
      // budget = floor(1000 * 0.5) * 4 = 2000 characters: the newest two fit
      {"keeps what fits in half the window",
       {sys(), user(k), assistant(k), user(k), assistant(k)}, 1000, 3},
      {"moves past tool results to the next user or assistant message",
       {sys(), user(k), call("1", "t"), tool("1", k), tool("1", k), assistant("done")}, 1000, 5},
      {"newest message larger than the budget, a tool result: none",
       {sys(), user("go"), call("1", "t"), tool("1", std::string(5000, 'r'))}, 1000, std::nullopt},
      {"two messages or fewer: none", {sys(), user(k)}, 1, std::nullopt},
      {"everything fits: keep-start 1 means nothing to summarise",
       {sys(), user("a"), assistant("b")}, 100000, std::nullopt},
      {"newest kept whatever its size", {sys(), user("a"), assistant("b"), user(std::string(9000, 'u'))}, 10, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(aggressive_keep_start(c.messages, c.limit), c.want) << c.what;
}

TEST(Compaction, TranscriptLines) {
  Json unnamed = {{"role", "assistant"},
                  {"content", "let me look"},
                  {"tool_calls", Json::array({{{"id", "1"}, {"function", {{"name", "read_file"}}}},
                                              {{"id", "2"}, {"function", Json::object()}}})}};
  Json image_user = {{"role", "user"},
                     {"content", Json::array({{{"type", "text"}, {"text", "see"}},
                                              {{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}}})}};
  std::vector<Json> messages = {sys(), user("fix it"), unnamed, tool("1", std::string(1300, 'r')), image_user,
                                assistant("ok")};
  const std::string want = "user: fix it\nassistant (called: read_file, ?): let me look\ntool result: " +
                           std::string(1200, 'r') + "\nuser: see [image]";
  EXPECT_EQ(compaction_transcript(messages, 1, 5), want);
}

TEST(Compaction, TranscriptCutAt60000CodePoints) {
  std::vector<Json> messages = {sys()};
  for (int i = 0; i < 40; ++i) messages.push_back(user(std::string(3000, 'x') + "é"));
  const std::string t = compaction_transcript(messages, 1, messages.size());
  EXPECT_EQ(common::cp_count(t), TRANSCRIPT_MAX_CHARS);
  EXPECT_TRUE(t.starts_with("user: xxx"));
}

TEST(Compaction, SummaryNoteAndRequestText) {
  EXPECT_EQ(summary_note("we did X"), Json({{"role", "user"}, {"content", "[Earlier conversation summary]\nwe did X"}}));
  const std::string text = summary_request_text("user: hi");
  EXPECT_TRUE(text.ends_with("\n\nuser: hi"));
  EXPECT_NE(text.find("open"), std::string::npos);
}

TEST(ForceFit, CutsTheLongestTextsKeepingHeadAndTail) {
  EXPECT_EQ(common::cp_count(TRUNCATION_MARKER), 41u);
  const std::string big = std::string(4000, 'h') + std::string(10000, 'm') + std::string(1500, 't');
  std::vector<Json> messages = {sys(), user("short"), tool("1", big), assistant(std::string(6000, 'a'))};
  const std::vector<Json> before = messages;
  // Limit 100 -> target 60 tokens: every cuttable message gets cut.
  const long removed = force_fit_messages(messages, 100);
  const std::string want_tool = std::string(4000, 'h') + "\n\n" + std::string(TRUNCATION_MARKER) + "\n\n" +
                                std::string(1500, 't');
  EXPECT_EQ(messages[2]["content"], want_tool);
  EXPECT_EQ(common::cp_count(messages[3]["content"].get<std::string>()), 5545u);
  EXPECT_EQ(messages[1], before[1]);
  EXPECT_EQ(messages[2]["tool_call_id"], "1");
  EXPECT_EQ(removed, static_cast<long>(conversation_chars(before) - conversation_chars(messages)));
  EXPECT_EQ(removed, (15500 - 5545) + (6000 - 5545));
}

TEST(ForceFit, StopsAtTheTargetAndCutsTheEarlierOfEqualMessages) {
  std::vector<Json> messages = {sys(), user(std::string(8000, 'a')), user(std::string(8000, 'b'))};
  // 16003 characters = 4000 tokens; one cut (2455 characters) reaches 3387,
  // within the target of 3500, and it falls on the earlier message.
  const long removed = force_fit_messages(messages, 5834);  // target 3500
  EXPECT_EQ(removed, 8000 - 5545);
  EXPECT_EQ(common::cp_count(messages[1]["content"].get<std::string>()), 5545u);
  EXPECT_EQ(messages[2]["content"].get<std::string>().size(), 8000u);
}

TEST(ForceFit, NothingWorthCutting) {
  struct Case {
    const char* what;
    std::vector<Json> messages;
  } cases[] = {
      {"largest message is 5550 characters", {sys(), user(std::string(5550, 'a')), user(std::string(5000, 'b'))}},
      {"list whose text parts are each short enough",
       {sys(), {{"role", "user"},
                {"content", Json::array({{{"type", "text"}, {"text", std::string(5000, 'a')}},
                                         {{"type", "text"}, {"text", std::string(5000, 'b')}}})}}}},
      {"only tool-call arguments are long", {sys(), call("1", "w", std::string(90000, 'z'))}},
  };
  for (auto& c : cases) {
    const auto before = c.messages;
    EXPECT_EQ(force_fit_messages(c.messages, 1), 0) << c.what;
    EXPECT_EQ(c.messages, before) << c.what;
  }
}

TEST(ForceFit, CutsLongTextPartsOfAListAndLeavesImages) {
  Json image = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}};
  std::vector<Json> messages = {
      sys(), {{"role", "user"},
              {"content", Json::array({{{"type", "text"}, {"text", std::string(9000, 'a')}}, image,
                                       {{"type", "text"}, {"text", "tail"}}})}}};
  EXPECT_EQ(force_fit_messages(messages, 1), 9000 - 5545);
  const Json& parts = messages[1]["content"];
  EXPECT_EQ(common::cp_count(parts[0]["text"].get<std::string>()), 5545u);
  EXPECT_EQ(parts[1], image);
  EXPECT_EQ(parts[2]["text"], "tail");
}

TEST(ForceFit, AtMost500Cuts) {
  std::vector<Json> messages = {sys()};
  for (int i = 0; i < 600; ++i) messages.push_back(user(std::string(6000, 'x')));
  EXPECT_EQ(force_fit_messages(messages, 1), 500L * (6000 - 5545));
}

// Whether a cut took the user's own text decides which notice the user sees.
TEST(ForceFit, TellsWhetherTheUsersInputWasCut) {
  const std::string big(9000, 'x');
  const Json block_prompt = {{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", big}}})}};
  const Json block_result = {
      {"role", "user"},
      {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", big}}})}};
  struct Case {
    const char* what;
    bool blocks;
    std::vector<Json> messages;
    bool input;
  } cases[] = {
      {"a long prompt", false, {sys(), user(big)}, true},
      {"a long tool output", false, {sys(), user("hi"), call("c", "read"), tool("c", big)}, false},
      {"a long prompt, blocks", true, {block_prompt}, true},
      {"a long prompt and tool result, blocks", true, {block_prompt, assistant("ok"), block_result}, true},
      {"only a tool result, blocks", true, {assistant("ok"), block_result}, false},
  };
  for (auto& c : cases) {
    bool input = false;
    const long removed =
        c.blocks ? block_force_fit(c.messages, 1, 0, &input) : force_fit_messages(c.messages, 1, &input);
    EXPECT_GT(removed, 0) << c.what;
    EXPECT_EQ(input, c.input) << c.what;
  }
}

}  // namespace
}  // namespace kestrove::engine
