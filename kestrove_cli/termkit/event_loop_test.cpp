// ctest-label: termkit.app
#include "kestrove_cli/termkit/event_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrove::termkit {
namespace {

using namespace std::chrono_literals;

// Runs a loop on a thread of its own, which plays the UI thread.
struct LoopThread {
  std::shared_ptr<EventLoop> loop = std::make_shared<EventLoop>();
  std::thread thread;
  std::atomic<int> code{-99};
  void start() {
    thread = std::thread([this] { code = loop->run(); });
    // Wait until the loop runs, so that in_loop_thread answers truly.
    loop->call([] {});
  }
  ~LoopThread() {
    loop->quit();
    if (thread.joinable()) thread.join();
  }
};

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(EventLoop, CallsFromEightThreadsKeepEachThreadsOrder) {
  LoopThread lt;
  lt.start();
  constexpr int THREADS = 8, EACH = 500;
  std::map<int, std::vector<int>> seen;  // UI thread only
  std::atomic<int> wrong_thread{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        auto record = [&, t, i] {
          if (!lt.loop->in_loop_thread()) ++wrong_thread;
          seen[t].push_back(i);
        };
        // Blocking and non-blocking deliveries share one queue, so their
        // order holds across both.
        if (i % 3 == 0) lt.loop->call(record);
        else lt.loop->post(record);
      }
    });
  }
  for (auto& th : threads) th.join();
  lt.loop->call([] {});
  auto copy = lt.loop->call([&] { return seen; });
  EXPECT_EQ(wrong_thread.load(), 0);
  ASSERT_EQ(copy.size(), static_cast<std::size_t>(THREADS));
  for (auto& [t, list] : copy) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(EACH)) << "thread " << t;
    for (int i = 0; i < EACH; ++i) ASSERT_EQ(list[i], i) << "thread " << t;
  }
}

TEST(EventLoop, CallAnswersRethrowsAndRunsDirectlyOnTheUiThread) {
  LoopThread lt;
  lt.start();
  EXPECT_EQ(lt.loop->call([] { return 41 + 1; }), 42);
  EXPECT_THROW(lt.loop->call([]() -> int { throw std::invalid_argument("bad"); }), std::invalid_argument);
  // From the UI thread a call must not wait for itself.
  int nested = lt.loop->call([&] { return lt.loop->call([] { return 7; }); });
  EXPECT_EQ(nested, 7);
  EXPECT_FALSE(lt.loop->in_loop_thread());
}

TEST(EventLoop, ACallFailsWhenTheLoopStops) {
  auto loop = std::make_shared<EventLoop>();
  std::atomic<bool> started{false};
  std::thread ui([&] { loop->run(); });
  loop->call([] {});
  // A caller waiting behind a task that quits the loop is released.
  loop->post([&] {
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
    loop->quit(3);
  });
  std::thread caller([&] {
    started = true;
    EXPECT_THROW(loop->call([] { return 1; }), LoopClosed);
  });
  caller.join();
  ui.join();
  EXPECT_TRUE(loop->closed());
  EXPECT_FALSE(loop->post([] {}));
  EXPECT_THROW(loop->call([] {}), LoopClosed);
  EXPECT_EQ(loop->add_timer(1ms, [] {}), 0u);
}

TEST(EventLoop, QuitAnswersItsCode) {
  EventLoop loop;
  loop.post([&] { loop.quit(5); });
  EXPECT_EQ(loop.run(), 5);
  EXPECT_EQ(loop.run(), -1);  // a loop runs once
}

TEST(EventLoop, TimersFireOnTheUiThreadInDueOrderAndCanBeCancelled) {
  LoopThread lt;
  lt.start();
  std::vector<std::string> order;  // UI thread only
  std::atomic<int> ticks{0};
  std::atomic<bool> off_thread{false};
  std::chrono::steady_clock::duration first_at{};
  std::atomic<TimerId> rep{0};
  // Added in one go on the UI thread, so that a slow machine cannot put
  // time between them.
  lt.loop->call([&] {
    const auto start = std::chrono::steady_clock::now();
    lt.loop->add_timer(60ms, [&] { order.push_back("b"); });
    lt.loop->add_timer(20ms, [&, start] {
      first_at = std::chrono::steady_clock::now() - start;
      order.push_back("a");
    });
    TimerId never = lt.loop->add_timer(40ms, [&] { order.push_back("never"); });
    EXPECT_TRUE(lt.loop->cancel_timer(never));
    EXPECT_FALSE(lt.loop->cancel_timer(never));
    // A repeating timer that cancels itself on its third tick.
    rep = lt.loop->add_timer(5ms, [&] {
      if (!lt.loop->in_loop_thread()) off_thread = true;
      if (++ticks == 3) lt.loop->cancel_timer(rep);
    }, 5ms);
  });
  std::this_thread::sleep_for(150ms);
  auto got = lt.loop->call([&] { return order; });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_GE(lt.loop->call([&] { return first_at; }), 20ms);
  EXPECT_EQ(ticks.load(), 3);
  EXPECT_FALSE(off_thread.load());
  EXPECT_EQ(lt.loop->timer_count(), 0u);
}

TEST(EventLoop, AnEscapedErrorIsReportedAndTheLoopGoesOn) {
  auto loop = std::make_shared<EventLoop>();
  std::vector<std::string> errors;
  loop->set_error_handler([&](const std::string& e) { errors.push_back(e); });
  loop->post([] { throw std::runtime_error("task failed"); });
  loop->add_timer(1ms, [] { throw std::runtime_error("timer failed"); });
  loop->add_timer(30ms, [&] { loop->quit(); });
  EXPECT_EQ(loop->run(), 0);
  EXPECT_EQ(errors, (std::vector<std::string>{"task failed", "timer failed"}));
}

TEST(EventLoop, IdleHandlerRunsWhenTheQueueDrains) {
  auto loop = std::make_shared<EventLoop>();
  int idles = 0, tasks = 0;
  loop->set_idle_handler([&] { ++idles; });
  for (int i = 0; i < 3 * EventLoop::IDLE_BATCH; ++i) loop->post([&] { ++tasks; });
  loop->add_timer(20ms, [&] { loop->quit(); });
  loop->run();
  EXPECT_EQ(tasks, 3 * EventLoop::IDLE_BATCH);
  // Under a flood the handler still runs every batch, and again when idle.
  EXPECT_GE(idles, 3);
  EXPECT_LT(idles, 20);
}

TEST(EventLoop, AnIdleLoopUsesNoCpu) {
  LoopThread lt;
  lt.start();
  // A slow repeating timer, as an application has, must not turn into a
  // polling loop either.
  lt.loop->add_timer(100ms, [] {}, 100ms);
  std::this_thread::sleep_for(50ms);
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(500ms);
  const double used = process_cpu_seconds() - before;
  EXPECT_LT(used, 0.02) << "CPU seconds used while idle: " << used;
}

}  // namespace
}  // namespace kestrove::termkit
