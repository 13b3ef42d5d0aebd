// ctest-label: engine.loop
// The agent loop's handling of each kind of tool call: the calls it answers
// itself, browser and MCP calls, and built-in tools under the permission
// decision, approval, hooks and checkpoints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/denied_files.hpp"
#include "kestrove_cli/engine/agent_test_support.hpp"

namespace kestrove::engine::loop_test {
namespace {

// Runs one turn of calls, then a closing answer; returns the results the
// adapter received for the calls.
class ToolCallTest : public LoopTest {
 public:
  std::vector<ToolOutcome> run_calls(std::vector<ToolCall> calls, const std::string& mode = "default") {
    set_config([&](Config& c) { c.permission_mode = mode; });
    script().push(ScriptedTurn::calls(std::move(calls)));
    script().push(ScriptedTurn::text("done"));
    agent().run_task("go");
    auto results = script().tool_results();
    return results.empty() ? std::vector<ToolOutcome>{} : results.back();
  }
};

// ---- built-in tools under the permission decision ---------------------------------------

TEST_F(ToolCallTest, PermissionDecisionByModeAndRule) {
  const std::string plan_text =
      "Plan mode: file changes and shell commands are blocked. Do NOT modify anything — research "
      "with read-only tools and produce a concrete, ordered plan for the user to review and "
      "approve.";
  const std::string policy_text =
      "Blocked by permission policy (deny rule or unsafe command). Do not retry it.";
  const std::string declined =
      "User declined this action. Do not retry it; adapt or ask what to do differently.";
  struct Case {
    const char* what;
    std::string mode;
    std::vector<std::string> deny;
    ToolCall call;
    bool answer;  // the user's answer when asked
    bool asked;
    bool ran;
    std::string result;      // when not run
    std::string status;      // an expected status line, or ""
  } cases[] = {
      {"default asks; refused", "default", {}, call("1", "run_command", {{"command", "ls"}}), false,
       true, false, declined, ""},
      {"default asks; approved", "default", {}, call("1", "run_command", {{"command", "ls"}}), true,
       true, true, "", ""},
      {"acceptEdits writes without asking", "acceptEdits", {},
       call("1", "write_file", {{"path", "a.txt"}}), false, false, true, "", ""},
      {"acceptEdits asks for commands", "acceptEdits", {}, call("1", "run_command", {{"command", "ls"}}),
       false, true, false, declined, ""},
      {"auto allows with a notice", "auto", {}, call("1", "run_command", {{"command", "ls"}}), false,
       false, true, "", "auto-approved: run_command ls"},
      {"plan refuses with the plan text", "plan", {}, call("1", "write_file", {{"path", "a.txt"}}),
       true, false, false, plan_text, "blocked: write_file a.txt"},
      {"deny rule wins over bypass", "bypassPermissions", {"run_command"},
       call("1", "run_command", {{"command", "ls"}}), true, false, false, policy_text,
       "blocked: run_command ls"},
      {"a dangerous command asks even in bypass", "bypassPermissions", {},
       call("1", "run_command", {{"command", "rm -rf /"}}), false, true, false, declined, ""},
      {"read-only tools run in plan mode", "plan", {}, call("1", "read_file", {{"path", "a"}}), false,
       false, true, "", ""},
  };
  // The rule lists are read once per agent, so each case runs in its own agent.
  for (const auto& c : cases) {
    Fresh<ToolCallTest> t;
    t.set_config([&](Config& cfg) { cfg.deny = c.deny; });
    t.ui.set_default_confirm(c.answer);
    auto before = t.tools->dispatched().size();
    auto results = t.run_calls({c.call}, c.mode);
    ASSERT_EQ(results.size(), 1u) << c.what;
    EXPECT_EQ(t.ui.count("confirm") > 0, c.asked) << c.what;
    bool ran = t.tools->dispatched().size() > before;
    EXPECT_EQ(ran, c.ran) << c.what;
    if (!c.ran) {
      EXPECT_EQ(results[0].content, c.result) << c.what;
      EXPECT_TRUE(results[0].is_error) << c.what;
      // A refused call shows no result line: the policy's refusal is its
      // status line, and the user's own refusal needs no echo.
      EXPECT_TRUE(t.ui.named("tool_result").empty()) << c.what;
    }
    if (!c.status.empty()) {
      auto st = t.statuses();
      EXPECT_NE(std::find(st.begin(), st.end(), c.status), st.end()) << c.what;
    }
  }
}

// A read-only tool asks nobody and passes no hook, but a deny rule on what
// it reads refuses it in every mode; while it runs, the call's rules are
// there for it to leave covered files out of a listing. Rules of other
// kinds leave it alone.
TEST_F(ToolCallTest, DenyRulesReachReadOnlyToolsWithoutAQuestion) {
  const std::string policy_text =
      "Blocked by permission policy (deny rule or unsafe command). Do not retry it.";
  struct Case {
    std::string mode;
    std::vector<std::string> deny;
    std::string path;
    bool refused;
    bool keeps_out;  // the scope the tool runs in covers secret/t
  } cases[] = {
      {"auto", {"Read(secret/*)"}, "secret/s", true, false},
      {"plan", {"Read(secret/*)"}, "./secret/s", true, false},
      {"default", {"read_file(secret/*)"}, "secret/s", true, false},
      {"bypassPermissions", {"Read(secret/*)"}, "secret/s", true, false},
      {"auto", {"Read(secret/*)"}, "open/s", false, true},
      {"auto", {"Edit(secret/*)", "Bash(cat*)"}, "secret/s", false, false},
  };
  for (const auto& c : cases) {
    Fresh<ToolCallTest> t;
    t.set_config([&](Config& cfg) { cfg.deny = c.deny; });
    bool kept_out = false;
    t.tools->on("read_file", [&](const std::string&, const Json&) {
      DeniedFiles* denied = DeniedFiles::current();
      kept_out = denied != nullptr && denied->keeps_out("secret/t");
      return std::string("contents");
    });
    auto results = t.run_calls({call("1", "read_file", {{"path", c.path}})}, c.mode);
    ASSERT_EQ(results.size(), 1u) << c.mode << " " << c.path;
    EXPECT_EQ(t.ui.count("confirm"), 0) << c.mode;
    const auto runs = t.hooks->runs();
    EXPECT_TRUE(std::none_of(runs.begin(), runs.end(), [](const auto& r) { return !r.tool.empty(); }))
        << c.mode;
    EXPECT_EQ(t.tools->dispatched().empty(), c.refused) << c.mode << " " << c.path;
    if (c.refused) {
      EXPECT_EQ(results[0].content, policy_text) << c.mode;
      EXPECT_TRUE(results[0].is_error);
      auto st = t.statuses();
      EXPECT_NE(std::find(st.begin(), st.end(), "blocked: read_file " + c.path), st.end()) << c.mode;
    } else {
      EXPECT_EQ(results[0].content, "contents") << c.mode;
      EXPECT_EQ(kept_out, c.keeps_out) << c.mode << " " << c.path;
    }
  }
}

// A NUL in a path or command: refused before any rule, hook or question,
// in every mode, with a reason the model can act on; nothing is dispatched.
TEST_F(ToolCallTest, ANulIsRefusedBeforeTheGate) {
  const std::string nul(1, '\0');
  for (const std::string mode : {"default", "auto", "bypassPermissions"}) {
    Fresh<ToolCallTest> t;
    t.ui.set_default_confirm(true);
    const auto results = t.run_calls({call("1", "write_file", {{"path", "Cargo.lock" + nul}}),
                                      call("2", "run_command", {{"command", "touch a" + nul + "x"}})},
                                     mode);
    ASSERT_EQ(results.size(), 2u) << mode;
    for (const ToolOutcome& r : results) {
      EXPECT_TRUE(r.is_error) << mode;
      EXPECT_NE(r.content.find("holds a NUL character"), std::string::npos) << r.content;
    }
    EXPECT_TRUE(t.tools->dispatched().empty()) << mode;
    EXPECT_EQ(t.ui.count("confirm"), 0) << mode;
  }
}

// A switch of mode while a task runs applies to the task's next action, not
// only to the next prompt.
TEST_F(ToolCallTest, ModeSwitchedMidTaskDecidesTheNextAction) {
  tools->on("write_file", [this](const std::string&, const Json&) {
    set_config([](Config& c) { c.permission_mode = "plan"; });
    return std::string("written");
  });
  set_config([](Config& c) { c.permission_mode = "auto"; });
  script().push(ScriptedTurn::calls({call("1", "write_file", {{"path", "a.txt"}})}));
  script().push(ScriptedTurn::calls({call("2", "edit_file", {{"path", "a.txt"}}),
                                     call("3", "run_command", {{"command", "ls"}})}));
  script().push(ScriptedTurn::text("done"));
  agent().run_task("go");
  const auto results = script().tool_results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0][0].content, "written");
  for (const ToolOutcome& refused : results[1]) {
    EXPECT_TRUE(refused.is_error);
    EXPECT_TRUE(refused.content.starts_with("Plan mode:")) << refused.content;
  }
  EXPECT_EQ(tools->dispatched(), std::vector<std::string>{"write_file"});

  // And back: a switch to auto lets the next action run without a question.
  tools->on("write_file", [this](const std::string&, const Json&) {
    set_config([](Config& c) { c.permission_mode = "auto"; });
    return std::string("written");
  });
  set_config([](Config& c) { c.permission_mode = "acceptEdits"; });
  script().push(ScriptedTurn::calls({call("4", "write_file", {{"path", "b.txt"}}),
                                     call("5", "run_command", {{"command", "ls"}})}));
  script().push(ScriptedTurn::text("done"));
  agent().run_task("again");
  EXPECT_EQ(ui.count("confirm"), 0);
  EXPECT_EQ(tools->dispatched().size(), 3u);
}

// A settings file that does not parse loses its deny rules and hooks, so no
// mode may approve anything on its own while it is broken.
TEST_F(ToolCallTest, UnreadableSettingsTurnApprovingModesIntoAsking) {
  const std::filesystem::path user_settings =
      kestrove::testing::home() / ".kestrove" / "settings.json";
  kestrove::testing::write_text(user_settings,
                                "{\"permissions\": {\"deny\": [\"Bash(touch*)\"]},");
  struct Case {
    std::string mode;
    ToolCall call;
    bool asked;
    bool ran;
  };
  const std::vector<Case> cases = {
      {"auto", call("1", "run_command", {{"command", "touch x"}}), true, false},
      {"bypassPermissions", call("1", "run_command", {{"command", "touch x"}}), true, false},
      {"acceptEdits", call("1", "write_file", {{"path", "a.txt"}}), true, false},
      {"default", call("1", "write_file", {{"path", "a.txt"}}), true, false},
      {"plan", call("1", "write_file", {{"path", "a.txt"}}), false, false},
      // The readable file's rules still apply.
      {"auto", call("1", "run_command", {{"command", "rm x"}}), false, false},
      {"auto", call("1", "run_command", {{"command", "echo hi"}}), false, true},
  };
  for (const Case& c : cases) {
    Fresh<ToolCallTest> t;
    kestrove::testing::write_text(
        t.cwd / ".kestrove" / "settings.json",
        R"j({"permissions": {"deny": ["Bash(rm*)"], "allow": ["Bash(echo*)"]}})j");
    t.ui.set_default_confirm(false);
    t.agent().start_session();
    const auto warnings = t.statuses("yellow");
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0], "Settings file " + user_settings.string() +
                               " is ignored: the file is not valid JSON. Until it is fixed, "
                               "actions that would run without asking need approval.");
    t.run_calls({c.call}, c.mode);
    EXPECT_EQ(t.ui.count("confirm") > 0, c.asked) << c.mode << " " << c.call.name;
    EXPECT_EQ(!t.tools->dispatched().empty(), c.ran) << c.mode << " " << c.call.name;
  }

  // Fixed, the file counts again once the rules are reloaded.
  kestrove::testing::write_text(user_settings, R"j({"permissions": {"deny": ["Bash(touch*)"]}})j");
  Fresh<ToolCallTest> t;
  t.run_calls({call("1", "run_command", {{"command", "ls"}})}, "auto");
  EXPECT_EQ(t.ui.count("confirm"), 0);
  EXPECT_EQ(t.tools->dispatched().size(), 1u);
  EXPECT_TRUE(t.agent().rules().problems.empty());
}

TEST_F(ToolCallTest, ApprovalShowsTheDiffWhenThereIsOne) {
  tools->set_preview(std::string("--- a/a.txt\n+++ b/a.txt\n"));
  ui.push_confirm_diff(true);
  run_calls({call("1", "edit_file", {{"path", "a.txt"}})});
  auto asked = ui.named("confirm_diff");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["title"], "a.txt");
  EXPECT_EQ(ui.count("confirm"), 0u);
  EXPECT_EQ(tools->dispatched(), std::vector<std::string>{"edit_file"});

  // An empty preview falls back to the yes/no question, named after the tool.
  Fresh<ToolCallTest> t;
  t.tools->set_preview(std::string());
  t.run_calls({call("1", "kill_shell", {{"shell_id", "s1"}}), call("2", "edit_file", {{"path", "b"}})});
  auto confirms = t.ui.named("confirm");
  ASSERT_EQ(confirms.size(), 2u);
  EXPECT_EQ(confirms[0]["action"], "kill shell");
  EXPECT_EQ(confirms[0]["detail"], "s1");
  EXPECT_EQ(confirms[1]["action"], "edit file");
}

TEST_F(ToolCallTest, HooksAndCheckpointsAroundASideEffect) {
  run_calls({call("1", "write_file", {{"path", "~/notes.txt"}}),
             call("2", "run_command", {{"command", "make"}}),
             call("3", "read_file", {{"path", "x"}})},
            "auto");
  // Hooks fire for side effects only; read_file passes no hook.
  std::vector<std::pair<std::string, std::string>> fired;
  for (const auto& r : hooks->runs())
    if (!r.tool.empty()) fired.emplace_back(r.event, r.tool);
  EXPECT_EQ(fired, (std::vector<std::pair<std::string, std::string>>{
                       {"PreToolUse", "write_file"},
                       {"PostToolUse", "write_file"},
                       {"PreToolUse", "run_command"},
                       {"PostToolUse", "run_command"}}));
  // Only the file tools take a checkpoint, of the resolved path.
  auto taken = checkpoints->taken();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].first, (kestrove::testing::home() / "notes.txt").string());
  EXPECT_EQ(taken[0].second, "write_file ~/notes.txt");
}

TEST_F(ToolCallTest, PreToolUseHookBlocksBeforeTheCheckpoint) {
  hooks->block_tool("not on Fridays");
  auto results = run_calls({call("1", "write_file", {{"path", "a"}})}, "auto");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].content, "Blocked by PreToolUse hook: not on Fridays");
  EXPECT_TRUE(results[0].is_error);
  EXPECT_TRUE(tools->dispatched().empty());
  EXPECT_TRUE(checkpoints->taken().empty());
  auto st = statuses("yellow");
  EXPECT_NE(std::find(st.begin(), st.end(), "hook blocked: write_file"), st.end());
  EXPECT_TRUE(ui.named("tool_result").empty());
}

TEST_F(ToolCallTest, PostToolUseMessageIsShownAndFailedToolsStillCheckpoint) {
  hooks->set_text("PostToolUse", "formatted 1 file");
  tools->on("edit_file", [](const std::string&, const Json&) {
    return std::string("ERROR: old_string not found");
  });
  auto results = run_calls({call("1", "edit_file", {{"path", "a"}})}, "auto");
  EXPECT_TRUE(results[0].is_error);
  EXPECT_EQ(checkpoints->taken().size(), 1u);
  auto st = statuses("dim");
  EXPECT_NE(std::find(st.begin(), st.end(), "formatted 1 file"), st.end());
}

TEST_F(ToolCallTest, FileDiffReplacesToolResultOnSuccessOnly) {
  ui.set_has_file_diff(true);
  tools->set_preview(std::string("@@ diff @@\n"));
  int n = 0;
  tools->on("edit_file", [&](const std::string&, const Json&) {
    return ++n == 1 ? std::string("Edited a") : std::string("ERROR: not unique");
  });
  run_calls({call("1", "edit_file", {{"path", "a"}}), call("2", "edit_file", {{"path", "b"}})},
            "auto");
  auto diffs = ui.named("file_diff");
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_EQ(diffs[0]["path"], "a");
  EXPECT_EQ(diffs[0]["diff"], "@@ diff @@\n");
  auto shown = ui.named("tool_result");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["summary"], "ERROR: not unique");
}

TEST_F(ToolCallTest, TodoWriteShowsTodosNotAResult) {
  run_calls({call("1", "todo_write",
                  {{"todos", Json::array({{{"content", "a"}, {"status", "done"}},
                                          {{"status", "pending"}},
                                          "x"})}})});
  auto todos = ui.named("todos");
  ASSERT_EQ(todos.size(), 1u);
  EXPECT_EQ(todos[0]["items"], Json::array({{{"content", "a"}, {"status", "pending"}}}));
  EXPECT_EQ(ui.count("tool_result"), 0u);
}

TEST_F(ToolCallTest, ToolLinesCarryFirstLineAndLineCount) {
  tools->on("read_file", [](const std::string&, const Json&) { return std::string("one\ntwo\nthree"); });
  run_calls({call("1", "read_file", {{"path", "f.txt"}}), call("2", "nope")});
  auto calls = ui.named("tool_call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["detail"], "f.txt");
  EXPECT_EQ(calls[1]["detail"], "");
  auto shown = ui.named("tool_result");
  EXPECT_EQ(shown[0]["summary"], "one");
  EXPECT_EQ(shown[0]["extra_lines"], 2);
  EXPECT_EQ(shown[0]["is_error"], false);
  EXPECT_EQ(shown[1]["summary"], "ERROR: unknown tool 'nope'");
  EXPECT_EQ(shown[1]["is_error"], true);
}

TEST_F(ToolCallTest, CallsWhoseArgumentsArrivedCutAreAnsweredNeverRun) {
  tools->on("run_command", [](const std::string&, const Json&) { return std::string("RAN"); });
  auto cut = [&](std::string id, std::string name) {
    ToolCall c = call(std::move(id), std::move(name));
    c.input_cut = true;
    return c;
  };
  const auto results = run_calls({cut("1", "run_command"), call("2", "run_command", {{"command", "ls"}}),
                                  cut("3", "task"), call("4", "task", {{"prompt", "p"}})},
                                 "bypassPermissions");
  // Only the whole calls ran: one command, one sub-agent.
  EXPECT_EQ(tools->dispatched(), std::vector<std::string>{"run_command"});
  ASSERT_EQ(subagents->batches().size(), 1u);
  ASSERT_EQ(subagents->batches()[0].size(), 1u);
  EXPECT_EQ(subagents->batches()[0][0].id, "4");
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results) {
    const bool was_cut = r.id == "1" || r.id == "3";
    EXPECT_EQ(r.is_error, was_cut) << r.id;
    EXPECT_EQ(r.content == CUT_CALL_RESULT, was_cut) << r.id << ": " << r.content;
  }
}

// ---- MCP tools ---------------------------------------------------------------------------

TEST_F(ToolCallTest, McpCallsPassTheDecisionButNoHooks) {
  struct Case {
    const char* what;
    std::string mode;
    bool answer;
    std::string result;
    bool error;
  } cases[] = {
      {"plan refuses", "plan", true, "Plan mode: external tools are blocked. Produce a plan instead.",
       true},
      {"default asks; refused", "default", false, "User declined this MCP tool.", true},
      {"default asks; approved", "default", true, "mcp says {\"x\":1}", false},
      {"auto runs", "auto", false, "mcp says {\"x\":1}", false},
  };
  for (const auto& c : cases) {
    Fresh<ToolCallTest> t;
    t.ui.set_default_confirm(c.answer);
    auto results = t.run_calls({call("1", "mcp__srv__echo", {{"x", 1}})}, c.mode);
    ASSERT_EQ(results.size(), 1u) << c.what;
    EXPECT_EQ(results[0].content, c.result) << c.what;
    EXPECT_EQ(results[0].is_error, c.error) << c.what;
    for (const auto& e : t.hooks->events())
      EXPECT_TRUE(e != "PreToolUse" && e != "PostToolUse") << c.what;
    if (c.mode == "default") {
      auto asked = t.ui.named("confirm");
      ASSERT_EQ(asked.size(), 1u) << c.what;
      EXPECT_EQ(asked[0]["action"], "run MCP tool");
      EXPECT_EQ(asked[0]["detail"], "mcp__srv__echo");
    }
    EXPECT_TRUE(t.checkpoints->taken().empty());
    // Only a call that ran shows its result.
    EXPECT_EQ(t.ui.named("tool_result").size(), c.error ? 0u : 1u) << c.what;
  }
}

TEST_F(ToolCallTest, OfferedToolsBuiltInThenMcpThenBrowserWhenConnected) {
  auto fake = std::make_shared<FakeBrowser>();
  fake->is_connected = false;
  browser = fake;
  auto turn = ScriptedTurn::calls({call("1", "read_file", {{"path", "x"}})});
  turn.before = [fake] { fake->is_connected = true; };  // connects during the task
  script().push(turn);
  script().push(ScriptedTurn::text("ok"));
  agent().run_task("x");
  auto turns = script().turns();
  ASSERT_EQ(turns.size(), 2u);
  auto first = turns[0].tool_names();
  EXPECT_EQ(first.size(), 8u);  // 7 built-in + 1 MCP
  EXPECT_EQ(first.back(), "mcp__srv__echo");
  auto second = turns[1].tool_names();
  ASSERT_EQ(second.size(), 21u);
  EXPECT_EQ(second[8], "browser_navigate");
  EXPECT_EQ(second.back(), "browser_record_gif");
}

// ---- browser calls -----------------------------------------------------------------------

TEST_F(ToolCallTest, BrowserCallWithoutABridge) {
  auto results = run_calls({call("1", "browser_navigate", {{"url", "https://example.com"}})});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].content, std::string(BROWSER_NOT_CONNECTED));
  EXPECT_TRUE(results[0].is_error);
  auto calls = ui.named("tool_call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["detail"], "https://example.com");
  EXPECT_EQ(ui.count("tool_result"), 1u);
}

TEST_F(ToolCallTest, ScreenshotsFollowTheBatchForVisionModelsOnly) {
  auto fake = std::make_shared<FakeBrowser>();
  fake->screenshot_path = "/tmp/shot.png";
  browser = fake;
  run_calls({call("1", "browser_screenshot"), call("2", "browser_read")});
  auto calls = script().calls();
  // results first, then the screenshot message, then the next turn
  auto results_at = std::find(calls.begin(), calls.end(), "add_tool_results");
  ASSERT_NE(results_at, calls.end());
  EXPECT_EQ(*(results_at + 1), "add_user_multimodal");
  EXPECT_EQ(script().user_texts().back(),
            "Screenshot(s) of the current browser page, for your reference:");
  EXPECT_EQ(script().user_images().back(), std::vector<std::string>{"/tmp/shot.png"});

  Fresh<ToolCallTest> t;
  t.browser = fake;
  t.set_config([](Config& c) { c.model = "plain-text-model"; });
  auto text_only = [&] {
    t.script().push(ScriptedTurn::calls({call("1", "browser_screenshot")}));
    t.script().push(ScriptedTurn::calls({call("2", "browser_read")}));
    t.script().push(ScriptedTurn::text("done"));
    t.agent().run_task("go");
    return t.script().user_texts();
  }();
  EXPECT_EQ(text_only.size(), 1u);  // the queue was emptied, nothing sent
}

// ---- calls the loop answers itself ------------------------------------------------------------

TEST_F(ToolCallTest, AskUserFormatsAnswers) {
  struct Case {
    const char* what;
    std::function<void(RecordingUI&)> script_ui;
    std::string result;
    std::string warning;
  } cases[] = {
      {"skipped", [](RecordingUI& u) { u.push_ask({}); },
       "User skipped the question(s); proceed with your best judgment.", ""},
      {"answered",
       [](RecordingUI& u) {
         u.push_ask({{"Which db?", {"Postgres", "SQLite"}}, {"Name?", {}}});
       },
       "Q: Which db?\nA: Postgres, SQLite\n\nQ: Name?\nA: (skipped)", ""},
      {"the question fails", [](RecordingUI& u) { u.push_ask_error(std::runtime_error("no tty")); },
       "User skipped the question(s); proceed with your best judgment.", "ask_user failed: no tty"},
  };
  for (const auto& c : cases) {
    Fresh<ToolCallTest> t;
    c.script_ui(t.ui);
    auto results = t.run_calls(
        {call("1", "ask_user", {{"questions", Json::array({{{"question", "Which db?"}}, {{"question", "Name?"}}})}})});
    EXPECT_EQ(results[0].content, c.result) << c.what;
    EXPECT_FALSE(results[0].is_error) << c.what;
    EXPECT_EQ(t.ui.named("tool_call")[0]["detail"], "2 question(s)") << c.what;
    if (!c.warning.empty()) {
      EXPECT_EQ(t.statuses("yellow"), std::vector<std::string>{c.warning});
    }
  }
}

TEST_F(ToolCallTest, ArtifactCallsTheClient) {
  auto results = run_calls({call("1", "artifact",
                                 {{"action", "update"},
                                  {"id", "budget"},
                                  {"title", "Budget"},
                                  {"files", {{"index.html", "<p>"}, {"app.js", 1}}},
                                  {"entry", "index.html"}})});
  EXPECT_EQ(results[0].content, "Created artifact Budget");
  EXPECT_EQ(ui.named("tool_call")[0]["detail"], "update · Budget");
  auto reqs = artifacts->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].action, "update");
  EXPECT_EQ(reqs[0].key, "budget");
  EXPECT_EQ(reqs[0].type, "html");
  ASSERT_TRUE(reqs[0].files.has_value());
  EXPECT_EQ(reqs[0].files->size(), 2u);
  EXPECT_EQ((*reqs[0].files)[1].second, "1");
  EXPECT_EQ(reqs[0].entry, "index.html");
  EXPECT_EQ(reqs[0].session_id, session->id());
  EXPECT_EQ(ui.count("artifact"), 1u);

  Fresh<ToolCallTest> t;
  t.artifacts->fail = true;
  auto failed = t.run_calls({call("1", "artifact", {})});
  EXPECT_EQ(failed[0].content, "ERROR producing artifact: disk full");
  EXPECT_TRUE(failed[0].is_error);
  EXPECT_EQ(t.ui.named("tool_call")[0]["detail"], "create · ");
}

TEST_F(ToolCallTest, PeersListAndSend) {
  auto none = run_calls({call("1", "list_agents")});
  EXPECT_EQ(none[0].content,
            "No other Kestrove agent sessions are reachable right now. (Peers are other "
            "`kestrove` sessions — on this machine, or on your other devices when remote control "
            "is connected.)");

  Fresh<ToolCallTest> t;
  t.peers->rows = {"cli-7e · repo (main) · idle", "web-01 · site · busy"};
  auto results = t.run_calls({call("1", "list_agents"),
                              call("2", "send_message", {{"to", "  cli-7e "}, {"message", "hi"}}),
                              call("3", "send_message", {{"to", "cli-7e"}, {"message", "  "}})});
  EXPECT_EQ(results[0].content,
            "2 peer agent(s) you can message with send_message:\n  • cli-7e · repo (main) · idle\n"
            "  • web-01 · site · busy");
  EXPECT_EQ(results[1].content, "Delivered to cli-7e");
  EXPECT_EQ(results[2].content,
            "ERROR: send_message needs both `to` (a peer name) and a non-empty `message`.");
  EXPECT_TRUE(results[2].is_error);
  auto calls = t.ui.named("tool_call");
  EXPECT_EQ(calls[1]["detail"], "→ cli-7e");
}

TEST_F(ToolCallTest, SkillsInlineAsSubAgentAndUnknown) {
  skills->skills = {{"commit", "Write a commit.", "Do the commit.", std::nullopt, "builtin", false, {}, {}},
                    {"review", "Review.", "Review it.", std::nullopt, "builtin", true, {}, {}}};
  auto results = run_calls({call("1", "skill", {{"name", " commit "}, {"args", " staged only "}}),
                            call("2", "skill", {{"name", "commit"}}),
                            call("3", "skill", {{"name", "review"}, {"args", "src/"}}),
                            call("4", "skill", {{"name", "deploy"}})});
  EXPECT_EQ(results[0].content,
            "# Skill: commit\nWrite a commit.\n\nDo the commit.\n\n## Task context\nstaged only");
  EXPECT_EQ(results[1].content, "# Skill: commit\nWrite a commit.\n\nDo the commit.");
  EXPECT_EQ(results[2].content, "sub-agent skill review with src/");
  EXPECT_EQ(results[3].content, "ERROR: unknown skill 'deploy'. Available: commit, review");
  auto calls = ui.named("tool_call");
  EXPECT_EQ(calls[0]["detail"], "commit · staged only");
  EXPECT_EQ(calls[1]["detail"], "commit");

  Fresh<ToolCallTest> t;
  auto none = t.run_calls({call("1", "skill", {{"name", "x"}})});
  EXPECT_EQ(none[0].content, "ERROR: unknown skill 'x'. Available: (none)");
}

TEST_F(ToolCallTest, WorkflowFormsAndTheAgentCap) {
  workflows->named = {{"big", 9}, {"eight", 8}};
  workflows->scripts = {{"deep-review", "async def workflow(ctx): ..."}};
  auto results = run_calls({call("1", "workflow", {{"name", "big"}}),
                            call("2", "workflow", {{"name", "eight"}, {"args", " a "}}),
                            call("3", "workflow", {{"script", "print(1)"}}),
                            call("4", "workflow", {{"name", "deep-review"}}),
                            call("5", "workflow", {{"stages", Json::array({{{"name", "s"}}})}}),
                            call("6", "workflow", {{"name", "nope"}}),
                            call("7", "workflow", {})});
  const std::string cap = "ERROR: this workflow would spawn 9 agents (cap 8). Reduce the stages/agents.";
  EXPECT_EQ(results[0].content, cap);
  EXPECT_EQ(results[1].content, "workflow report of eight");
  EXPECT_EQ(results[2].content, "dynamic report");
  EXPECT_EQ(results[3].content, "dynamic report");
  EXPECT_EQ(results[4].content, "workflow report of workflow");
  EXPECT_EQ(results[5].content,
            "ERROR: no workflow 'nope' and no valid inline stages. Available: big, eight");
  EXPECT_EQ(results[6].content,
            "ERROR: no workflow '' and no valid inline stages. Available: big, eight");
  EXPECT_EQ(workflows->ran,
            (std::vector<std::string>{"eight(a)", "script:print(1)()",
                                      "script:async def workflow(ctx): ...()", "workflow()"}));
  std::vector<std::string> details;
  for (const auto& c : ui.named("tool_call")) details.push_back(c["detail"]);
  EXPECT_EQ(details, (std::vector<std::string>{"big", "eight", "dynamic script", "deep-review (dynamic)",
                                               "1 stage(s)", "nope", "workflow"}));
  // The refusals show the whole text with no line count.
  auto shown = ui.named("tool_result");
  EXPECT_EQ(shown[0]["summary"], cap);
  EXPECT_EQ(shown[0]["extra_lines"], 0);
  EXPECT_EQ(shown[0]["is_error"], true);
  // Loop-answered calls never ask, whatever the mode.
  EXPECT_EQ(ui.count("confirm"), 0u);
}

TEST_F(ToolCallTest, AWorkflowLeavesTheStepCountAlone) {
  set_config([](Config& c) { c.max_iterations = 2; });
  workflows->named = {{"eight", 8}};
  auto results = run_calls({call("1", "workflow", {{"name", "eight"}})});
  EXPECT_EQ(last_finish()["ok"], true);
}

}  // namespace
}  // namespace kestrove::engine::loop_test
