// The sub-agent runner against a scripted model and the real tool table.
#include "kestrove_cli/agents/subagent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrove_cli/tools/registry.hpp"
#include "tests/support/scripted_adapter.hpp"
#include "tests/support/test_env.hpp"

// ctest-label: agents.subagents

namespace kestrove::agents {
namespace {

namespace fs = std::filesystem;
using engine::Json;
using engine::ToolCall;
using testing::ScriptedAdapter;
using testing::ScriptedTurn;

// Hands the runner an adapter it may own and release while the test keeps
// the scripted one (and its records).
class Shared : public engine::Adapter {
 public:
  explicit Shared(std::shared_ptr<ScriptedAdapter> inner)
      : Adapter(inner->system()), inner_(std::move(inner)) {}
  void close() override { inner_->close(); }
  void add_user(const std::string& text) override { inner_->add_user(text); }
  engine::TurnResult run_turn(const std::vector<Json>& tools, const engine::TextCallback& on_text,
                              const engine::CancelCheck& should_cancel = nullptr,
                              const engine::TextCallback& on_thinking = nullptr) override {
    return inner_->run_turn(tools, on_text, should_cancel, on_thinking);
  }
  void add_tool_results(const std::vector<engine::ToolOutcome>& results) override {
    inner_->add_tool_results(results);
  }
  std::vector<Json> dump_messages() const override { return inner_->dump_messages(); }
  void restore_messages(const std::vector<Json>& messages) override {
    inner_->restore_messages(messages);
  }
  std::optional<int> maybe_compact(long limit, bool aggressive = false) override {
    return inner_->maybe_compact(limit, aggressive);
  }

 private:
  std::shared_ptr<ScriptedAdapter> inner_;
};

// Builds scripted adapters and remembers what each was built with.
struct Models {
  std::vector<ScriptedTurn> script;
  bool repeat_last = false;
  std::shared_ptr<ScriptedAdapter> last;
  std::string model, system;
  fs::path cwd;

  RunnerDeps deps() {
    RunnerDeps d;
    d.tools = std::make_shared<tools::BuiltinToolTable>();
    d.build_adapter = [this](const engine::Config& c, const std::string& system_prompt) {
      model = c.model;
      cwd = c.cwd;
      system = system_prompt;
      last = std::make_shared<ScriptedAdapter>(system_prompt);
      for (auto& t : script) last->push(t);
      last->set_repeat_last(repeat_last);
      return std::unique_ptr<engine::Adapter>(std::make_unique<Shared>(last));
    };
    return d;
  }
};

class Runner : public ::testing::Test {
 protected:
  engine::Config parent() {
    engine::ConfigOptions o;
    o.model = "glm-5.3-flash";
    o.cwd = project_.string();
    o.permission_mode = "auto";
    return engine::Config(o);
  }
  AgentType type(const std::string& name) {
    for (const auto& t : builtin_agents())
      if (t.name == name) return t;
    throw std::logic_error("no type " + name);
  }
  std::vector<engine::ToolOutcome> results(std::size_t turn) {
    auto all = models_.last->tool_results();
    return turn < all.size() ? all[turn] : std::vector<engine::ToolOutcome>{};
  }

  fs::path project_ = testing::make_dir("project");
  Models models_;
};

TEST_F(Runner, FirstAnswerEndsTheRun) {
  models_.script = {ScriptedTurn::text("The parser lives in a.c:10.")};
  AgentType t = type("explore");
  t.prompt = "Look in {cwd}, only {cwd}; keep {braces} and {CWD}.";
  std::string report = run_typed_subagent(parent(), t, "find parser", "Where is the parser?",
                                          project_, {}, models_.deps());
  EXPECT_EQ(report, "The parser lives in a.c:10.");
  const std::string p = fs::canonical(project_).string();
  EXPECT_EQ(models_.system, "Look in " + p + ", only " + p +
                                "; keep {braces} and {CWD}.\n\nSub-task: find parser");
  EXPECT_EQ(models_.last->user_texts(), (std::vector<std::string>{"Where is the parser?"}));
  // Only the type's tools are offered, in the table's order, and nothing
  // the loop answers itself.
  ASSERT_EQ(models_.last->turns().size(), 1u);
  EXPECT_EQ(models_.last->turns()[0].tool_names(),
            (std::vector<std::string>{"read_file", "list_dir", "glob", "grep"}));
  EXPECT_TRUE(models_.last->turns()[0].had_cancel_check == false);
  EXPECT_EQ(models_.last->close_count(), 1);
  EXPECT_EQ(models_.model, "glm-5.3-flash");  // routed: the session's free model
  EXPECT_EQ(models_.cwd, fs::canonical(project_));
}

TEST_F(Runner, ReportsAndFirstMessages) {
  struct Case {
    std::string description, prompt;
    ScriptedTurn turn;
    std::string first_message, report, system_tail;
  };
  const std::vector<Case> cases = {
      {"", "", ScriptedTurn::text(""), "Complete the sub-task and report.",
       "(sub-agent returned no findings)", "Sub-task: (unspecified)"},
      {"only a label", "", ScriptedTurn::text("ok"), "only a label", "ok", "Sub-task: only a label"},
  };
  for (const auto& c : cases) {
    models_.script = {c.turn};
    std::string report =
        run_typed_subagent(parent(), type("explore"), c.description, c.prompt, project_, {},
                           models_.deps());
    EXPECT_EQ(report, c.report);
    EXPECT_EQ(models_.last->user_texts()[0], c.first_message);
    EXPECT_TRUE(models_.system.ends_with(c.system_tail)) << models_.system;
  }
}

TEST_F(Runner, PinnedModelAndRoutedModel) {
  models_.script = {ScriptedTurn::text("x")};
  AgentType t = type("explore");
  t.model = "deepseek-v4.1-flash";
  run_typed_subagent(parent(), t, "d", "p", project_, {}, models_.deps());
  EXPECT_EQ(models_.model, "deepseek-v4.1-flash");
  models_.script = {ScriptedTurn::text("x")};
  run_typed_subagent(parent(), type("reviewer"), "d", "p", project_, {}, models_.deps());
  EXPECT_EQ(models_.model, "kimi-k3");
}

TEST_F(Runner, StepLimitReturnsTheLastAnswer) {
  models_.script = {ScriptedTurn::calls({{"c1", "list_dir", {{"path", "."}}}}, "looking"),
                    ScriptedTurn::calls({{"c2", "list_dir", {{"path", "."}}}})};
  models_.repeat_last = true;
  std::string report = run_typed_subagent(parent(), type("explore"), "d", "p", project_, {},
                                          models_.deps());
  EXPECT_EQ(report, "(sub-agent reached its step limit)\nlooking");
  EXPECT_EQ(models_.last->turns().size(), 16u);
  EXPECT_EQ(models_.last->tool_results().size(), 16u);
  EXPECT_EQ(models_.last->compact_calls().size(), 16u);
  EXPECT_EQ(models_.last->compact_calls()[0].first, engine::get_context_limit("glm-5.3-flash"));

  RunOptions short_run;
  short_run.max_iterations = 2;
  std::string two = run_typed_subagent(parent(), type("explore"), "d", "p", project_, short_run,
                                       models_.deps());
  EXPECT_EQ(models_.last->turns().size(), 2u);
  EXPECT_EQ(two, "(sub-agent reached its step limit)\nlooking");
}

// The built-in tools, with a hook after every call.
class WatchedTools : public tools::BuiltinToolTable {
 public:
  explicit WatchedTools(std::function<void()> after) : after_(std::move(after)) {}
  std::string dispatch(const std::string& cwd, const std::string& name,
                       const Json& input) const override {
    std::string out = tools::BuiltinToolTable::dispatch(cwd, name, input);
    after_();
    return out;
  }

 private:
  std::function<void()> after_;
};

TEST_F(Runner, CancelIsSeenBeforeTheNextTurn) {
  std::atomic<bool> cancel{false};
  models_.script = {ScriptedTurn::calls({{"c1", "list_dir", {{"path", "."}}}}, "half way"),
                    ScriptedTurn::text("never")};
  RunnerDeps deps = models_.deps();
  deps.tools = std::make_shared<WatchedTools>([&] { cancel = true; });
  RunOptions o;
  o.should_cancel = [&] { return cancel.load(); };
  std::string report = run_typed_subagent(parent(), type("explore"), "d", "p", project_, o, deps);
  EXPECT_EQ(report, "(sub-agent cancelled)\nhalf way");
  ASSERT_EQ(models_.last->turns().size(), 1u);
  EXPECT_TRUE(models_.last->turns()[0].had_cancel_check);
  EXPECT_EQ(models_.last->close_count(), 1);
}

// A cancel that ends a turn part way: the stream stops, the turn's calls
// do not run, and the report says it was cancelled.
TEST_F(Runner, ACancelMidStreamIsReportedAsACancel) {
  std::atomic<bool> cancel{false};
  ScriptedTurn cut = ScriptedTurn::calls({{"w", "write_file", {{"path", "late.txt"}, {"content", "x"}}}}, "never said");
  cut.before = [&] { cancel = true; };
  models_.script = {ScriptedTurn::calls({{"c1", "list_dir", {{"path", "."}}}}, "half way"), cut};
  RunOptions o;
  o.should_cancel = [&] { return cancel.load(); };
  std::string report = run_typed_subagent(parent(), type("general"), "d", "p", project_, o, models_.deps());
  EXPECT_EQ(report, "(sub-agent cancelled)\nhalf way");
  EXPECT_EQ(models_.last->turns().size(), 2u);
  EXPECT_FALSE(fs::exists(project_ / "late.txt"));

  // Cut before its first word, as the only turn.
  cancel = false;
  ScriptedTurn silent = ScriptedTurn::text("never said");
  silent.before = [&] { cancel = true; };
  models_.script = {silent};
  EXPECT_EQ(run_typed_subagent(parent(), type("explore"), "d", "p", project_, o, models_.deps()),
            "(sub-agent cancelled)\n");

  // Cut mid-sentence in a final answer: the words that came are no report.
  ScriptedTurn answer;
  answer.pieces = {"Partial findings: the parser lives in src/parse.", "c and then more"};
  models_.script = {answer};
  int checks = 0;  // the check before the turn, then one before each piece
  o.should_cancel = [&] { return ++checks > 2; };
  EXPECT_EQ(run_typed_subagent(parent(), type("explore"), "d", "p", project_, o, models_.deps()),
            "(sub-agent cancelled)\nPartial findings: the parser lives in src/parse.");

  // A cancel that comes once the whole answer is in leaves the answer.
  models_.script = {ScriptedTurn::text("The parser lives in src/parse.c.")};
  checks = 0;
  o.should_cancel = [&] { return ++checks > 2; };
  EXPECT_EQ(run_typed_subagent(parent(), type("explore"), "d", "p", project_, o, models_.deps()),
            "The parser lives in src/parse.c.");
}

// The text of a /proc file, "" once its process is gone.
std::string proc_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Live (not zombie) processes whose command line is "sleep <arg>".
int live_sleeps(const std::string& arg) {
  const std::string want = std::string("sleep") + '\0' + arg + '\0';
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (proc_text(entry.path() / "cmdline") != want) continue;
    const std::string stat = proc_text(entry.path() / "stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z')) continue;
    ++count;
  }
  return count;
}

// A stop while a sub-agent's command runs ends the command and what it
// started at once, and the rest of the turn never runs.
TEST_F(Runner, ACancelEndsTheSubagentsCommandAndItsChildren) {
  std::random_device rd;
  const std::string arg = "300." + std::to_string(rd() % 1000000);
  const std::string cmd = "sleep " + arg + " & sleep " + arg + "; touch after";
  models_.script = {ScriptedTurn::calls({{"c1", "run_command", {{"command", cmd}}},
                                         {"c2", "write_file", {{"path", "late.txt"}, {"content", "x"}}}},
                                        "running it"),
                    ScriptedTurn::text("never")};
  // The stop comes once both sleeps are seen alive by the kernel.
  std::atomic<bool> seen{false};
  RunOptions o;
  o.mode = "auto";
  o.should_cancel = [&] {
    if (!seen.load() && live_sleeps(arg) == 2) seen.store(true);
    return seen.load();
  };
  std::string report = run_typed_subagent(parent(), type("general"), "d", "p", project_, o, models_.deps());
  EXPECT_TRUE(seen.load());
  EXPECT_EQ(report, "(sub-agent cancelled)\nrunning it");
  EXPECT_EQ(live_sleeps(arg), 0);
  EXPECT_FALSE(fs::exists(project_ / "after"));
  EXPECT_FALSE(fs::exists(project_ / "late.txt"));
  EXPECT_EQ(models_.last->turns().size(), 1u);
}

TEST_F(Runner, ToolsOutsideTheListAreRefusedAndTheRunGoesOn) {
  models_.script = {ScriptedTurn::calls({{"a", "write_file", {{"path", "x.txt"}, {"content", "x"}}},
                                         {"b", "task", {{"prompt", "recurse"}}},
                                         {"c", "read_file", {{"path", "missing.txt"}}}}),
                    ScriptedTurn::text("done")};
  std::string report =
      run_typed_subagent(parent(), type("explore"), "d", "p", project_, {}, models_.deps());
  EXPECT_EQ(report, "done");
  auto out = results(0);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].content, "Not permitted for this sub-agent: write_file.");
  EXPECT_TRUE(out[0].is_error);
  EXPECT_EQ(out[1].content, "Not permitted for this sub-agent: task.");
  EXPECT_TRUE(out[2].content.starts_with("ERROR"));
  EXPECT_TRUE(out[2].is_error);
  EXPECT_FALSE(fs::exists(project_ / "x.txt"));
}

TEST_F(Runner, ACallWhoseArgumentsArrivedCutIsAnsweredNeverRun) {
  testing::write_text(project_ / "seen.txt", "seen");
  engine::ToolCall cut{"a", "read_file", {{"path", "seen.txt"}}};
  cut.input_cut = true;
  models_.script = {ScriptedTurn::calls({cut, {"b", "read_file", {{"path", "seen.txt"}}}}), ScriptedTurn::text("done")};
  EXPECT_EQ(run_typed_subagent(parent(), type("explore"), "d", "p", project_, {}, models_.deps()), "done");
  auto out = results(0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].content, engine::CUT_CALL_RESULT);
  EXPECT_TRUE(out[0].is_error);
  EXPECT_NE(out[1].content.find("seen"), std::string::npos) << "control: the whole call ran";
}

TEST_F(Runner, SideEffectsPassThePermissionDecision) {
  struct Case {
    std::string mode;
    std::vector<std::string> allow, deny;
    std::string tool;
    Json input;
    std::string refusal;  // "" = runs
  };
  const std::string plan = "Not permitted here (blocked in plan mode). Report what you'd change instead.";
  const std::string ask =
      "Not permitted here (requires interactive approval, which a sub-agent can't request). Report "
      "what you'd change instead.";
  const Json write = {{"path", "out.txt"}, {"content", "hello"}};
  const std::vector<Case> cases = {
      {"plan", {}, {}, "write_file", write, plan},
      {"default", {}, {}, "write_file", write, ask},
      {"acceptEdits", {}, {}, "run_command", {{"command", "true"}}, ask},
      {"default", {"write_file"}, {}, "write_file", write, ""},
      {"auto", {}, {"write_file"}, "write_file", write, ask},
      {"auto", {}, {}, "run_command", {{"command", "rm -rf /"}}, ask},  // dangerous: ask is a no
      {"plan", {}, {}, "kill_shell", {{"shell_id", "nope"}}, plan},
      {"auto", {}, {}, "write_file", write, ""},
  };
  for (const auto& c : cases) {
    fs::remove(project_ / "out.txt");
    AgentType t = type("general");
    t.tools.push_back("kill_shell");  // as a skill's list may name it
    models_.script = {ScriptedTurn::calls({{"w", c.tool, c.input}}), ScriptedTurn::text("ok")};
    RunOptions o;
    o.mode = c.mode;
    o.allow = c.allow;
    o.deny = c.deny;
    EXPECT_EQ(run_typed_subagent(parent(), t, "d", "p", project_, o, models_.deps()), "ok");
    auto out = results(0);
    ASSERT_EQ(out.size(), 1u);
    if (c.refusal.empty()) {
      EXPECT_FALSE(out[0].is_error) << c.mode << " " << c.tool << ": " << out[0].content;
    } else {
      EXPECT_EQ(out[0].content, c.refusal) << c.mode << " " << c.tool;
      EXPECT_TRUE(out[0].is_error);
    }
    if (c.tool == "write_file") {
      EXPECT_EQ(fs::exists(project_ / "out.txt"), c.refusal.empty()) << c.mode;
    }
  }
}

// A sub-agent's read-only tools honour deny rules as the agent's own do:
// the covered file is refused, a search leaves it out, and a deny rule on
// one file-changing tool holds against another. Each call under no rule
// (the control) reaches the file.
TEST_F(Runner, DenyRulesHoldForASubAgentsFileTools) {
  fs::create_directories(project_ / "secret");
  testing::write_text(project_ / "secret" / "s", "TOPSECRET\n");
  fs::create_hard_link(project_ / "secret" / "s", project_ / "hard");
  struct Case {
    std::string agent;
    std::string tool;
    Json input;
    std::string rule;
  };
  const std::vector<Case> cases = {
      {"explore", "read_file", {{"path", "secret/s"}}, "Read(secret/*)"},
      {"explore", "read_file", {{"path", "hard"}}, "Read(secret/*)"},
      {"explore", "grep", {{"pattern", "TOP.ECRET"}}, "Grep(secret/*)"},
      {"explore", "list_dir", {{"path", "secret"}}, "Read(secret/*)"},
      {"general", "edit_file", {{"path", "secret/s"}, {"old_string", "TOPSECRET"}, {"new_string", "x"}},
       "Write(secret/*)"},
  };
  for (const auto& c : cases) {
    for (const bool ruled : {false, true}) {
      SCOPED_TRACE(c.tool + " " + c.input.dump() + (ruled ? " under " + c.rule : " (control)"));
      testing::write_text(project_ / "secret" / "s", "TOPSECRET\n");
      models_.script = {ScriptedTurn::calls({{"r", c.tool, c.input}}), ScriptedTurn::text("ok")};
      RunOptions o;
      o.mode = "auto";
      if (ruled) o.deny = {c.rule};
      EXPECT_EQ(run_typed_subagent(parent(), type(c.agent), "d", "p", project_, o, models_.deps()), "ok");
      auto out = results(0);
      ASSERT_EQ(out.size(), 1u);
      if (c.tool == "edit_file") {
        EXPECT_EQ(testing::read_text(project_ / "secret" / "s") == "TOPSECRET\n", ruled);
      } else if (c.tool == "list_dir") {
        EXPECT_EQ(out[0].content.find("\ns") == std::string::npos, ruled) << out[0].content;
      } else {
        EXPECT_EQ(out[0].content.find("TOPSECRET") == std::string::npos, ruled) << out[0].content;
      }
    }
  }
}

TEST_F(Runner, ToolsRunInTheRunFolder) {
  fs::path other = testing::make_dir("elsewhere");
  testing::write_text(other / "here.txt", "in the run folder\n");
  models_.script = {ScriptedTurn::calls({{"r", "read_file", {{"path", "here.txt"}}}}),
                    ScriptedTurn::text("ok")};
  run_typed_subagent(parent(), type("explore"), "d", "p", other, {}, models_.deps());
  auto out = results(0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].content.find("in the run folder"), std::string::npos) << out[0].content;
  EXPECT_EQ(models_.cwd, fs::canonical(other));
}

TEST_F(Runner, ModelFailuresReachTheCallerAndReleaseTheAdapter) {
  models_.script = {ScriptedTurn::fail(std::runtime_error("network down"))};
  EXPECT_THROW(run_typed_subagent(parent(), type("explore"), "d", "p", project_, {}, models_.deps()),
               std::runtime_error);
  EXPECT_EQ(models_.last->close_count(), 1);
  RunnerDeps failing = models_.deps();
  failing.build_adapter = [](const engine::Config&, const std::string&) -> std::unique_ptr<engine::Adapter> {
    throw std::runtime_error("Sign in first");
  };
  EXPECT_THROW(run_typed_subagent(parent(), type("explore"), "d", "p", project_, {}, failing),
               std::runtime_error);
}

TEST_F(Runner, ResearchRunsTheWebResearcherInPlanMode) {
  testing::write_text(project_ / ".kestrove" / "agents" / "web-researcher.md",
                      "---\ntools: web\n---\nMy researcher.");
  models_.script = {ScriptedTurn::text("facts")};
  EXPECT_EQ(run_research_subagent(parent(), "angle one", models_.deps()), "facts");
  EXPECT_TRUE(models_.system.starts_with("My researcher.\n\nSub-task: research angle"));
  EXPECT_EQ(models_.last->user_texts()[0], "angle one");
  EXPECT_EQ(models_.model, "glm-5.3-flash");
}

}  // namespace
}  // namespace kestrove::agents
