// ctest-label: voice.stt
#include "kestrove_cli/voice/streaming.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>

#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/voice/voice_test_support.hpp"
#include "tests/support/scoped_env.hpp"

namespace kestrove::voice {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

testing::FakeService* g_service = nullptr;

// What the callbacks saw, in order: "t:<text>" / "f:<text>" / "e:<message>".
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::string thread_name;
  void add(std::string e) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mu);
    thread_name = name;
    events.push_back(std::move(e));
    cv.notify_all();
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return events;
  }
  bool wait_for(const std::string& e, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
};

class Streaming : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_service = new testing::FakeService(); }
  static void TearDownTestSuite() {
    delete g_service;
    g_service = nullptr;
  }
  void SetUp() override {
    g_service->reset();
    env.set("KESTROVE_TWI_ISSUER", g_service->base_url().c_str());
    env.set("KESTROVE_API_BASE", g_service->base_url().c_str());
    account::reload_auth_settings();
    account::install_account_services();
    mic = std::make_shared<test::FakeMic>();
  }
  void sign_in() { account::login_password("dev@example.com", "correct horse battery"); }
  std::unique_ptr<StreamingTranscriber> make(StreamServices svc = {}, StartedCallback on_started = {}) {
    if (!svc.capture) svc.capture = mic;
    return std::make_unique<StreamingTranscriber>([this](const std::string& t, bool f) { seen.add((f ? "f:" : "t:") + t); },
                                                  [this](const std::string& m) { seen.add("e:" + m); }, SAMPLE_RATE,
                                                  std::move(svc), std::move(on_started));
  }
  json stream_record() {
    const json st = test::stt_state(*g_service);
    return st["streams"].empty() ? json() : st["streams"].back();
  }
  // Waits until the server has counted at least n audio frames.
  void wait_frames(int n) {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         stream_record().value("frames", 0) < n && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
  }

  testing::ScopedEnv env;
  std::shared_ptr<test::FakeMic> mic;
  Seen seen;
};

TEST_F(Streaming, FramesGoOutWholeAndStopEndsWithTheStopMessage) {
  sign_in();
  auto t = make();
  t->stop();  // before start: nothing
  t->start();
  EXPECT_EQ(mic->asked_block.load(), STREAM_BLOCK_FRAMES);
  wait_frames(5);
  t->stop();
  const json rec = stream_record();
  EXPECT_TRUE(rec["accepted"].get<bool>());
  EXPECT_EQ(rec["sample_rate"], "16000");
  EXPECT_GE(rec["frames"].get<int>(), 5);
  EXPECT_EQ(rec["bad_frames"], 0);
  EXPECT_EQ(rec["stop"], 1);
  EXPECT_EQ(rec["stop_text"], R"({"type": "stop"})");
  EXPECT_EQ(rec["frames_after_stop"], 0);
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       stream_record()["closed_code"].is_null() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stream_record()["closed_code"], 1000);
  EXPECT_EQ(mic->closed.load(), 1);
  // The final piece sent in answer to the stop arrived before stop returned.
  EXPECT_EQ(seen.get(), std::vector<std::string>{"f:heard " + std::to_string(rec["frames"].get<int>()) + " frames"});
  EXPECT_EQ(seen.thread_name, "kst-stt");
  const auto t0 = Clock::now();
  t->stop();  // the run has ended: at once
  EXPECT_LT(Clock::now() - t0, 500ms);
}

TEST_F(Streaming, ServerMessagesAreSortedOut) {
  sign_in();
  const json interim = {{"type", "transcript"}, {"transcript", "hel"}};
  test::stt_control(*g_service,
                    {{"stream",
                      {{"script", json::array({
                                      {{"when", "connect"}, {"send", interim}},
                                      {{"when", "connect"}, {"send", {{"type", "transcript"}, {"transcript", "   "}}}},
                                      {{"when", "connect"}, {"send", {{"type", "transcript"}, {"transcript", ""}, {"text", " from text"}, {"is_final", false}}}},
                                      {{"when", "connect"}, {"raw", "not json"}},
                                      {{"when", "connect"}, {"binary", "{\"type\":\"done\"}"}},
                                      {{"when", "connect"}, {"send", {{"type", "other"}, {"transcript", "x"}}}},
                                      {{"when", "connect"}, {"send", {{"type", "error"}}}},
                                      {{"when", "connect"}, {"send", {{"type", "error"}, {"error", "boom"}}}},
                                      {{"when", "connect"}, {"send", {{"type", "transcript"}, {"transcript", ""}, {"is_final", true}}}},
                                      {{"when", "stop"}, {"send", {{"type", "transcript"}, {"transcript", "bye "}, {"is_final", true}}}},
                                      {{"when", "stop"}, {"send", {{"type", "done"}}}},
                                      {{"when", "stop"}, {"send", {{"type", "transcript"}, {"transcript", "after done"}, {"is_final", true}}}},
                                  })}}}});
  auto t = make();
  t->start();
  ASSERT_TRUE(seen.wait_for("f:"));
  t->stop();
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"t:hel", "t: from text", "e:stt error", "e:boom", "f:", "f:bye "}));
}

TEST_F(Streaming, AJsonValueThatIsNotAnObjectEndsReading) {
  sign_in();
  test::stt_control(*g_service, {{"stream",
                                  {{"script", json::array({
                                                  {{"when", "connect"}, {"raw", "[1,2]"}},
                                                  {{"when", "connect"}, {"send", {{"type", "transcript"}, {"transcript", "lost"}}}},
                                              })}}}});
  StreamServices svc;
  svc.limits.drain = 300ms;
  auto t = make(svc);
  t->start();
  wait_frames(3);
  t->stop();
  EXPECT_TRUE(seen.get().empty());
}

TEST_F(Streaming, TokenIsPercentEncodedInTheAddress) {
  const std::string token = "a+b/c=d&e f%";
  test::stt_control(*g_service, {{"stream", {{"tokens", {token}}}}});
  StreamServices svc;
  svc.access_token = [&] { return token; };
  auto t = make(svc);
  t->start();
  t->stop();
  const json rec = stream_record();
  EXPECT_EQ(rec["token"], token);
  EXPECT_TRUE(rec["accepted"].get<bool>());
  EXPECT_EQ(rec["query"], "?token=a%2Bb%2Fc%3Dd%26e%20f%25&sample_rate=16000");
}

TEST_F(Streaming, FailuresReachOnErrorOnce) {
  struct Case {
    const char* name;
    bool signed_in;
    json stream;
    std::string url;  // "" the stand-in's
    std::string mic_error;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not signed in", false, json::object(), "", "", "e:Not logged in. Run `kestrove login`."},
      {"handshake refused", true, {{"refuse_status", 403}}, "", "", "e:server rejected WebSocket connection: HTTP 403"},
      {"plain ws to another host", true, json::object(), "ws://stt.example.test/api/v1/transcribe/stream", "",
       "e:Refusing to stream over unencrypted ws:// to stt.example.test; the API base must use https://"},
      {"microphone cannot be opened", true, json::object(), "", "Error opening input stream: Device unavailable",
       "e:Error opening input stream: Device unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_service->reset();
    if (c.signed_in) sign_in();
    else account::logout();
    test::stt_control(*g_service, {{"stream", c.stream}});
    mic->open_error = c.mic_error;
    seen.events.clear();
    StreamServices svc;
    if (!c.url.empty()) svc.url = [&] { return c.url; };
    auto t = make(svc);
    const auto t0 = Clock::now();
    t->start();  // ready is set by the failure: no 8 s wait
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_TRUE(seen.wait_for(c.want));
    t->stop();
    EXPECT_EQ(seen.get().size(), 1u);
    if (!c.mic_error.empty()) {
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
           stream_record()["closed_code"].is_null() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(stream_record()["closed_code"].is_null());  // the WebSocket was closed
    }
  }
}

// With no wait in start(), readiness comes as the start report, only once
// the microphone really runs.
TEST_F(Streaming, TheStartIsReportedOnlyWhenTheMicrophoneRuns) {
  sign_in();
  for (const std::string mic_error : {"", "No default input device available"}) {
    SCOPED_TRACE(mic_error);
    g_service->reset();
    sign_in();
    mic->open_error = mic_error;
    seen.events.clear();
    StreamServices svc;
    svc.limits.start_wait = 0ms;
    auto t = make(svc, [this] { seen.add("started"); });
    t->start();
    if (mic_error.empty()) {
      ASSERT_TRUE(seen.wait_for("started"));
      EXPECT_EQ(mic->opened.load(), 1);
      t->stop();
      EXPECT_EQ(seen.get().front(), "started");
    } else {
      ASSERT_TRUE(seen.wait_for("e:" + mic_error));
      t->stop();
      EXPECT_EQ(seen.get(), std::vector<std::string>{"e:" + mic_error});
    }
  }
}

TEST_F(Streaming, ConnectionLostMidStreamIsNotReported) {
  sign_in();
  test::stt_control(*g_service, {{"stream", {{"script", json::array({{{"when", 3}, {"drop", true}}})}}}});
  auto t = make();
  t->start();
  wait_frames(3);
  std::this_thread::sleep_for(200ms);
  const auto t0 = Clock::now();
  t->stop();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(seen.get().empty());
  EXPECT_EQ(mic->closed.load(), 1);
}

// A listener that accepts and never answers: the opening handshake hangs.
struct SilentServer {
  int fd = -1, port = 0;
  SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd); }
};

TEST_F(Streaming, StartStopAndDrainLimits) {
  // Opening handshake that never completes: the open limit ends the run.
  SilentServer silent;
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.port) + "/api/v1/transcribe/stream";
  {
    StreamServices svc;
    svc.access_token = [] { return std::string("tok"); };
    svc.url = [&] { return url; };
    svc.limits.open = 400ms;
    auto t = make(svc);
    const auto t0 = Clock::now();
    t->start();
    EXPECT_GE(Clock::now() - t0, 350ms);
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_TRUE(seen.wait_for("e:timed out during opening handshake"));
  }
  // start gives up waiting after its own limit while the run goes on.
  seen.events.clear();
  {
    StreamServices svc;
    svc.access_token = [] { return std::string("tok"); };
    svc.url = [&] { return url; };
    svc.limits.open = 1500ms;
    svc.limits.start_wait = 200ms;
    svc.limits.join = 300ms;
    auto t = make(svc);
    auto t0 = Clock::now();
    t->start();
    EXPECT_LT(Clock::now() - t0, 1000ms);
    EXPECT_TRUE(seen.get().empty());
    t0 = Clock::now();
    t->stop();  // waits its join limit, then leaves the run to end by itself
    EXPECT_LT(Clock::now() - t0, 1000ms);
    EXPECT_TRUE(seen.wait_for("e:timed out during opening handshake", 3000ms));
  }
  // The drain: a server that never says "done" holds stop for the drain limit.
  seen.events.clear();
  sign_in();
  test::stt_control(*g_service, {{"stream", {{"script", json::array()}}}});
  {
    StreamServices svc;
    svc.limits.drain = 700ms;
    auto t = make(svc);
    t->start();
    wait_frames(2);
    const auto t0 = Clock::now();
    t->stop();
    EXPECT_GE(Clock::now() - t0, 650ms);
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_EQ(stream_record()["stop"], 1);
  }
  // With "done" at once, stop does not wait for the drain.
  g_service->reset();
  sign_in();
  {
    StreamServices svc;
    svc.limits.drain = 3000ms;
    auto t = make(svc);
    t->start();
    wait_frames(2);
    const auto t0 = Clock::now();
    t->stop();
    EXPECT_LT(Clock::now() - t0, 1500ms);
  }
}

}  // namespace
}  // namespace kestrove::voice
