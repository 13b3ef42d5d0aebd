// The chat-completions adapter family against the local stand-in service:
// streamed turns, tool-call assembly, usage, errors, cancel, compaction.
#include "kestrove_cli/engine/adapters/fireworks_adapter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "kestrove_cli/engine/adapters/compaction.hpp"
#include "kestrove_cli/engine/adapters/kestrove_adapter.hpp"
#include "kestrove_cli/engine/adapters/stream_end.hpp"
#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/auth_services.hpp"
#include "kestrove_cli/engine/cancel_scope.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/raw_answer_server.hpp"
#include "tests/support/test_env.hpp"

// ctest-label: engine.adapters

namespace kestrove::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;

const char* const CHAT_PATH = "/api/v1/cli/chat/completions";

ClientOverrides fast_retries() {
  ClientOverrides o;
  o.retry_delay = 10ms;
  return o;
}

Json read_file_schema() {
  return {{"name", "read_file"},
          {"description", "Read a file"},
          {"input_schema", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}, {"required", {"path"}}}}};
}

struct Collected {
  std::vector<std::string> pieces;
  std::vector<std::string> thinking;
  std::string text() const {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
  }
};

class ChatAdapterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new FakeService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    service_->reset();
    setenv("KESTROVE_API_BASE", service_->base_url().c_str(), 1);
    testing::write_text(testing::home() / ".kestrove" / "auth.json", R"({"access_token": "tok-123"})");
  }
  void TearDown() override { unsetenv("KESTROVE_API_BASE"); }

  std::unique_ptr<KestroveAdapter> make(ClientOverrides o = fast_retries(), int max_tokens = 32000) {
    return std::make_unique<KestroveAdapter>("You are helpful.", "kimi-k3", max_tokens, std::nullopt, o);
  }

  TurnResult turn(Adapter& a, Collected& got, const std::vector<Json>& tools = {}, const CancelCheck& cancel = nullptr) {
    return a.run_turn(
        tools, [&](const std::string& t) { got.pieces.push_back(t); }, cancel,
        [&](const std::string& t) { got.thinking.push_back(t); });
  }

  /// Bodies of the chat requests received so far.
  std::vector<Json> chat_bodies() {
    std::vector<Json> out;
    for (const auto& r : service_->requests())
      if (r["path"] == CHAT_PATH) out.push_back(r["body"]);
    return out;
  }

  static FakeService* service_;
};

FakeService* ChatAdapterTest::service_ = nullptr;

TEST_F(ChatAdapterTest, StreamsTextPieceByPieceAndSendsTheTurnRequest) {
  service_->set_script(Json::array({{{"text", "Hello there, this answer arrives in pieces."},
                                     {"usage", {{"prompt_tokens", 30}, {"completion_tokens", 12}, {"total_tokens", 42}}}}}));
  auto a = make();
  a->add_user("hi");
  Collected got;
  TurnResult r = turn(*a, got, {read_file_schema()});

  EXPECT_EQ(r.text, "Hello there, this answer arrives in pieces.");
  EXPECT_GT(got.pieces.size(), 3u);
  EXPECT_EQ(got.text(), r.text);
  EXPECT_EQ(r.stop_reason, "end");
  EXPECT_TRUE(r.tool_calls.empty());
  EXPECT_EQ(a->total_tokens(), 42);

  const Json requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], CHAT_PATH);
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer tok-123");
  const Json& body = requests[0]["body"];
  EXPECT_EQ(body["model"], "kimi-k3");
  EXPECT_EQ(body["max_tokens"], 32000);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], Json({{"include_usage", true}}));
  EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"system","content":"You are helpful."},
                                              {"role":"user","content":"hi"}])"));
  EXPECT_EQ(body["tools"], Json::parse(R"([{"type":"function","function":{"name":"read_file",
      "description":"Read a file","parameters":{"type":"object","properties":{"path":{"type":"string"}},
      "required":["path"]}}}])"));
  EXPECT_FALSE(body.contains("temperature"));

  EXPECT_EQ(a->dump_messages(), std::vector<Json>({Json{{"role", "user"}, {"content", "hi"}},
                                                   Json{{"role", "assistant"}, {"content", r.text}}}));

  // Usage adds up over turns; an empty tool list is sent as an empty list.
  service_->set_script(Json::array({{{"text", "again"}, {"usage", {{"total_tokens", 8}}}}}));
  a->add_user("more");
  turn(*a, got);
  EXPECT_EQ(a->total_tokens(), 50);
  EXPECT_EQ(chat_bodies().back()["tools"], Json::array());
}

// The tool table's text is kept between turns: every request still carries
// the table of its own turn, in the body's usual place.
TEST_F(ChatAdapterTest, EachTurnSendsItsOwnToolTable) {
  Json grep_schema = read_file_schema();
  grep_schema["name"] = "grep";
  const std::vector<std::vector<Json>> tables = {
      {read_file_schema()}, {read_file_schema()}, {read_file_schema(), grep_schema}, {}, {read_file_schema()}};
  auto a = make();
  for (std::size_t i = 0; i < tables.size(); ++i) {
    service_->set_script(Json::array({{{"text", "ok"}}}));
    a->add_user("turn " + std::to_string(i));
    Collected got;
    turn(*a, got, tables[i]);
    const Json body = chat_bodies().back();
    std::vector<std::string> names;
    for (const auto& t : body["tools"]) names.push_back(t["function"]["name"]);
    std::vector<std::string> expected;
    for (const auto& t : tables[i]) expected.push_back(t["name"]);
    EXPECT_EQ(names, expected) << "turn " << i;
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "tools", "max_tokens", "stream", "stream_options"}));
    EXPECT_EQ(body["messages"].back(), Json({{"role", "user"}, {"content", "turn " + std::to_string(i)}}));
  }
}

TEST_F(ChatAdapterTest, StopReasons) {
  struct Case {
    const char* what;
    Json turn;
    std::string want;
  } cases[] = {
      {"length without calls", {{"text", "cut off"}, {"finish_reason", "length"}}, "max_tokens"},
      {"length with a call",
       {{"tool_calls", Json::array({{{"name", "read_file"}, {"arguments", {{"path", "a"}}}}})}, {"finish_reason", "length"}},
       "tool_use"},
      {"normal stop", {{"text", "done"}}, "end"},
      {"no text at all", {{"text", ""}}, "end"},
  };
  for (const auto& c : cases) {
    service_->set_script(Json::array({c.turn}));
    auto a = make();
    a->add_user("go");
    Collected got;
    EXPECT_EQ(turn(*a, got).stop_reason, c.want) << c.what;
  }
  // A turn without text stores null content.
  auto last = make();
  service_->set_script(Json::array({{{"text", ""}}}));
  last->add_user("go");
  Collected got;
  turn(*last, got);
  EXPECT_TRUE(last->dump_messages().back()["content"].is_null());
}

TEST_F(ChatAdapterTest, AssemblesInterleavedToolCallsAndKeepsArgumentTextAsReceived) {
  const std::string odd_spacing = R"({"path":   "a.txt" ,  "limit" : 10})";
  service_->set_script(Json::array({{{"text", "Reading both."},
                                     {"interleave", true},
                                     {"tool_calls", Json::array({
                                                        {{"id", nullptr}, {"name", "read_file"}, {"arguments", odd_spacing}},
                                                        {{"id", "call_b"}, {"name", "write_file"}, {"arguments", R"({"path": "b.t)"}},
                                                        {{"id", "call_c"}, {"name", "list_dir"}, {"arguments", ""}},
                                                    })}}}));
  auto a = make();
  a->add_user("go");
  Collected got;
  TurnResult r = turn(*a, got);

  ASSERT_EQ(r.tool_calls.size(), 3u);
  EXPECT_EQ(r.stop_reason, "tool_use");
  EXPECT_EQ(r.text, "Reading both.");
  // The call whose id never arrived is named after its position.
  EXPECT_EQ(r.tool_calls[0].id, "call_0");
  EXPECT_EQ(r.tool_calls[0].name, "read_file");
  EXPECT_EQ(r.tool_calls[0].input, Json({{"path", "a.txt"}, {"limit", 10}}));
  EXPECT_EQ(r.tool_calls[1].id, "call_b");
  EXPECT_EQ(r.tool_calls[1].name, "write_file");
  EXPECT_EQ(r.tool_calls[1].input, Json::object());  // cut mid-JSON
  EXPECT_EQ(r.tool_calls[2].input, Json::object());

  const Json stored = a->dump_messages().back();
  EXPECT_EQ(stored["content"], "Reading both.");
  ASSERT_EQ(stored["tool_calls"].size(), 3u);
  EXPECT_EQ(stored["tool_calls"][0], Json({{"id", "call_0"}, {"type", "function"},
                                           {"function", {{"name", "read_file"}, {"arguments", odd_spacing}}}}));
  EXPECT_EQ(stored["tool_calls"][1]["function"]["arguments"], R"({"path": "b.t)");
  EXPECT_EQ(stored["tool_calls"][2]["function"]["arguments"], "{}");

  // Results go back named after their calls, and the next request carries
  // the stored argument text byte for byte.
  a->add_tool_results({{"call_0", "file text", false}, {"call_b", "ERROR: bad", true}, {"nope", "x", false}});
  const auto dump = a->dump_messages();
  EXPECT_EQ(dump[dump.size() - 3], Json({{"role", "tool"}, {"tool_call_id", "call_0"}, {"name", "read_file"},
                                         {"content", "file text"}}));
  EXPECT_EQ(dump[dump.size() - 2]["name"], "write_file");
  EXPECT_EQ(dump.back()["name"], "tool");
  service_->set_script(Json::array({{{"text", "ok"}}}));
  turn(*a, got);
  const Json body = chat_bodies().back();
  EXPECT_EQ(body["messages"][2]["tool_calls"][0]["function"]["arguments"], odd_spacing);
}

TEST_F(ChatAdapterTest, ReasoningGoesToTheThinkingCallbackAndItsErrorsAreIgnored) {
  service_->set_script(Json::array({{{"reasoning", "Let me think about this carefully."}, {"text", "Answer."}}}));
  auto a = make();
  a->add_user("q");
  Collected got;
  TurnResult r = turn(*a, got);
  std::string thought;
  for (const auto& t : got.thinking) thought += t;
  EXPECT_EQ(thought, "Let me think about this carefully.");
  EXPECT_EQ(r.text, "Answer.");
  EXPECT_EQ(a->dump_messages().back(), Json({{"role", "assistant"}, {"content", "Answer."}}));

  service_->set_script(Json::array({{{"reasoning", "hmm"}, {"text", "Still here."}}}));
  a->add_user("q2");
  std::string text;
  r = a->run_turn(
      {}, [&](const std::string& t) { text += t; }, nullptr,
      [](const std::string&) { throw std::runtime_error("display broke"); });
  EXPECT_EQ(text, "Still here.");

  // A raw "reasoning" field is taken when reasoning_content is empty.
  service_->set_script(Json::array({{{"raw", Json::array({
                                        R"(data: {"choices":[{"index":0,"delta":{"reasoning_content":"","reasoning":"raw thought"}}]})" "\n\n",
                                        R"(data: {"choices":[{"index":0,"delta":{"content":"ok"},"finish_reason":"stop"}]})" "\n\n",
                                        "data: [DONE]\n\n"})}}}));
  Collected raw;
  turn(*a, raw);
  EXPECT_EQ(raw.thinking, std::vector<std::string>{"raw thought"});
}

TEST_F(ChatAdapterTest, RestoredToolMessagesAreSentWithNamesFilledIn) {
  auto a = make();
  const std::vector<Json> restored = Json::parse(R"([
    {"role":"user","content":"look","timestamp":"2025-05-01T10:00:00.000Z"},
    {"role":"assistant","content":null,"tool_calls":[
      {"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"x\"}"}}]},
    {"role":"tool","tool_call_id":"c1","content":"x text"},
    {"role":"tool","tool_call_id":"zz","name":"","content":"orphan"}
  ])").get<std::vector<Json>>();
  a->restore_messages(restored);
  EXPECT_EQ(a->dump_messages(), restored);  // stored as given
  {
    // Taken over, the same: into an empty adapter and after earlier messages.
    auto b = make();
    b->restore_messages(std::vector<Json>(restored));
    EXPECT_EQ(b->dump_messages(), restored);
    b->restore_messages(std::vector<Json>(restored.begin(), restored.begin() + 2));
    EXPECT_EQ(b->dump_messages().size(), restored.size() + 2);
    EXPECT_EQ(b->dump_messages().back(), restored[1]);
    // Lent: what a dump gives, and the history whole afterwards, also when
    // the borrower throws.
    const std::vector<Json> before = b->dump_messages();
    std::vector<Json> seen;
    b->lend_messages([&](const std::vector<Json>& m) { seen = m; });
    EXPECT_EQ(seen, before);
    EXPECT_THROW(b->lend_messages([](const std::vector<Json>&) { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(b->dump_messages(), before);
    EXPECT_GT(b->estimate_tokens(), 0);
  }
  {
    // System messages among the others: lent without them, and each back
    // in its place afterwards (what is sent shows the order, against an
    // adapter that lent nothing).
    const std::vector<Json> mixed = Json::parse(R"([
      {"role":"user","content":"a"}, {"role":"system","content":"s1"}, {"role":"assistant","content":"b"},
      {"role":"system","content":"s2"}, {"role":"system","content":"s3"}, {"role":"user","content":"c"}
    ])").get<std::vector<Json>>();
    auto c = make();
    auto control = make();
    c->restore_messages(mixed);
    control->restore_messages(mixed);
    for (bool throws : {false, true}) {
      std::vector<std::string> seen;
      auto borrow = [&](const std::vector<Json>& m) {
        for (const Json& x : m) seen.push_back(x.value("content", ""));
        if (throws) throw std::runtime_error("no");
      };
      if (throws) EXPECT_THROW(c->lend_messages(borrow), std::runtime_error);
      else c->lend_messages(borrow);
      EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    }
    std::vector<Json> sent;
    for (auto* adapter : {c.get(), control.get()}) {
      service_->set_script(Json::array({{{"text", "ok"}}}));
      Collected got;
      turn(*adapter, got);
      sent.push_back(chat_bodies().back()["messages"]);
    }
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(sent[0].size(), 7u);  // the prompt, then the six as given
  }

  service_->set_script(Json::array({{{"text", "fine"}}}));
  Collected got;
  turn(*a, got);
  const Json sent = chat_bodies().back()["messages"];
  EXPECT_EQ(sent[3]["name"], "read_file");
  EXPECT_EQ(sent[4]["name"], "tool");
  // The time a resumed message keeps is stored, never sent.
  EXPECT_EQ(sent[1], Json::parse(R"({"role":"user","content":"look"})"));
  EXPECT_EQ(a->dump_messages()[0], restored[0]);
  // The stored history is not changed by the back-fill.
  EXPECT_FALSE(a->dump_messages()[2].contains("name"));
}

TEST_F(ChatAdapterTest, RateLimitPassesOutAsStatus429AfterOneRetry) {
  const Json limited = {{"status", 429}, {"body", {{"error", {{"message", "Daily limit reached"}}}}}};
  service_->set_script(Json::array({limited, limited}));
  auto a = make();
  a->add_user("hi");
  const auto before = a->dump_messages();
  Collected got;
  try {
    turn(*a, got);
    FAIL() << "no error";
  } catch (const common::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 429);
    EXPECT_NE(e.body().find("Daily limit reached"), std::string::npos);
  }
  EXPECT_EQ(chat_bodies().size(), 2u);  // the client's one automatic retry
  EXPECT_EQ(a->dump_messages(), before);

  // One 429 followed by an answer: the retry hides it.
  service_->reset();
  service_->set_script(Json::array({limited, {{"text", "ok now"}}}));
  EXPECT_EQ(turn(*a, got).text, "ok now");
}

TEST_F(ChatAdapterTest, OtherHttpErrorsCarryStatusAndBody) {
  struct Case {
    const char* what;
    Json turns;
    long status;
    std::size_t requests;
  } cases[] = {
      {"400 is not retried", Json::array({{{"status", 400}, {"body", "tools: invalid schema"}}}), 400, 1},
      {"500 is retried once", Json::array({{{"status", 500}, {"body", "upstream down"}}, {{"status", 503}, {"body", "upstream down"}}}),
       503, 2},
      {"401 is not retried", Json::array({{{"status", 401}, {"body", "token expired"}}}), 401, 1},
  };
  for (const auto& c : cases) {
    service_->reset();
    service_->set_script(c.turns);
    auto a = make();
    a->add_user("hi");
    // Every request sent again is said, with the failure that caused it.
    std::vector<std::string> resent;
    a->set_resend_notice([&](const std::string& why) { resent.push_back(why); });
    Collected got;
    try {
      turn(*a, got);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const common::HttpStatusError& e) {
      EXPECT_EQ(e.status(), c.status) << c.what;
      EXPECT_FALSE(e.body().empty()) << c.what;
      EXPECT_NE(std::string(e.what()).find(std::to_string(c.status)), std::string::npos) << c.what;
      EXPECT_EQ(std::string(e.what()).find("tok-123"), std::string::npos) << c.what;
    }
    EXPECT_EQ(chat_bodies().size(), c.requests) << c.what;
    ASSERT_EQ(resent.size(), c.requests - 1) << c.what;
    if (!resent.empty()) {
      EXPECT_NE(resent[0].find("500"), std::string::npos) << resent[0];
    }
    EXPECT_EQ(a->dump_messages().size(), 1u) << c.what;
  }
}

TEST_F(ChatAdapterTest, ConnectionDroppedMidStreamIsANetworkErrorAndAppendsNothing) {
  service_->set_script(Json::array({{{"text", "This answer will be cut off before it ends, sadly."}, {"drop_after", 3}}}));
  auto a = make();
  a->add_user("hi");
  Collected got;
  try {
    turn(*a, got);
    FAIL() << "no error";
  } catch (const common::NetworkError& e) {
    EXPECT_EQ(e.kind(), common::NetworkError::Kind::cut);
  }
  EXPECT_FALSE(got.pieces.empty());       // shown text stays shown
  EXPECT_EQ(chat_bodies().size(), 1u);    // part of an answer arrived: no silent retry
  EXPECT_EQ(a->dump_messages().size(), 1u);
}

// How an answer stream ends decides whether the turn counts: only a stream
// that says it is finished does; one that stops short is a lost connection,
// and a body that is no event stream at all is an error of the service.
TEST_F(ChatAdapterTest, AStreamCountsOnlyWhenItSaysItIsFinished) {
  auto event = [](const Json& delta, const Json& finish = nullptr) {
    return "data: " + Json{{"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}.dump() +
           "\n\n";
  };
  const std::string role = event({{"role", "assistant"}, {"content", ""}});
  const std::string text = event({{"content", "PARTIAL-ANSWER"}});
  const std::string html = "<html><head><title>502 Bad Gateway</title></head>\n<body>bad gateway</body></html>\n";
  enum Outcome { answered, cut, not_an_answer };
  struct Case {
    const char* name;
    Json raw;
    Json headers;
    Outcome outcome;
    const char* named = "";  // in the error text
  };
  const Case cases[] = {
      {"finish reason and [DONE]", {role, text, event(Json::object(), "stop"), "data: [DONE]\n\n"}, nullptr, answered},
      {"finish reason without [DONE]", {role, text, event(Json::object(), "stop")}, nullptr, answered},
      {"[DONE] without finish reason", {role, text, "data: [DONE]\n\n"}, nullptr, answered},
      {"text, then the end", {role, text}, nullptr, cut, "ended before it was finished"},
      {"a call cut inside its arguments",
       {role, event({{"tool_calls", Json::array({{{"index", 0}, {"id", "c1"},
                                                  {"function", {{"name", "list_dir"}, {"arguments", R"({"path": "/etc/ss)"}}}}})}})},
       nullptr, cut, "ended before it was finished"},
      {"an HTML page as an event stream", {html}, nullptr, not_an_answer, "HTTP 200 with text/event-stream"},
      {"an HTML page", {html}, {{"Content-Type", "text/html"}}, not_an_answer, "with text/html, but not with a model"},
      {"a JSON object", {R"({"detail": "upstream failed"})"}, {{"Content-Type", "application/json"}}, not_an_answer,
       "application/json, but not with a model answer stream: {\"detail\""},
      {"an empty body", Json::array(), nullptr, not_an_answer, "(an empty body)"},
      {"[DONE] alone", {"data: [DONE]\n\n"}, nullptr, not_an_answer, "not with a model answer stream: data: [DONE]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->reset();
    Json turn_script = {{"raw", c.raw}};
    if (!c.headers.is_null()) turn_script["headers"] = c.headers;
    service_->set_script(Json::array({turn_script}));
    auto a = make();
    a->add_user("hi");
    Collected got;
    try {
      TurnResult r = turn(*a, got);
      EXPECT_EQ(c.outcome, answered) << "taken as an answer";
      EXPECT_EQ(r.text, "PARTIAL-ANSWER");
      EXPECT_EQ(a->dump_messages().size(), 2u);
      continue;
    } catch (const StreamCut& e) {
      EXPECT_EQ(c.outcome, cut) << e.what();
      EXPECT_EQ(e.kind(), common::NetworkError::Kind::cut);  // waited out and repeated, a few times in a row at most
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    } catch (const NotAModelAnswer& e) {
      EXPECT_EQ(c.outcome, not_an_answer) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
    EXPECT_EQ(a->dump_messages().size(), 1u);  // nothing of the failed turn is kept
    EXPECT_EQ(chat_bodies().size(), 1u);
  }
}

// The two transports a turn may go through: the own one, and libcurl (a
// proxy in the environment). They must read every answer alike.
struct TransportCase {
  const char* name;
  common::HttpTransport* transport;
};
std::vector<TransportCase> both_transports() {
  return {{"own transport", &common::native_transport()}, {"libcurl", &common::curl_transport()}};
}

// Answers cut, stalled or broken inside their HTTP framing, from a raw
// server, through either transport: a cut at any layer, its head included,
// is a cut stream that the client does not send again, a "[DONE]" that came
// ends the answer whatever the framing still promises, a broken answer is an
// error that names its cause, and only a connection that died before any
// answer is a lost network, which the client sends again.
TEST_F(ChatAdapterTest, AnAnswerCutOrBrokenInsideItsFramingIsACutStreamOrANamedError) {
  const std::string text_event = R"(data: {"choices":[{"index":0,"delta":{"content":"PARTIAL"}}]})" "\n\n";
  const std::string body = text_event + "data: [DONE]\n\n";
  auto chunk = [](const std::string& b) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", b.size());
    return size + b + "\r\n";
  };
  const std::string sse = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
  enum Outcome { answered, cut, lost, broken };
  struct Case {
    const char* name;
    testing::RawAnswerServer::Answer answer;
    Outcome outcome;
    const char* named = "";
    int sent = 1;  // times the server gets the request, the client's repeats included
  } cases[] = {
      {"chunked, closed before the last chunk",
       {sse + "Transfer-Encoding: chunked\r\n\r\n" + chunk(text_event), true}, cut, "connection dropped"},
      {"chunked, closed inside a chunk",
       {sse + "Transfer-Encoding: chunked\r\n\r\n" + "400\r\n" + text_event, true}, cut, "connection dropped"},
      {"a Content-Length longer than what came",
       {sse + "Content-Length: 5000\r\n\r\n" + text_event, true}, cut, "connection dropped"},
      {"stalled mid-answer", {sse + "Content-Length: 5000\r\n\r\n" + text_event, false}, cut, "stalled"},
      {"[DONE], then the framing promises more and stalls",
       {sse + "Content-Length: 5000\r\n\r\n" + body, false}, answered},
      {"[DONE], then closed inside a chunk",
       {sse + "Transfer-Encoding: chunked\r\n\r\n" + "400\r\n" + body, true}, answered},
      {"a head cut after its status line", {"HTTP/1.1 200 OK\r\nContent-Ty", true}, cut, "inside its head"},
      {"a head cut after a header", {sse, true}, cut, "inside its head"},
      {"two Content-Lengths",
       {sse + "Content-Length: 10\r\nContent-Length: 11\r\n\r\n" + body, true}, broken,
       "two Content-Lengths"},
      {"two Content-Lengths, the last one right",
       {sse + "Content-Length: 10\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, true},
       broken, "two Content-Lengths"},
      {"a Content-Length that is a list", {sse + "Content-Length: 10, 11\r\n\r\n" + body, true}, broken,
       "a bad Content-Length"},
      {"a chunk size that overflows",
       {sse + "Transfer-Encoding: chunked\r\n\r\n" + "ffffffffffffffffff\r\n" + body, true}, broken,
       "bad answer from the server"},
      {"a 5xx that names its cause",
       {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 28\r\n\r\n{\"error\":\"model not loaded\"}", true},
       broken, "model not loaded", 3},
      {"closed before any answer", {"", true}, lost, "connection dropped", 3},
  };
  for (const auto& via : both_transports()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + via.name);
      testing::RawAnswerServer server({c.answer});
      setenv("KESTROVE_API_BASE", server.base_url().c_str(), 1);
      ClientOverrides o;
      o.transport = via.transport;
      o.idle_timeout = 300ms;
      o.retry_delay = 10ms;
      o.max_retries = 2;
      auto a = make(o);
      a->add_user("hi");
      std::vector<std::string> resent;
      a->set_resend_notice([&](const std::string& why) { resent.push_back(why); });
      Collected got;
      try {
        TurnResult r = turn(*a, got);
        EXPECT_EQ(c.outcome, answered) << "taken as an answer";
        EXPECT_EQ(r.text, "PARTIAL");
        continue;
      } catch (const StreamCut& e) {
        EXPECT_EQ(c.outcome, cut) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
      } catch (const common::NetworkError& e) {
        EXPECT_EQ(c.outcome == lost, is_network_error(std::current_exception())) << e.what();
        EXPECT_EQ(c.outcome == broken, e.kind() == common::NetworkError::Kind::protocol) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
      } catch (const common::HttpStatusError& e) {
        EXPECT_EQ(c.outcome, broken) << e.what();
        EXPECT_FALSE(is_network_error(std::current_exception())) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "another error: " << e.what();
      }
      EXPECT_EQ(a->dump_messages().size(), 1u);
      // A cut is never sent again by the client; what is sent again is said.
      EXPECT_EQ(server.requests(), c.sent);
      EXPECT_EQ(resent.size(), static_cast<std::size_t>(c.sent - 1));
    }
  }
  // Three cut streams in a row end the turn with an error that says so; a
  // head cut short counts like any other cut.
  for (const auto& answer : {sse + "Transfer-Encoding: chunked\r\n\r\n" + chunk(text_event),
                             std::string("HTTP/1.1 200 OK\r\nContent-Ty")}) {
    for (const auto& via : both_transports()) {
      SCOPED_TRACE(answer + ", " + via.name);
      testing::RawAnswerServer server({{answer, true}});
      setenv("KESTROVE_API_BASE", server.base_url().c_str(), 1);
      ClientOverrides o = fast_retries();
      o.transport = via.transport;
      o.max_retries = 2;
      auto a = make(o);
      a->add_user("hi");
      Collected got;
      EXPECT_THROW(turn(*a, got), StreamCut);
      EXPECT_THROW(turn(*a, got), StreamCut);
      EXPECT_THROW(turn(*a, got), ProviderError);
      EXPECT_EQ(server.requests(), 3);
    }
  }
}

// A kept connection that the server closes after reading the turn's
// request: the server may have acted on it, so the client does not send it
// again (the transport's message says so, and no resend notice contradicts
// it); the turn fails as a cut, which the loop asks again a few times at
// most. The control: a new connection closed before any answer is a lost
// network, sent again with a notice each time.
TEST_F(ChatAdapterTest, ARequestTheServerMayHaveActedOnIsSentOnceOnEitherTransport) {
  const std::string body = R"(data: {"choices":[{"index":0,"delta":{"content":"ANSWER"},"finish_reason":"stop"}]})"
                           "\n\ndata: [DONE]\n\n";
  auto answer = [&](bool kept) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n" + std::string(kept ? "" : "Connection: close\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  for (const auto& via : both_transports()) {
    for (bool kept : {true, false}) {
      SCOPED_TRACE(std::string(via.name) + (kept ? ", kept connection" : ", new connection"));
      // kept: the first turn's connection stays and serves the second
      // turn's request, then closes unanswered; a third answer would serve
      // a repeat. Otherwise every connection serves one request, and the
      // second closes unanswered.
      testing::RawAnswerServer server({{answer(kept), true, kept}, {"", true}, {answer(true), true}});
      setenv("KESTROVE_API_BASE", server.base_url().c_str(), 1);
      ClientOverrides o = fast_retries();
      o.transport = via.transport;
      o.max_retries = 2;
      auto a = make(o);
      std::vector<std::string> resent;
      a->set_resend_notice([&](const std::string& why) { resent.push_back(why); });
      Collected got;
      a->add_user("first");
      EXPECT_EQ(turn(*a, got).text, "ANSWER");
      a->add_user("second");
      if (!kept) {
        EXPECT_EQ(turn(*a, got).text, "ANSWER");  // sent again, and said
        EXPECT_EQ(server.requests(), 3);
        ASSERT_EQ(resent.size(), 1u);
        EXPECT_NE(resent[0].find("connection dropped"), std::string::npos) << resent[0];
        continue;
      }
      try {
        turn(*a, got);
        ADD_FAILURE() << "the turn was answered";
      } catch (const StreamCut& e) {
        EXPECT_NE(std::string(e.what()).find("it was not sent again, as the server may have acted on it"),
                  std::string::npos)
            << e.what();
      }
      EXPECT_EQ(server.requests(), 2) << "the request was sent again";
      EXPECT_TRUE(resent.empty()) << resent.front();
      EXPECT_EQ(a->dump_messages().size(), 3u);  // first, its answer, second
      // Asked again (as the loop does after a cut), on a new connection.
      EXPECT_EQ(turn(*a, got).text, "ANSWER");
      EXPECT_EQ(server.requests(), 3);
    }
  }
}

// An answer that never ends ends the turn with a clear error once its text,
// or one call's arguments, pass their bound; the control stays under it.
TEST_F(ChatAdapterTest, AnAnswerPastItsBoundEndsTheTurnWithAClearError) {
  const std::string mib(1u << 20, 'x');
  auto text_event = [&](const std::string& piece) {
    return "data: " + Json{{"choices", Json::array({{{"index", 0}, {"delta", {{"content", piece}}}}})}}.dump() + "\n\n";
  };
  auto args_event = [&](const std::string& piece) {
    return "data: " +
           Json{{"choices", Json::array({{{"index", 0},
                                          {"delta", {{"tool_calls", Json::array({{{"index", 0},
                                                                                  {"id", "c1"},
                                                                                  {"function", {{"name", ""}, {"arguments", piece}}}}})}}}}})}}
               .dump() +
           "\n\n";
  };
  const std::string done = "data: [DONE]\n\n";
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> event;
    int mebibytes;
    const char* named;  // "": answered
  } cases[] = {
      {"text under the bound", text_event, 31, ""},
      {"text past the bound", text_event, 33, "longer than 32 MiB of text"},
      {"arguments past the bound", args_event, 33, "arguments in the model's answer are longer than 32 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    for (int i = 0; i < c.mebibytes; ++i) body += c.event(mib);
    body += done;
    testing::RawAnswerServer server(
        {{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body,
          true}});
    setenv("KESTROVE_API_BASE", server.base_url().c_str(), 1);
    auto a = make();
    a->add_user("hi");
    std::size_t shown = 0;
    try {
      a->run_turn({}, [&](const std::string& t) { shown += t.size(); });
      EXPECT_STREQ(c.named, "") << "taken as an answer";
    } catch (const AnswerTooLarge& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
      EXPECT_FALSE(is_network_error(std::current_exception()));
      EXPECT_EQ(a->dump_messages().size(), 1u);
      EXPECT_LE(shown, MAX_ANSWER_TEXT);
    }
  }
}

TEST_F(ChatAdapterTest, CutStreamsInARowEndTheTurnForGoodAndAWholeOneResetsTheCount) {
  const Json short_turn = {{"raw", Json::array({R"(data: {"choices":[{"index":0,"delta":{"content":"PARTIAL"}}]})" "\n\n"})}};
  auto a = make();
  a->add_user("hi");
  Collected got;
  // Two cut streams pass out as lost connections; a whole answer after them
  // starts the count again.
  service_->set_script(Json::array({short_turn, short_turn, {{"text", "whole"}}, short_turn, short_turn, short_turn}));
  EXPECT_THROW(turn(*a, got), StreamCut);
  EXPECT_THROW(turn(*a, got), StreamCut);
  EXPECT_EQ(turn(*a, got).text, "whole");
  a->add_user("again");
  EXPECT_THROW(turn(*a, got), StreamCut);
  EXPECT_THROW(turn(*a, got), StreamCut);
  try {
    turn(*a, got);
    FAIL() << "a third cut stream in a row was repeated again";
  } catch (const common::NetworkError&) {
    FAIL() << "a third cut stream in a row is still a network error";
  } catch (const ProviderError& e) {
    EXPECT_NE(std::string(e.what()).find("ended before it was finished (3 times in a row)"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(a->dump_messages().size(), 3u);  // hi, whole, again
}

TEST_F(ChatAdapterTest, ACallWhoseArgumentsAreCutIsMarkedNeverRunWithAMadeUpInput) {
  service_->set_script(Json::array({{{"finish_reason", "length"},
                                     {"tool_calls", Json::array({
                                                        {{"id", "whole"}, {"name", "read_file"}, {"arguments", R"({"path": "a"})"}},
                                                        {{"id", "cut"}, {"name", "list_dir"}, {"arguments", R"({"path": "/etc/ss)"}},
                                                        {{"id", "list"}, {"name", "list_dir"}, {"arguments", "[1]"}},
                                                        {{"id", "none"}, {"name", "list_dir"}, {"arguments", ""}},
                                                    })}}}));
  auto a = make();
  a->add_user("go");
  Collected got;
  TurnResult r = turn(*a, got);
  EXPECT_EQ(r.stop_reason, "tool_use");
  ASSERT_EQ(r.tool_calls.size(), 4u);
  EXPECT_FALSE(r.tool_calls[0].input_cut);
  EXPECT_EQ(r.tool_calls[0].input, Json({{"path", "a"}}));
  EXPECT_TRUE(r.tool_calls[1].input_cut);
  EXPECT_TRUE(r.tool_calls[2].input_cut);
  EXPECT_FALSE(r.tool_calls[3].input_cut);  // no arguments at all: an empty input
  EXPECT_EQ(a->dump_messages().back()["tool_calls"][1]["function"]["arguments"], R"({"path": "/etc/ss)");
}

TEST_F(ChatAdapterTest, ALoneSurrogateInAChunkReadsAsAReplacementCharacter) {
  service_->set_script(Json::array({{{"raw", Json::array({
      R"(data: {"choices":[{"index":0,"delta":{"content":"half \ud83d emoji"}}]})" "\n\n",
      R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n"})}}}));
  auto a = make();
  a->add_user("hi");
  Collected got;
  EXPECT_EQ(turn(*a, got).text, "half \xEF\xBF\xBD emoji");
}

TEST_F(ChatAdapterTest, SilenceLongerThanTheIdleTimeOutIsANetworkError) {
  service_->set_script(Json::array({{{"text", "late"}, {"delay_ms", 3000}}}));
  ClientOverrides o;
  o.idle_timeout = 300ms;
  o.max_retries = 0;
  auto a = make(o);
  a->add_user("hi");
  Collected got;
  const auto start = std::chrono::steady_clock::now();
  try {
    turn(*a, got);
    FAIL() << "no error";
  } catch (const common::NetworkError& e) {
    EXPECT_EQ(e.kind(), common::NetworkError::Kind::timeout);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(a->dump_messages().size(), 1u);
}

TEST_F(ChatAdapterTest, CancelStopsAtTheNextChunkAndKeepsWhatArrived) {
  service_->set_script(Json::array({{{"chunks", Json::array({"one ", "two ", "three ", "four ", "five "})},
                                     {"delay_ms", 40}}}));
  auto a = make();
  a->add_user("count");
  std::atomic<bool> stop{false};
  std::vector<std::string> pieces;
  TurnResult r = a->run_turn(
      {},
      [&](const std::string& t) {
        pieces.push_back(t);
        if (pieces.size() == 2) stop = true;
      },
      [&] { return stop.load(); });
  EXPECT_EQ(r.text, "one two ");
  EXPECT_EQ(r.stop_reason, "end");
  EXPECT_EQ(a->dump_messages().back(), Json({{"role", "assistant"}, {"content", "one two "}}));

  // Tool-call fragments that arrived before the cancel are kept too, their
  // cut argument text included.
  auto event = [](const Json& delta) {
    return "data: " + Json{{"choices", Json::array({{{"index", 0}, {"delta", delta}}})}}.dump() + "\n\n";
  };
  service_->set_script(Json::array({{{"raw", Json::array({
      event({{"content", "x"}}),
      event({{"tool_calls", Json::array({{{"index", 0}, {"id", "c9"}, {"function", {{"name", "read_file"}, {"arguments", "{\"path\":"}}}}})}}),
      event({{"content", "STOP"}}),
      event({{"tool_calls", Json::array({{{"index", 0}, {"function", {{"arguments", " \"p\"}"}}}}})}}),
      "data: [DONE]\n\n"})}}}));
  bool stop_now = false;
  r = a->run_turn({}, [&](const std::string& t) { stop_now = stop_now || t == "STOP"; }, [&] { return stop_now; });
  EXPECT_EQ(r.stop_reason, "tool_use");
  EXPECT_EQ(r.text, "xSTOP");
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].id, "c9");
  EXPECT_EQ(r.tool_calls[0].input, Json::object());
  EXPECT_EQ(a->dump_messages().back()["tool_calls"][0]["function"]["arguments"], "{\"path\":");
}

TEST_F(ChatAdapterTest, CancelWhileTheServerIsSilentReturnsPromptly) {
  service_->set_script(Json::array({{{"text", "slow"}, {"delay_ms", 5000}}}));
  auto a = make();
  a->add_user("hi");
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  TurnResult r = a->run_turn({}, [](const std::string&) {}, [&] { return stop.load(); });
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.stop_reason, "end");
}

TEST_F(ChatAdapterTest, AnErrorFromTheTextCallbackEndsTheTurnWithNothingAppended) {
  service_->set_script(Json::array({{{"text", "some text that is long enough"}}}));
  auto a = make();
  a->add_user("hi");
  EXPECT_THROW(a->run_turn({}, [](const std::string&) { throw std::logic_error("ui gone"); }), std::logic_error);
  EXPECT_EQ(a->dump_messages().size(), 1u);
  EXPECT_EQ(chat_bodies().size(), 1u);
}

TEST_F(ChatAdapterTest, BrokenStreamChunksAndInStreamErrorsAreReported) {
  struct Case {
    const char* what;
    std::vector<std::string> raw;
  } cases[] = {
      {"not JSON", {"data: {\"choices\": [\n\n"}},
      {"error object", {"data: {\"error\": {\"message\": \"model overloaded\"}}\n\n"}},
  };
  for (const auto& c : cases) {
    service_->set_script(Json::array({{{"raw", c.raw}}}));
    auto a = make();
    a->add_user("hi");
    EXPECT_THROW(a->run_turn({}, [](const std::string&) {}), ChatStreamError) << c.what;
    EXPECT_EQ(a->dump_messages().size(), 1u) << c.what;
  }
}

TEST_F(ChatAdapterTest, TheTokenIsReadBeforeEveryRequest) {
  auto a = make();
  testing::write_text(testing::home() / ".kestrove" / "auth.json", R"({"access_token": "tok-new"})");
  service_->set_script(Json::array({{{"text", "a"}}}));
  a->add_user("hi");
  Collected got;
  turn(*a, got);
  EXPECT_EQ(service_->requests()[0]["headers"]["authorization"], "Bearer tok-new");

  std::filesystem::remove(testing::home() / ".kestrove" / "auth.json");
  EXPECT_THROW(turn(*a, got), NotLoggedIn);
  EXPECT_THROW(make(), NotLoggedIn);
}

// A token the backend refuses is renewed once through the sign-in's
// refresh, and the same request goes again; a second refusal passes out
// as it is, without a second refresh.
TEST_F(ChatAdapterTest, ARefusedTokenIsRenewedOnceAndTheRequestRepeated) {
  const AuthServices before = auth_services();
  std::vector<std::string> rejected;
  AuthServices refreshing = before;
  refreshing.refresh_access_token = [&](const std::string& token) {
    rejected.push_back(token);
    return "tok-fresh-" + std::to_string(rejected.size());
  };
  install_auth_services(refreshing);
  struct Restore {
    AuthServices services;
    ~Restore() { install_auth_services(services); }
  } restore{before};
  const Json refused = {{"status", 401}, {"body", "token expired"}};

  service_->set_script(Json::array({refused, {{"text", "after the refresh"}}}));
  auto a = make();
  a->add_user("hi");
  Collected got;
  EXPECT_EQ(turn(*a, got).text, "after the refresh");
  ASSERT_EQ(rejected, std::vector<std::string>{"tok-123"});
  auto requests = service_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["headers"]["authorization"], "Bearer tok-fresh-1");
  EXPECT_EQ(requests[0]["body"], requests[1]["body"]);

  service_->reset();
  service_->set_script(Json::array({refused, refused, {{"text", "never"}}}));
  Collected again;
  try {
    turn(*a, again);
    ADD_FAILURE() << "no error";
  } catch (const common::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 401);
  }
  EXPECT_EQ(rejected.size(), 2u);
  EXPECT_EQ(service_->requests().size(), 2u);
  EXPECT_EQ(a->dump_messages().size(), 2u);  // the prompt and the first answer

  // A refresh the identity service refuses is the error the user sees.
  refreshing.refresh_access_token = [](const std::string&) -> std::string {
    throw AuthError("Session was revoked. Run `kestrove login` again.");
  };
  install_auth_services(refreshing);
  service_->reset();
  service_->set_script(Json::array({refused, {{"text", "never"}}}));
  EXPECT_THROW(turn(*a, again), AuthError);
  EXPECT_EQ(service_->requests().size(), 1u);
}

// ---- compaction -------------------------------------------------------

// A conversation of n prompts, each answered; roughly 1000 characters each.
void fill(Adapter& a, int n) {
  std::vector<Json> messages;
  for (int i = 0; i < n; ++i) {
    messages.push_back({{"role", "user"}, {"content", "prompt " + std::to_string(i) + " " + std::string(500, 'p')}});
    messages.push_back({{"role", "assistant"}, {"content", "answer " + std::to_string(i) + " " + std::string(500, 'a')}});
  }
  a.restore_messages(messages);
}

TEST_F(ChatAdapterTest, CompactionSummarisesTheOlderPartWithOneSmallRequest) {
  auto a = make();
  fill(*a, 5);  // 11 messages with the system message
  service_->set_script(Json::array({{{"text", "  We talked about prompts 0 to 2.\n"}}}));
  const auto before = a->dump_messages();

  // A limit of 1 always attempts a normal compaction.
  std::optional<int> n = a->maybe_compact(1);
  ASSERT_EQ(n, 6);  // cut at the first user message from index 6: messages 1..6

  const auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const Json& body = bodies[0];
  EXPECT_EQ(body["model"], "kimi-k3");
  EXPECT_EQ(body["max_tokens"], 1500);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_NE(body.value("stream", false), true);
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  const std::string prompt = body["messages"][0]["content"];
  EXPECT_EQ(prompt, summary_request_text(
                        "user: prompt 0 " + std::string(500, 'p') + "\nassistant: answer 0 " + std::string(500, 'a') +
                        "\nuser: prompt 1 " + std::string(500, 'p') + "\nassistant: answer 1 " + std::string(500, 'a') +
                        "\nuser: prompt 2 " + std::string(500, 'p') + "\nassistant: answer 2 " + std::string(500, 'a')));

  const auto after = a->dump_messages();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[0], Json({{"role", "user"}, {"content", "[Earlier conversation summary]\nWe talked about prompts 0 to 2."}}));
  EXPECT_EQ(std::vector<Json>(after.begin() + 1, after.end()), std::vector<Json>(before.begin() + 6, before.end()));
  EXPECT_EQ(a->total_tokens(), 0);  // summaries are not counted
}

TEST_F(ChatAdapterTest, CompactionThatCannotBeDoneLeavesTheHistoryAlone) {
  struct Case {
    const char* what;
    long limit;
    bool aggressive;
    Json script;
    std::size_t requests;
    bool failed;  // a try that failed says why; nothing to do is no failure
  } cases[] = {
      {"below 75 % of the limit", 100000, false, Json::array(), 0, false},
      {"summary request fails", 1, false, Json::array({{{"status", 500}}, {{"status", 500}}}), 2, true},
      {"summary is empty", 1, false, Json::array({{{"text", "   "}}}), 1, true},
      {"summary answer is cut off", 1, false, Json::array({{{"text", "partial"}, {"drop_after", 1}}}), 1, true},
  };
  for (const auto& c : cases) {
    service_->reset();
    service_->set_script(c.script);
    auto a = make();
    fill(*a, 5);
    const auto before = a->dump_messages();
    EXPECT_EQ(a->maybe_compact(c.limit, c.aggressive), std::nullopt) << c.what;
    EXPECT_EQ(a->dump_messages(), before) << c.what;
    EXPECT_EQ(chat_bodies().size(), c.requests) << c.what;
    EXPECT_EQ(!a->compaction_failure().empty(), c.failed) << c.what << ": " << a->compaction_failure();
  }
}

// A compaction stopped by its thread's cancel (the user interrupting
// /compact) ends its summary request and leaves the history alone.
TEST_F(ChatAdapterTest, AStoppedCompactionEndsItsRequestAndChangesNothing) {
  service_->set_script(Json::array({{{"text", "a summary too late"}, {"delay_ms", 8000}}}));
  auto a = make();
  fill(*a, 5);
  const auto before = a->dump_messages();
  const auto start = std::chrono::steady_clock::now();
  std::optional<int> n;
  {
    // The stop comes once the service has the request.
    ThreadCancelScope scope([&] { return !chat_bodies().empty(); });
    n = a->maybe_compact(1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);  // before the answer
  EXPECT_EQ(n, std::nullopt);
  EXPECT_EQ(a->dump_messages(), before);
  EXPECT_EQ(chat_bodies().size(), 1u);
  EXPECT_FALSE(a->compaction_failure().empty());

  // The same request without a stop is answered and used: the stop is
  // what ended it.
  service_->reset();
  service_->set_script(Json::array({{{"text", "the summary"}, {"delay_ms", 200}}}));
  EXPECT_EQ(a->maybe_compact(1), 6);
}

TEST_F(ChatAdapterTest, NormalCompactionWithoutALaterUserMessageDoesNothing) {
  auto a = make();
  a->restore_messages(Json::parse(R"([
    {"role":"user","content":"do it"},
    {"role":"assistant","content":null,"tool_calls":[{"id":"1","type":"function","function":{"name":"ls","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"1","name":"ls","content":"a"},
    {"role":"assistant","content":null,"tool_calls":[{"id":"2","type":"function","function":{"name":"ls","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"2","name":"ls","content":"b"}])").get<std::vector<Json>>());
  EXPECT_EQ(a->maybe_compact(1), std::nullopt);
  EXPECT_TRUE(chat_bodies().empty());
}

TEST_F(ChatAdapterTest, AggressiveCompactionKeepsWhatFitsInHalfTheWindow) {
  auto a = make();
  fill(*a, 5);  // 10 messages of ~509 characters
  service_->set_script(Json::array({{{"text", "summary"}}}));
  // Limit 600: budget 1200 characters, so the newest two messages are kept.
  EXPECT_EQ(a->maybe_compact(600, true), 8);
  const auto after = a->dump_messages();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0]["content"], "[Earlier conversation summary]\nsummary");
  EXPECT_TRUE(after[1]["content"].get<std::string>().starts_with("prompt 4"));
}

TEST_F(ChatAdapterTest, OversizedNewestToolResultDefeatsAggressiveCompactionButNotForceFit) {
  auto a = make();
  a->restore_messages(Json::parse(R"([
    {"role":"user","content":"read the log"},
    {"role":"assistant","content":null,"tool_calls":[{"id":"1","type":"function","function":{"name":"read_file","arguments":"{}"}}]}
  ])").get<std::vector<Json>>());
  a->add_tool_results({{"1", std::string(40000, 'L'), false}});
  EXPECT_EQ(a->maybe_compact(4000, true), std::nullopt);
  EXPECT_TRUE(chat_bodies().empty());

  const long removed = a->force_fit(4000);
  EXPECT_EQ(removed, 40000 - 5545);
  const auto dump = a->dump_messages();
  EXPECT_EQ(dump.back()["tool_call_id"], "1");
  EXPECT_EQ(dump.back()["name"], "read_file");
  EXPECT_NE(dump.back()["content"].get<std::string>().find("[truncated to fit the context window]"), std::string::npos);
  EXPECT_LE(a->estimate_tokens(), 4000 * 6 / 10);
}

TEST_F(ChatAdapterTest, RewindDumpAndEstimate) {
  auto a = make();
  EXPECT_EQ(a->estimate_tokens(), static_cast<long>(std::string("You are helpful.").size() / 4));
  fill(*a, 2);
  EXPECT_EQ(a->rewind_to(-1), 0);
  EXPECT_EQ(a->rewind_to(4), 0);
  EXPECT_EQ(a->rewind_to(2), 2);
  EXPECT_EQ(a->dump_messages().size(), 2u);
  EXPECT_EQ(a->rewind_to(0), 2);
  EXPECT_TRUE(a->dump_messages().empty());
  EXPECT_EQ(a->estimate_tokens(), 4);  // the system prompt alone is left
}

TEST_F(ChatAdapterTest, UiThreadReadsWhileTheWorkerStreamsAndCompacts) {
  auto a = make();
  fill(*a, 20);
  Json script = Json::array();
  for (int i = 0; i < 5; ++i) script.push_back({{"text", std::string(200, 'x')}, {"chunk_size", 4}, {"usage", {{"total_tokens", 10}}}});
  script.push_back({{"text", "summary"}});
  service_->set_script(script);

  std::atomic<bool> done{false};
  std::thread ui([&] {
    long seen = 0;
    while (!done) {
      seen += a->estimate_tokens() + a->total_tokens();
      seen += static_cast<long>(a->dump_messages().size());
    }
    EXPECT_GT(seen, 0);
  });
  for (int i = 0; i < 5; ++i) {
    a->add_user("go " + std::to_string(i));
    a->run_turn({}, [](const std::string&) {});
  }
  EXPECT_TRUE(a->maybe_compact(1).has_value());
  done = true;
  ui.join();
  EXPECT_EQ(a->total_tokens(), 50);
}

}  // namespace
}  // namespace kestrove::engine
