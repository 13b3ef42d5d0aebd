// ctest-label: tui.commands
// The slash commands inside the application, driven in memory: the busy
// and idle dispatch, modes, skills over custom commands, /copy through a
// fake clipboard program, Ctrl+C, /schedule and its firing, /version
// against a stand-in feed, /mouse and /skills new.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "kestrove_cli/account/device.hpp"
#include "kestrove_cli/agents/scheduler.hpp"
#include "kestrove_cli/engine/session.hpp"
#include "kestrove_cli/termkit/pilot.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"
#include "kestrove_cli/tui/pilot_app_test_support.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The application as the commands see it: 120 by 40, the mouse on, and a
// cancelled turn passes the gate.
struct App : testing_support::PilotApp {
  explicit App(TuiServices s = {}) : PilotApp({120, 40, true, true}, std::move(s)) {}
  void run(const std::string& line) {
    p().type(line);
    p().press("enter");
  }
  std::string mode() { return app->config().snapshot().permission_mode; }
  bool has(const std::string& s) {
    const std::string screen = wait_for(s);
    const bool ok = screen.find(s) != std::string::npos;
    if (!ok) ADD_FAILURE() << "missing: " << s << "\n" << screen;
    return ok;
  }
};

TEST(CommandsApp, BusyAndIdleDispatch) {
  App a;
  a.start();
  a.run("/nosuch thing");
  EXPECT_TRUE(a.has("Unknown command: /nosuch  (try /help)"));

  a.gate = false;
  a.run("work slowly");
  ASSERT_TRUE(a.wait_until([&] { return a.app->busy(); }));
  // Refused while busy: built-ins, and names that match nothing.
  for (const char* line : {"/clear", "/copy", "/schedule list", "/nosuch2"}) {
    a.p().ui([&] { a.app->log().clear(); });
    a.p().ui([&] { a.app->_handle_slash(line); });
    EXPECT_TRUE(a.has("Busy — finish the current task first.")) << line;
  }
  // The any-time group runs.
  a.p().ui([&] { a.app->_handle_slash("/cwd"); });
  EXPECT_TRUE(a.has(a.project.string().substr(0, 40)));
  a.p().ui([&] { a.app->_handle_slash("/scroll natural"); });
  EXPECT_TRUE(a.has("Scroll: natural"));
  a.p().ui([&] { a.app->_handle_slash("/unattended"); });
  EXPECT_EQ(a.mode(), "bypassPermissions");
  a.p().ui([&] { a.app->_handle_slash("/unattended stop"); });
  EXPECT_EQ(a.mode(), "auto");
  a.p().ui([&] { a.app->_handle_slash("/help"); });
  EXPECT_TRUE(a.has("/quit"));
  a.gate = true;
  ASSERT_TRUE(a.idle());
}

// /compact ends with the inline front end's result line.
TEST(CommandsApp, CompactSaysWhatItDid) {
  App a;
  a.start();
  a.p().ui([&] { a.adapter->push_compact_result(4); });
  a.run("/compact");
  EXPECT_TRUE(a.has("compacted 4 earlier messages"));
  ASSERT_TRUE(a.idle());
  a.run("/compact");
  EXPECT_TRUE(a.has("nothing to compact yet"));
  ASSERT_TRUE(a.idle());
  // A summary request that failed is a failure, not an empty conversation.
  a.p().ui([&] {
    a.app->log().clear();
    a.adapter->set_compaction_failure("HTTP 400: context too long");
  });
  a.run("/compact");
  EXPECT_TRUE(a.has("compact failed: HTTP 400: context too long"));
  EXPECT_EQ(a.wait_for("").find("nothing to compact yet"), std::string::npos);
  ASSERT_TRUE(a.idle());
}

// A stopped /compact ends its summary request and says nothing more; the
// next one is neither held up nor short of what the stopped one left.
TEST(CommandsApp, AStoppedCompactChangesNothingAndHoldsNothingUp) {
  App a;
  a.start();
  a.adapter->compaction_waits = true;
  a.p().ui([&] { a.adapter->push_compact_result(4); });
  a.gate = false;
  a.run("/compact");
  ASSERT_TRUE(a.wait_until([&] { return a.adapter->compactions_started.load() == 1; }));
  a.p().press("escape");
  EXPECT_TRUE(a.has("Interrupting… (finishing the current step)"));
  ASSERT_TRUE(a.idle());
  ASSERT_TRUE(a.wait_until([&] { return a.adapter->compactions_ended.load() == 1; }));
  a.gate = true;
  a.run("/compact");
  EXPECT_TRUE(a.has("compacted 4 earlier messages"));
  ASSERT_TRUE(a.idle());
  const std::string screen = a.wait_for("");
  EXPECT_EQ(screen.find("nothing to compact yet"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("compact failed"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("compacted 4"), screen.rfind("compacted 4")) << screen;
}

TEST(CommandsApp, ModesAndUnattendedWords) {
  App a;
  a.start();
  a.run("/MODE plan");
  EXPECT_EQ(a.mode(), "plan");
  a.run("/mode Plan");
  EXPECT_TRUE(a.has("Modes: default, acceptEdits, plan, auto, unattended"));
  EXPECT_EQ(a.mode(), "plan");
  a.run("/mode unattended");
  EXPECT_EQ(a.mode(), "bypassPermissions");
  // Without a name the picker over the four cycle modes; a choice is set.
  // (Called directly: typed, the menu's first match would run.)
  a.p().ui([&] { a.app->_handle_slash("/mode"); });
  EXPECT_TRUE(a.has("Approval mode"));
  a.p().press("enter");
  a.wait_for("Approval mode", false);
  EXPECT_EQ(a.mode(), "default");
  a.p().ui([&] { a.app->_handle_slash("/model"); });
  EXPECT_TRUE(a.has("● kimi-k3"));
  a.p().press("escape");
  a.wait_for("● kimi-k3", false);
  EXPECT_EQ(a.app->config().snapshot().model, "kimi-k3");
  // An id no list knows is still used, with a word that it is unknown; a
  // listed one switches without that word.
  const std::string unknown = "bogus-model is not a known model — it will be sent as given.";
  a.p().ui([&] { a.app->_handle_slash("/model bogus-model"); });
  EXPECT_TRUE(a.has(unknown));
  EXPECT_EQ(a.app->config().snapshot().model, "bogus-model");
  a.p().ui([&] { a.app->log().clear(); });
  a.p().ui([&] { a.app->_handle_slash("/model kimi-k3"); });
  ASSERT_TRUE(a.wait_until([&] { return a.app->config().snapshot().model == "kimi-k3"; }));
  a.wait_for("kimi-k3");
  EXPECT_EQ(a.wait_for(unknown, false).find(unknown), std::string::npos);
  a.run("/mode auto");
  // The rule editor opens; closing it reloads the rules.
  a.p().ui([&] { a.app->_handle_slash("/perms"); });
  EXPECT_TRUE(a.has("add-scope: "));
  a.p().press("escape");
  a.wait_for("add-scope: ", false);
  a.run("/unattended of");
  EXPECT_TRUE(a.has("Usage: /unattended [on | off]"));
  EXPECT_EQ(a.mode(), "auto");
}

TEST(CommandsApp, SkillBeatsCustomCommandOfTheSameName) {
  App a;
  testing::write_text(a.project / ".kestrove/skills/lint/SKILL.md",
                      "---\nname: lint\ndescription: tidy code\n---\nRun the linter.\n");
  testing::write_text(a.project / ".kestrove/commands/lint.md", "CUSTOM $ARGUMENTS");
  testing::write_text(a.project / ".kestrove/commands/hello.md", "Say hello to $ARGUMENTS");
  a.start();
  a.run("/LINT src/");
  ASSERT_TRUE(a.idle());
  ASSERT_TRUE(a.wait_until([&] { return a.adapter->user_texts().size() == 1; }));
  const std::string first = a.adapter->user_texts()[0];
  EXPECT_EQ(first.rfind("Apply the 'lint' skill.\n\n", 0), 0u) << first;
  EXPECT_NE(first.find("Run the linter."), std::string::npos);
  EXPECT_EQ(first.substr(first.size() - 6), "\n\nsrc/");
  a.wait_for("✓ done");
  a.run("/hello world");
  ASSERT_TRUE(a.wait_until([&] { return a.adapter->user_texts().size() == 2; }));
  EXPECT_EQ(a.adapter->user_texts()[1], "Say hello to world");
}

TEST(CommandsApp, CopyHandsTheNewestAnswerToTheClipboard) {
  const fs::path bin = testing::make_dir("bin");
  const fs::path got = testing::home() / "clip.txt";
  testing::write_text(bin / "xclip", "#!/bin/sh\ncat > '" + got.string() + "'\n");
  ::chmod((bin / "xclip").c_str(), 0755);
  testing::ScopedEnv env;
  env.set("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  App a;
  a.start();
  a.run("/copy");
  EXPECT_TRUE(a.has("Nothing to copy yet."));
  a.run("a question");
  ASSERT_TRUE(a.idle());
  a.wait_for("✓ done");
  a.run("/copy");
  EXPECT_TRUE(a.has("✓ copied the assistant message (8 chars) to the clipboard"));
  EXPECT_EQ(testing::read_text(got), "answered");
  a.run("/copy 2");
  EXPECT_TRUE(a.has("✓ copied the user message (10 chars)"));
  EXPECT_EQ(testing::read_text(got), "a question");
  a.run("/copy 0");
  EXPECT_TRUE(a.has("No message #0 (have 2)."));
}

TEST(CommandsApp, CtrlCTwiceExitsWhenIdleAndStopsARun) {
  App a;
  a.start();
  a.gate = false;
  a.run("long job");
  ASSERT_TRUE(a.wait_until([&] { return a.app->busy(); }));
  a.p().press("ctrl+c");
  EXPECT_TRUE(a.has("Interrupting… (finishing the current step)"));
  ASSERT_TRUE(a.idle());
  EXPECT_TRUE(a.p().running());

  a.clock = 2000;
  a.p().press("ctrl+c");
  EXPECT_TRUE(a.has("Press Ctrl+C again to exit."));
  a.clock = 2002;  // too late: arms again
  a.p().press("ctrl+c");
  EXPECT_TRUE(a.p().running());
  a.clock = 2003;
  a.p().press("ctrl+c");
  EXPECT_EQ(a.p().wait_exit(), 0);
}

TEST(CommandsApp, ScheduleAddListRemoveAndFiring) {
  App a;
  a.start();
  a.run("/schedule");
  EXPECT_TRUE(a.has("(none) — /schedule add \"<prompt>\" every 24h"));
  a.run("/schedule add check the build every 2h");
  EXPECT_TRUE(a.has("(every 2h)."));
  a.run("/schedule add \"look in the logs\" soonish");
  EXPECT_TRUE(a.has("Bad schedule: "));
  a.run("/schedule add nothing to split");
  EXPECT_TRUE(a.has("Usage: /schedule add \"<prompt>\" every 24h | in 2h | at <ISO>"));
  a.run("/schedule frob");
  EXPECT_TRUE(a.has("Usage: /schedule add \"<prompt>\" <when> | list | remove <id>"));
  agents::Scheduler s;
  const auto jobs = s.list_jobs(a.project);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].prompt, "check the build");
  a.run("/schedule list");
  EXPECT_TRUE(a.has(jobs[0].id + " [every 120m, in ~119m] check the build"));
  a.run("/schedule remove nosuch");
  EXPECT_TRUE(a.has("No such job."));
  a.run("/schedule remove " + jobs[0].id);
  EXPECT_TRUE(a.has("Removed."));
  EXPECT_TRUE(s.list_jobs(a.project).empty());

  // A due job runs once when the application is idle.
  s.add_job(a.project, "ping the server", "in 1s");
  std::this_thread::sleep_for(1100ms);
  a.p().ui([&] { a.app->_fire_due_schedules(); });
  EXPECT_TRUE(a.has("⏰ scheduled task "));
  ASSERT_TRUE(a.wait_until([&] { return a.adapter->user_texts().size() == 1; }));
  EXPECT_EQ(a.adapter->user_texts()[0], "ping the server");
  ASSERT_TRUE(a.idle());
  a.p().ui([&] { a.app->_fire_due_schedules(); });
  EXPECT_TRUE(s.list_jobs(a.project).empty());
}

// A job file that cannot be used is named when listing, and again when an
// add keeps it aside: never an empty list and a silent move.
TEST(CommandsApp, ADamagedScheduleFileIsNamed) {
  App a;
  a.start();
  const fs::path file = agents::Scheduler::default_file();
  fs::create_directories(file.parent_path());
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  a.run("/schedule");
  EXPECT_TRUE(a.has("(it is not a regular file); the next change"));
  a.run("/schedule add check the build every 2h");
  EXPECT_TRUE(a.has("(every 2h)."));
  EXPECT_TRUE(a.has("kept it as"));
  EXPECT_FALSE(fs::is_fifo(file));
  EXPECT_EQ(agents::Scheduler().list_jobs(a.project).size(), 1u);
}

// A damaged device record found before the screen was up (the naming
// question loads it) is named once the full screen shows.
TEST(CommandsApp, ADamagedDeviceRecordFoundAtStartIsNamed) {
  const fs::path file = account::device_file();
  fs::create_directories(file.parent_path());
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  ASSERT_TRUE(account::load_or_create_device().stored);
  App a;
  a.start();
  EXPECT_TRUE(a.has("(it is not a regular file); kept it as"));
  EXPECT_EQ(account::take_device_notice(), "");
}

TEST(CommandsApp, VersionChecksTheFeed) {
  TuiServices s;
  s.version = "1.2.3";
  s.latest_version = [] { return std::optional<std::string>("1.3.0"); };
  s.is_newer = [](const std::string& r, const std::string& l) { return r > l; };
  s.staged_version = [] { return std::optional<std::string>("1.2.9"); };
  App a(std::move(s));
  a.start();
  a.gate = false;
  a.run("busy now");
  ASSERT_TRUE(a.wait_until([&] { return a.app->busy(); }));
  a.p().ui([&] { a.app->_handle_slash("/version"); });
  EXPECT_TRUE(a.has("Kestrove CLI v1.2.3  ⬆ v1.2.9 downloaded — relaunch (Ctrl+Q) to use it.  (checking feed…)"));
  EXPECT_TRUE(a.has("v1.3.0 available — run `kestrove update`, then relaunch."));
  a.gate = true;
}

TEST(CommandsApp, MouseSkillsNewWorkflowsAndAgents) {
  App a;
  a.start();
  a.run("/mouse");
  EXPECT_TRUE(a.has("Mouse OFF"));
  EXPECT_FALSE(a.app->config().snapshot().mouse);
  EXPECT_FALSE(a.p().driver().mouse());
  EXPECT_NE(testing::read_text(testing::home() / ".kestrove/settings.json").find("\"mouse\": false"),
            std::string::npos);
  a.run("/mouse maybe");
  EXPECT_TRUE(a.has("Usage: /mouse on | off  (no arg toggles)"));
  a.run("/mouse on");
  EXPECT_TRUE(a.p().driver().mouse());

  a.run("/skills new My Skill!");
  const fs::path skill = a.project / ".kestrove/skills/myskill/SKILL.md";
  EXPECT_TRUE(a.has("Created skill → "));
  EXPECT_EQ(testing::read_text(skill).rfind("---\nname: myskill\n", 0), 0u);
  a.run("/skills new myskill");
  EXPECT_TRUE(a.has("SKILL.md already exists."));
  a.run("/skills");
  EXPECT_TRUE(a.has("/myskill [project] — When to use this skill (one line)"));

  a.run("/workflows extra words");
  EXPECT_TRUE(a.has("The model can also run these when you ask to 'orchestrate' / 'run a workflow'."));
  EXPECT_FALSE(a.app->busy());

  a.run("/agents send docs");
  EXPECT_TRUE(a.has("Usage: /agents send <name> <message>"));
  a.run("/agents");
  EXPECT_TRUE(a.has("No other Kestrove agent sessions are reachable."));
}

TEST(CommandsApp, ClearStartsAFreshConversationAndGroundedRebuildsKeepingIt) {
  App a;
  a.start();
  a.run("remember this");
  ASSERT_TRUE(a.idle());
  a.wait_for("✓ done");
  a.run("/grounded");
  EXPECT_TRUE(a.has("Strict grounding: on — I will only assert facts I can source"));
  EXPECT_TRUE(a.app->config().snapshot().grounded);
  EXPECT_EQ(a.p().ui([&] { return a.app->agent()->adapter().dump_messages().size(); }), 2u);
  // A value the command does not take is named and changes nothing (the
  // agent is not rebuilt either: the conversation stays where it is).
  a.run("/grounded maybe");
  EXPECT_TRUE(a.has("Not a /grounded value: maybe — use /grounded on or /grounded off"));
  EXPECT_TRUE(a.app->config().snapshot().grounded);
  a.run("/grounded off");
  EXPECT_TRUE(a.has("Strict grounding: off"));
  EXPECT_FALSE(a.app->config().snapshot().grounded);
  a.run("/scroll natural");
  a.run("/scroll -5");
  EXPECT_TRUE(a.has("Not a /scroll value: -5 — use /scroll natural, /scroll traditional, or /scroll alone to switch"));
  a.run("/scroll");
  EXPECT_TRUE(a.has("Scroll: traditional"));
  testing::write_text(a.project / "one.png", testing::tiny_png());
  a.run("/image " + (a.project / "one.png").string());
  EXPECT_TRUE(a.has("📎 attached: #1 one.png"));
  a.run("/clear");
  EXPECT_TRUE(a.has("Started a fresh conversation"));
  // The staged image goes with the next prompt, and the transcript says so.
  EXPECT_TRUE(a.has("📎 attached: #1 one.png"));
  EXPECT_EQ(a.p().ui([&] { return a.app->agent()->adapter().dump_messages().size(); }), 0u);
  // Typed, these two are completed by the menu, not run.
  a.p().ui([&] { a.app->_handle_slash("/design"); });
  EXPECT_TRUE(a.has("Usage: /design <what to design>"));
  a.p().ui([&] { a.app->_handle_slash("/research"); });
  EXPECT_TRUE(a.has("Usage: /research <question>"));
  a.run("/artifact open");
  EXPECT_TRUE(a.has("Usage: /artifact open <id>"));
}

// /resume with an id: one that names no saved conversation is an error, and
// the conversation, its session and the transcript stay; one that names a
// saved conversation replaces them (the control).
TEST(CommandsApp, ResumeRefusesAnIdThatNamesNoSavedConversation) {
  App a;
  a.start();
  const engine::session::Session saved = engine::session::new_session();
  saved.save({engine::Json{{"role", "user"}, {"content", "remember this"}},
              engine::Json{{"role", "assistant"}, {"content", "remembered"}}},
             "kimi-k3", "fireworks", a.project.string());
  const engine::session::Session empty = engine::session::new_session();
  empty.save({}, "kimi-k3", "fireworks", a.project.string());
  a.run("the conversation now");
  ASSERT_TRUE(a.idle());
  a.wait_for("✓ done");
  const std::string now = a.p().ui([&] { return a.app->agent()->session_id(); });
  auto messages = [&] { return a.p().ui([&] { return a.app->agent()->adapter().dump_messages().size(); }); };
  ASSERT_EQ(messages(), 2u);

  for (const std::string& bad :
       std::vector<std::string>{"no-such-id", "../" + saved.id(), "20990101-000000-abcdef", empty.id()}) {
    SCOPED_TRACE(bad);
    a.run("/resume " + bad);
    EXPECT_TRUE(a.has("Error: no saved conversation in session " + bad));
    EXPECT_EQ(a.p().ui([&] { return a.app->agent()->session_id(); }), now);
    EXPECT_EQ(messages(), 2u);
    EXPECT_TRUE(a.has("the conversation now"));
  }
  // The control: a saved conversation's id replaces the agent, and the
  // transcript is cleared for it.
  a.run("/resume " + saved.id());
  EXPECT_TRUE(a.wait_until([&] { return a.p().ui([&] { return a.app->agent()->session_id(); }) != now; }));
  EXPECT_EQ(a.wait_for("the conversation now", false).find("the conversation now"), std::string::npos);
}

}  // namespace
}  // namespace kestrove::tui
