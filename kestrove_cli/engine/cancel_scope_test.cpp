// ctest-label: engine.loop
#include "kestrove_cli/engine/cancel_scope.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace kestrove::engine {
namespace {

// A test written in place as a lambda becomes a temporary std::function at
// the call: the scope must keep its own copy, or it asks a dead object.
TEST(ThreadCancelScope, KeepsALambdaWrittenInPlace) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    ThreadCancelScope scope([flag] { return flag->load(); });
    // Other calls in between reuse the stack where a temporary lived.
    std::string noise(256, 'x');
    EXPECT_EQ(noise.size(), 256u);
    EXPECT_FALSE(thread_cancel_requested());
    flag->store(true);
    EXPECT_TRUE(thread_cancel_requested());
  }
  EXPECT_FALSE(thread_cancel_requested());
  // The copy is gone with the scope.
  EXPECT_EQ(flag.use_count(), 1);
}

TEST(ThreadCancelScope, InnermostCountsAndTheOuterComesBack) {
  bool outer = true, inner = false;
  ThreadCancelScope a([&] { return outer; });
  EXPECT_TRUE(thread_cancel_requested());
  {
    ThreadCancelScope b([&] { return inner; });
    EXPECT_FALSE(thread_cancel_requested());
    {
      ThreadCancelScope c([]() -> bool { throw 1; });
      EXPECT_FALSE(thread_cancel_requested());  // a throwing test reads as false
    }
    inner = true;
    EXPECT_TRUE(thread_cancel_requested());
  }
  outer = false;
  EXPECT_FALSE(thread_cancel_requested());
}

TEST(ThreadCancelScope, BelongsToItsThread) {
  ThreadCancelScope here([] { return true; });
  bool seen_elsewhere = true;
  std::thread([&] { seen_elsewhere = thread_cancel_requested(); }).join();
  EXPECT_FALSE(seen_elsewhere);
  EXPECT_TRUE(thread_cancel_requested());
}

}  // namespace
}  // namespace kestrove::engine
