// ctest-label: link.code
#include "kestrove_cli/link/code_ui.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "kestrove_cli/link/code_events.hpp"
#include "kestrove_cli/link/link_test_support.hpp"
#include "tests/support/recording_ui.hpp"

namespace kestrove::link {
namespace {

// Records what the UI mirrors; diff counts and approval answers scripted.
class FakeSession : public CodeSessionBase {
 public:
  void update(const SessionUpdate& f) override {
    check();
    Json j{{"op", "update"}};
    if (f.status) j["status"] = *f.status;
    if (f.diff_added) j["diff_added"] = *f.diff_added;
    if (f.diff_removed) j["diff_removed"] = *f.diff_removed;
    ops.push_back(j);
  }
  void activity(const std::string& kind, const Json& payload) override {
    check();
    ops.push_back({{"op", "activity"}, {"kind", kind}, {"payload", payload}});
  }
  void message(const std::string& role, const std::string& content, const Json& attachments) override {
    check();
    ops.push_back({{"op", "message"}, {"role", role}, {"content", content}, {"attachments", attachments}});
  }
  account::DiffStats push_diff() override {
    check();
    ops.push_back({{"op", "push_diff"}});
    return diff;
  }
  bool await_approval(const std::string& action, const std::string& detail,
                      std::chrono::milliseconds timeout) override {
    check();
    ops.push_back({{"op", "await_approval"}, {"action", action}, {"detail", detail}, {"timeout_ms", timeout.count()}});
    return decision;
  }

  void check() const {
    if (broken) throw std::runtime_error("link down");
  }

  std::vector<Json> ops;
  account::DiffStats diff;
  bool decision = false;
  bool broken = false;
};

Json activity(const std::string& kind, const Json& payload) {
  return {{"op", "activity"}, {"kind", kind}, {"payload", payload}};
}

TEST(CodeUITest, MirrorsARunAndLeavesTheWrappedUIWhole) {
  testing::RecordingUI base;
  FakeSession session;
  session.diff = {4, 1};
  CodeUI ui(base, session);

  ui.start("kestrove-large", "kestrove", "/src/app", "acceptEdits");
  ui.agent_text("Hel");
  ui.agent_text("lo");
  ui.agent_text_end();
  ui.tool_call("edit_file", "a.txt");
  ui.tool_result("Edited a.txt", 3, false, std::string("Edited a.txt\n+x\n-y\n"));
  ui.tool_call("read_file", "b.txt");
  ui.tool_result("12 lines", 0, false);
  ui.status("compacting", "cyan");
  ui.todos(Json::array({Json{{"content", "t"}, {"status", "pending"}}}));
  ui.finish(true, "done");

  const std::vector<Json> expected = {
      activity("status", {{"msg", "kestrove-large (kestrove) · acceptEdits"}}),
      activity("text", {{"text", "Hel"}}),
      activity("text", {{"text", "lo"}}),
      activity("text", {{"end", true}}),
      {{"op", "message"}, {"role", "assistant"}, {"content", "Hello"}, {"attachments", Json::array()}},
      {{"op", "update"}, {"status", "working"}},
      activity("tool_call", {{"name", "edit_file"}, {"detail", "a.txt"}}),
      activity("tool_result", {{"summary", "Edited a.txt"}, {"extra_lines", 3}, {"is_error", false}}),
      {{"op", "push_diff"}},
      {{"op", "update"}, {"status", "working"}},
      activity("tool_call", {{"name", "read_file"}, {"detail", "b.txt"}}),
      activity("tool_result", {{"summary", "12 lines"}, {"extra_lines", 0}, {"is_error", false}}),
      activity("status", {{"msg", "compacting"}}),
      activity("status", {{"todos", Json::array({Json{{"content", "t"}, {"status", "pending"}}})}}),
      {{"op", "push_diff"}},
      {{"op", "update"}, {"status", "ready_for_review"}},
      activity("done", {{"ok", true}, {"note", "done"}}),
  };
  ASSERT_EQ(session.ops.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(session.ops[i], expected[i]) << i;

  // The wrapped UI saw everything, the full tool output included.
  EXPECT_EQ(base.names(), (std::vector<std::string>{"start", "agent_text", "agent_text", "agent_text_end",
                                                    "tool_call", "tool_result", "tool_call", "tool_result",
                                                    "status", "todos", "finish"}));
  EXPECT_EQ(base.named("tool_result")[0]["full"], "Edited a.txt\n+x\n-y\n");
  EXPECT_EQ(base.named("status")[0]["style"], "cyan");
}

TEST(CodeUITest, EndsOfTurnsAndRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> deltas;
    account::DiffStats diff;
    std::optional<std::string> note;
    std::vector<Json> expected;
  };
  const std::vector<Case> cases = {
      {"blank text sends the end marker only",
       {" ", "\n\t"},
       {0, 0},
       std::nullopt,
       {activity("text", {{"text", " "}}), activity("text", {{"text", "\n\t"}}), activity("text", {{"end", true}}),
        {{"op", "push_diff"}}, {{"op", "update"}, {"status", "completed"}},
        activity("done", {{"ok", false}, {"note", nullptr}})}},
      {"a turn without text",
       {},
       {0, 2},
       "stopped",
       {activity("text", {{"end", true}}), {{"op", "push_diff"}}, {{"op", "update"}, {"status", "ready_for_review"}},
        activity("done", {{"ok", false}, {"note", "stopped"}})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingUI base;
    FakeSession session;
    session.diff = c.diff;
    CodeUI ui(base, session);
    for (const auto& d : c.deltas) ui.agent_text(d);
    ui.agent_text_end();
    ui.finish(false, c.note);
    EXPECT_EQ(session.ops, c.expected);
  }

  // The buffer starts empty again after each turn.
  testing::RecordingUI base;
  FakeSession session;
  CodeUI ui(base, session);
  ui.agent_text("one");
  ui.agent_text_end();
  ui.agent_text("two");
  ui.agent_text_end();
  std::vector<std::string> messages;
  for (const Json& op : session.ops)
    if (op["op"] == "message") messages.push_back(op["content"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"one", "two"}));
}

TEST(CodeUITest, ApprovalsAreAskedOnTheCodeSurfaces) {
  for (bool decision : {true, false}) {
    SCOPED_TRACE(decision);
    testing::RecordingUI base;
    base.set_default_confirm(!decision);  // must not be asked
    FakeSession session;
    session.decision = decision;
    CodeUI ui(base, session);
    EXPECT_EQ(ui.confirm("run_command", "make test"), decision);
    EXPECT_EQ(ui.confirm_diff("src/a.cpp", "--- a\n+++ b\n"), decision);
    EXPECT_EQ(base.count("confirm"), 0u);
    EXPECT_EQ(base.count("confirm_diff"), 0u);
    const auto statuses = base.named("status");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], (Json{{"msg", "awaiting approval on your Code surfaces: run_command — make test"},
                                 {"style", "yellow"}}));
    EXPECT_EQ(statuses[1],
              (Json{{"msg", "awaiting approval on your Code surfaces: change to src/a.cpp"}, {"style", "yellow"}}));
    // Only the approvals reach the session: the notices are not mirrored
    // and the diff is not sent.
    EXPECT_EQ(session.ops,
              (std::vector<Json>{
                  {{"op", "await_approval"}, {"action", "run_command"}, {"detail", "make test"}, {"timeout_ms", 300000}},
                  {{"op", "await_approval"}, {"action", "apply change"}, {"detail", "src/a.cpp"}, {"timeout_ms", 300000}}}));
  }
}

// A stop that comes before the task's approval is asked still reaches it:
// the approval is refused at once, and no surface is asked. The next task's
// approvals wait for their answer again.
// Records the id of each approval asked; safe to read from another thread.
class AskingSession : public FakeSession {
 public:
  void activity(const std::string& kind, const Json& payload) override {
    std::lock_guard lk(mu);
    if (kind == "approval_request") ids.push_back(payload["request_id"]);
  }
  void update(const SessionUpdate&) override {}
  std::vector<std::string> asked() {
    std::lock_guard lk(mu);
    return ids;
  }

 private:
  std::mutex mu;
  std::vector<std::string> ids;
};

TEST(ApprovalTableTest, AStopReachesAnApprovalAboutToBeAsked) {
  ApprovalTable table;
  AskingSession session;
  table.refuse_until_resumed();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(ask_surfaces(session, table, "run_command", "touch M", std::chrono::minutes(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::minutes(1));
  EXPECT_TRUE(session.asked().empty());
  EXPECT_EQ(table.size(), 0u);

  // A new task: its approval waits, and the page's answer is taken; a stop
  // while it waits refuses it.
  table.resume();
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    const std::size_t before = session.asked().size();
    auto answer = std::async(std::launch::async, [&] {
      return ask_surfaces(session, table, "run_command", "touch M", std::chrono::minutes(5));
    });
    ASSERT_TRUE(testing_support::wait_until([&] { return session.asked().size() == before + 1; }));
    if (stop) table.refuse_until_resumed();
    else table.find(session.asked().back())->answer(true);
    EXPECT_EQ(answer.get(), !stop);
  }
}

TEST(CodeUITest, ABrokenLinkNeverStopsTheRun) {
  testing::RecordingUI base;
  base.set_has_thinking(true);
  FakeSession session;
  session.broken = true;
  CodeUI ui(base, session);
  EXPECT_NO_THROW({
    ui.start("m", "p", "/", "default");
    ui.agent_text("x");
    ui.agent_text_end();
    ui.tool_call("write_file", "a");
    ui.tool_result("ok", 0, false);
    ui.status("s");
    ui.todos(Json::array());
    ui.replay({Json{{"role", "user"}, {"content", "hi"}}});
    ui.finish();
  });
  EXPECT_FALSE(ui.confirm("run_command", "x"));
  EXPECT_EQ(base.count("finish"), 1u);
  EXPECT_EQ(base.count("replay"), 1u);

  // Operations it does not mirror are the wrapped UI's own.
  EXPECT_TRUE(ui.has_thinking());
  EXPECT_FALSE(ui.has_file_diff());
  ui.thinking("hmm");
  base.push_ask({{"Q", {"A"}}});
  EXPECT_EQ(ui.ask(Json::array()), (std::vector<engine::AskAnswer>{{"Q", {"A"}}}));
  ui.artifact(Json{{"title", "T"}});
  EXPECT_EQ(base.count("thinking"), 1u);
  EXPECT_EQ(base.count("artifact"), 1u);
}

}  // namespace
}  // namespace kestrove::link
