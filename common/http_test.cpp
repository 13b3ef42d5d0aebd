#include "common/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ev = std::tuple<std::string, std::string, std::string>;  // event, data, id

std::vector<Ev> parse_pieces(const std::vector<std::string_view>& pieces) {
  std::vector<Ev> out;
  auto sink = [&](const SseEvent& e) { out.emplace_back(e.event, e.data, e.id); };
  SseParser p;
  for (auto piece : pieces) p.feed(piece, sink);
  p.finish(sink);
  return out;
}

struct SseCase {
  const char* name;
  std::string stream;
  std::vector<Ev> expected;
};

const std::vector<SseCase>& sse_cases() {
  static const std::vector<SseCase> cases = {
      {"lf", "data: hello\n\n", {{"", "hello", ""}}},
      {"crlf and cr", "data: a\r\n\r\ndata: b\r\rdata: c\n\n", {{"", "a", ""}, {"", "b", ""}, {"", "c", ""}}},
      {"data lines joined", "data: one\ndata: two\n\n", {{"", "one\ntwo", ""}}},
      {"event name resets, id persists",
       "event: add\nid: 7\ndata: x\n\ndata: y\n\n",
       {{"add", "x", "7"}, {"", "y", "7"}}},
      {"comments, retry and unknown fields ignored", ": ping\nretry: 100\nfoo: bar\ndata: z\n\n", {{"", "z", ""}}},
      {"only one blank after the colon dropped", "data:  two\ndata:none\n\n", {{"", " two\nnone", ""}}},
      {"colon inside the value", "data: a:b\n\n", {{"", "a:b", ""}}},
      {"field without colon", "data\n\n", {{"", "", ""}}},
      {"empty data line still dispatches", "data:\n\n", {{"", "", ""}}},
      {"event without data is not dispatched", "event: e\nid: 1\n\ndata: d\n\n", {{"", "d", "1"}}},
      {"trailing event without blank line", "data: a\n\ndata: last", {{"", "a", ""}, {"", "last", ""}}},
      {"trailing event with one line break", "data: last\r", {{"", "last", ""}}},
      {"byte order mark at start", "\xEF\xBB\xBF" "data: bom\n\n", {{"", "bom", ""}}},
      {"non-ASCII kept", "data: gr\xC3\xBC\xC3\x9F\n\n", {{"", "gr\xC3\xBC\xC3\x9F", ""}}},
      {"chat stream",
       "data: {\"a\":1}\n\n: keep-alive\n\ndata: [DONE]\n\n",
       {{"", "{\"a\":1}", ""}, {"", "[DONE]", ""}}},
  };
  return cases;
}

TEST(SseParser, CasesGiveTheirEventsWhateverTheChunkBoundaries) {
  for (const auto& c : sse_cases()) {
    SCOPED_TRACE(c.name);
    const std::string_view s = c.stream;
    EXPECT_EQ(parse_pieces({s}), c.expected);
    for (std::size_t i = 0; i <= s.size(); ++i) {
      ASSERT_EQ(parse_pieces({s.substr(0, i), s.substr(i)}), c.expected) << "split at " << i;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
    EXPECT_EQ(parse_pieces(bytes), c.expected);
  }
}

TEST(SseParser, EveryThreeWaySplitOfAMixedStream) {
  std::string all;
  std::vector<Ev> expected;
  for (const auto& c : sse_cases()) {
    // Streams that rely on being first or last in the stream stay out.
    if (c.stream.starts_with("\xEF") || !(c.stream.ends_with("\n\n") || c.stream.ends_with("\r\r"))) continue;
    if (c.stream.find("id:") != std::string::npos) continue;  // ids would carry over
    all += c.stream;
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
  }
  const std::string_view s = all;
  ASSERT_EQ(parse_pieces({s}), expected);
  for (std::size_t i = 0; i <= s.size(); ++i) {
    for (std::size_t j = i; j <= s.size(); ++j) {
      ASSERT_EQ(parse_pieces({s.substr(0, i), s.substr(i, j - i), s.substr(j)}), expected)
          << "split at " << i << " and " << j;
    }
  }
}

TEST(SseParser, AnEndlessLineOrEventEndsWithTooLargeNotAllMemory) {
  constexpr std::size_t limit = 4096;
  const std::string kib(1024, 'x');
  struct Case {
    const char* name;
    std::string head;    // sent once
    std::string repeat;  // then sent again and again
  };
  const Case cases[] = {
      {"one data line without end", "data: ", kib},
      {"a line that is no field", "", kib},
      {"many data lines of one event", "", "data: " + kib + "\n"},
      {"many data lines, CR line ends", "", "data: " + kib + "\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseParser p(limit);
    std::size_t events = 0;
    auto sink = [&](const SseEvent&) { ++events; };
    p.feed(c.head, sink);
    std::size_t fed = 0;
    try {
      for (; fed < 100; ++fed) p.feed(c.repeat, sink);
      ADD_FAILURE() << "no limit";
    } catch (const NetworkError& e) {
      EXPECT_EQ(e.kind(), NetworkError::Kind::too_large);
      EXPECT_STREQ(e.what(), "an event of the answer stream is larger than 4096 bytes");
    }
    EXPECT_GE(fed, 3u);
    EXPECT_EQ(events, 0u);
  }
  // Control: events just under the limit, one after another, all arrive.
  SseParser p(limit);
  std::size_t events = 0;
  for (int i = 0; i < 3; ++i)
    p.feed("data: " + std::string(limit - 8, 'y') + "\n\n", [&](const SseEvent& e) {
      EXPECT_EQ(e.data.size(), limit - 8);
      ++events;
    });
  EXPECT_EQ(events, 3u);
}

// ---------------------------------------------------------------------------
// Both transports against the local stand-in service.

using TransportFn = HttpTransport& (*)();

class HttpTransportTest : public ::testing::TestWithParam<TransportFn> {
 protected:
  HttpTransport& transport() const { return GetParam()(); }

  static void SetUpTestSuite() { service_ = new kestrove::testing::FakeService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { service_->reset(); }

  static HttpRequest chat(bool stream, const std::string& extra_query = "") {
    HttpRequest r;
    r.method = "POST";
    r.url = service_->base_url() + "/api/v1/cli/chat/completions" + extra_query;
    r.headers = {{"Authorization", "Bearer secret-token-123"}, {"Content-Type", "application/json"}};
    Json body = {{"model", "m-1"}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};
    if (stream) {
      body["stream"] = true;
      body["stream_options"] = {{"include_usage", true}};
    }
    r.body = body.dump();
    return r;
  }

  // Streams a request, collecting the SSE data of every event.
  std::vector<std::string> stream_data(const HttpRequest& r, const std::function<bool()>& cancel = {}) {
    std::vector<std::string> data;
    http_stream_sse(r, [&](const SseEvent& e) { data.push_back(e.data); }, cancel, transport());
    return data;
  }

  template <class F>
  static NetworkError::Kind network_kind(F&& f) {
    try {
      f();
    } catch (const NetworkError& e) {
      EXPECT_EQ(std::string(e.what()).find("secret-token"), std::string::npos) << e.what();
      return e.kind();
    }
    ADD_FAILURE() << "no NetworkError";
    return NetworkError::Kind::other;
  }

  static kestrove::testing::FakeService* service_;
};

kestrove::testing::FakeService* HttpTransportTest::service_ = nullptr;

TEST_P(HttpTransportTest, AStreamTellsItsHeadOnceBeforeItsBody) {
  struct Case {
    Json turn;
    std::string type;
  };
  const Case cases[] = {
      {{{"text", "streamed"}}, "text/event-stream"},
      {{{"raw", Json::array({"<html>502</html>"})}, {"headers", {{"Content-Type", "text/html"}}}}, "text/html"},
      {{{"raw", Json::array()}, {"headers", {{"Content-Type", "text/plain"}}}}, "text/plain"},  // no body at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    service_->set_script(Json::array({c.turn}));
    HttpRequest r = chat(true);
    std::vector<std::string> seen;
    r.on_head = [&](long status, const Headers& headers) {
      std::string type;
      for (const auto& [name, value] : headers)
        if (name == "content-type") type = value;
      seen.push_back(std::to_string(status) + " " + type);
    };
    transport().stream(r, [&](std::string_view) { seen.push_back("body"); }, {});
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], "200 " + c.type);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), seen[0]), 1);
  }
}

TEST_P(HttpTransportTest, JsonRoundTripWithLowerCaseHeaders) {
  service_->set_script(Json::array({{{"text", "hi there"}}}));
  HttpRequest r = chat(false);
  HttpResponse resp = http_send_checked(r, transport());
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header("CONTENT-TYPE"), "application/json");
  for (const auto& [name, value] : resp.headers) {
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
  }
  Json body = Json::parse(resp.body);
  EXPECT_EQ(body["choices"][0]["message"]["content"], "hi there");
  EXPECT_EQ(body["model"], "m-1");

  Json seen = service_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/api/v1/cli/chat/completions");
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer secret-token-123");
  EXPECT_EQ(seen[0]["body"], Json::parse(r.body));
  // The stand-in's log holds the body, never the headers.
  // (One line per request; the suite runs once per transport.)
  std::string log = kestrove::testing::read_text(service_->log_path());
  while (!log.empty() && log.back() == '\n') log.pop_back();
  const std::string last = log.substr(log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
  EXPECT_EQ(Json::parse(last)["body"], Json::parse(r.body));
  EXPECT_EQ(log.find("secret-token"), std::string::npos);
}

TEST_P(HttpTransportTest, ErrorStatusesCarryStatusAndBodyButNoSecrets) {
  struct Case {
    Json turn;
    long status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{{"status", 500}, {"body", "boom"}}, 500, "boom"},
      {{{"status", 429}, {"body", {{"error", "rate"}}}}, 429, R"({"error":"rate"})"},
      {{{"status", 401}, {"body", ""}}, 401, ""},
  };
  for (bool stream : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.turn.dump() + (stream ? " streamed" : " whole"));
      service_->set_script(Json::array({c.turn}));
      HttpRequest r = chat(stream, "?key=query-secret");
      try {
        if (stream) stream_data(r);
        else http_send_checked(r, transport());
        ADD_FAILURE() << "no HttpStatusError";
      } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.body(), c.body);
        const std::string what = e.what();
        EXPECT_NE(what.find("HTTP " + std::to_string(c.status)), std::string::npos) << what;
        EXPECT_EQ(what.find("secret"), std::string::npos) << what;
      }
    }
  }
  // Unchecked send() hands back the error response.
  service_->set_script(Json::array({cases[0].turn}));
  HttpResponse resp = transport().send(chat(false));
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "boom");
}

TEST_P(HttpTransportTest, StreamHandsOutEventsAsTheyArrive) {
  service_->set_script(Json::array({{{"text", "Hello streaming world"},
                                     {"chunk_size", 5},
                                     {"delay_ms", 60},
                                     {"tool_calls", Json::array({{{"name", "read_file"}, {"arguments", {{"path", "a"}}}}})}}}));
  std::string text;
  std::vector<Clock::time_point> arrivals;
  std::vector<std::string> data;
  http_stream_sse(
      chat(true),
      [&](const SseEvent& e) {
        arrivals.push_back(Clock::now());
        data.push_back(e.data);
        if (e.data == "[DONE]") return;
        Json chunk = Json::parse(e.data);
        if (!chunk["choices"].empty() && chunk["choices"][0]["delta"].contains("content"))
          text += chunk["choices"][0]["delta"]["content"].get<std::string>();
      },
      {}, transport());
  EXPECT_EQ(text, "Hello streaming world");
  ASSERT_GT(data.size(), 8u);
  EXPECT_EQ(data.back(), "[DONE]");
  // Handed out one by one, not buffered until the end.
  EXPECT_GT(arrivals.back() - arrivals.front(), 300ms);
}

TEST_P(HttpTransportTest, WholeRequestTimeout) {
  service_->set_script(Json::array({{{"text", "late"}, {"delay_ms", 3000}}}));
  HttpRequest r = chat(false);
  r.timeout = 300ms;
  const auto start = Clock::now();
  EXPECT_EQ(network_kind([&] { http_send_checked(r, transport()); }), NetworkError::Kind::timeout);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_P(HttpTransportTest, AnAnswerCutAfterItBeganIsACut) {
  service_->set_script(Json::array({{{"text", "one two three four five six"}, {"chunk_size", 4}, {"drop_after", 3}},
                                    {{"text", "whole"}, {"drop_after", 0}}}));
  std::vector<std::string> data;
  EXPECT_EQ(network_kind([&] {
              http_stream_sse(chat(true), [&](const SseEvent& e) { data.push_back(e.data); }, {}, transport());
            }),
            NetworkError::Kind::cut);
  EXPECT_EQ(data.size(), 3u);  // what arrived before the cut was handed out
  EXPECT_EQ(network_kind([&] { http_send_checked(chat(false), transport()); }), NetworkError::Kind::cut);
}

TEST_P(HttpTransportTest, CancelStopsWithinOneChunk) {
  service_->set_script(Json::array({{{"text", std::string(80, 'x')}, {"chunk_size", 4}, {"delay_ms", 40}}}));
  std::atomic<bool> cancel{false};
  int chunks = 0, after_cancel = 0;
  EXPECT_EQ(network_kind([&] {
              transport().stream(
                  chat(true),
                  [&](std::string_view) {
                    if (cancel) ++after_cancel;
                    if (++chunks == 2) cancel = true;
                  },
                  [&] { return cancel.load(); });
            }),
            NetworkError::Kind::cancelled);
  EXPECT_EQ(chunks, 2);
  EXPECT_EQ(after_cancel, 0);
}

TEST_P(HttpTransportTest, CancelWhileTheServerIsSilent) {
  service_->set_script(Json::array({{{"text", "never"}, {"delay_ms", 10000}}}));
  std::atomic<bool> cancel{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  const auto start = Clock::now();
  EXPECT_EQ(network_kind([&] { stream_data(chat(true), [&] { return cancel.load(); }); }),
            NetworkError::Kind::cancelled);
  EXPECT_LT(Clock::now() - start, 1s);
  setter.join();
}

TEST_P(HttpTransportTest, IdleTimeoutBoundsSilencesNotTheWholeStream) {
  // Chunks every 100 ms for about a second: neither a 500 ms idle limit nor
  // the whole-request timeout (which streams ignore) ends it.
  service_->set_script(Json::array({{{"text", std::string(24, 'y')}, {"chunk_size", 3}, {"delay_ms", 100}},
                                    {{"text", "late"}, {"delay_ms", 3000}}}));
  HttpRequest r = chat(true);
  r.idle_timeout = 500ms;
  r.timeout = 300ms;
  EXPECT_EQ(stream_data(r).back(), "[DONE]");

  const auto start = Clock::now();
  EXPECT_EQ(network_kind([&] { stream_data(r); }), NetworkError::Kind::timeout);
  EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST_P(HttpTransportTest, RefusedConnectionIsConnect) {
  // A bound socket that does not listen refuses connections, and holding it
  // keeps anyone else from taking the port meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  r.headers = {{"Authorization", "Bearer secret-token-123"}};
  EXPECT_EQ(network_kind([&] { http_send_checked(r, transport()); }), NetworkError::Kind::connect);
  EXPECT_EQ(network_kind([&] { stream_data(r); }), NetworkError::Kind::connect);
  ::close(fd);
}

TEST_P(HttpTransportTest, MaxBodyIsTooLarge) {
  service_->set_script(Json::array({{{"text", std::string(500, 'z')}}, {{"text", std::string(500, 'z')}}}));
  HttpRequest r = chat(false);
  r.max_body = 100;
  EXPECT_EQ(network_kind([&] { http_send_checked(r, transport()); }), NetworkError::Kind::too_large);
  r = chat(true);
  r.max_body = 100;
  EXPECT_EQ(network_kind([&] { stream_data(r); }), NetworkError::Kind::too_large);
}

TEST_P(HttpTransportTest, RedirectsOnlyWhenAskedAndOnlyToHttp) {
  const Json redirect = {{"status", 307}, {"headers", {{"Location", "/v1/chat/completions"}}}, {"body", ""}};
  service_->set_script(Json::array({redirect, {{"text", "after"}}}));
  HttpResponse resp = http_send_checked(chat(false), transport());
  EXPECT_EQ(resp.status, 307);
  EXPECT_EQ(resp.header("location"), "/v1/chat/completions");

  HttpRequest r = chat(false);
  r.follow_redirects = true;
  resp = http_send_checked(r, transport());
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(Json::parse(resp.body)["choices"][0]["message"]["content"], "after");

  service_->set_script(
      Json::array({{{"status", 307}, {"headers", {{"Location", "file:///etc/passwd"}}}, {"body", ""}}}));
  EXPECT_EQ(network_kind([&] { http_send_checked(r, transport()); }), NetworkError::Kind::other);
}

TEST_P(HttpTransportTest, CallerMistakesAreNotNetworkErrors) {
  HttpRequest r;
  r.url = "file:///etc/passwd";
  EXPECT_THROW(http_send_checked(r, transport()), std::invalid_argument);
  r.url = "not a url";
  EXPECT_THROW(http_send_checked(r, transport()), std::invalid_argument);
  r = chat(false);
  r.headers.emplace_back("X-Injected", "a\r\nX-Evil: 1");
  EXPECT_THROW(http_send_checked(r, transport()), std::invalid_argument);
  EXPECT_TRUE(service_->requests().empty());
}

TEST_P(HttpTransportTest, CallbackErrorsPassThroughUnchanged) {
  service_->set_script(Json::array({{{"text", "abcdefgh"}}}));
  EXPECT_THROW(http_stream_sse(chat(true), [](const SseEvent&) { throw std::logic_error("ui failed"); }, {}, transport()),
               std::logic_error);
}

TEST_P(HttpTransportTest, ConcurrentRequestsFromManyThreads) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        try {
          if (i % 2) {
            if (stream_data(chat(true)).back() == "[DONE]") ++ok;
          } else if (http_send_checked(chat(false), transport()).status == 200) {
            ++ok;
          }
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(service_->requests().size(), 20u);
}

INSTANTIATE_TEST_SUITE_P(Transports, HttpTransportTest, ::testing::Values(&native_transport, &curl_transport),
                         [](const ::testing::TestParamInfo<TransportFn>& info) {
                           return std::string(info.param == &native_transport ? "Own" : "Curl");
                         });

}  // namespace
}  // namespace kestrove::common
