// The Claude adapter against the local stand-in for the messages interface:
// the streamed turn and its request, tool use, stop reasons, the retry
// without thinking fields, thinking blocks across dump and restore, images,
// rate limits and other errors, and the key kept out of error texts.
#include "kestrove_cli/engine/adapters/anthropic_adapter.hpp"
#include "kestrove_cli/engine/adapters/stream_end.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/http.hpp"
#include "common/json_forms.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/adapters/factory.hpp"
#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/raw_answer_server.hpp"
#include "tests/support/test_env.hpp"

// ctest-label: engine.anthropic

namespace kestrove::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;

const char* const KEY = "sk-ant-test-7f3c9a1b2e";
const char* const MESSAGES_PATH = "/v1/messages";

Json read_file_schema() {
  return {{"name", "read_file"},
          {"description", "Read a file"},
          {"input_schema",
           {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}, {"required", {"path"}}}}};
}

ClientOverrides quick(int retries = 0) {
  ClientOverrides o;
  o.retry_delay = 10ms;
  o.max_retries = retries;
  return o;
}

class AnthropicAdapterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new FakeService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    service_->reset();
    setenv("ANTHROPIC_BASE_URL", (service_->base_url() + "/").c_str(), 1);
    setenv("ANTHROPIC_API_KEY", KEY, 1);
  }
  void TearDown() override {
    unsetenv("ANTHROPIC_BASE_URL");
    unsetenv("ANTHROPIC_API_KEY");
  }

  std::unique_ptr<AnthropicAdapter> make(ClientOverrides o = quick(), const std::string& effort = "xhigh",
                                         int max_tokens = 32000) {
    return std::make_unique<AnthropicAdapter>("You are helpful.", "claude-sonnet-4-6", effort, max_tokens, o);
  }

  static TurnResult turn(Adapter& a, std::string* shown = nullptr, const std::vector<Json>& tools = {}) {
    return a.run_turn(tools, [shown](const std::string& t) {
      if (shown) *shown += t;
    });
  }

  /// Bodies of the messages requests received so far.
  std::vector<Json> bodies() {
    std::vector<Json> out;
    for (const auto& r : service_->requests())
      if (r["path"] == MESSAGES_PATH) out.push_back(r["body"]);
    return out;
  }

  static FakeService* service_;
};

FakeService* AnthropicAdapterTest::service_ = nullptr;

TEST_F(AnthropicAdapterTest, StreamsTextAndSendsTheFullRequestWithTheKeyInItsHeaderOnly) {
  service_->set_script(Json::array({{{"text", "Hello there, this answer arrives in pieces."}}}));
  auto a = make(quick(), "high", 4096);
  a->add_user("hi");
  std::vector<std::string> pieces;
  TurnResult r = a->run_turn({read_file_schema()}, [&](const std::string& t) { pieces.push_back(t); });

  EXPECT_EQ(r.text, "Hello there, this answer arrives in pieces.");
  EXPECT_GT(pieces.size(), 3u);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, r.text);
  EXPECT_EQ(r.stop_reason, "end");
  EXPECT_TRUE(r.tool_calls.empty());
  EXPECT_EQ(a->base_url(), service_->base_url());

  const Json requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], MESSAGES_PATH);
  EXPECT_EQ(requests[0]["query"], Json::object());
  EXPECT_EQ(requests[0]["headers"]["x-api-key"], KEY);
  EXPECT_EQ(requests[0]["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
  EXPECT_EQ(common::dump_compact(requests[0]["body"]).find(KEY), std::string::npos);

  // The request as the stand-in logged it.
  const std::string log = testing::read_text(service_->log_path());
  const Json logged = Json::parse(log.substr(0, log.find('\n')));
  EXPECT_EQ(logged["path"], MESSAGES_PATH);
  const Json& body = logged["body"];
  EXPECT_EQ(body["model"], "claude-sonnet-4-6");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["system"], "You are helpful.");
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"user","content":"hi"}])"));
  EXPECT_EQ(body["tools"], Json::array({read_file_schema()}));
  EXPECT_EQ(body["thinking"], Json({{"type", "adaptive"}}));
  EXPECT_EQ(body["output_config"], Json({{"effort", "high"}}));
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(log.find(KEY), std::string::npos);

  EXPECT_EQ(a->dump_messages(), std::vector<Json>({
                                    Json{{"role", "user"}, {"content", "hi"}},
                                    Json::parse(R"({"role":"assistant","content":[
                                      {"type":"text","text":"Hello there, this answer arrives in pieces."}]})"),
                                }));
}

TEST_F(AnthropicAdapterTest, ToolUseBlocksBecomeCallsInOrderAndResultsGoBackAsOneUserMessage) {
  service_->set_script(Json::parse(R"([
    {"text": "Let me look.",
     "tool_calls": [{"id": "toolu_a", "name": "read_file", "arguments": {"path": "a.txt"}},
                    {"id": "toolu_b", "name": "mcp__git__log", "arguments": {"n": 3, "all": true}},
                    {"id": "toolu_c", "name": "glob", "arguments": "{\"pattern\": \"src/**"}]},
    {"text": "Done."}
  ])"));
  auto a = make();
  a->add_user("read a and b");
  std::string shown;
  TurnResult r = turn(*a, &shown, {read_file_schema()});

  EXPECT_EQ(r.text, "Let me look.");
  EXPECT_EQ(shown, "Let me look.");
  EXPECT_EQ(r.stop_reason, "tool_use");
  ASSERT_EQ(r.tool_calls.size(), 3u);
  EXPECT_EQ(r.tool_calls[0].id, "toolu_a");
  EXPECT_EQ(r.tool_calls[0].name, "read_file");
  EXPECT_EQ(r.tool_calls[0].input, Json({{"path", "a.txt"}}));
  EXPECT_EQ(r.tool_calls[1].id, "toolu_b");
  EXPECT_EQ(r.tool_calls[1].name, "mcp__git__log");
  EXPECT_EQ(r.tool_calls[1].input, Json::parse(R"({"n": 3, "all": true})"));
  // Input cut mid-JSON: an empty input, so the block is still acceptable.
  EXPECT_EQ(r.tool_calls[2].input, Json::object());

  const auto dump = a->dump_messages();
  ASSERT_EQ(dump.size(), 2u);
  EXPECT_EQ(dump[1], Json::parse(R"({"role":"assistant","content":[
    {"type":"text","text":"Let me look."},
    {"type":"tool_use","id":"toolu_a","name":"read_file","input":{"path":"a.txt"}},
    {"type":"tool_use","id":"toolu_b","name":"mcp__git__log","input":{"n":3,"all":true}},
    {"type":"tool_use","id":"toolu_c","name":"glob","input":{}}]})"));

  a->add_tool_results({{"toolu_a", "alpha", false}, {"toolu_b", "ERROR: no repo", true}, {"toolu_c", "", false}});
  TurnResult second = turn(*a);
  EXPECT_EQ(second.text, "Done.");
  EXPECT_EQ(second.stop_reason, "end");

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[1]["messages"].size(), 3u);
  EXPECT_EQ(sent[1]["messages"][1], dump[1]);
  EXPECT_EQ(sent[1]["messages"][2], Json::parse(R"({"role":"user","content":[
    {"type":"tool_result","tool_use_id":"toolu_a","content":"alpha","is_error":false},
    {"type":"tool_result","tool_use_id":"toolu_b","content":"ERROR: no repo","is_error":true},
    {"type":"tool_result","tool_use_id":"toolu_c","content":"","is_error":false}]})"));
}

TEST_F(AnthropicAdapterTest, StopReasons) {
  struct Case {
    const char* turn;
    const char* want;
  } cases[] = {
      {R"({"text": "cut off mid", "stop_reason": "max_tokens"})", "max_tokens"},
      {R"({"text": "a", "tool_calls": [{"name": "read_file", "arguments": {"path": "x"}}],
           "stop_reason": "max_tokens"})", "tool_use"},
      {R"({"text": "fine", "stop_reason": "end_turn"})", "end"},
      {R"({"text": "no", "stop_reason": "refusal"})", "end"},
      {R"({"text": "", "stop_reason": "stop_sequence"})", "end"},
  };
  for (const auto& c : cases) {
    service_->set_script(Json::array({Json::parse(c.turn)}));
    auto a = make();
    a->add_user("go");
    EXPECT_EQ(turn(*a).stop_reason, c.want) << c.turn;
  }
}

TEST_F(AnthropicAdapterTest, BadRequestNamingThinkingFieldsIsRepeatedOnceWithoutThem) {
  for (const char* message : {"thinking.type: Input tag 'adaptive' is not supported by this model",
                              "output_config: Extra inputs are not permitted",
                              "This model does not support the EFFORT parameter"}) {
    service_->reset();
    service_->set_script(Json::array({{{"status", 400}, {"error_message", message}}, {{"text", "plain answer"}}}));
    auto a = make();
    a->add_user("hi");
    std::string shown;
    TurnResult r = turn(*a, &shown);
    EXPECT_EQ(r.text, "plain answer") << message;
    EXPECT_EQ(shown, "plain answer");

    const auto sent = bodies();
    ASSERT_EQ(sent.size(), 2u) << message;
    EXPECT_TRUE(sent[0].contains("thinking"));
    EXPECT_TRUE(sent[0].contains("output_config"));
    EXPECT_FALSE(sent[1].contains("thinking")) << message;
    EXPECT_FALSE(sent[1].contains("output_config")) << message;
    Json base = sent[0];
    base.erase("thinking");
    base.erase("output_config");
    EXPECT_EQ(sent[1], base);
    EXPECT_EQ(a->dump_messages().size(), 2u);
  }
}

TEST_F(AnthropicAdapterTest, OtherBadRequestsAndAFailedRepeatPassOutWithNothingAppended) {
  struct Case {
    Json script;
    long status;
    std::size_t requests;
  } cases[] = {
      // names neither thinking, effort nor output_config: not repeated
      {Json::parse(R"([{"status": 400, "error_message": "messages.0.content: field required"}])"), 400, 1},
      // only a bad request is taken for a model without those fields
      {Json::parse(R"([{"status": 404, "error_message": "model: claude-x does not support thinking"}])"), 404, 1},
      // the repeat fails too: its error passes out, no third request
      {Json::parse(R"([{"status": 400, "error_message": "thinking is not supported"},
                       {"status": 400, "error_message": "thinking is still not supported"}])"),
       400, 2},
  };
  for (const auto& c : cases) {
    service_->reset();
    service_->set_script(c.script);
    auto a = make();
    a->add_user("hi");
    try {
      turn(*a);
      ADD_FAILURE() << c.script << ": no error";
    } catch (const common::HttpStatusError& e) {
      EXPECT_EQ(e.status(), c.status) << c.script;
    }
    EXPECT_EQ(bodies().size(), c.requests) << c.script;
    EXPECT_EQ(a->dump_messages().size(), 1u) << c.script;
  }
}

TEST_F(AnthropicAdapterTest, ThinkingBlocksComeBackByteForByteAfterDumpAndRestore) {
  // Multi-byte and escaped characters in the thinking text, a signature
  // with base64 padding, and a redacted block must all survive.
  const std::string thinking = "Plan: read \"a.txt\" first — then ✓ compare\nwith b\\c 😀 \t end";
  const std::string signature = "EqQBCkYIBxgCKkBz+/9Qm0Zx1yR0==";
  service_->set_script(Json::array({
      {{"thinking", thinking},
       {"signature", signature},
       {"redacted_thinking", "cmVkYWN0ZWQ/Ynl0ZXM="},
       {"text", "Reading it."},
       {"tool_calls", Json::parse(R"([{"id": "toolu_r1", "name": "read_file", "arguments": {"path": "a.txt"}}])")}},
      {{"thinking", "now answer"}, {"text", "It says alpha."}},
      {{"text", "ok"}},
  }));
  auto first = make();
  first->add_user("what is in a.txt?");
  TurnResult r = turn(*first, nullptr, {read_file_schema()});
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.text, "Reading it.");  // thinking is not answer text
  first->add_tool_results({{"toolu_r1", "alpha", false}});
  turn(*first, nullptr, {read_file_schema()});

  const auto dump = first->dump_messages();
  ASSERT_EQ(dump.size(), 4u);
  const Json& reply = dump[1]["content"];
  ASSERT_EQ(reply.size(), 4u);
  EXPECT_EQ(reply[0], Json({{"type", "thinking"}, {"thinking", thinking}, {"signature", signature}}));
  EXPECT_EQ(reply[1], Json({{"type", "redacted_thinking"}, {"data", "cmVkYWN0ZWQ/Ynl0ZXM="}}));

  // Through a session file's text form and into a fresh adapter.
  Json stored = Json::array();
  for (const auto& m : dump) stored.push_back(m);
  const Json reread = Json::parse(common::dump_indent2(stored));
  first->close();
  auto second = make();
  second->restore_messages(reread.get<std::vector<Json>>());
  EXPECT_EQ(second->dump_messages(), dump);
  second->add_user("thanks");
  turn(*second, nullptr, {read_file_schema()});

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 3u);
  const Json& messages = sent[2]["messages"];
  ASSERT_EQ(messages.size(), 5u);
  for (std::size_t i = 0; i < dump.size(); ++i) EXPECT_EQ(messages[i], dump[i]) << i;
  EXPECT_EQ(messages[1]["content"][0]["thinking"].get<std::string>(), thinking);
  EXPECT_EQ(messages[1]["content"][0]["signature"].get<std::string>(), signature);
  EXPECT_EQ(messages[3]["content"][0]["signature"].get<std::string>(),
            common::base64_encode("fake-signature:now answer"));
  EXPECT_EQ(messages[4], Json({{"role", "user"}, {"content", "thanks"}}));
}

TEST_F(AnthropicAdapterTest, ChatShapedHistoryIsTurnedIntoBlocksOnRestore) {
  // A session begun on a backend model, continued on Claude.
  const auto chat = Json::parse(R"([
    {"role": "user", "content": "list the files"},
    {"role": "assistant", "content": null,
     "tool_calls": [{"id": "functions.list_dir:0", "type": "function",
                     "function": {"name": "list_dir", "arguments": "{\"path\": \".\"}"}}]},
    {"role": "tool", "tool_call_id": "functions.list_dir:0", "name": "list_dir", "content": "a.txt"},
    {"role": "assistant", "content": "There is a.txt."}
  ])").get<std::vector<Json>>();
  service_->set_script(Json::array({{{"text", "ok"}}}));
  auto a = make();
  a->restore_messages(chat);
  a->add_user("and now?");
  turn(*a);

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["messages"], Json::parse(R"([
    {"role": "user", "content": "list the files"},
    {"role": "assistant", "content": [{"type": "tool_use", "id": "functions_list_dir_0", "name": "list_dir",
                                       "input": {"path": "."}}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "functions_list_dir_0",
                                  "content": "a.txt", "is_error": false}]},
    {"role": "assistant", "content": "There is a.txt."},
    {"role": "user", "content": "and now?"}
  ])"));
}

TEST_F(AnthropicAdapterTest, ImagesTravelAsBase64BlocksAheadOfTheText) {
  const auto dir = testing::make_dir("imgs");
  testing::write_text(dir / "shot.PNG", std::string("\x89PNG\r\n\x1a\n", 8));
  testing::write_text(dir / "photo.jpg", "jpegbytes");
  testing::write_text(dir / "icon.bmp", "BMbytes");  // a type the provider refuses

  auto a = make();
  a->add_user_multimodal("what is this?", {(dir / "shot.PNG").string(), (dir / "missing.png").string(),
                                           (dir / "icon.bmp").string(), (dir / "photo.jpg").string()});
  a->add_user_multimodal("only unusable", {(dir / "missing.png").string(), (dir / "icon.bmp").string()});

  const auto dump = a->dump_messages();
  ASSERT_EQ(dump.size(), 2u);
  EXPECT_EQ(dump[0]["content"],
            Json::array({
                {{"type", "image"},
                 {"source", {{"type", "base64"}, {"media_type", "image/png"},
                             {"data", common::base64_encode(std::string("\x89PNG\r\n\x1a\n", 8))}}}},
                {{"type", "image"},
                 {"source", {{"type", "base64"}, {"media_type", "image/jpeg"},
                             {"data", common::base64_encode("jpegbytes")}}}},
                {{"type", "text"}, {"text", "what is this?"}},
            }));
  EXPECT_EQ(dump[1], Json({{"role", "user"}, {"content", "only unusable"}}));
  // Image data never inflates the estimate.
  EXPECT_EQ(a->estimate_tokens(),
            static_cast<long>((std::string("You are helpful.").size() + 13 + 13) / 4));
}

TEST_F(AnthropicAdapterTest, RateLimitPassesOutForTheLoopToClassify) {
  // The client's own repeats come first; the third 429 passes out.
  service_->set_script(Json::parse(R"([{"status": 429}, {"status": 429},
    {"status": 429, "error_message": "Number of request tokens has exceeded your per-minute rate limit"}])"));
  auto a = make(quick(2));
  a->add_user("hi");
  std::exception_ptr error;
  try {
    turn(*a);
  } catch (const common::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 429);
    error = std::current_exception();
  }
  ASSERT_TRUE(error);
  EXPECT_TRUE(is_rate_limit_error(error));
  EXPECT_FALSE(is_network_error(error));
  EXPECT_EQ(bodies().size(), 3u);
  EXPECT_EQ(a->dump_messages().size(), 1u);

  // A rate-limit error sent inside the stream counts the same.
  service_->set_script(Json::parse(
      R"([{"text": "partial", "stream_error": {"type": "rate_limit_error", "message": "slow down"}}])"));
  try {
    turn(*a);
    ADD_FAILURE() << "no error";
  } catch (...) {
    EXPECT_TRUE(is_rate_limit_error(std::current_exception()));
  }
  EXPECT_EQ(a->dump_messages().size(), 1u);
}

TEST_F(AnthropicAdapterTest, ServerErrorsAreRepeatedByTheClientBeforeAnyAnswer) {
  service_->set_script(Json::parse(R"([{"status": 529}, {"status": 500}, {"text": "made it"}])"));
  auto a = make(quick(2));
  a->add_user("hi");
  EXPECT_EQ(turn(*a).text, "made it");
  EXPECT_EQ(bodies().size(), 3u);
}

TEST_F(AnthropicAdapterTest, AStopEndsTheWaitBeforeARepeat) {
  service_->set_script(Json::parse(R"([{"status": 503}, {"text": "too late"}])"));
  ClientOverrides slow;
  slow.retry_delay = 60s;
  slow.max_retries = 2;
  auto a = make(slow);
  a->add_user("hi");
  std::atomic<bool> stop = false;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  const auto t0 = std::chrono::steady_clock::now();
  try {
    a->run_turn({}, [](const std::string&) {}, [&] { return stop.load(); });
    ADD_FAILURE() << "the turn went on";
  } catch (const common::NetworkError& e) {
    EXPECT_EQ(e.kind(), common::NetworkError::Kind::cancelled);
  }
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(bodies().size(), 1u);
  EXPECT_EQ(a->dump_messages().size(), 1u);
}

TEST_F(AnthropicAdapterTest, BrokenStreamsFailTheTurnWithNothingAppended) {
  struct Case {
    const char* name;
    Json turn;
    bool network;  // the loop waits out a network loss and repeats the turn
  } cases[] = {
      {"connection dropped mid-answer", {{"text", "a long answer that never ends"}, {"drop_after", 5}}, true},
      {"stream ends without message_stop", {{"text", "almost"}, {"done", false}}, true},
      {"overloaded error event", {{"text", "x"}, {"stream_error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}, false},
      {"event that is not JSON", {{"raw", Json::array({"event: message_start\ndata: {not json\n\n"})}}, false},
      {"an HTML page", {{"raw", Json::array({"<html><title>502 Bad Gateway</title></html>\n"})},
                        {"headers", {{"Content-Type", "text/html"}}}}, false},
      {"an empty body", {{"raw", Json::array()}}, false},
  };
  for (const auto& c : cases) {
    service_->set_script(Json::array({c.turn}));
    auto a = make(quick(2));
    a->add_user("hi");
    std::string shown;
    try {
      turn(*a, &shown);
      ADD_FAILURE() << c.name << ": no error";
    } catch (...) {
      EXPECT_EQ(is_network_error(std::current_exception()), c.network) << c.name;
      EXPECT_FALSE(is_rate_limit_error(std::current_exception())) << c.name;
    }
    EXPECT_EQ(a->dump_messages().size(), 1u) << c.name;
  }
}

TEST_F(AnthropicAdapterTest, CutToolInputIsNeverRunAndCutStreamsInARowEndTheTurn) {
  service_->set_script(Json::array({{{"stop_reason", "max_tokens"},
                                     {"tool_calls", Json::array({{{"id", "t1"}, {"name", "read_file"}, {"arguments", R"({"path": "a"})"}},
                                                                 {{"id", "t2"}, {"name", "list_dir"}, {"arguments", R"({"path": "/etc/ss)"}}})}}}));
  auto a = make(quick(0));
  a->add_user("hi");
  TurnResult r = turn(*a);
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_FALSE(r.tool_calls[0].input_cut);
  EXPECT_EQ(r.tool_calls[0].input, Json({{"path", "a"}}));
  EXPECT_TRUE(r.tool_calls[1].input_cut);
  EXPECT_EQ(r.stop_reason, "tool_use");

  // Streams that end before message_stop: lost connections twice, then an
  // error of the turn.
  const Json short_turn = {{"text", "almost"}, {"done", false}};
  service_->set_script(Json::array({short_turn, short_turn, short_turn}));
  a->add_user("again");
  EXPECT_THROW(turn(*a), StreamCut);
  EXPECT_THROW(turn(*a), StreamCut);
  try {
    turn(*a);
    ADD_FAILURE() << "no error";
  } catch (const ProviderError& e) {
    EXPECT_NE(std::string(e.what()).find("(3 times in a row)"), std::string::npos) << e.what();
  }
}

// From a raw server, through either transport: message_stop ends the answer
// whatever the framing still promises; a cut inside the framing or the head,
// or a stall mid-answer, is a cut stream the client does not send again; an
// answer that states its length two ways is refused; a stop ends a stream
// that never finishes.
TEST_F(AnthropicAdapterTest, MessageStopEndsTheAnswerAndACutOrAStallIsACutStream) {
  auto ev = [](const char* type, const Json& data) {
    return std::string("event: ") + type + "\ndata: " + data.dump() + "\n\n";
  };
  const std::string start =
      ev("message_start", {{"type", "message_start"},
                           {"message", {{"id", "m"}, {"role", "assistant"}, {"content", Json::array()}}}}) +
      ev("content_block_start",
         {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}) +
      ev("content_block_delta", {{"type", "content_block_delta"},
                                 {"index", 0},
                                 {"delta", {{"type", "text_delta"}, {"text", "PARTIAL"}}}});
  const std::string stop = ev("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
                           ev("message_stop", {{"type", "message_stop"}});
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 90000\r\n\r\n";
  const std::string whole = start + stop;
  enum Outcome { answered, cut, refused };
  struct Case {
    const char* name;
    testing::RawAnswerServer::Answer answer;
    Outcome outcome;
  } cases[] = {
      {"message_stop, then the framing promises more and stalls", {head + start + stop, false}, answered},
      {"closed before its end", {head + start, true}, cut},
      {"stalled mid-answer", {head + start, false}, cut},
      {"a head cut after its status line", {"HTTP/1.1 200 OK\r\nContent-Ty", true}, cut},
      {"two Content-Lengths",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 10\r\nContent-Length: " +
            std::to_string(whole.size()) + "\r\n\r\n" + whole,
        true},
       refused},
  };
  for (common::HttpTransport* via : {&common::native_transport(), &common::curl_transport()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (via == &common::curl_transport() ? ", libcurl" : ", own transport"));
      testing::RawAnswerServer server({c.answer});
      setenv("ANTHROPIC_BASE_URL", server.base_url().c_str(), 1);
      ClientOverrides o = quick(2);
      o.transport = via;
      o.idle_timeout = 300ms;
      auto a = make(o);
      a->add_user("hi");
      try {
        EXPECT_EQ(turn(*a).text, "PARTIAL");
        EXPECT_EQ(c.outcome, answered);
      } catch (const StreamCut& e) {
        EXPECT_EQ(c.outcome, cut) << e.what();
      } catch (const common::NetworkError& e) {
        EXPECT_EQ(c.outcome, refused) << e.what();
        EXPECT_EQ(e.kind(), common::NetworkError::Kind::protocol) << e.what();
        EXPECT_NE(std::string(e.what()).find("two Content-Lengths"), std::string::npos) << e.what();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "another error: " << e.what();
      }
      if (c.outcome != answered) {
        EXPECT_EQ(a->dump_messages().size(), 1u);
      }
      EXPECT_EQ(server.requests(), 1) << "sent again";
    }
  }
  // A stop set while the stream is read ends it, long before the idle
  // time-out would.
  testing::RawAnswerServer server({{head + start, false}});
  setenv("ANTHROPIC_BASE_URL", server.base_url().c_str(), 1);
  ClientOverrides o = quick(0);
  o.idle_timeout = 60s;
  auto a = make(o);
  a->add_user("hi");
  std::atomic<bool> stop_now{false};
  std::string shown;
  const auto t0 = std::chrono::steady_clock::now();
  try {
    a->run_turn({}, [&](const std::string& t) {
      shown += t;
      stop_now = true;
    }, [&] { return stop_now.load(); });
    ADD_FAILURE() << "no error";
  } catch (const common::NetworkError& e) {
    EXPECT_EQ(e.kind(), common::NetworkError::Kind::cancelled) << e.what();
  }
  EXPECT_EQ(shown, "PARTIAL");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST_F(AnthropicAdapterTest, AnErrorFromTheTextCallbackEndsTheTurn) {
  service_->set_script(Json::array({{{"text", "some text to show"}}}));
  auto a = make();
  a->add_user("hi");
  EXPECT_THROW(a->run_turn({}, [](const std::string&) { throw std::logic_error("display failed"); }),
               std::logic_error);
  EXPECT_EQ(a->dump_messages().size(), 1u);
}

TEST_F(AnthropicAdapterTest, TheKeyNeverAppearsInErrorTexts) {
  const std::string echoed = std::string("invalid x-api-key: ") + KEY;
  service_->set_script(Json::array({
      {{"status", 401}, {"error_message", echoed}},
      {{"text", "x"}, {"stream_error", {{"type", "api_error"}, {"message", echoed}}}},
  }));
  auto a = make();
  a->add_user("hi");
  for (int i = 0; i < 2; ++i) {
    try {
      turn(*a);
      ADD_FAILURE() << i << ": no error";
    } catch (const common::HttpStatusError& e) {
      EXPECT_EQ(e.status(), 401);
      EXPECT_EQ(std::string(e.what()).find(KEY), std::string::npos) << e.what();
      EXPECT_EQ(e.body().find(KEY), std::string::npos) << e.body();
      EXPECT_NE(std::string(e.what()).find("invalid x-api-key"), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).find(KEY), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("api_error"), std::string::npos) << e.what();
    }
  }

  // Nothing listens here: the connection error must not carry it either.
  setenv("ANTHROPIC_BASE_URL", "http://127.0.0.1:9", 1);
  auto offline = make();
  offline->add_user("hi");
  try {
    turn(*offline);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).find(KEY), std::string::npos) << e.what();
    EXPECT_TRUE(is_network_error(std::current_exception()));
  }
}

TEST_F(AnthropicAdapterTest, AMissingKeyFailsTheConstruction) {
  for (const char* value : {static_cast<const char*>(nullptr), "", " \n"}) {
    if (value) setenv("ANTHROPIC_API_KEY", value, 1);
    else unsetenv("ANTHROPIC_API_KEY");
    try {
      make();
      ADD_FAILURE() << "no error";
    } catch (const AuthError& e) {
      EXPECT_NE(std::string(e.what()).find("ANTHROPIC_API_KEY"), std::string::npos);
    }
  }
  EXPECT_TRUE(bodies().empty());
}

TEST_F(AnthropicAdapterTest, AReplyWithoutBlocksIsNotSentBack) {
  // An empty assistant content in the middle of the list is refused by the
  // provider on every later request.
  service_->set_script(Json::parse(R"([{"blocks": []}, {"text": "second"}])"));
  auto a = make();
  a->add_user("one");
  TurnResult r = turn(*a);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.stop_reason, "end");
  a->add_user("two");
  EXPECT_EQ(turn(*a).text, "second");
  EXPECT_EQ(a->dump_messages().size(), 4u);  // the history keeps it
  EXPECT_EQ(bodies()[1]["messages"], Json::parse(R"([{"role":"user","content":"one"},
                                                     {"role":"user","content":"two"}])"));
}

TEST_F(AnthropicAdapterTest, AKeyWithSurroundingWhiteSpaceIsSentTrimmed) {
  setenv("ANTHROPIC_API_KEY", (std::string(" ") + KEY + "\n").c_str(), 1);
  service_->set_script(Json::array({{{"text", "ok"}}}));
  auto a = make();
  a->add_user("hi");
  EXPECT_EQ(turn(*a).text, "ok");
  EXPECT_EQ(service_->requests()[0]["headers"]["x-api-key"], KEY);
}

TEST_F(AnthropicAdapterTest, ClosedAdapterBuildsAClientAgainAndCloseIsIdempotent) {
  service_->set_script(Json::array({{{"text", "after close"}}}));
  auto a = make();
  a->close();
  a->close();
  a->add_user("hi");
  EXPECT_EQ(turn(*a).text, "after close");
}

// ---- compaction, hard truncation and rewind ------------------------------------

// Ten block-shaped messages: three prompts, tool use with its results.
std::vector<Json> long_conversation() {
  auto use = [](const std::string& id) {
    return Json{{"type", "tool_use"}, {"id", id}, {"name", "read_file"}, {"input", {{"path", "x"}}}};
  };
  auto result = [](const std::string& id, const std::string& text) {
    return Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}, {"is_error", false}};
  };
  return {
      {{"role", "user"}, {"content", "first prompt " + std::string(4000, 'a')}},
      {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "looking"}}, use("t1")}}},
      {{"role", "user"}, {"content", {result("t1", std::string(4000, 'r'))}}},
      {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "done one"}}}}},
      {{"role", "user"}, {"content", "second prompt"}},
      {{"role", "assistant"}, {"content", {use("t2")}}},
      {{"role", "user"}, {"content", {result("t2", "short")}}},
      {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "done two"}}}}},
      {{"role", "user"}, {"content", "third prompt"}},
      {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "ok"}}}}},
  };
}

TEST_F(AnthropicAdapterTest, CompactionSummarisesTheOlderPartInBlockShape) {
  auto a = make();
  a->restore_messages(long_conversation());
  // Tool results and inputs count toward the estimate, not only text.
  EXPECT_GT(a->estimate_tokens(), 2000);
  // Below 75 % of the limit nothing is asked.
  EXPECT_FALSE(a->maybe_compact(1000000));
  EXPECT_TRUE(service_->requests().empty());

  service_->set_script(Json::array({{{"text", "  Read x twice; all done.  "}}}));
  EXPECT_EQ(a->maybe_compact(2000), 8);
  const std::vector<Json> bodies = this->bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["max_tokens"], 1500);
  EXPECT_FALSE(bodies[0].contains("tools"));
  ASSERT_EQ(bodies[0]["messages"].size(), 1u);
  const std::string asked = bodies[0]["messages"][0]["content"].get<std::string>();
  EXPECT_NE(asked.find("\nuser: first prompt aaa"), std::string::npos);
  EXPECT_NE(asked.find("\nassistant (called: read_file): looking\n"), std::string::npos);
  EXPECT_NE(asked.find("\ntool result: rrr"), std::string::npos);
  EXPECT_EQ(asked.find("third prompt"), std::string::npos);

  // The note joins the kept prompt, so user and assistant still alternate.
  const std::vector<Json> kept = a->dump_messages();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["role"], "user");
  EXPECT_EQ(kept[0]["content"][0]["text"], "[Earlier conversation summary]\nRead x twice; all done.");
  EXPECT_EQ(kept[0]["content"][1]["text"], "third prompt");
  EXPECT_EQ(kept[1]["role"], "assistant");

  // A failed summary leaves the history as it was.
  auto b = make();
  b->restore_messages(long_conversation());
  service_->set_script(Json::array({{{"status", 500}, {"body", {{"error", "down"}}}}}));
  EXPECT_FALSE(b->maybe_compact(2000));
  EXPECT_EQ(b->dump_messages().size(), 10u);
}

TEST_F(AnthropicAdapterTest, AggressiveCompactionNeverStartsOnToolResults) {
  auto a = make();
  a->restore_messages(long_conversation());
  service_->set_script(Json::array({{{"text", "the gist"}}}));
  // Half the limit in characters holds everything from "done one" on.
  EXPECT_EQ(a->maybe_compact(2000, true), 3);
  const std::vector<Json> kept = a->dump_messages();
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_EQ(kept[0], (Json{{"role", "user"}, {"content", "[Earlier conversation summary]\nthe gist"}}));
  EXPECT_EQ(kept[1]["role"], "assistant");
  EXPECT_EQ(kept[1]["content"][0]["text"], "done one");

  // A keep-start that lands on tool results moves past them: here to the
  // end, so nothing is summarised.
  auto b = make();
  b->restore_messages({long_conversation()[1], long_conversation()[2]});
  EXPECT_FALSE(b->maybe_compact(100, true));
}

TEST_F(AnthropicAdapterTest, ForceFitCutsTextsAndToolResultsAndRewindDrops) {
  auto a = make();
  std::vector<Json> conversation = long_conversation();
  conversation[2]["content"][0]["content"] = std::string(20000, 'r');
  a->restore_messages(conversation);
  const long before = a->estimate_tokens();
  const long removed = a->force_fit(1000);
  EXPECT_EQ(removed, (20000 - 5545) + 0);  // the first prompt (4013) is under the cut size
  EXPECT_NEAR(a->estimate_tokens(), before - removed / 4, 1);
  const std::vector<Json> after = a->dump_messages();
  const std::string cut = after[2]["content"][0]["content"].get<std::string>();
  EXPECT_EQ(common::cp_count(cut), 5545u);
  EXPECT_NE(cut.find("… [truncated to fit the context window] …"), std::string::npos);
  EXPECT_EQ(after[1], conversation[1]);  // tool_use inputs are never cut

  EXPECT_EQ(a->rewind_to(4), 6);
  EXPECT_EQ(a->dump_messages().size(), 4u);
  EXPECT_EQ(a->rewind_to(4), 0);
  EXPECT_EQ(a->rewind_to(-1), 0);
  EXPECT_EQ(a->rewind_to(0), 4);
  EXPECT_TRUE(a->dump_messages().empty());
}

TEST(AnthropicFactory, RegisteredBuilderMakesClaudeAdapters) {
  setenv("ANTHROPIC_API_KEY", KEY, 1);
  unsetenv("ANTHROPIC_BASE_URL");
  register_anthropic_adapter();
  ConfigOptions o;
  o.model = "claude-opus-4-8";
  o.effort = "medium";
  o.max_tokens = 2048;
  o.cwd = testing::home().string();
  auto adapter = build_adapter(Config(o), "sys");
  auto* claude = dynamic_cast<AnthropicAdapter*>(adapter.get());
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(claude->model(), "claude-opus-4-8");
  EXPECT_EQ(claude->effort(), "medium");
  EXPECT_EQ(claude->max_tokens(), 2048);
  EXPECT_EQ(claude->system(), "sys");
  EXPECT_EQ(claude->base_url(), ANTHROPIC_DEFAULT_BASE_URL);
  register_anthropic_factory(nullptr);
  unsetenv("ANTHROPIC_API_KEY");
}

}  // namespace
}  // namespace kestrove::engine
