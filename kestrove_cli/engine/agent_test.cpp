// ctest-label: engine.loop
// The agent loop: how a task ends, the context budget, the step ceiling,
// the output cap, the network wait, rate limits, cancellation and the
// answers to calls that never ran.
#include "kestrove_cli/engine/agent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/http.hpp"
#include "kestrove_cli/engine/adapters/anthropic_client.hpp"
#include "kestrove_cli/engine/adapters/chat_client.hpp"
#include "kestrove_cli/engine/agent_test_support.hpp"
#include "kestrove_cli/engine/errors.hpp"

namespace kestrove::engine::loop_test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> contents(const std::vector<ToolOutcome>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.content);
  return out;
}

// ---- how a task ends --------------------------------------------------------------

TEST_F(LoopTest, AnswerWithoutToolsEndsByStopReason) {
  struct Case {
    const char* what;
    ScriptedTurn turn;
    Json note;
  } cases[] = {
      {"plain answer", ScriptedTurn::text("hello"), nullptr},
      {"max_tokens", [] {
         auto t = ScriptedTurn::text("cut");
         t.stop_reason = "max_tokens";
         return t;
       }(),
       "response hit max_tokens; stopping this turn"},
      {"tool_use without calls", [] {
         auto t = ScriptedTurn::text("odd");
         t.stop_reason = "tool_use";
         return t;
       }(),
       nullptr},
  };
  for (auto& c : cases) {
    ui.clear();
    script().push(c.turn);
    agent().run_task("hi");
    auto f = last_finish();
    EXPECT_EQ(f["ok"], true) << c.what;
    EXPECT_EQ(f["note"], c.note) << c.what;
    EXPECT_EQ(ui.count("finish"), 1u) << c.what;
    EXPECT_EQ(ui.count("agent_text_end"), 1u) << c.what;
    EXPECT_TRUE(statuses().empty()) << c.what;
  }
  EXPECT_EQ(session->save_count(), 3);
  EXPECT_EQ(hooks->events().back(), "Stop");
}

TEST_F(LoopTest, StepCeilingEndsAfterThatManyTurns) {
  set_config([](Config& c) { c.max_iterations = 3; });
  script().push(ScriptedTurn::calls({call("a", "read_file", {{"path", "x"}})}));
  script().set_repeat_last(true);
  agent().run_task("loop forever");
  EXPECT_EQ(script().turns().size(), 3u);
  EXPECT_EQ(last_finish()["ok"], false);
  EXPECT_EQ(last_finish()["note"],
            "stopped: hit your step ceiling (3 steps) before finishing — send 'continue' to "
            "resume, or raise --max-iterations / KESTROVE_MAX_ITERATIONS");
  EXPECT_EQ(script().tool_results().size(), 3u);
}

TEST_F(LoopTest, StopHookGetsSessionAndOutcome) {
  script().push(ScriptedTurn::text("done"));
  agent().run_task("x");
  auto runs = hooks->runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back().event, "Stop");
  HookVariables want{{"KESTROVE_SESSION", session->id()}, {"KESTROVE_OK", "1"}};
  EXPECT_EQ(runs.back().vars, want);
}

TEST_F(LoopTest, OtherModelErrorPropagatesAfterSavingWithoutFinish) {
  script().push(ScriptedTurn::fail(AuthError("Sign in again")));
  EXPECT_THROW(agent().run_task("x"), AuthError);
  EXPECT_EQ(ui.count("finish"), 0u);
  EXPECT_EQ(session->save_count(), 1);
  ASSERT_EQ(session->saved_messages().size(), 1u);
  EXPECT_EQ(session->saved_messages()[0]["role"], "user");
}

// ---- context budget --------------------------------------------------------------

TEST_F(LoopTest, SixIterationsOverTheLimitEndTheTask) {
  script().set_estimate(200000);  // the backend models allow 128000
  agent().run_task("big");
  EXPECT_EQ(script().turns().size(), 0u);
  EXPECT_EQ(last_finish()["note"],
            "stopped: unable to fit the conversation within the context window");
  // Each over-limit iteration: a normal and an aggressive pass, then force_fit.
  EXPECT_EQ(script().compact_calls().size(), 12u);
  EXPECT_EQ(script().force_fit_calls().size(), 6u);
  int precompact = 0;
  for (const auto& e : hooks->events()) precompact += e == "PreCompact";
  EXPECT_EQ(precompact, 6);
}

TEST_F(LoopTest, AnIterationThatFitsRestartsTheOverLimitCount) {
  script().set_estimate(200000);
  for (int i = 0; i < 10; ++i) script().push_compact_result(std::nullopt);  // 5 over-limit rounds
  script().push_compact_result(3, 1000);  // the 6th round's normal pass fits
  auto turn = ScriptedTurn::calls({call("a", "read_file", {{"path", "x"}})});
  turn.before = [this] { adapter->set_estimate(200000); };
  script().push(turn);
  agent().run_task("big");
  EXPECT_EQ(script().turns().size(), 1u);
  EXPECT_EQ(last_finish()["note"],
            "stopped: unable to fit the conversation within the context window");
  // 5 rounds over, one that fits, then 6 more over before giving up.
  EXPECT_EQ(script().force_fit_calls().size(), 11u);
  auto st = statuses();
  EXPECT_NE(std::find(st.begin(), st.end(), "compacted 3 earlier messages to fit the context window"),
            st.end());
}

TEST_F(LoopTest, CompactionStepsReportWhatTheyRemoved) {
  struct Case {
    const char* what;
    std::function<void(ScriptedAdapter&)> setup;
    std::string status;
  } cases[] = {
      {"aggressive pass",
       [](ScriptedAdapter& a) {
         a.set_estimate(200000);
         a.push_compact_result(std::nullopt);
         a.push_compact_result(4, 1000);
       },
       "context full — hard-compacted 4 messages and continuing"},
      {"force fit",
       [](ScriptedAdapter& a) {
         a.set_estimate(200000);
         a.push_force_fit_result(500, 1000);
       },
       "context full — trimmed oversized output to fit and continuing"},
      {"force fit of a prompt",
       [](ScriptedAdapter& a) {
         a.set_estimate(200000);
         a.push_force_fit_result(500, 1000, true);
       },
       "context full — trimmed your oversized input to fit and continuing"},
  };
  for (auto& c : cases) {
    ui.clear();
    c.setup(script());
    script().push(ScriptedTurn::text("ok"));
    agent().run_task("x");
    auto st = statuses();
    EXPECT_NE(std::find(st.begin(), st.end(), c.status), st.end()) << c.what;
    EXPECT_EQ(last_finish()["ok"], true) << c.what;
  }
}

// A session file that cannot be written (a full disk) is said once, not
// after every turn, and the agent remembers that its last save failed.
TEST_F(LoopTest, FailedSaveIsSaidOnceAndRemembered) {
  struct Disk : SessionHandle {
    std::atomic<bool> full{true};
    std::atomic<int> saves{0};
    std::string id() const override { return "s"; }
    void save(const std::vector<Json>&, const std::string&, const std::string&, const std::string&) override {
      ++saves;
      if (full.load()) throw std::runtime_error("cannot save session s: No space left on device");
    }
  };
  auto disk = std::make_shared<Disk>();
  agent().set_session(disk);
  auto notices = [&] {
    int n = 0;
    for (const auto& s : statuses())
      if (s.find("the session could not be saved") != std::string::npos) {
        EXPECT_NE(s.find("No space left on device"), std::string::npos) << s;
        ++n;
      }
    return n;
  };
  for (int turn = 0; turn < 3; ++turn) {
    script().push(ScriptedTurn::text("ok"));
    agent().run_task("x");
    EXPECT_EQ(notices(), 1) << "turn " << turn;
    EXPECT_TRUE(agent().session_unsaved()) << "turn " << turn;
  }
  EXPECT_EQ(disk->saves.load(), 3);
  disk->full = false;
  script().push(ScriptedTurn::text("ok"));
  agent().run_task("x");
  EXPECT_FALSE(agent().session_unsaved());
  EXPECT_EQ(notices(), 1);
}

TEST_F(LoopTest, PreCompactHookFromThreeQuartersOfTheLimit) {
  for (long estimate : {95999L, 96000L}) {
    auto before = hooks->events().size();
    script().set_estimate(estimate);
    script().push(ScriptedTurn::text("ok"));
    agent().run_task("x");
    auto ev = hooks->events();
    bool ran = std::find(ev.begin() + static_cast<long>(before), ev.end(), "PreCompact") != ev.end();
    EXPECT_EQ(ran, estimate >= 96000) << estimate;
  }
}

// ---- the output cap ----------------------------------------------------------------

TEST(CapToolOutput, KeepsHeadAndTailAroundAMarker) {
  auto marker = [](std::size_t d) {
    return "\n\n… [" + std::to_string(d) +
           " chars truncated to fit the context — ask to re-run narrowed if you need the "
           "middle] …\n\n";
  };
  std::string exact(80000, 'x');
  EXPECT_EQ(cap_tool_output(exact), exact);
  EXPECT_EQ(cap_tool_output(""), "");

  std::string big = std::string(56000, 'h') + std::string(24000, 'm') + std::string(20000, 't');
  EXPECT_EQ(cap_tool_output(big), std::string(56000, 'h') + marker(24000) + std::string(20000, 't'));

  std::string just_over(80001, 'y');
  EXPECT_EQ(cap_tool_output(just_over),
            std::string(56000, 'y') + marker(4001) + std::string(20000, 'y'));

  // Code points, not bytes: 80000 two-byte characters pass; 80001 do not.
  std::string wide;
  for (int i = 0; i < 80000; ++i) wide += "é";
  EXPECT_EQ(cap_tool_output(wide), wide);
  std::string capped = cap_tool_output(wide + "é");
  EXPECT_EQ(capped.substr(0, 2 * 56000), wide.substr(0, 2 * 56000));
  EXPECT_NE(capped.find(marker(4001)), std::string::npos);
}

TEST_F(LoopTest, CapAppliesToTheModelNotToTheUI) {
  std::string big(100000, 'z');
  tools->on("read_file", [&](const std::string&, const Json&) { return big; });
  script().push(ScriptedTurn::calls({call("a", "read_file", {{"path", "f"}})}));
  script().push(ScriptedTurn::text("ok"));
  agent().run_task("read");
  auto results = script().tool_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0][0].content, cap_tool_output(big));
  auto shown = ui.named("tool_result");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["full"], big);
}

// ---- network loss ------------------------------------------------------------------

TEST_F(LoopTest, NetworkWaitDoublesToThirtySecondsAndRecovers) {
  for (int i = 0; i < 6; ++i)
    script().push(ScriptedTurn::fail(
        common::NetworkError(common::NetworkError::Kind::connect, "connect failed")));
  script().push(ScriptedTurn::text("back"));
  agent().run_task("x");

  std::vector<std::string> want;
  int waits[] = {2, 4, 8, 16, 30, 30};
  for (int i = 0; i < 6; ++i)
    want.push_back("🌐 You appear to be offline — waiting for the connection… (retry " +
                   std::to_string(i + 1) + " in " + std::to_string(waits[i]) +
                   "s · Esc to stop)");
  EXPECT_EQ(statuses("yellow"), want);
  EXPECT_EQ(statuses("green"), std::vector<std::string>{"✓ back online — continuing"});
  EXPECT_EQ(last_finish()["ok"], true);
  EXPECT_EQ(ui.count("agent_text_end"), 7u);  // one per failed turn, one for the answer

  // The waits are slept in slices of at most 0.25 s and add up to 90 s.
  auto sleeps = clock->sleeps();
  Clock::Duration total{};
  for (auto s : sleeps) {
    EXPECT_LE(s, 250ms);
    total += s;
  }
  EXPECT_EQ(total, 90s);
  EXPECT_EQ(sleeps.size(), 360u);
  // A failed turn added nothing: one user message, one answer.
  EXPECT_EQ(script().dump_messages().size(), 2u);
}

TEST_F(LoopTest, CancelDuringTheNetworkWaitStopsWithinOneSlice) {
  script().push(ScriptedTurn::fail(std::system_error(ECONNRESET, std::generic_category())));
  script().push(ScriptedTurn::text("never"));
  clock->set_on_sleep([this](Clock::Duration) {
    if (clock->sleeps().size() == 3) agent().request_cancel();
  });
  agent().run_task("x");
  EXPECT_EQ(clock->sleeps().size(), 3u);
  EXPECT_EQ(last_finish()["note"], "interrupted");
  EXPECT_EQ(script().turns().size(), 1u);
  EXPECT_EQ(statuses("green").size(), 0u);
}

TEST_F(LoopTest, CancelFromAnotherThreadEndsARealWaitPromptly) {
  use_real_clock = true;
  script().push(ScriptedTurn::fail(
      common::NetworkError(common::NetworkError::Kind::timeout, "timed out")));
  script().push(ScriptedTurn::text("never"));
  std::atomic<bool> waiting{false};
  ui.set_on_event([&](const kestrove::testing::UIEvent& e) {
    if (e.name == "status" && e.args["style"] == "yellow") waiting = true;
  });
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    while (!waiting) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms);
    cancelled_at = std::chrono::steady_clock::now();
    agent().request_cancel();
  });
  agent().run_task("x");
  auto ended = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_EQ(last_finish()["note"], "interrupted");
  EXPECT_LT(ended - cancelled_at, 400ms);  // 0.25 s slices, with room for a loaded machine
}

TEST(ErrorKinds, NetworkAndRateLimitClassification) {
  struct PoolTimeoutError : std::runtime_error {
    PoolTimeoutError() : std::runtime_error("x") {}
  };
  struct ProviderRateLimitError : std::runtime_error {
    ProviderRateLimitError() : std::runtime_error("slow down") {}
  };
  using K = common::NetworkError::Kind;
  struct Case {
    const char* what;
    std::exception_ptr error;
    bool network;
    bool rate_limit;
  } cases[] = {
      {"connect", std::make_exception_ptr(common::NetworkError(K::connect, "c")), true, false},
      {"resolve", std::make_exception_ptr(common::NetworkError(K::resolve, "r")), true, false},
      {"dropped", std::make_exception_ptr(common::NetworkError(K::dropped, "d")), true, false},
      {"tls", std::make_exception_ptr(common::NetworkError(K::tls, "t")), true, false},
      {"timeout", std::make_exception_ptr(common::NetworkError(K::timeout, "t")), true, false},
      {"cancelled transfer", std::make_exception_ptr(common::NetworkError(K::cancelled, "timed out")),
       false, false},
      {"over-size body", std::make_exception_ptr(common::NetworkError(K::too_large, "t")), false,
       false},
      {"HTTP 429", std::make_exception_ptr(common::HttpStatusError(429, "{}", "HTTP 429")), false,
       true},
      {"HTTP 400", std::make_exception_ptr(common::HttpStatusError(400, "{}", "bad request")),
       false, false},
      // Answers whose text happens to hold an offline word still end the run.
      {"HTTP 400 naming a time-out",
       std::make_exception_ptr(common::HttpStatusError(400, "{\"error\": \"timeout must be an integer\"}",
                                                       "HTTP 400: timeout must be an integer")),
       false, false},
      {"HTTP 403 session timed out",
       std::make_exception_ptr(common::HttpStatusError(403, "", "HTTP 403: session timed out")),
       false, false},
      {"HTTP 404 from a host named for TLS",
       std::make_exception_ptr(
           common::HttpStatusError(404, "", "HTTP 404 from https://ssl-gateway.example/v1")),
       false, false},
      {"HTTP 408", std::make_exception_ptr(common::HttpStatusError(408, "", "HTTP 408")), true,
       false},
      {"HTTP 503", std::make_exception_ptr(common::HttpStatusError(503, "", "HTTP 503")), true,
       false},
      {"HTTP 502 naming a time-out",
       std::make_exception_ptr(common::HttpStatusError(502, "", "upstream timed out")), true,
       false},
      {"RateLimited", std::make_exception_ptr(RateLimited("quota")), false, true},
      {"type named for a rate limit", std::make_exception_ptr(ProviderRateLimitError()), false,
       true},
      {"type named for a pool time-out", std::make_exception_ptr(PoolTimeoutError()), true, false},
      {"socket reset", std::make_exception_ptr(std::system_error(ECONNRESET, std::generic_category())),
       true, false},
      {"broken pipe", std::make_exception_ptr(std::system_error(EPIPE, std::system_category())),
       true, false},
      {"file not found, even if the text says time-out",
       std::make_exception_ptr(std::system_error(ENOENT, std::generic_category(), "timed out")),
       false, false},
      {"file-system error",
       std::make_exception_ptr(std::filesystem::filesystem_error(
           "connection refused", std::make_error_code(std::errc::permission_denied))),
       false, false},
      {"message: name resolution",
       std::make_exception_ptr(std::runtime_error("Temporary failure in name resolution")), true,
       false},
      {"message: SSL", std::make_exception_ptr(std::runtime_error("SSL handshake failed")), true,
       false},
      {"plain failure", std::make_exception_ptr(std::runtime_error("invalid model")), false, false},
      // The provider answered: its own error event is no lost network,
      // whatever words it uses.
      {"stream error event naming a time-out",
       std::make_exception_ptr(ChatStreamError(
           "the model provider reported an error: upstream request timeout")),
       false, false},
      {"stream error event naming TLS",
       std::make_exception_ptr(
           MessagesStreamError("the model provider reported an error: ssl certificate rejected")),
       false, false},
      {"broken stream naming a connection",
       std::make_exception_ptr(ChatStreamError("connection error: chunk is not JSON")), false,
       false},
      {"not an exception", std::make_exception_ptr(42), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_network_error(c.error), c.network) << c.what;
    EXPECT_EQ(is_rate_limit_error(c.error), c.rate_limit) << c.what;
  }
}

// ---- rate limits ---------------------------------------------------------------------

TEST_F(LoopTest, RateLimitFromTheModelEndsTheTask) {
  for (auto error : {std::make_exception_ptr(common::HttpStatusError(429, "", "too many")),
                     std::make_exception_ptr(RateLimited("backend said no"))}) {
    ui.clear();
    ScriptedTurn t;
    t.error = error;
    script().push(t);
    agent().run_task("x");
    EXPECT_EQ(statuses("yellow"), std::vector<std::string>{std::string(RATE_LIMIT_MSG)});
    EXPECT_EQ(last_finish()["note"], "rate limited");
    EXPECT_EQ(last_finish()["ok"], false);
    auto names = ui.names();
    // agent_text_end comes before the notice.
    auto end = std::find(names.begin(), names.end(), "agent_text_end");
    auto st = std::find(names.begin(), names.end(), "status");
    EXPECT_LT(end, st);
  }
  EXPECT_EQ(session->save_count(), 2);
}

TEST_F(LoopTest, RateLimitFromSubAgentsAnswersEveryCall) {
  subagents->body = [](const TaskContext&, const std::vector<ToolCall>&) -> std::vector<ToolOutcome> {
    throw RateLimited("sub-agent quota reached");
  };
  script().push(ScriptedTurn::calls({call("t1", "task", {{"description", "a"}}),
                                     call("r1", "read_file", {{"path", "x"}}),
                                     call("t2", "task", {{"description", "b"}})}));
  agent().run_task("x");
  EXPECT_EQ(statuses("yellow"), std::vector<std::string>{"sub-agent quota reached"});
  EXPECT_EQ(last_finish()["note"], "rate limited");
  EXPECT_TRUE(tools->dispatched().empty());
  auto results = script().tool_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(contents(results[0]), std::vector<std::string>(3, std::string(NOT_RUN_RATE_LIMITED)));
  EXPECT_TRUE(unanswered_calls(script().dump_messages()).empty());
  EXPECT_EQ(session->save_count(), 1);
}

// ---- cancellation ---------------------------------------------------------------------

TEST_F(LoopTest, CancelDuringStreamingAnswersTheUnrunCalls) {
  auto t = ScriptedTurn::calls({call("a", "write_file", {{"path", "f"}}), call("b", "read_file")},
                               "partial");
  t.before = [this] { agent().request_cancel(); };
  script().push(t);
  agent().run_task("x");
  EXPECT_EQ(last_finish()["note"], "interrupted");
  EXPECT_TRUE(tools->dispatched().empty());
  EXPECT_EQ(ui.count("tool_call"), 0u);
  auto results = script().tool_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(contents(results[0]), std::vector<std::string>(2, std::string(NOT_RUN_INTERRUPTED)));
  EXPECT_TRUE(unanswered_calls(script().dump_messages()).empty());
}

TEST_F(LoopTest, CancelBetweenCallsSkipsTheRestButKeepsResults) {
  tools->on("read_file", [this](const std::string&, const Json&) {
    agent().request_cancel();
    return std::string("file text");
  });
  set_config([](Config& c) { c.permission_mode = "auto"; });
  script().push(ScriptedTurn::calls({call("a", "read_file", {{"path", "f"}}),
                                     call("b", "run_command", {{"command", "ls"}}),
                                     call("c", "read_file", {{"path", "g"}})}));
  agent().run_task("x");
  EXPECT_EQ(tools->dispatched(), std::vector<std::string>{"read_file"});
  auto results = script().tool_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(contents(results[0]),
            (std::vector<std::string>{"file text", std::string(NOT_RUN_INTERRUPTED),
                                      std::string(NOT_RUN_INTERRUPTED)}));
  EXPECT_EQ(last_finish()["note"], "interrupted");
  EXPECT_EQ(script().turns().size(), 1u);
}

TEST_F(LoopTest, CancelWhileSubAgentsRunSkipsTheOtherCalls) {
  subagents->body = [this](const TaskContext& ctx, const std::vector<ToolCall>& calls) {
    agent().request_cancel();
    EXPECT_TRUE(ctx.cancelled());  // sub-agents see the same flag
    std::vector<ToolOutcome> out;
    for (const auto& c : calls) out.push_back({c.id, "partial report", false});
    return out;
  };
  script().push(ScriptedTurn::calls({call("t", "task"), call("r", "read_file")}));
  agent().run_task("x");
  auto results = script().tool_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(contents(results[0]),
            (std::vector<std::string>{"partial report", std::string(NOT_RUN_INTERRUPTED)}));
  EXPECT_EQ(last_finish()["note"], "interrupted");
}

TEST_F(LoopTest, ACancelBeforeTheTaskIsCleared) {
  agent().request_cancel();
  script().push(ScriptedTurn::text("fine"));
  agent().run_task("x");
  EXPECT_EQ(last_finish()["ok"], true);
  EXPECT_FALSE(agent().cancel_requested());
}

TEST_F(LoopTest, ErrorAfterToolCallsStillAnswersThem) {
  tools->on("read_file", [](const std::string&, const Json&) -> std::string {
    throw std::logic_error("handler bug");
  });
  script().push(ScriptedTurn::calls({call("a", "read_file", {{"path", "f"}})}));
  script().push(ScriptedTurn::fail(std::runtime_error("bad request")));
  EXPECT_THROW(agent().run_task("x"), std::runtime_error);
  auto results = script().tool_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0][0].content, "ERROR while running read_file: handler bug");
  EXPECT_TRUE(unanswered_calls(session->saved_messages()).empty());
}

// Several threads poke the agent while tasks run: the cancel flag, the UI
// (whose status may come from any thread) and saves must stay race-free.
TEST_F(LoopTest, CancelAndUiFromOtherThreadsWhileTasksRun) {
  subagents->body = [](const TaskContext& ctx, const std::vector<ToolCall>& calls) {
    std::vector<ToolOutcome> out;
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < calls.size(); ++i)
      pool.emplace_back([&ctx, i] { ctx.ui.status("sub-agent " + std::to_string(i)); });
    for (auto& t : pool) t.join();
    for (const auto& c : calls) out.push_back({c.id, "r", false});
    return out;
  };
  script().push(ScriptedTurn::calls({call("t1", "task"), call("t2", "task"), call("r", "read_file")}));
  script().set_repeat_last(true);
  RecordingUI other;
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> done{false};
    std::thread poker([&] {
      while (!done) {
        agent().set_ui(round % 2 ? ui : other);
        (void)agent().cancel_requested();
        std::this_thread::sleep_for(1ms);
      }
    });
    std::atomic<bool> finished{false};
    std::thread canceller([&] {
      // Until the task has ended: a cancel that lands before run_task
      // clears the flag would otherwise be lost.
      while (!finished) {
        std::this_thread::sleep_for(5ms);
        agent().request_cancel();
      }
    });
    agent().run_task("x");
    finished = true;
    canceller.join();
    done = true;
    poker.join();
  }
  EXPECT_TRUE(unanswered_calls(session->saved_messages()).empty());
  EXPECT_EQ(session->save_count(), 3);
}

// ---- ordering of task calls -------------------------------------------------------------

TEST_F(LoopTest, TaskCallsRunFirstThenTheOthersInOrder) {
  std::vector<std::string> order;
  std::mutex mu;
  subagents->body = [&](const TaskContext&, const std::vector<ToolCall>& calls) {
    std::vector<ToolOutcome> out;
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {  // finishing order
      std::lock_guard lock(mu);
      order.push_back("task " + it->id);
      out.push_back({it->id, "report " + it->id, false});
    }
    return out;
  };
  tools->on("read_file", [&](const std::string&, const Json& in) {
    std::lock_guard lock(mu);
    order.push_back("read " + in.value("path", std::string()));
    return std::string("text");
  });
  script().push(ScriptedTurn::calls({call("r1", "read_file", {{"path", "a"}}),
                                     call("t1", "task", {{"description", "one"}}),
                                     call("r2", "read_file", {{"path", "b"}}),
                                     call("t2", "task", {{"description", "two"}})}));
  script().push(ScriptedTurn::text("done"));
  agent().run_task("x");
  ASSERT_EQ(subagents->batches().size(), 1u);
  EXPECT_EQ(subagents->batches()[0].size(), 2u);
  EXPECT_EQ(order, (std::vector<std::string>{"task t2", "task t1", "read a", "read b"}));
  auto results = script().tool_results();
  ASSERT_EQ(results.size(), 1u);
  std::vector<std::string> ids;
  for (const auto& r : results[0]) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"t2", "t1", "r1", "r2"}));
}

// ---- one prompt ---------------------------------------------------------------------------

TEST_F(LoopTest, BlockedPromptReachesNeitherModelNorSession) {
  hooks->block_prompt("no secrets");
  agent().run_task("x");
  EXPECT_EQ(statuses("yellow"), std::vector<std::string>{"prompt blocked by hook: no secrets"});
  EXPECT_EQ(last_finish()["note"], "blocked by UserPromptSubmit hook");
  EXPECT_TRUE(script().user_texts().empty());
  EXPECT_EQ(session->save_count(), 0);
}

TEST_F(LoopTest, PendingContextPeerMessagesAndHookTextPrefixThePrompt) {
  hooks->set_text("UserPromptSubmit", "hook says hi");
  peers->inbox = {"[message from peer agent 'cli-7e']\nping"};
  agent().add_pending_context("earlier");
  script().push(ScriptedTurn::text("ok"));
  agent().run_task("do it");
  ASSERT_EQ(script().user_texts().size(), 1u);
  EXPECT_EQ(script().user_texts()[0],
            "[context]\nearlier\n\n[message from peer agent 'cli-7e']\nping\nhook says hi\n"
            "[/context]\n\ndo it");
  EXPECT_TRUE(agent().pending_context().empty());
  EXPECT_EQ(peers->log(), (std::vector<std::string>{"register", "drain", "status busy",
                                                    "status idle"}));
  auto vars = hooks->runs()[0].vars;
  EXPECT_EQ(vars, (HookVariables{{"KESTROVE_PROMPT", "do it"}, {"KESTROVE_SESSION", session->id()}}));
}

TEST_F(LoopTest, ImagesNeedAVisionModel) {
  script().push(ScriptedTurn::text("ok"));
  agent().run_task("look", {"a.png", "b.png"});  // the default model takes images
  EXPECT_EQ(script().user_images().back(), (std::vector<std::string>{"a.png", "b.png"}));

  set_config([](Config& c) { c.model = "plain-text-model"; });
  script().push(ScriptedTurn::text("ok"));
  agent().run_task("look", {"a.png", "b.png"});
  EXPECT_TRUE(script().user_images().back().empty());
  EXPECT_EQ(statuses("yellow"),
            std::vector<std::string>{"plain-text-model is text-only — 2 image(s) ignored. Use a "
                                     "cloud model (e.g. /model kimi-k3) for images."});
  EXPECT_EQ(script().calls()[0], "add_user_multimodal");
}

// ---- the sketch rule ---------------------------------------------------------------------

TEST(WantsSketch, Table) {
  struct Case {
    const char* prompt;
    bool want;
  } cases[] = {
      {"Sketch the layout before you build it", true},
      {"sketch it for my approval", true},
      {"SKETCH what you UNDERSTAND", true},
      {"sketch a logo", false},
      {"show me what you understand first", true},
      {"show what you understand", false},
      {"show me the code before approving", false},
      {"fix the bug", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wants_sketch(c.prompt), c.want) << c.prompt;
}

TEST_F(LoopTest, SketchAnsweredInProseBecomesAnArtifact) {
  script().push(ScriptedTurn::text("## Plan <v2> & more\nstep one"));
  agent().run_task("sketch your plan before approval");
  EXPECT_NE(script().user_texts()[0].find("[SYSTEM: The user asked for a sketch"),
            std::string::npos);
  auto reqs = artifacts->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].title, "Sketch — Plan <v2> & more");
  EXPECT_EQ(reqs[0].type, "html");
  EXPECT_TRUE(reqs[0].key.starts_with("sketch-"));
  EXPECT_EQ(reqs[0].key.size(), std::string("sketch-20250101-120000").size());
  EXPECT_NE(reqs[0].content.find("<pre>## Plan &lt;v2&gt; &amp; more\nstep one</pre>"),
            std::string::npos);
  EXPECT_NE(reqs[0].content.find("<title>Plan &lt;v2&gt; &amp; more</title>"), std::string::npos);
  EXPECT_EQ(ui.count("artifact"), 1u);
}

TEST_F(LoopTest, SketchAnsweredWithAnArtifactMakesNoOther) {
  script().push(ScriptedTurn::calls(
      {call("a", "artifact", {{"action", "create"}, {"id", "plan"}, {"title", "My plan"}})}));
  script().push(ScriptedTurn::text("Here it is."));
  agent().run_task("sketch your understanding first");
  auto reqs = artifacts->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].key, "plan");
}

TEST(SketchPage, EscapesInOrderAndHoldsTheWholeText) {
  std::string page = sketch_page("a<b", "x & <y> &amp;");
  EXPECT_NE(page.find("<title>a&lt;b</title>"), std::string::npos);
  EXPECT_NE(page.find("<pre>x &amp; &lt;y&gt; &amp;amp;</pre>"), std::string::npos);
  EXPECT_NE(page.find("charset=\"utf-8\""), std::string::npos);
  EXPECT_NE(page.find("#0d1117"), std::string::npos);
}

}  // namespace
}  // namespace kestrove::engine::loop_test
