// How a turn ends when the server had the request and the answer did not
// come whole, seen from the agent loop with a real adapter of either stream
// form on either transport, against a raw server: the server gets the
// request exactly as often as the user is told it is sent.
#include "kestrove_cli/engine/adapters/stream_end.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "kestrove_cli/engine/adapters/anthropic_adapter.hpp"
#include "kestrove_cli/engine/adapters/kestrove_adapter.hpp"
#include "kestrove_cli/engine/agent_test_support.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "tests/support/raw_answer_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

// ctest-label: engine.adapters

namespace kestrove::engine {
namespace {

using namespace std::chrono_literals;
using testing::RawAnswerServer;

std::string http_answer(const std::string& body, bool close) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n" + std::string(close ? "Connection: close\r\n" : "") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chat_body() {
  return R"(data: {"choices":[{"index":0,"delta":{"content":"ANSWER"},"finish_reason":"stop"}]})"
         "\n\ndata: [DONE]\n\n";
}

std::string messages_body() {
  auto ev = [](const char* type, const Json& data) {
    return std::string("event: ") + type + "\ndata: " + data.dump() + "\n\n";
  };
  return ev("message_start", {{"type", "message_start"},
                              {"message", {{"id", "m"}, {"role", "assistant"}, {"content", Json::array()}}}}) +
         ev("content_block_start",
            {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}) +
         ev("content_block_delta",
            {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "ANSWER"}}}}) +
         ev("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
         ev("message_stop", {{"type", "message_stop"}});
}

struct Form {
  const char* name;
  std::string body;  // a whole answer of this form
  std::function<std::unique_ptr<Adapter>(const std::string& base, ClientOverrides)> make;
};

std::vector<Form> forms() {
  return {
      {"chat form", chat_body(),
       [](const std::string& base, ClientOverrides o) -> std::unique_ptr<Adapter> {
         return std::make_unique<KestroveAdapter>("sys", "kimi-k3", 1000, base, o);
       }},
      {"messages form", messages_body(),
       [](const std::string& base, ClientOverrides o) -> std::unique_ptr<Adapter> {
         ::setenv("ANTHROPIC_BASE_URL", base.c_str(), 1);
         return std::make_unique<AnthropicAdapter>("sys", "claude-sonnet-4-6", "xhigh", 1000, o);
       }},
  };
}

struct Way {
  const char* name;
  common::HttpTransport* transport;
};

// Every raw-server behaviour, for each form and transport: the tasks run,
// how the last one ends, and the requests the server must see, which are
// one per task, one per "offline" retry of the turn and one per notice that
// the client sends the request again.
TEST(CutTurns, TheServerGetsTheRequestAsOftenAsTheUserIsTold) {
  testing::ScopedEnv env;
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"})
    env.unset(v);
  env.set("ANTHROPIC_API_KEY", "sk-test");
  env.unset("ANTHROPIC_BASE_URL");  // each adapter below sets it, and the scope's end restores it
  testing::write_text(testing::home() / ".kestrove" / "auth.json", R"({"access_token": "tok-123"})");
  const Way ways[] = {{"own transport", &common::native_transport()}, {"libcurl", &common::curl_transport()}};
  enum End { answered, failed };
  struct Row {
    const char* name;
    std::function<std::vector<RawAnswerServer::Answer>(const std::string& whole)> answers;
    int tasks;
    End end;
    int offline;  // "offline" notices: the turn asked again after a cut or a loss
    int resent;   // notices that the client sends the request again
  };
  const Row rows[] = {
      // The second task's request goes out on the kept connection, which
      // closes unanswered: not sent again by the client; the turn is asked
      // again once, saying so, on a new connection.
      {"a kept connection closed after the request",
       [](const std::string& whole) -> std::vector<RawAnswerServer::Answer> {
         return {{http_answer(whole, false), true, true}, {"", true}, {http_answer(whole, true), true}};
       },
       2, answered, 1, 0},
      // The server began to answer every time: three cuts in a row end the
      // turn with an error, as a command-line run ends with exit status 1.
      {"a head cut after its status line, every time",
       [](const std::string&) -> std::vector<RawAnswerServer::Answer> {
         return {{"HTTP/1.1 200 OK\r\nContent-Ty", true}};
       },
       1, failed, 2, 0},
      {"a head cut, then a whole answer",
       [](const std::string& whole) -> std::vector<RawAnswerServer::Answer> {
         return {{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n", true}, {http_answer(whole, true), true}};
       },
       1, answered, 1, 0},
      // Control: a new connection closed before any byte never reached the
      // model; the client sends the request again at once, and says so.
      {"a new connection closed before any byte",
       [](const std::string& whole) -> std::vector<RawAnswerServer::Answer> {
         return {{"", true}, {http_answer(whole, true), true}};
       },
       1, answered, 0, 1},
  };
  for (const Form& form : forms()) {
    for (const Way& way : ways) {
      for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ", " + form.name + ", " + way.name);
        RawAnswerServer server(row.answers(form.body));
        ClientOverrides o;
        o.transport = way.transport;
        o.retry_delay = 10ms;
        o.max_retries = 1;
        loop_test::Fresh<loop_test::LoopTest> f;
        Agent agent(*f.config, f.ui, form.make(server.base_url(), o), f.services());
        // A turn asked again without end (the clock here does not wait) is
        // stopped, so that the counts below tell of it.
        int waits = 0;
        f.ui.set_on_event([&](const testing::UIEvent& e) {
          if (e.name == "status" && e.args["msg"].get<std::string>().find("offline") != std::string::npos &&
              ++waits > 10)
            agent.request_cancel();
        });
        for (int task = 1; task <= row.tasks; ++task) {
          const std::string prompt = "task " + std::to_string(task);
          if (task < row.tasks || row.end == answered) {
            agent.run_task(prompt);
            EXPECT_EQ(f.last_finish()["ok"], true);
          } else {
            EXPECT_THROW(agent.run_task(prompt), ProviderError);
          }
        }
        int offline = 0, resent = 0;
        for (const auto& s : f.statuses("yellow")) {
          if (s.find("You appear to be offline") != std::string::npos) ++offline;
          else if (s.find("— sending it again") != std::string::npos) {
            ++resent;
            EXPECT_EQ(s.find("not sent again"), std::string::npos) << "the notice contradicts itself: " << s;
          }
          else ADD_FAILURE() << s;
        }
        EXPECT_EQ(offline, row.offline);
        EXPECT_EQ(resent, row.resent);
        EXPECT_EQ(server.requests(), row.tasks + offline + resent);
        if (row.end == answered) {
          const std::string shown = f.ui.streamed_text();
          EXPECT_TRUE(shown.ends_with("ANSWER")) << shown;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrove::engine
