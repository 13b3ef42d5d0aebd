// ctest-label: engine.hooks
#include "kestrove_cli/engine/hooks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <unistd.h>
#include <cstdlib>
#include <functional>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_forms.hpp"
#include "common/signals.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/cancel_scope.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::engine {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using kestrove::testing::home;
using kestrove::testing::make_dir;
using kestrove::testing::read_text;
using kestrove::testing::write_text;

Json parse(const std::string& text) { return Json::parse(text); }

/// A project folder and a hook table built by hand (the loader has its own
/// tests below).
class HookRun : public ::testing::Test {
 protected:
  void SetUp() override { cwd_ = make_dir("project"); }
  HookTable table(std::vector<std::pair<std::string, HookRule>> rules) {
    HookTable t;
    for (auto& [event, rule] : rules) t.add(event, rule);
    return t;
  }
  fs::path cwd_;
};

// ---- loading ------------------------------------------------------------

TEST(LoadHooks, UserRulesFirstThenProject) {
  const fs::path project = make_dir("p");
  write_text(home() / ".kestrove" / "settings.json", R"({"hooks": {
      "PreToolUse": [{"command": "u1", "matcher": "edit"}, {"command": "u2"}],
      "Stop": [{"command": "u3"}]}})");
  write_text(project / ".kestrove" / "settings.json", R"({"hooks": {
      "PreToolUse": [{"command": "p1", "matcher": null}],
      "Custom": [{"command": "p2"}]}})");
  const HookTable t = load_hooks(project);
  EXPECT_EQ(t.rules("PreToolUse"),
            (std::vector<HookRule>{{"u1", "edit"}, {"u2", ""}, {"p1", ""}}));
  EXPECT_EQ(t.rules("Stop"), (std::vector<HookRule>{{"u3", ""}}));
  // Unknown events are kept (and never fired by the engine).
  EXPECT_EQ(t.rules("Custom"), (std::vector<HookRule>{{"p2", ""}}));
  EXPECT_TRUE(t.rules("PostToolUse").empty());
}

TEST(LoadHooks, BrokenOrOddFilesAddNothingAndKeepTheRest) {
  const fs::path project = make_dir("p");
  write_text(home() / ".kestrove" / "settings.json", R"({"hooks": {
      "PreToolUse": [{"command": "kept"}, {"command": ""}, {"matcher": "x"}, {"command": 5},
                     "not an object", {"command": "bad matcher", "matcher": 3}],
      "PostToolUse": {"command": "not a list"},
      "Stop": null}})");
  const std::vector<std::string> broken_projects = {
      "{not json", "[1, 2]", "", R"({"hooks": null})", R"({"hooks": []})", R"({"hooks": "x"})",
      R"({"hooks": {}})"};
  for (const std::string& text : broken_projects) {
    write_text(project / ".kestrove" / "settings.json", text);
    const HookTable t = load_hooks(project);
    EXPECT_EQ(t.rules("PreToolUse"), (std::vector<HookRule>{{"kept", ""}})) << text;
    EXPECT_TRUE(t.rules("PostToolUse").empty()) << text;
    EXPECT_EQ(t.events().size(), 1u) << text;
  }
  // No files at all.
  fs::remove_all(home() / ".kestrove");
  fs::remove_all(project / ".kestrove");
  EXPECT_TRUE(load_hooks(project).events().empty());
}

// ---- tool hooks -----------------------------------------------------------

// A guard whose command holds a NUL would run cut short at it (an empty
// command passes): it refuses instead, as a malformed guard should.
TEST_F(HookRun, ACommandWithANulRefusesTheCall) {
  const HookTable t = table({{"PreToolUse", HookRule{std::string("\0false", 6), ""}}});
  const HookResult r = t.run(hook_event::PreToolUse, "write_file", Json{{"path", "a"}}, cwd_);
  EXPECT_FALSE(r.allowed);
  EXPECT_NE(r.text.find("NUL"), std::string::npos) << r.text;
}

TEST_F(HookRun, MatchersSelectRulesByToolName) {
  const fs::path log = cwd_ / "log";
  const std::string record = "echo \"$KESTROVE_TOOL\" >> " + log.string();
  const HookTable t = table({
      {"PreToolUse", {record + " # edit", "edit"}},
      {"PreToolUse", {"echo shell-only >> " + log.string(), "^run_command$"}},
      {"PreToolUse", {"echo invalid >> " + log.string(), "edit("}},
  });
  for (const std::string tool :
       {"edit_file", "multi_edit", "notebook_edit", "write_file", "run_command", "kill_shell"}) {
    const HookResult r = t.run("PreToolUse", tool, Json::object(), cwd_);
    EXPECT_TRUE(r.allowed) << tool;
    EXPECT_EQ(r.text, "") << tool;
  }
  EXPECT_EQ(read_text(log), "edit_file\nmulti_edit\nnotebook_edit\nshell-only\n");
}

TEST_F(HookRun, EveryMatchingRuleRunsAndAnyNonZeroExitRefuses) {
  const HookTable t = table({
      {"PreToolUse", {"exit 1", ""}},
      {"PreToolUse", {"echo ok", ".*"}},
  });
  const HookResult r = t.run("PreToolUse", "write_file", parse(R"({"path": "a"})"), cwd_);
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.text, "blocked by hook (exit 1); ok");
}

TEST_F(HookRun, RefusalMessageAndOutputCaps) {
  const std::string long_text = "printf 'x%.0s' $(seq 1 900)";
  const HookTable pre = table({{"PreToolUse", {long_text + "; exit 3", ""}}});
  const HookResult refused = pre.run("PreToolUse", "run_command", Json::object(), cwd_);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.text, std::string(500, 'x'));

  // Output of a passing hook: stdout then stderr, trimmed, 300 characters.
  const HookTable post = table({
      {"PostToolUse", {"echo '  out'; echo 'err  ' >&2", ""}},
      {"PostToolUse", {"printf 'é%.0s' $(seq 1 400); exit 9", ""}},
      {"PostToolUse", {"printf '  \\n'", ""}},
  });
  const HookResult shown = post.run("PostToolUse", "run_command", Json::object(), cwd_);
  EXPECT_TRUE(shown.allowed);  // only PreToolUse refuses
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "é";
  EXPECT_EQ(shown.text, "out\nerr; " + accents);
}

TEST_F(HookRun, VariablesWorkingFolderAndEnvironment) {
  ::setenv("KESTROVE_HOOK_TEST_MARK", "inherited", 1);
  const fs::path out = cwd_ / "vars";
  const HookTable t = table({{"PostToolUse",
                              {"{ printf '%s\\n' \"$KESTROVE_EVENT\" \"$KESTROVE_TOOL\" "
                               "\"$KESTROVE_FILE\" \"$(pwd)\" \"$KESTROVE_HOOK_TEST_MARK\"; "
                               "printf '%s' \"$KESTROVE_TOOL_INPUT\"; } > " +
                                   out.string(),
                               "write"}}});
  // Key order as sent, ", " and ": ", non-ASCII as \u escapes.
  const Json input = parse(R"({"path": "café.txt", "b": [1, {"x": "😀"}], "a": null, "n": 1.5})");
  const HookResult r = t.run("PostToolUse", "write_file", input, cwd_);
  ::unsetenv("KESTROVE_HOOK_TEST_MARK");
  EXPECT_TRUE(r.allowed);
  EXPECT_TRUE(r.notices.empty());
  EXPECT_EQ(read_text(out),
            "PostToolUse\nwrite_file\ncafé.txt\n" + fs::canonical(cwd_).string() +
                "\ninherited\n"
                R"({"path": "caf\u00e9.txt", "b": [1, {"x": "\ud83d\ude00"}], "a": null, "n": 1.5})");

  // KESTROVE_FILE is empty without a path.
  const HookTable f = table({{"PreToolUse", {"printf '[%s]' \"$KESTROVE_FILE\"", ""}}});
  EXPECT_EQ(f.run("PreToolUse", "run_command", parse(R"({"command": "ls"})"), cwd_).text, "[]");
}

TEST_F(HookRun, StandardInputIsAtEndOfFile) {
  const HookTable t = table({{"PreToolUse", {"read line; echo \"got[$line]\"", ""}}});
  const auto start = std::chrono::steady_clock::now();
  const HookResult r = t.run("PreToolUse", "run_command", Json::object(), cwd_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(r.allowed);
  EXPECT_EQ(r.text, "got[]");
}

// A stop of the work the hook serves ends the hook's whole process group at
// once instead of at its time limit.
TEST_F(HookRun, CancelEndsTheHookGroupAtOnce) {
  const fs::path pid_file = cwd_ / "grandchild.pid";
  const HookTable t = table({{"PreToolUse", {"sleep 40 & echo $! > grandchild.pid; wait", ""}}});
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    // Stop once the hook's own child is under way.
    while (!fs::exists(pid_file) || read_text(pid_file).empty()) std::this_thread::yield();
    stop = true;
  });
  const std::function<bool()> check = [&] { return stop.load(); };
  const auto start = std::chrono::steady_clock::now();
  HookResult r;
  {
    ThreadCancelScope scope(check);
    r = t.run("PreToolUse", "run_command", Json::object(), cwd_);
  }
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(r.text, "hook error: stopped");
  // Gone once its new parent has reaped it.
  const pid_t sleeper = std::stoi(read_text(pid_file));
  auto alive = [sleeper] {
    // A zombie waiting for a reaper counts as ended.
    const std::string stat = read_text("/proc/" + std::to_string(sleeper) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (alive() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive()) << "the hook's sleep outlived the stop";
}

// A stop signal while a lifecycle hook runs ends it at once, with what it
// started in a session of its own; the hook's sleep would last 40 s.
TEST_F(HookRun, AStopSignalEndsALifecycleHookAndAllItStarted) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (const std::string_view event : {hook_event::SessionStart, hook_event::Stop, hook_event::SessionEnd}) {
      SCOPED_TRACE(std::string(event) + " / signal " + std::to_string(sig));
      const fs::path pid_file = cwd_ / "escaped.pid";
      fs::remove(pid_file);
      const HookTable t = table({{std::string(event), {"setsid sh -c 'echo $$ > escaped.pid; exec sleep 300' & sleep 40", ""}}});
      common::StopScope stop_scope;
      common::clear_stop();
      std::thread signaller([&] {
        while (!fs::exists(pid_file) || read_text(pid_file).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::kill(::getpid(), sig);
      });
      const auto start = std::chrono::steady_clock::now();
      const HookResult r = t.run_lifecycle(event, cwd_);
      signaller.join();
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
      EXPECT_EQ(r.text, "hook error: stopped");
      EXPECT_EQ(common::stop_signal(), sig);
      common::clear_stop();
      const std::string escaped = "/proc/" + read_text(pid_file).substr(0, read_text(pid_file).find('\n'));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (fs::exists(escaped) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(fs::exists(escaped)) << "the hook's setsid child is still there";
    }
  }
}

// A hook entry that cannot guard anything makes its settings file a
// problem, which the run reports and fails closed on; the control entry
// loads without one.
TEST(HookSettings, WrongEntriesAreSettingsProblems) {
  const struct {
    const char* hooks;
    const char* reason;  // "" for the control
  } cases[] = {
      {R"({"PreToolUse":[{"command":"exit 1"}]})", ""},
      {R"({"PreToolUse":[{"command":"exit 1","matcher":"run_.*"}]})", ""},
      {R"({"PreToolUse":[{"command":["exit 1"]}]})", R"("hooks.PreToolUse[0].command" is not a non-empty text)"},
      {R"({"PreToolUse":[{"command":5}]})", R"("hooks.PreToolUse[0].command" is not a non-empty text)"},
      {R"({"PreToolUse":[{"command":"exit 1"},{"matcher":"run"}]})",
       R"("hooks.PreToolUse[1].command" is not a non-empty text)"},
      {R"({"PreToolUse":[{"command":" "}]})", R"("hooks.PreToolUse[0].command" is not a non-empty text)"},
      {R"({"PreToolUse":[{"command":"exit 1","matcher":"("}]})",
       R"("hooks.PreToolUse[0].matcher" is not a valid regular expression)"},
      {R"({"Stop":[{"command":"exit 1","matcher":5}]})", R"("hooks.Stop[0].matcher" is not a text)"},
  };
  const fs::path project = make_dir("project");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hooks);
    write_text(home() / ".kestrove" / "settings.json", std::string(R"({"hooks":)") + c.hooks + "}");
    const PermissionLists lists = read_scope_permissions("user", project);
    if (*c.reason == '\0') {
      EXPECT_TRUE(lists.problems.empty());
      continue;
    }
    ASSERT_EQ(lists.problems.size(), 1u);
    EXPECT_EQ(lists.problems[0].reason.rfind(c.reason, 0), 0u) << lists.problems[0].reason;
    EXPECT_NE(settings_warning(lists.problems[0]).find(c.reason), std::string::npos);
  }
}

TEST_F(HookRun, TimeOutKillsTheHookAndTheCallGoesAhead) {
  HookTable t = table({
      {"PreToolUse", {"sleep 30; exit 1", ""}},
      {"PreToolUse", {"echo after", ""}},
  });
  t.set_timeout(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  const HookResult r = t.run("PreToolUse", "run_command", Json::object(), cwd_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(r.allowed);
  EXPECT_EQ(r.text, "hook error: timed out after 300ms; after");
  EXPECT_EQ(HookTable().timeout(), std::chrono::seconds(60));
}

TEST_F(HookRun, AHookThatCannotStartRefusesNothing) {
  const HookTable t = table({{"PreToolUse", {"exit 1", ""}}});
  const HookResult r = t.run("PreToolUse", "run_command", Json::object(), cwd_ / "missing");
  EXPECT_TRUE(r.allowed);
  EXPECT_EQ(r.text.rfind("hook error: ", 0), 0u) << r.text;
}

TEST_F(HookRun, AHookKilledByASignalRefuses) {
  const HookTable t = table({{"PreToolUse", {"kill -9 $$", ""}}});
  const HookResult r = t.run("PreToolUse", "run_command", Json::object(), cwd_);
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.text, "blocked by hook (exit -9)");
}

TEST_F(HookRun, EventsWithoutRulesRunNothing) {
  const HookTable t = table({{"PostToolUse", {"touch ran", ""}}});
  EXPECT_EQ(t.run("PreToolUse", "run_command", Json::object(), cwd_).text, "");
  EXPECT_TRUE(t.run_lifecycle("Stop", cwd_).allowed);
  EXPECT_FALSE(fs::exists(cwd_ / "ran"));
}

TEST_F(HookRun, LargeToolInputReachesTheHookThroughAFile) {
  // Far past what the environment can carry: a PreToolUse guard must still
  // run (and still be able to refuse) rather than fail to start.
  Json input = Json::object();
  input["path"] = "big.txt";
  input["content"] = std::string(400 * 1024, 'a') + "é";
  const std::string expected = common::dump_spaced(input);
  const fs::path got = cwd_ / "got";
  const HookTable t = table({
      {"PreToolUse",
       {"test -z \"$KESTROVE_TOOL_INPUT\" && cp \"$KESTROVE_TOOL_INPUT_FILE\" " + got.string() +
            " && echo \"$KESTROVE_TOOL_INPUT_FILE\" > " + (cwd_ / "name").string() +
            " && echo too big && exit 2",
        ""}},
  });
  const HookResult r = t.run("PreToolUse", "write_file", input, cwd_);
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.text, "too big");
  EXPECT_EQ(read_text(got), expected);
  ASSERT_EQ(r.notices.size(), 1u);
  EXPECT_EQ(r.notices[0], "hook: KESTROVE_TOOL_INPUT (" + std::to_string(expected.size()) +
                              " bytes) is too large for the environment; it is passed in the "
                              "file named by KESTROVE_TOOL_INPUT_FILE");
  // The file is private and removed once the hooks have run.
  std::string name = read_text(cwd_ / "name");
  name.pop_back();
  EXPECT_FALSE(fs::exists(name)) << name;

  // A small input goes through the environment only.
  const HookTable s = table({{"PreToolUse", {"printf '[%s]' \"$KESTROVE_TOOL_INPUT_FILE\"", ""}}});
  const HookResult small = s.run("PreToolUse", "write_file", parse(R"({"path": "a"})"), cwd_);
  EXPECT_EQ(small.text, "[]");
  EXPECT_TRUE(small.notices.empty());
}

TEST_F(HookRun, ValuesUpToTheLimitStayInTheEnvironment) {
  // The limit must sit below what the system accepts: a value of exactly
  // the limit still starts the hook.
  Json input = Json::object();
  input["content"] = "";
  const std::size_t overhead = common::dump_spaced(input).size();
  input["content"] = std::string(HOOK_ENV_VALUE_LIMIT - overhead, 'b');
  const HookTable t = table({{"PreToolUse", {"echo ${#KESTROVE_TOOL_INPUT}; exit 1", ""}}});
  const HookResult r = t.run("PreToolUse", "write_file", input, cwd_);
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.text, std::to_string(HOOK_ENV_VALUE_LIMIT));
  EXPECT_TRUE(r.notices.empty());
}

TEST_F(HookRun, TempFileForALargeValueIsPrivate) {
  HookTable t = table({{"UserPromptSubmit",
                        {"stat -c %a \"$KESTROVE_PROMPT_FILE\"; cat \"$KESTROVE_PROMPT_FILE\"", ""}}});
  t.set_env_value_limit(20);
  const std::string prompt = "a prompt longer than the limit";
  const HookResult r = t.run_lifecycle("UserPromptSubmit", cwd_,
                                       {{"KESTROVE_PROMPT", prompt}, {"KESTROVE_SESSION", "s1"}});
  EXPECT_TRUE(r.allowed);
  EXPECT_EQ(r.text, "600\n" + prompt);
  ASSERT_EQ(r.notices.size(), 1u);  // the short session id stays in the environment
  EXPECT_NE(r.notices[0].find("KESTROVE_PROMPT_FILE"), std::string::npos);
}

// ---- lifecycle hooks ----------------------------------------------------

TEST_F(HookRun, PromptHooksRefuseOrAddContext) {
  const HookTable long_output = table({{"UserPromptSubmit", {"printf 'é%.0s' $(seq 1 3000)", ""}}});
  const HookResult added = long_output.run_lifecycle("UserPromptSubmit", cwd_);
  EXPECT_TRUE(added.allowed);
  EXPECT_EQ(common::cp_count(added.text), 2000u);

  const HookTable refusing = table({
      {"UserPromptSubmit", {"exit 2", "matchers are ignored"}},
      {"UserPromptSubmit", {"echo \"$KESTROVE_PROMPT/$KESTROVE_SESSION/$KESTROVE_EVENT\"", ""}},
  });
  const HookResult refused = refusing.run_lifecycle(
      "UserPromptSubmit", cwd_, {{"KESTROVE_PROMPT", "fix it"}, {"KESTROVE_SESSION", "abc"}});
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.text, "prompt blocked by hook (exit 2)\nfix it/abc/UserPromptSubmit");

  const HookTable with_text = table({{"UserPromptSubmit", {"echo no way; exit 1", ""}}});
  EXPECT_EQ(with_text.run_lifecycle("UserPromptSubmit", cwd_).text, "no way");
}

TEST_F(HookRun, OtherLifecycleExitsChangeNothing) {
  for (const std::string event : {"Stop", "SessionEnd", "PreCompact", "SubagentStop", "SessionStart"}) {
    const HookTable t = table({{event, {"echo said; exit 1", ""}}, {event, {"exit 4", ""}}});
    const HookResult r = t.run_lifecycle(event, cwd_, {{"KESTROVE_OK", "0"}});
    EXPECT_TRUE(r.allowed) << event;
    EXPECT_EQ(r.text, "said") << event;
  }
  // A non-zero PostToolUse exit does not refuse either.
  const HookTable post = table({{"PostToolUse", {"exit 1", ""}}});
  EXPECT_TRUE(post.run("PostToolUse", "run_command", Json::object(), cwd_).allowed);
}

TEST_F(HookRun, SessionStartOutputJoinsThePendingContext) {
  const HookTable t = table({
      {"SessionStart", {"echo \"session $KESTROVE_SESSION\"", ""}},
      {"SessionStart", {"echo second", ""}},
  });
  std::string pending;
  const HookResult r = t.run_lifecycle("SessionStart", cwd_, {{"KESTROVE_SESSION", "s-42"}});
  append_pending_context(pending, r.text);
  EXPECT_EQ(pending, "session s-42\nsecond");
  append_pending_context(pending, "");
  append_pending_context(pending, "peer says hi");
  EXPECT_EQ(pending, "session s-42\nsecond\npeer says hi");
}

TEST_F(HookRun, LoadedHooksRunEndToEnd) {
  write_text(home() / ".kestrove" / "settings.json",
             R"({"hooks": {"PreToolUse": [{"command": "echo user-$KESTROVE_TOOL"}]}})");
  write_text(cwd_ / ".kestrove" / "settings.json",
             R"({"hooks": {"PreToolUse": [{"matcher": "^write", "command": "echo nope; exit 1"}]}})");
  const HookTable t = load_hooks(cwd_);
  const HookResult write = t.run("PreToolUse", "write_file", Json::object(), cwd_);
  EXPECT_FALSE(write.allowed);
  EXPECT_EQ(write.text, "user-write_file; nope");
  const HookResult edit = t.run("PreToolUse", "edit_file", Json::object(), cwd_);
  EXPECT_TRUE(edit.allowed);
  EXPECT_EQ(edit.text, "user-edit_file");
}

}  // namespace
}  // namespace kestrove::engine
