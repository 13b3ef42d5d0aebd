// ctest-label: common.retry
#include "common/retry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kestrove::common {
namespace {

using namespace std::chrono_literals;
using K = NetworkError::Kind;

struct ConnectTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(Retry, WhatIsWorthRepeating) {
  for (long s : {408L, 409L, 429L, 500L, 502L, 503L, 599L}) EXPECT_TRUE(retryable_status(s)) << s;
  for (long s : {400L, 401L, 403L, 404L, 413L, 422L}) EXPECT_FALSE(retryable_status(s)) << s;
  for (K k : {K::resolve, K::connect, K::tls, K::timeout, K::dropped, K::cut}) EXPECT_TRUE(retryable_network(k));
  // A repeat meets these the same way: a broken answer, a certificate that
  // does not verify, a redirect that may not be taken.
  for (K k : {K::cancelled, K::too_large, K::protocol, K::certificate, K::other})
    EXPECT_FALSE(retryable_network(k));
}

TEST(Retry, NetworkFailuresAreToldFromOtherFailures) {
  struct Case {
    std::exception_ptr error;
    bool network;
    const char* why;
  };
  const std::vector<Case> cases = {
      {nullptr, false, "no error"},
      {std::make_exception_ptr(NetworkError(K::connect, "refused")), true, "connect"},
      {std::make_exception_ptr(NetworkError(K::cancelled, "stop")), false, "a cancel"},
      {std::make_exception_ptr(NetworkError(K::too_large, "big")), false, "too large"},
      {std::make_exception_ptr(HttpStatusError(503, "", "busy")), true, "server failure"},
      {std::make_exception_ptr(HttpStatusError(408, "", "slow")), true, "request time-out"},
      {std::make_exception_ptr(HttpStatusError(502, " \r\n", "gateway")), true, "a failure without a reason"},
      // A server failure that names its cause is not mended by waiting.
      {std::make_exception_ptr(HttpStatusError(500, R"({"error":"model not loaded"})", "HTTP 500")), false,
       "a failure with its reason"},
      {std::make_exception_ptr(NetworkError(K::cut, "cut")), true, "a cut answer"},
      {std::make_exception_ptr(NetworkError(K::protocol, "two Content-Lengths")), false, "a broken answer"},
      {std::make_exception_ptr(NetworkError(K::certificate, "certificate verify failed")), false,
       "a certificate"},
      {std::make_exception_ptr(NetworkError(K::other, "too many redirects")), false, "too many redirects"},
      // A rate limit is not a lost network, and a 404 naming "timeout" in
      // its body fails the same way every time.
      {std::make_exception_ptr(HttpStatusError(429, "", "limit")), false, "rate limit"},
      {std::make_exception_ptr(HttpStatusError(404, "timeout", "no such /offline")), false, "404"},
      {std::make_exception_ptr(std::system_error(ECONNRESET, std::generic_category(), "read")), true, "reset"},
      {std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "connection file")), false,
       "a missing file, whatever its message says"},
      {std::make_exception_ptr(std::filesystem::filesystem_error("network share timed out", {})), false,
       "filesystem"},
      {std::make_exception_ptr(ConnectTimeout("x")), true, "named by its type"},
      {std::make_exception_ptr(std::runtime_error("Temporary failure in name resolution")), true, "words"},
      {std::make_exception_ptr(std::runtime_error("bad tool arguments")), false, "anything else"},
      {std::make_exception_ptr(42), false, "not an exception"},
  };
  for (const Case& c : cases) EXPECT_EQ(is_network_failure(c.error), c.network) << c.why;
}

TEST(Retry, RepeatsWithDoublingWaitsThenGivesUp) {
  ManualClock clock;
  int calls = 0;
  EXPECT_THROW(run_with_retries({.max_retries = 2, .delay = 500ms}, clock, {},
                                [&](bool&) {
                                  ++calls;
                                  throw HttpStatusError(503, "", "busy");
                                }),
               HttpStatusError);
  EXPECT_EQ(calls, 3);
  Clock::Duration waited{};
  for (auto d : clock.sleeps()) {
    EXPECT_LE(d, 50ms);
    waited += d;
  }
  EXPECT_EQ(waited, 1500ms);  // 500 ms, then 1 s

  // A later success ends it.
  calls = 0;
  run_with_retries({}, clock, {}, [&](bool&) {
    if (++calls < 2) throw NetworkError(K::dropped, "dropped");
  });
  EXPECT_EQ(calls, 2);
}

TEST(Retry, NoRepeatAfterPartOfAnAnswerOrForALastingFailure) {
  ManualClock clock;
  struct Case {
    std::function<void(bool&)> attempt;
    const char* why;
  };
  const std::vector<Case> cases = {
      {[](bool& delivered) {
         delivered = true;
         throw NetworkError(K::dropped, "dropped");
       },
       "delivered"},
      // The server had the request (an answer began, or a kept connection
      // closed after it went out): the caller decides, and says so.
      {[](bool&) { throw NetworkError(K::cut, "cut before any body byte"); }, "cut"},
      {[](bool&) { throw HttpStatusError(400, "", "bad"); }, "bad request"},
      {[](bool&) { throw NetworkError(K::too_large, "big"); }, "too large"},
      {[](bool&) { throw std::runtime_error("connection reset"); }, "not a typed network error"},
  };
  for (const Case& c : cases) {
    int calls = 0;
    EXPECT_ANY_THROW(run_with_retries({}, clock, {}, [&](bool& d) {
      ++calls;
      c.attempt(d);
    })) << c.why;
    EXPECT_EQ(calls, 1) << c.why;
  }
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(Retry, ACancelEndsTheBackOffWithinOneSlice) {
  ManualClock clock;
  bool stop = false;
  clock.set_on_sleep([&](Clock::Duration) { stop = true; });
  int calls = 0;
  try {
    run_with_retries({.max_retries = 5, .delay = 10s}, clock, [&] { return stop; }, [&](bool&) {
      ++calls;
      throw NetworkError(K::connect, "refused");
    });
    FAIL() << "no cancel";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), K::cancelled);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(clock.sleeps().size(), 1u);
}

}  // namespace
}  // namespace kestrove::common
