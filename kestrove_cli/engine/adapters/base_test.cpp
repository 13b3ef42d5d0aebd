#include "kestrove_cli/engine/adapters/base.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/scripted_adapter.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::engine {
namespace {

using kestrove::testing::ScriptedAdapter;
using kestrove::testing::ScriptedTurn;

TEST(ContentToText, Table) {
  const Json image = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}};
  struct Case {
    const char* what;
    Json content;
    std::string want;
  } cases[] = {
      {"text", "hello", "hello"},
      {"null", nullptr, ""},
      {"empty text", "", ""},
      {"empty list", Json::array(), ""},
      {"only one image", Json::array({image}), "[image]"},
      {"text and images joined by blanks",
       Json::array({{{"type", "text"}, {"text", "a"}}, image, {{"type", "text"}, {"text", "b"}}}),
       "a [image] b"},
      {"text part without text", Json::array({{{"type", "text"}}, image}), " [image]"},
      {"other parts and non-mappings skipped",
       Json::array({{{"type", "text"}, {"text", "a"}},
                    "stray",
                    42,
                    {{"type", "tool_use"}, {"input", {{"x", "yyyyyyyy"}}}},
                    {{"type", "tool_result"}, {"content", "zzz"}},
                    {{"type", "text"}, {"text", "b"}}}),
       "a b"},
      {"number", 42, "42"},
      {"object", {{"k", "v"}}, R"({"k":"v"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Adapter::content_to_text(c.content), c.want) << c.what;
}

TEST(EstimateTokens, Table) {
  const Json image = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + std::string(4000, 'A')}}}};
  struct Case {
    const char* what;
    std::string system;
    std::vector<Json> messages;
    long want;
  } cases[] = {
      {"no messages: system prompt / 4, rounded down", "abcdefghij", {}, 2},
      {"code points, not bytes", "ééééé", {{{"role", "user"}, {"content", "日本語"}}}, 2},
      {"an image counts as seven characters, not its data", "a",
       {{{"role", "user"}, {"content", Json::array({image})}}}, 2},
      {"chat shape: tool-call arguments count", "",
       {{{"role", "assistant"},
         {"content", nullptr},
         {"tool_calls",
          Json::array({{{"id", "c1"},
                        {"type", "function"},
                        {"function", {{"name", "read_file"}, {"arguments", R"({"path":"a"})"}}}}})}},
        {{"role", "tool"}, {"tool_call_id", "c1"}, {"name", "read_file"}, {"content", "abcd"}}},
       4},
      {"block shape: only text parts count", "",
       {{{"role", "assistant"},
         {"content", Json::array({{{"type", "text"}, {"text", "abcd"}},
                                  {{"type", "tool_use"},
                                   {"id", "t1"},
                                   {"name", "grep"},
                                   {"input", {{"pattern", std::string(400, 'p')}}}}})}},
        {{"role", "user"},
         {"content", Json::array({{{"type", "tool_result"},
                                   {"tool_use_id", "t1"},
                                   {"content", std::string(400, 'r')},
                                   {"is_error", false}}})}}},
       1},
  };
  for (const auto& c : cases) {
    ScriptedAdapter adapter(c.system);
    adapter.restore_messages(c.messages);
    EXPECT_EQ(adapter.estimate_tokens(), c.want) << c.what;
  }
}

TEST(ImageDataUrl, MediaTypeFromFileNameAndBase64OfBytes) {
  auto dir = kestrove::testing::make_dir("img");
  struct Case {
    const char* name;
    std::string want_type;
  } cases[] = {
      {"a.png", "image/png"},  {"a.PNG", "image/png"},   {"a.jpg", "image/jpeg"},
      {"b.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"a.gif", "image/gif"},
      {"a.webp", "image/webp"}, {"a.XYZ", "image/xyz"},  {"a.txt", "image/txt"},
      {"noext", "image/png"},  {".hidden", "image/png"}, {"dir.d/pic", "image/png"},
  };
  for (const auto& c : cases) {
    auto path = dir / c.name;
    kestrove::testing::write_text(path, std::string("\0\xff", 2));
    EXPECT_EQ(image_data_url(path.string()), "data:" + c.want_type + ";base64,AP8=") << c.name;
  }
  EXPECT_EQ(image_data_url((dir / "missing.png").string()), std::nullopt);
  EXPECT_EQ(image_data_url(dir.string()), std::nullopt) << "a folder is not an image";
}

TEST(OpenaiMultimodalContent, TextFirstThenReadableImagesInOrder) {
  auto dir = kestrove::testing::make_dir("mm");
  auto a = (dir / "a.png").string();
  auto b = (dir / "b.gif").string();
  auto missing = (dir / "missing.png").string();
  kestrove::testing::write_text(a, "abc");
  kestrove::testing::write_text(b, "abc");
  const Json text = {{"type", "text"}, {"text", "hi"}};
  const Json img_a = {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,YWJj"}}}};
  const Json img_b = {{"type", "image_url"}, {"image_url", {{"url", "data:image/gif;base64,YWJj"}}}};
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> images;
    Json want;
  } cases[] = {
      {"nothing", "", {}, Json::array()},
      {"empty text, no readable image", "", {missing}, Json::array()},
      {"text only", "hi", {missing}, Json::array({text})},
      {"image only", "", {a}, Json::array({img_a})},
      {"order kept, unreadable skipped", "hi", {b, missing, a}, Json::array({text, img_b, img_a})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(openai_multimodal_content(c.text, c.images), c.want) << c.what;
}

// The scripted adapter stands in for real adapters in the loop's tests, so
// it must keep the history in the chat-completions shape they rely on.
TEST(ScriptedAdapter, ReplaysTurnsInChatShape) {
  ScriptedAdapter adapter;
  adapter.push(ScriptedTurn{.pieces = {"Let me ", "look."},
                            .tool_calls = {{"c1", "read_file", {{"path", "a.txt"}}}}});
  adapter.push(ScriptedTurn::fail(std::runtime_error("connection reset")));
  adapter.push(ScriptedTurn::text("done"));

  adapter.add_user("hi");
  std::string streamed;
  auto on_text = [&](const std::string& t) { streamed += t + "|"; };
  TurnResult r = adapter.run_turn({{{"name", "read_file"}}}, on_text);
  EXPECT_EQ(streamed, "Let me |look.|");
  EXPECT_EQ(r.text, "Let me look.");
  EXPECT_EQ(r.stop_reason, "tool_use");
  adapter.add_tool_results({{"c1", "contents", false}});
  EXPECT_THROW(adapter.run_turn({}, on_text), std::runtime_error);
  EXPECT_EQ(adapter.run_turn({}, on_text).stop_reason, "end");
  EXPECT_THROW(adapter.run_turn({}, on_text), std::logic_error) << "script exhausted";

  const std::vector<Json> want = {
      {{"role", "user"}, {"content", "hi"}},
      {{"role", "assistant"},
       {"content", "Let me look."},
       {"tool_calls",
        Json::array({{{"id", "c1"},
                      {"type", "function"},
                      {"function", {{"name", "read_file"}, {"arguments", R"({"path":"a.txt"})"}}}}})}},
      {{"role", "tool"}, {"tool_call_id", "c1"}, {"name", "read_file"}, {"content", "contents"}},
      {{"role", "assistant"}, {"content", "done"}},
  };
  EXPECT_EQ(adapter.dump_messages(), want);
  ASSERT_EQ(adapter.turns().size(), 4u);
  EXPECT_EQ(adapter.turns()[0].tool_names(), std::vector<std::string>{"read_file"});
}

TEST(ScriptedAdapter, RewindAndRestore) {
  const std::vector<Json> block_shape = {
      {{"role", "user"}, {"content", "q"}},
      {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", "a"}}})}},
      {{"role", "user"},
       {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", "r"}, {"is_error", false}}})}},
  };
  struct Case {
    long index;
    int removed;
  } cases[] = {{-1, 0}, {3, 0}, {4, 0}, {0, 3}, {2, 1}};
  for (const auto& c : cases) {
    ScriptedAdapter adapter;
    // A dump of the other provider shape is appended unchanged.
    adapter.restore_messages(block_shape);
    EXPECT_EQ(adapter.dump_messages(), block_shape);
    EXPECT_EQ(adapter.rewind_to(c.index), c.removed) << c.index;
    EXPECT_EQ(adapter.dump_messages().size(), block_shape.size() - c.removed) << c.index;
  }
}

}  // namespace
}  // namespace kestrove::engine
