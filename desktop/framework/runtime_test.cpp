#include "desktop/framework/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>

namespace kestrove::desktop::framework {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(Runtime, BlockingJobsRunSideBySideAndIdleWorkersGo) {
  Runtime rt(64, 100ms);
  // Eight jobs that can only finish together: each waits for all.
  std::latch all(8);
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(rt.spawn([&] {
      all.arrive_and_wait();
      ++done;
    }));
  EXPECT_TRUE(eventually([&] { return done == 8; }));
  EXPECT_TRUE(eventually([&] { return rt.workers() == 0; }));
  // Retired workers are replaced when work comes again.
  std::promise<void> ran;
  rt.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Runtime, AtMostMaxWorkersAndTheRestWaitTheirTurn) {
  Runtime rt(2);
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 6; ++i)
    rt.spawn([&] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(30ms);
      --running;
      ++done;
    });
  EXPECT_TRUE(eventually([&] { return done == 6; }));
  EXPECT_EQ(most.load(), 2);
}

TEST(Runtime, AThrowingJobLeavesTheWorkerAndShutdownFinishesQueuedJobs) {
  Runtime rt(1);
  std::atomic<int> done{0};
  rt.spawn([] { throw std::runtime_error("task failed"); });
  for (int i = 0; i < 5; ++i)
    rt.spawn([&] {
      std::this_thread::sleep_for(5ms);
      ++done;
    });
  rt.shutdown();
  EXPECT_EQ(done.load(), 5);
  EXPECT_FALSE(rt.spawn([&] { ++done; }));
  EXPECT_EQ(rt.workers(), 0u);
}

}  // namespace
}  // namespace kestrove::desktop::framework
