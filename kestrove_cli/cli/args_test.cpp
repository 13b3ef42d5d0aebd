#include "kestrove_cli/cli/args.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrove_cli/cli/cli_test_support.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::cli {
namespace {

namespace fs = std::filesystem;
using kestrove::cli::testing::ScopedEnv;
using kestrove::testing::home;
using kestrove::testing::make_dir;
using kestrove::testing::write_text;

using Args = std::vector<std::string>;

TEST(ParseArgs, HelpAndVersionEndAtOnceWithStatusZero) {
  for (const Args& args : {Args{"--version"}, Args{"--vers"}, Args{"--bogus", "--version"}}) {
    ParseResult r = parse_args(args);
    EXPECT_FALSE(r.options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kestrove-cli 0.9.53\n");
    EXPECT_EQ(r.err, "");
  }
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"fix", "--hel"}}) {
    ParseResult r = parse_args(args);
    EXPECT_FALSE(r.options);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Kestrove CLI — an agentic coding assistant for the terminal."),
              std::string::npos);
  }
}

TEST(ParseArgs, HelpListsOptionsAndCommands) {
  const std::string help = help_text();
  EXPECT_TRUE(help.starts_with("usage: kestrove "));
  // Help lines are wrapped; compare their words.
  std::string words;
  for (char c : help) {
    if (c == ' ' || c == '\n') {
      if (!words.empty() && words.back() != ' ') words += ' ';
    } else {
      words += c;
    }
  }
  EXPECT_NE(words.find("What you want done (optional; omit for the interactive TUI)."),
            std::string::npos);
  for (const char* piece :
       {"Headless mode: stream to stdout, no TUI.", "Anthropic-only effort: low|medium|high|xhigh|max.",
        "KESTROVE_MAX_ITERATIONS", "KESTROVE_MOUSE", "KESTROVE_CHROME", "KESTROVE_BROWSER",
        "\ncommands:\n", "  kestrove \"<task>\"       run a task (or no args for the interactive TUI)\n",
        "  login / logout          sign in / out    whoami / usage   account info\n",
        "  device name <name>      rename this device in the Code list\n",
        "  update                  update the CLI to the latest version\n"}) {
    EXPECT_NE(help.find(piece), std::string::npos) << piece;
  }
}

struct UsageErrorCase {
  Args args;
  std::string message;
};

TEST(ParseArgs, UsageErrorsEndWithStatusTwo) {
  const std::vector<UsageErrorCase> cases = {
      {{"--bogus"}, "unrecognized option '--bogus'"},
      {{"-x", "task"}, "unrecognized option '-x'"},
      {{"--max-iterations", "x"}, "option '--max-iterations' needs a whole number, not 'x'"},
      {{"--max-iterations=1.5"}, "needs a whole number, not '1.5'"},
      {{"--max-iterations=99999999999"}, "needs a whole number"},
      {{"--max-iterations"}, "option '--max-iterations' needs a value"},
      {{"--model"}, "option '--model' needs a value"},
      {{"--model", "-p", "fix"}, "option '--model' needs a value"},
      {{"--mo", "x"}, "option '--mo' is ambiguous (could be --model, --mouse)"},
      {{"--no", "x"}, "is ambiguous (could be --no-browser, --no-mouse)"},
      {{"--plan=yes", "x"}, "option '--plan' takes no value"},
      {{"fix", "-p", "the", "tests"}, "unrecognized arguments: the tests"},
      {{"fix", "--resume", "abc", "the", "tests"}, "unrecognized arguments: the tests"},
  };
  for (const auto& c : cases) {
    ParseResult r = parse_args(c.args);
    EXPECT_FALSE(r.options) << c.message;
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_TRUE(r.err.starts_with("usage: kestrove ")) << r.err;
    EXPECT_NE(r.err.find("\nkestrove: error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(ParseArgs, ReadsEveryOption) {
  ParseResult r = parse_args({"--mod=glm-5.3-flash", "--effort", "low", "--cwd", "/tmp", "-p",
                              "--acc", "--plan", "--default", "--unattended", "--auto", "-c",
                              "--fork", "--no-browser", "--chrome", "--headed",
                              "--max-iterations", "-3", "--no-m", "--inline", "--tui", "fix",
                              "it"});
  ASSERT_TRUE(r.options) << r.err;
  const TaskOptions& o = *r.options;
  EXPECT_EQ(o.task_words, (Args{"fix", "it"}));
  EXPECT_TRUE(o.headless);
  EXPECT_EQ(o.model, "glm-5.3-flash");
  EXPECT_EQ(o.effort, "low");
  EXPECT_EQ(o.cwd, "/tmp");
  EXPECT_TRUE(o.accept_edits && o.plan && o.default_mode && o.bypass_permissions && o.auto_mode);
  EXPECT_TRUE(o.cont && o.fork && o.chrome && o.headed && o.inline_ui && o.tui);
  EXPECT_EQ(o.browser, false);
  EXPECT_EQ(o.mouse, false);
  EXPECT_EQ(o.max_iterations, -3);
  EXPECT_FALSE(o.resume);

  // The last of a pair wins.
  ParseResult pair = parse_args({"--no-browser", "--browser", "--mouse", "--no-mouse", "x"});
  ASSERT_TRUE(pair.options);
  EXPECT_EQ(pair.options->browser, true);
  EXPECT_EQ(pair.options->mouse, false);
}

TEST(ParseArgs, TaskWordsMayStandBeforeOrAfterTheOptions) {
  for (const Args& args : {Args{"-p", "fix", "the", "tests"}, Args{"fix", "the", "tests", "-p"},
                           Args{"-p", "--", "fix", "the", "tests"},
                           Args{"-p", "fix", "--", "the", "tests"}}) {
    ParseResult r = parse_args(args);
    ASSERT_TRUE(r.options) << r.err;
    EXPECT_EQ(r.options->task_words, (Args{"fix", "the", "tests"}));
  }
  // After "--" an option-like word is a task word.
  ParseResult dashes = parse_args({"--", "-p", "--bogus"});
  ASSERT_TRUE(dashes.options) << dashes.err;
  EXPECT_EQ(dashes.options->task_words, (Args{"-p", "--bogus"}));
  EXPECT_FALSE(dashes.options->headless);
}

TEST(ParseArgs, ResumeTakesTheNextWordUnlessAnOptionFollows) {
  struct Case {
    Args args;
    std::optional<std::string> resume;
    Args task;
  };
  const std::vector<Case> cases = {
      {{"--resume", "fix", "the", "tests"}, "fix", {"the", "tests"}},
      {{"--resume", "-p", "fix"}, "__pick__", {"fix"}},
      {{"--resume"}, "__pick__", {}},
      {{"--resume=abc", "go"}, "abc", {"go"}},
      {{"--res", "abc", "-c"}, "abc", {}},
      {{"-p", "go", "--resume"}, "__pick__", {"go"}},
  };
  for (const auto& c : cases) {
    ParseResult r = parse_args(c.args);
    ASSERT_TRUE(r.options) << r.err;
    EXPECT_EQ(r.options->resume, c.resume);
    EXPECT_EQ(r.options->task_words, c.task);
  }
}

// ---- plan_run -----------------------------------------------------------------

TaskOptions options_of(const Args& args) {
  ParseResult r = parse_args(args);
  EXPECT_TRUE(r.options) << r.err;
  return r.options.value_or(TaskOptions{});
}

std::string error_text(const RunPlan& plan) {
  std::string out;
  for (const auto& s : plan.error) out += s.text;
  return out;
}

TEST(PlanRun, ModeOptionsResolveInTheirPrecedence) {
  ScopedEnv env("KESTROVE_MODE", "plan");  // plays no part on the command line
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"-p", "x"}, "auto"},
      {{"-p", "--auto", "x"}, "auto"},
      {{"-p", "--auto", "--default", "x"}, "default"},
      {{"-p", "--default", "--accept-edits", "x"}, "acceptEdits"},
      {{"-p", "--accept-edits", "--plan", "x"}, "plan"},
      {{"-p", "--plan", "--unattended", "x"}, "bypassPermissions"},
      {{"-p", "--unattended", "--auto", "--default", "--accept-edits", "x"}, "bypassPermissions"},
  };
  for (const auto& [args, mode] : cases) {
    RunPlan plan = plan_run(options_of(args), false);
    ASSERT_TRUE(plan.config) << error_text(plan);
    EXPECT_EQ(plan.config->permission_mode, mode) << args[1];
  }
}

TEST(PlanRun, NothingToDoAndPickerWithoutTerminalAreUsageErrors) {
  RunPlan empty = plan_run(options_of({"-p", "  "}), true);
  EXPECT_FALSE(empty.config);
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(error_text(empty),
            "Nothing to do. Usage: kestrove \"<what you want done>\"  (or run with no args for "
            "the TUI)");
  EXPECT_EQ(empty.error.front().style, "red");

  // Without a terminal and without -p the run is headless too.
  RunPlan redirected = plan_run(options_of({}), false);
  EXPECT_EQ(redirected.status, 2);

  // "Nothing to do" is told before the picker.
  RunPlan both = plan_run(options_of({"--resume", "-p"}), true);
  EXPECT_TRUE(error_text(both).starts_with("Nothing to do."));

  RunPlan pick = plan_run(options_of({"--resume", "-p", "fix"}), true);
  EXPECT_FALSE(pick.config);
  EXPECT_EQ(pick.status, 2);
  EXPECT_EQ(error_text(pick),
            "--resume needs a session id in headless mode. Use -c/--continue, pass an id "
            "(--resume <id>), or drop -p to pick from a list.");

  // On a terminal an empty task opens the interactive front end.
  RunPlan interactive = plan_run(options_of({"--resume"}), true);
  ASSERT_TRUE(interactive.config);
  EXPECT_TRUE(interactive.interactive);
  EXPECT_EQ(interactive.config->resume, "__pick__");
  EXPECT_EQ(interactive.config->task, "");
}

TEST(PlanRun, BuildsTheConfigFromTheOptions) {
  fs::path project = make_dir("project");
  ScopedEnv env("KESTROVE_MAX_ITERATIONS", "7");
  RunPlan plan = plan_run(options_of({"-p", "--cwd", project.string(), "--model", "glm-5.2",
                                      "-c", "--fork-session", "  fix ", "it  "}),
                          true);
  ASSERT_TRUE(plan.config) << error_text(plan);
  const engine::Config& c = *plan.config;
  EXPECT_FALSE(plan.interactive);
  EXPECT_EQ(c.task, "fix  it");
  EXPECT_EQ(c.model, "glm-5.3-flash");  // a retired id is migrated
  EXPECT_EQ(c.cwd, fs::canonical(project));
  EXPECT_EQ(c.resume, "__last__");
  EXPECT_TRUE(c.fork);
  EXPECT_EQ(c.max_iterations, 7);  // the configuration's default stands

  RunPlan ceiling = plan_run(options_of({"-p", "--max-iterations", "2", "--resume", "abc", "-c",
                                         "x"}),
                             false);
  ASSERT_TRUE(ceiling.config);
  EXPECT_EQ(ceiling.config->max_iterations, 2);
  EXPECT_EQ(ceiling.config->resume, "abc");  // --resume goes before -c

  RunPlan missing = plan_run(options_of({"-p", "--cwd", (home() / "nope").string(), "x"}), false);
  EXPECT_FALSE(missing.config);
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(error_text(missing).find("no such folder"), std::string::npos);
}

TEST(PlanRun, SavedSwitchesCountOnlyWithoutTheirVariable) {
  fs::path project = make_dir("project");
  write_text(home() / ".kestrove" / "settings.json",
             R"({"chrome": true, "browser_headed": "yes", "mouse": false})");
  ScopedEnv env;
  env.set("KESTROVE_CHROME", nullptr);
  env.set("KESTROVE_BROWSER_HEADED", nullptr);
  env.set("KESTROVE_MOUSE", nullptr);
  const Args base = {"-p", "--cwd", project.string(), "x"};

  RunPlan saved = plan_run(options_of(base), false);
  ASSERT_TRUE(saved.config);
  EXPECT_TRUE(saved.config->chrome);
  EXPECT_TRUE(saved.config->headed);
  EXPECT_FALSE(saved.config->mouse);

  // The project's file goes before the user's.
  write_text(project / ".kestrove" / "settings.json", R"({"mouse": "on"})");
  EXPECT_TRUE(plan_run(options_of(base), false).config->mouse);

  // An option goes before the saved value.
  Args with_option = base;
  with_option.insert(with_option.begin(), "--no-mouse");
  EXPECT_FALSE(plan_run(options_of(with_option), false).config->mouse);

  // A variable that is present blocks the saved value even when it is
  // unreadable; the configuration's default then decides.
  env.set("KESTROVE_CHROME", "maybe");
  env.set("KESTROVE_BROWSER_HEADED", "");
  env.set("KESTROVE_MOUSE", "whatever");
  RunPlan blocked = plan_run(options_of(base), false);
  ASSERT_TRUE(blocked.config);
  EXPECT_FALSE(blocked.config->chrome);
  EXPECT_FALSE(blocked.config->headed);
  EXPECT_TRUE(blocked.config->mouse);

  Args forced = base;
  forced.insert(forced.begin(), {"--chrome", "--headed", "--mouse"});
  RunPlan on = plan_run(options_of(forced), false);
  EXPECT_TRUE(on.config->chrome && on.config->headed && on.config->mouse);
}

}  // namespace
}  // namespace kestrove::cli
