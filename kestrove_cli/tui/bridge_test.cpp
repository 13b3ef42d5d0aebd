// ctest-label: tui.bridge
// ctest-label: tui.dialogs
// The agent's blocking questions as dialogs of the running application:
// answered locally, answered first by a remote surface (the dialog closes),
// refused by a stop, and shielded from keys typed just before they appear;
// and the pickers, the rule editor and the rewind as the commands and keys
// of the application open them.
#include "kestrove_cli/tui/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/engine/permissions.hpp"
#include "kestrove_cli/link/code_session.hpp"
#include "kestrove_cli/termkit/pilot.hpp"
#include "kestrove_cli/tui/approval_race.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scripted_adapter.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using engine::AskAnswer;
using engine::Json;

class RecordingLink : public ApprovalLink {
 public:
  std::shared_ptr<link::PendingApproval> enter(const std::string& id) override {
    std::lock_guard lock(mu);
    last_id = id;
    return table.insert(id);
  }
  void remove(const std::string& id) override { table.remove(id); }
  void activity(const std::string& kind, const Json& payload) override {
    std::lock_guard lock(mu);
    sent.push_back({kind, payload});
  }
  void set_status(const std::string& status) override {
    std::lock_guard lock(mu);
    statuses.push_back(status);
  }
  bool answer(bool allow, const Json* answers = nullptr) {
    std::string id;
    {
      std::lock_guard lock(mu);
      id = last_id;
    }
    auto rec = table.find(id);
    return rec && rec->answer(allow, answers);
  }
  std::mutex mu;
  link::ApprovalTable table;
  std::string last_id;
  std::vector<std::pair<std::string, Json>> sent;
  std::vector<std::string> statuses;
};

struct App {
  std::unique_ptr<KestroveApp> app;
  std::unique_ptr<termkit::Pilot> pilot;

  explicit App(std::chrono::milliseconds grace = 0ms) {
    engine::ConfigOptions o;
    o.model = "kimi-k3";
    o.cwd = testing::make_dir("project").string();
    o.permission_mode = "default";
    TuiServices s;
    s.build_agent = [](engine::SharedConfig& c, engine::AgentUI& ui) -> std::unique_ptr<engine::Agent> {
      auto a = std::make_unique<testing::ScriptedAdapter>();
      a->push(testing::ScriptedTurn::text("ok"));
      a->set_repeat_last(true);
      return std::make_unique<engine::Agent>(c, ui, std::move(a));
    };
    s.dialog_grace = grace;
    app = std::make_unique<KestroveApp>(engine::Config(o), std::move(s));
    pilot = std::make_unique<termkit::Pilot>(*app, 110, 34);
  }
  ~App() { pilot.reset(); }
  engine::AgentUI& ui() { return app->agent_slot()->ui(); }
  // The waits end on what they wait for; the limits only stop a broken
  // test, and are long because the suite runs on a loaded machine.
  std::string wait_for(const std::string& text, bool present = true) {
    std::string s;
    const auto until = std::chrono::steady_clock::now() + 30s;
    do {
      s = pilot->screen();
      if ((s.find(text) != std::string::npos) == present) return s;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
    return s;
  }
  bool wait_dialogs(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    do {
      if (pilot->ui([&] { return app->open_approvals(); }) == n) return true;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  // Waits until the agent has taken n prompts and is idle again.
  bool wait_turns_done(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    do {
      if (pilot->ui([&] { return !app->busy() && app->agent()->user_turns().size() == n; })) return true;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  // Asks from a worker thread, as the agent does.
  template <class F>
  auto ask(F&& f) {
    auto fut = std::async(std::launch::async, std::forward<F>(f));
    EXPECT_TRUE(wait_dialogs(1));
    return fut;
  }
};

TEST(Bridge, ASurfaceAnswersFirstAndTheLocalDialogCloses) {
  App a;
  auto link = std::make_shared<RecordingLink>();
  a.pilot->ui([&] { a.app->set_approval_link(link); });
  auto got = a.ask([&] { return a.ui().confirm("run command", "make test"); });
  std::string s = a.wait_for("Permission needed");
  EXPECT_NE(s.find("run command: make test"), std::string::npos) << s;
  ASSERT_TRUE(link->answer(true));
  EXPECT_TRUE(got.get());
  s = a.wait_for("Permission needed", false);
  EXPECT_EQ(s.find("Permission needed"), std::string::npos) << s;
  EXPECT_TRUE(a.wait_dialogs(0));
  EXPECT_EQ(link->statuses, (std::vector<std::string>{"needs_input", "working"}));
  ASSERT_EQ(link->sent.size(), 1u);
  EXPECT_EQ(link->sent[0].second["summary"], "Approve: run command");

  // The diff dialog: the request names "apply change" with the title.
  auto diff = a.ask([&] { return a.ui().confirm_diff("a.txt", "@@ -1 +1 @@\n-a\n+b\n"); });
  s = a.wait_for("Proposed change — a.txt");
  ASSERT_TRUE(link->answer(false));
  EXPECT_FALSE(diff.get());
  EXPECT_TRUE(a.wait_dialogs(0));
  EXPECT_EQ(link->sent[1].second["action"], "apply change");
  EXPECT_EQ(link->sent[1].second["detail"], "a.txt");

  // A remote answer to a question without answers is an empty list; its
  // summary is the first question's text.
  const Json qs = Json::parse(R"([{"question": "Pick one", "options": ["A", "B"]}])");
  auto q = a.ask([&] { return a.ui().ask(qs); });
  a.wait_for("Pick one");
  ASSERT_TRUE(link->answer(true));
  EXPECT_TRUE(q.get().empty());
  EXPECT_EQ(link->sent[2].second["kind"], "choice");
  EXPECT_EQ(link->sent[2].second["summary"], "Pick one");
  EXPECT_EQ(link->sent[2].second["questions"], qs);
  // ...and with answers, those.
  auto q2 = a.ask([&] { return a.ui().ask(qs); });
  const Json remote = Json::parse(R"([{"question": "Pick one", "answers": ["B"]}])");
  ASSERT_TRUE(link->answer(true, &remote));
  EXPECT_EQ(q2.get(), (std::vector<AskAnswer>{{"Pick one", {"B"}}}));
}

TEST(Bridge, LocalAnswersWinAndALateSurfaceAnswerIsIgnored) {
  App a;
  auto link = std::make_shared<RecordingLink>();
  a.pilot->ui([&] { a.app->set_approval_link(link); });
  auto got = a.ask([&] { return a.ui().confirm("run command", "ls"); });
  a.wait_for("Permission needed");
  a.pilot->press("n");
  EXPECT_FALSE(got.get());
  EXPECT_FALSE(link->answer(true));

  // The question dialog, answered with keys.
  const Json qs = Json::parse(R"([{"question": "Which?", "header": "Pick", "options": ["A", "B"]},
                                   {"question": "More?", "multiSelect": true, "options": ["X", "Y"]}])");
  auto q = a.ask([&] { return a.ui().ask(qs); });
  std::string s = a.wait_for("▣ Pick");
  a.pilot->press("2");
  s = a.wait_for("▣ Q2");
  a.pilot->press({"1", "enter"});
  EXPECT_EQ(q.get(), (std::vector<AskAnswer>{{"Which?", {"B"}}, {"More?", {"X"}}}));
  EXPECT_EQ(link->sent.back().second["summary"], "Which?");

  // Escape cancels: an empty list. A question list without questions
  // answers at once, with no dialog and no request.
  auto c = a.ask([&] { return a.ui().ask(qs); });
  a.wait_for("▣ Pick");
  a.pilot->press("escape");
  EXPECT_TRUE(c.get().empty());
  const std::size_t sent = link->sent.size();
  EXPECT_TRUE(a.ui().ask(Json::array()).empty());
  EXPECT_TRUE(a.ui().ask(Json::object()).empty());
  EXPECT_EQ(link->sent.size(), sent);
}

TEST(Bridge, AStopRefusesTheWaitingQuestionAndClosesItsDialog) {
  App a;
  auto yes = a.ask([&] { return a.ui().confirm("run command", "sleep 9"); });
  a.pilot->ui([&] { a.app->_interrupt(); });
  EXPECT_FALSE(yes.get());
  EXPECT_TRUE(a.wait_dialogs(0));
  const Json qs = Json::parse(R"([{"question": "Which?", "options": ["A"]}])");
  auto q = a.ask([&] { return a.ui().ask(qs); });
  a.pilot->ui([&] { a.app->_interrupt(); });
  EXPECT_TRUE(q.get().empty());
  std::string s = a.wait_for("Which?", false);
  EXPECT_EQ(s.find("Which?"), std::string::npos) << s;
}

TEST(Bridge, ARefusalLeavesALineAStopDoesNot) {
  App a;
  auto no = a.ask([&] { return a.ui().confirm("run command", "rm -rf build\nsecond line"); });
  a.wait_for("Permission needed");
  a.pilot->press("n");
  EXPECT_FALSE(no.get());
  std::string s = a.wait_for("Denied: run command — rm -rf build");
  EXPECT_NE(s.find("Denied: run command — rm -rf build"), std::string::npos) << s;
  EXPECT_EQ(s.find("second line"), std::string::npos) << s;

  auto rejected = a.ask([&] { return a.ui().confirm_diff("a.txt", "--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y\n"); });
  a.wait_for("Apply  (a)");
  a.pilot->press("r");
  EXPECT_FALSE(rejected.get());
  s = a.wait_for("Rejected the change to a.txt");
  EXPECT_NE(s.find("Rejected the change to a.txt"), std::string::npos) << s;

  // A stop refuses too, but nobody said no: no line.
  auto stopped = a.ask([&] { return a.ui().confirm("run command", "sleep 9"); });
  a.wait_for("sleep 9");
  a.pilot->ui([&] { a.app->_interrupt(); });
  EXPECT_FALSE(stopped.get());
  EXPECT_TRUE(a.wait_dialogs(0));
  s = a.pilot->screen();
  EXPECT_EQ(s.find("Denied: run command — sleep 9"), std::string::npos) << s;
}

TEST(Bridge, ALetterTypedJustBeforeTheDialogAppearsDoesNotAnswerIt) {
  // A grace far longer than the key takes to arrive, even on a loaded
  // machine; the wait past it below is a lower bound and always holds.
  constexpr auto grace = 2s;
  App a(grace);
  const auto asked = std::chrono::steady_clock::now();
  auto got = a.ask([&] { return a.ui().confirm("run command", "rm -rf build"); });
  a.pilot->press("y");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got.wait_for(0ms), std::future_status::timeout) << "a key within the grace answered the dialog";
  EXPECT_EQ(a.pilot->ui([&] { return a.app->open_approvals(); }), 1u);
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + grace + 50ms);
  EXPECT_LT(asked, std::chrono::steady_clock::now() - grace);
  a.pilot->press("y");
  EXPECT_TRUE(got.get());
}

TEST(AppDialogs, ModeAndModelPickersSetWhatIsChosen) {
  App a;
  a.pilot->ui([&] { a.app->_handle_slash("/mode"); });
  std::string s = a.wait_for("Approval mode");
  EXPECT_NE(s.find("● default  · prompt before each side-effecting action"), std::string::npos) << s;
  a.pilot->press({"down", "enter"});
  s = a.wait_for("⏵⏵ accept edits mode on");
  EXPECT_EQ(a.app->config().snapshot().permission_mode, "acceptEdits");
  EXPECT_EQ(s.find("Approval mode"), std::string::npos) << s;

  a.pilot->ui([&] { a.app->_handle_slash("/model"); });
  s = a.wait_for("Select a model");
  EXPECT_NE(s.find("● kimi-k3  · "), std::string::npos) << s;
  a.pilot->press("escape");
  a.wait_for("Select a model", false);
  EXPECT_EQ(a.app->config().snapshot().model, "kimi-k3");
  a.pilot->ui([&] { a.app->_handle_slash("/model"); });
  a.wait_for("Select a model");
  a.pilot->press({"home", "enter"});
  s = a.wait_for("Select a model", false);
  EXPECT_NE(a.app->config().snapshot().model, "kimi-k3");
  EXPECT_EQ(a.app->config().snapshot().model, engine::available_models().front());
}

TEST(AppDialogs, TheRuleEditorWritesAndTheAgentReloadsOnClose) {
  App a;
  a.pilot->ui([&] { a.app->_handle_slash("/permissions"); });
  std::string s = a.wait_for("No rules yet. Add one above.");
  a.pilot->type("scope project");
  a.pilot->press("enter");
  a.pilot->type("deny run_command(rm*)");
  a.pilot->press("enter");
  s = a.wait_for("deny  run_command(rm*)  · project");
  a.pilot->press("escape");
  s = a.wait_for("Permissions —", false);
  EXPECT_EQ(s.find("Permissions —"), std::string::npos) << s;
  const auto cwd = a.app->config().snapshot().cwd;
  EXPECT_EQ(engine::read_scope_permissions("project", cwd).deny, std::vector<std::string>{"run_command(rm*)"});
  // The rules the agent reloads on close now refuse the command outright.
  EXPECT_EQ(engine::decide("default", "run_command", Json{{"command", "rm -rf x"}}, {},
                           engine::load_permission_rules(cwd).deny),
            engine::Decision::deny);
}

TEST(AppDialogs, DoubleEscapeRewindsToAChosenPrompt) {
  App a;
  std::size_t n = 0;
  for (const char* p : {"first prompt", "second prompt"}) {
    a.pilot->type(p);
    a.pilot->press("enter");
    ASSERT_TRUE(a.wait_turns_done(++n)) << p;
  }
  a.wait_for("second prompt");
  a.pilot->press({"escape", "escape"});
  std::string s = a.wait_for("Rewind to a message");
  ASSERT_NE(s.find("Rewind to a message"), std::string::npos) << s;
  const auto two = s.find("#2  second prompt"), one = s.find("#1  first prompt");
  ASSERT_NE(two, std::string::npos) << s;
  EXPECT_LT(two, one);
  a.pilot->press("enter");
  s = a.wait_for("Rewind to a message", false);
  EXPECT_EQ(a.pilot->ui([&] { return a.app->prompt().text(); }), "second prompt");
  const auto turns = a.pilot->ui([&] { return a.app->agent()->user_turns(); });
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].text, "first prompt");
  // The view shows the conversation that remains.
  EXPECT_NE(s.find("first prompt"), std::string::npos) << s;
  EXPECT_EQ(s.find("#1"), std::string::npos) << s;
}

// A pasted image outlives its turn, so a rewind to that prompt attaches it
// again and the resend carries it; one that is gone is named as lost.
TEST(AppDialogs, RewindBringsBackAPastedImage) {
  const fs::path bin = testing::make_dir("clipbin");
  testing::write_text(bin / "xclip", "#!/bin/sh\nprintf 'PNGBYTES'\n");
  fs::permissions(bin / "xclip", fs::perms::owner_all);
  testing::ScopedEnv env("PATH", bin.string() + ":" + std::getenv("PATH"));
  env.unset("WAYLAND_DISPLAY");
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "file gone" : "file kept");
    App a;
    a.pilot->press("ctrl+v");
    a.wait_for("📎 attached: #1 kestrove-clip-");
    const std::string pasted = a.pilot->ui([&] { return a.app->composer_state().pending_images.at(0); });
    a.pilot->type("what is this");
    a.pilot->press("enter");
    ASSERT_TRUE(a.wait_turns_done(1));
    ASSERT_TRUE(fs::exists(pasted));
    if (lost) fs::remove(pasted);
    a.pilot->press({"escape", "escape"});
    a.wait_for("Rewind to a message");
    a.pilot->press("enter");
    std::string s = a.wait_for("Rewind to a message", false);
    if (lost) {
      s = a.wait_for("Couldn't restore 1 image of that message");
      EXPECT_NE(s.find("Couldn't restore 1 image of that message — attach again before resending."),
                std::string::npos) << s;
      EXPECT_TRUE(a.pilot->ui([&] { return a.app->composer_state().pending_images; }).empty());
      continue;
    }
    EXPECT_EQ(a.pilot->ui([&] { return a.app->composer_state().pending_images; }), std::vector<std::string>{pasted});
    a.pilot->press("enter");  // resend as it was
    ASSERT_TRUE(a.wait_turns_done(1));
    auto* adapter = dynamic_cast<testing::ScriptedAdapter*>(&a.app->agent()->adapter());
    ASSERT_NE(adapter, nullptr);
    const auto images = adapter->user_images();
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[1], std::vector<std::string>{pasted});
    EXPECT_EQ(s.find("Couldn't restore"), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace kestrove::tui
