// ctest-label: termkit.app
#include "kestrove_cli/termkit/workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrove::termkit {
namespace {

using namespace std::chrono_literals;

// A loop on its own thread and the workers bound to it; every report is
// recorded as "name:state" on the UI thread.
struct Fixture {
  std::shared_ptr<EventLoop> loop = std::make_shared<EventLoop>();
  std::vector<std::string> log;  // UI thread
  std::vector<std::string> returns;  // UI thread: workers whose thread returned
  std::atomic<bool> off_thread{false};
  std::unique_ptr<Workers> workers;
  std::thread ui;

  Fixture() {
    workers = std::make_unique<Workers>(
        loop,
        [this](Worker& w, WorkerState s) {
          if (!loop->in_loop_thread()) off_thread = true;
          std::string entry = w.name() + ":" + worker_state_name(s);
          if (s == WorkerState::success && w.result().has_value())
            entry += "=" + std::any_cast<std::string>(w.result());
          if (s == WorkerState::error) entry += "=" + w.error();
          log.push_back(entry);
        },
        [this](Worker& w) {
          if (!loop->in_loop_thread()) off_thread = true;
          if (!w.returned()) off_thread = true;  // reported before it returned
          returns.push_back(w.name());
        });
    ui = std::thread([this] { loop->run(); });
    loop->call([] {});
  }
  ~Fixture() {
    loop->call([&] { workers.reset(); });
    loop->quit();
    ui.join();
  }
  std::vector<std::string> wait_log(std::size_t n) {
    for (int i = 0; i < 400; ++i) {
      auto copy = loop->call([&] { return log; });
      if (copy.size() >= n) return copy;
      std::this_thread::sleep_for(5ms);
    }
    return loop->call([&] { return log; });
  }
};

TEST(Workers, AReturnedThreadIsReportedOnTheUiThreadAlsoAfterACancel) {
  Fixture f;
  std::atomic<bool> release{false};
  WorkerPtr slow;
  f.loop->call([&] {
    slow = f.workers->run("agent", [&](Worker&) {
      while (!release) std::this_thread::sleep_for(1ms);
      return std::any();
    });
    f.workers->cancel(slow);
  });
  // Cancelled at once; its thread has not returned, so no return yet.
  EXPECT_EQ(f.wait_log(2), (std::vector<std::string>{"agent:running", "agent:cancelled"}));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(f.loop->call([&] { return f.returns.empty(); }));
  release = true;
  for (int i = 0; i < 400 && f.loop->call([&] { return f.returns.size(); }) < 1; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.loop->call([&] { return f.returns; }), (std::vector<std::string>{"agent"}));
  // A worker that ends normally: its end state first, then its return.
  f.loop->call([&] { f.workers->run("bash", [](Worker&) { return std::any(std::string("out")); }); });
  for (int i = 0; i < 400 && f.loop->call([&] { return f.returns.size(); }) < 2; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.loop->call([&] { return f.returns; }), (std::vector<std::string>{"agent", "bash"}));
  EXPECT_EQ(f.wait_log(4).back(), "bash:success=out");
  EXPECT_FALSE(f.off_thread.load());
}

TEST(Workers, ResultsAndErrorsArriveOnTheUiThreadAfterRunning) {
  Fixture f;
  f.loop->call([&] {
    f.workers->run("bash", [](Worker&) { return std::any(std::string("out")); });
  });
  EXPECT_EQ(f.wait_log(2), (std::vector<std::string>{"bash:running", "bash:success=out"}));
  f.loop->call([&] {
    f.workers->run("research", [](Worker&) -> std::any { throw std::runtime_error("no network"); });
  });
  auto log = f.wait_log(4);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2], "research:running");
  EXPECT_EQ(log[3], "research:error=no network");
  EXPECT_FALSE(f.off_thread.load());
}

TEST(Workers, AnExclusiveWorkerCancelsItsGroupAndTheirResultsAreDiscarded) {
  Fixture f;
  std::atomic<bool> release{false};
  std::atomic<bool> saw_cancel{false};
  auto blocking = [&](const char* result) {
    return [&, result](Worker& w) {
      while (!release) std::this_thread::sleep_for(1ms);
      if (w.is_cancelled()) saw_cancel = true;
      return std::any(std::string(result));
    };
  };
  WorkerPtr agent, voice, other;
  f.loop->call([&] {
    agent = f.workers->run("agent", blocking("late"));
    other = f.workers->run("mcp-connect", blocking("kept"), {"background", false});
  });
  f.wait_log(2);
  f.loop->call([&] {
    voice = f.workers->run("bash", blocking("mine"), {"default", true});
    // Reported as ended at once, while its thread still runs.
    EXPECT_EQ(agent->state(), WorkerState::cancelled);
    EXPECT_TRUE(agent->is_cancelled());
    EXPECT_FALSE(agent->returned());
    EXPECT_EQ(other->state(), WorkerState::running);
    EXPECT_EQ(f.workers->running().size(), 2u);
  });
  release = true;
  auto log = f.wait_log(6);
  ASSERT_TRUE(agent->wait_returned(2s));
  EXPECT_TRUE(saw_cancel.load());
  // The cancelled worker's "late" result never shows.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
            (std::vector<std::string>{"agent:running", "mcp-connect:running", "agent:cancelled", "bash:running"}));
  // The two survivors end in either order.
  std::vector<std::string> tail(log.begin() + 4, log.end());
  std::sort(tail.begin(), tail.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"bash:success=mine", "mcp-connect:success=kept"}));
}

TEST(Workers, CancelFromAnotherThreadAndShutdown) {
  Fixture f;
  WorkerPtr w = f.loop->call([&] {
    return f.workers->run("voice", [](Worker& self) {
      while (!self.is_cancelled()) std::this_thread::sleep_for(1ms);
      return std::any(std::string("ignored"));
    });
  });
  f.workers->cancel(w);  // from the test thread
  auto log = f.wait_log(2);
  EXPECT_EQ(log, (std::vector<std::string>{"voice:running", "voice:cancelled"}));
  EXPECT_TRUE(w->wait_returned(2s));
  f.loop->call([&] {
    f.workers->run("stubborn", [](Worker& self) {
      while (!self.is_cancelled()) std::this_thread::sleep_for(1ms);
      return std::any();
    });
    EXPECT_TRUE(f.workers->shutdown(2s));
    EXPECT_EQ(f.workers->live_threads(), 0);
  });
}

TEST(Workers, AWorkerMayCallOntoTheUiThread) {
  Fixture f;
  std::vector<int> seen;  // UI thread
  f.loop->call([&] {
    f.workers->run("agent", [&](Worker&) {
      for (int i = 0; i < 100; ++i) f.loop->call([&, i] { seen.push_back(i); });
      return std::any(std::string("done"));
    });
  });
  auto log = f.wait_log(2);
  EXPECT_EQ(log.back(), "agent:success=done");
  auto copy = f.loop->call([&] { return seen; });
  ASSERT_EQ(copy.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(copy[i], i);
}

}  // namespace
}  // namespace kestrove::termkit
