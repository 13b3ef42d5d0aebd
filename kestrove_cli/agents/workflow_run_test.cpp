// Workflows end to end inside the program: stages of sub-agents that talk to
// the stand-in service (each conversation told apart by its sub-task line),
// through the agent's delegation, the `workflow` tool and the /workflow
// command path.
#include "kestrove_cli/agents/workflow_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kestrove_cli/agents/git_test_support.hpp"
#include "kestrove_cli/agents/service_test_support.hpp"
#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "kestrove_cli/tools/registry.hpp"
#include "tests/support/recording_ui.hpp"
#include "tests/support/scripted_adapter.hpp"
#include "tests/support/test_env.hpp"

// ctest-label: agents.workflows

namespace kestrove::agents {
namespace {

namespace fs = std::filesystem;
using engine::Json;
using testing::make_dir;
using testing::write_text;
using testing_service::chat_requests;
using testing_service::config_for;
using testing_service::subagent_requests;
using testing_service::first_user;
using testing_service::turn;

// One running task's context, as the agent builds it.
struct Task {
  explicit Task(engine::Config c) : config(std::move(c)) {
    services.tools = std::make_shared<tools::BuiltinToolTable>();
  }
  engine::Config config;
  testing::RecordingUI ui;
  engine::PermissionLists rules;
  engine::AgentServices services;
  std::atomic<bool> cancel{false};
  std::string session_id = "20260101-120000-abcdef";
  engine::TaskContext ctx{config, ui, [this] { return cancel.load(); }, session_id, rules,
                          &services, {}};
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& s : ui.named("status")) out.push_back(s["msg"]);
    return out;
  }
};

class Workflows : public testing_service::ServiceTest {
 protected:
  std::shared_ptr<Delegation> delegation_ = std::make_shared<Delegation>();
  std::shared_ptr<AgentWorkflows> workflows_ = std::make_shared<AgentWorkflows>(delegation_);
};

TEST_F(Workflows, ReviewChangesRunsThreeReviewersAtOnceThenTheSynthesizer) {
  fs::path repo = testing_git::make_repo("repo", {{"a.c", "int a;\n"}});
  write_text(repo / "a.c", "int a = 1 / 0;\n");
  Json script = Json::array();
  for (std::string r : {"R-one", "R-two", "R-three"})
    script.push_back(turn("review:reviewer", {{"text", r + " a.c:1 - divides by zero"}, {"delay_ms", 150}}));
  script.push_back(turn("synthesize:explore", {{"text", "1. a.c:1 divides by zero"}}));
  service_->set_script(script);

  Task run(config_for(repo));
  std::string report = workflows_->run_workflow(run.ctx, std::string("review-changes"), "HEAD~0");
  EXPECT_EQ(report, "=== stage: synthesize ===\n1. a.c:1 divides by zero");
  EXPECT_EQ(run.statuses(),
            (std::vector<std::string>{"workflow review-changes · stage 1/2: review (3 agent(s))",
                                      "workflow review-changes · stage 2/2: synthesize (1 agent(s))"}));

  auto reviewers = subagent_requests(*service_, "review:reviewer");
  ASSERT_EQ(reviewers.size(), 3u);
  int most = 0;
  long last_end = 0;
  std::vector<std::string> dimensions;
  for (const auto& r : reviewers) {
    most = std::max(most, r["in_flight"].get<int>());
    last_end = std::max(last_end, r["ended_ms"].get<long>());
    std::string asked = first_user(r);
    EXPECT_NE(asked.find("(HEAD~0)"), std::string::npos) << asked;
    dimensions.push_back(asked);
  }
  EXPECT_EQ(most, 3);  // all three in flight together
  std::sort(dimensions.begin(), dimensions.end());
  EXPECT_EQ(std::unique(dimensions.begin(), dimensions.end()), dimensions.end());

  auto synth = subagent_requests(*service_, "synthesize:explore");
  ASSERT_EQ(synth.size(), 1u);
  EXPECT_GE(synth[0]["started_ms"].get<long>(), last_end);
  std::string prompt = first_user(synth[0]);
  auto block = prompt.find("\n\n=== stage: review ===\n");
  ASSERT_NE(block, std::string::npos) << prompt;
  for (std::string r : {"R-one", "R-two", "R-three"})
    EXPECT_NE(prompt.find(r + " a.c:1 - divides by zero", block), std::string::npos) << prompt;
  EXPECT_EQ(testing_git::scratch_branches(repo), "");
}

// A scripted model that counts the turns it has answered.
class CountingAdapter : public testing::ScriptedAdapter {
 public:
  CountingAdapter(std::string system, std::atomic<int>& turns)
      : ScriptedAdapter(std::move(system)), turns_(turns) {
    push(testing::ScriptedTurn::text("found it"));
  }
  engine::TurnResult run_turn(const std::vector<Json>& tools, const engine::TextCallback& on_text,
                              const engine::CancelCheck& should_cancel,
                              const engine::TextCallback& on_thinking) override {
    engine::TurnResult r = ScriptedAdapter::run_turn(tools, on_text, should_cancel, on_thinking);
    ++turns_;
    return r;
  }

 private:
  std::atomic<int>& turns_;
};

TEST_F(Workflows, ACancelBetweenStagesEndsWithTheReportSoFar) {
  fs::path project = make_dir("project");
  std::atomic<int> turns{0};
  std::atomic<int> built{0};
  Task run(config_for(project));
  run.ctx.build_adapter = [&](const engine::Config&, const std::string& system) {
    ++built;
    return std::make_unique<CountingAdapter>(system, turns);
  };
  // The user cancels as soon as the first stage's agent has answered.
  run.ctx.cancelled = [&] { return turns.load() >= 1; };
  Workflow wf;
  wf.name = "two";
  wf.stages = {{"one", {{"explore", "first"}}, false}, {"two", {{"explore", "second {prev}"}}, false}};
  std::string report = workflows_->run_workflow(run.ctx, wf, "");
  EXPECT_EQ(report, "\n\n=== stage: one ===\nfound it\n(workflow interrupted)");
  EXPECT_EQ(built.load(), 1);
  EXPECT_EQ(run.statuses(), (std::vector<std::string>{"workflow two · stage 1/2: one (1 agent(s))"}));
}

TEST_F(Workflows, ArgsAreFilledInBeforePrev) {
  fs::path project = make_dir("project");
  service_->set_script(Json::array({turn("s1:explore", {{"text", "ONE"}}), turn("s2:explore", {{"text", "TWO"}})}));
  Task run(config_for(project));
  Workflow wf;
  wf.name = "fill";
  wf.stages = {{"s1", {{"explore", "task {args}"}}, false},
               {"s2", {{"explore", "task {args} after {prev}"}}, false}};
  std::string statuses;
  std::string report = workflows_->run_workflow(run.ctx, wf, "x{prev}y",
                                                [&](const std::string& s) { statuses += s + "\n"; });
  EXPECT_EQ(report, "=== stage: s2 ===\nTWO");
  EXPECT_EQ(run.ui.count("status"), 0u);  // the given callback, not the UI
  EXPECT_NE(statuses.find("stage 2/2: s2"), std::string::npos);
  auto second = subagent_requests(*service_, "s2:explore");
  ASSERT_EQ(second.size(), 1u);
  // The {prev} inside the task text was filled in too.
  const std::string block = "\n\n=== stage: s1 ===\nONE";
  EXPECT_EQ(first_user(second[0]), "task x" + block + "y after " + block);
}

TEST_F(Workflows, ARateLimitInAParallelStageStopsTheWorkflow) {
  fs::path project = make_dir("project");
  Json script = Json::array();
  for (int k = 0; k < 3; ++k) script.push_back(turn("par:reviewer", {{"status", 429}}));
  script.push_back(turn("par:explore", {{"text", "fine"}, {"delay_ms", 200}}));
  service_->set_script(script);
  Task run(config_for(project));
  Workflow wf;
  wf.name = "limited";
  wf.stages = {{"par", {{"explore", "a"}, {"reviewer", "b"}}, false},
               {"after", {{"explore", "c"}}, false}};
  EXPECT_THROW(workflows_->run_workflow(run.ctx, wf, ""), engine::RateLimited);
  EXPECT_TRUE(wait_for_subagent_threads(std::chrono::seconds(30)));
  EXPECT_TRUE(subagent_requests(*service_, "after:explore").empty());
}

// Three stages of three agents each, inline or as a project file.
Json nine_stages() {
  Json stages = Json::array();
  for (int s = 1; s <= 3; ++s) {
    Json agents = Json::array();
    for (int a = 1; a <= 3; ++a) agents.push_back({{"prompt", "part " + std::to_string(a)}});
    stages.push_back({{"name", "s" + std::to_string(s)}, {"agents", agents}});
  }
  return stages;
}

TEST_F(Workflows, TheToolCapsAgentsButTheCommandDoesNot) {
  fs::path project = make_dir("project");
  engine::SharedConfig shared(config_for(project));
  testing::RecordingUI ui;
  auto main_model = std::make_unique<testing::ScriptedAdapter>();
  main_model->push(testing::ScriptedTurn::calls({{"w1", "workflow", {{"stages", nine_stages()}}}}));
  main_model->push(testing::ScriptedTurn::calls(
      {{"w2", "workflow", {{"stages", Json::array({{{"agents", Json::array({{{"type", "x"}}})}}})}}}}));
  main_model->push(testing::ScriptedTurn::calls({{"w3", "workflow", {{"name", "nine"}}}}));
  main_model->push(testing::ScriptedTurn::text("done"));
  engine::AgentServices services;
  services.tools = std::make_shared<tools::BuiltinToolTable>();
  services.subagents = delegation_;
  services.workflows = workflows_;
  engine::Agent agent(shared, ui, std::move(main_model), services);

  write_text(workflow_dir(project) / "nine.md",
             "---\ndescription: nine agents\n---\n" + Json({{"stages", nine_stages()}}).dump());
  agent.run_task("go");
  auto results = ui.named("tool_result");
  ASSERT_EQ(results.size(), 3u);
  const std::string cap = "ERROR: this workflow would spawn 9 agents (cap 8). Reduce the stages/agents.";
  EXPECT_EQ(results[0]["full"], cap);
  EXPECT_EQ(results[0]["is_error"], true);
  EXPECT_EQ(results[1]["full"],
            "ERROR: no workflow '' and no valid inline stages. Available: review-changes, "
            "implement, research, refactor, test-fix, deep-review, nine");
  EXPECT_EQ(results[2]["full"], cap);
  auto calls = ui.named("tool_call");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["detail"], "3 stage(s)");
  EXPECT_EQ(calls[2]["detail"], "nine");
  EXPECT_TRUE(chat_requests(*service_).empty());

  // The same nine agents from the command path run.
  Json script = Json::array();
  for (int i = 0; i < 9; ++i) script.push_back({{"text", "report " + std::to_string(i)}});
  service_->set_script(script);
  std::string report = run_workflow_command(agent, "nine", "all of it");
  EXPECT_TRUE(report.starts_with("=== stage: s3 ===\nreport ")) << report;
  EXPECT_EQ(chat_requests(*service_).size(), 9u);
  EXPECT_EQ(ui.named("status").back()["msg"], "workflow nine · stage 3/3: s3 (3 agent(s))");

  EXPECT_EQ(run_workflow_command(agent, "nope", ""),
            "ERROR: unknown workflow 'nope'. Available: review-changes, implement, research, "
            "refactor, test-fix, deep-review, nine");
  write_text(workflow_dir(project) / "bad.md", "{oops");
  std::string bad = run_workflow_command(agent, "bad", "");
  EXPECT_TRUE(bad.starts_with("ERROR: unknown workflow 'bad'. Available: ")) << bad;
  EXPECT_NE(bad.find("\n" + (workflow_dir(project) / "bad.md").string() + ": the body is not valid JSON"),
            std::string::npos)
      << bad;
  agent.close();
}

}  // namespace
}  // namespace kestrove::agents

namespace kestrove::agents {
namespace {

// The stop of an earlier run stays on the agent's flag once that run is
// over; a workflow command after it still runs whole, static or scripted,
// while a stop of its own ends it before its first stage.
TEST_F(Workflows, TheCommandIsNotEndedByTheStopOfAnEarlierRun) {
  fs::path project = make_dir("project");
  Json stages = Json::array({{{"name", "s1"}, {"agents", Json::array({{{"prompt", "first"}}})}},
                             {{"name", "s2"}, {"agents", Json::array({{{"prompt", "second"}}})}}});
  write_text(workflow_dir(project) / "pair.md", "---\ndescription: two\n---\n" + Json({{"stages", stages}}).dump());
  write_text(workflow_dir(project) / "solo.py",
             "async def workflow(ctx):\n    r = await agent('look')\n    return 'script: ' + r\n");
  engine::SharedConfig shared(config_for(project));
  testing::RecordingUI ui;
  engine::AgentServices services;
  services.tools = std::make_shared<tools::BuiltinToolTable>();
  services.subagents = delegation_;
  services.workflows = workflows_;
  engine::Agent agent(shared, ui, std::make_unique<testing::ScriptedAdapter>(), services);

  service_->set_script(Json::array({{{"text", "A"}}, {{"text", "B"}}, {{"text", "C"}}}));
  agent.request_cancel();  // Escape after the last run had ended
  EXPECT_EQ(run_workflow_command(agent, "pair", ""), "=== stage: s2 ===\nB");
  agent.request_cancel();
  EXPECT_EQ(run_workflow_command(agent, "solo", ""), "script: C");
  EXPECT_EQ(chat_requests(*service_).size(), 3u);

  // This run's own stop still ends it.
  EXPECT_EQ(run_workflow_command(agent, "pair", "", {}, [] { return true; }),
            "\n" + std::string(WORKFLOW_INTERRUPTED));
  EXPECT_EQ(chat_requests(*service_).size(), 3u);
  agent.close();
}

TEST_F(Workflows, TheToolRunsScriptWorkflowsThroughTheDelegation) {
  fs::path project = make_dir("project");
  Json script = Json::array();
  for (int i = 0; i < 3; ++i) script.push_back(turn("review", {{"text", "NONE"}}));
  service_->set_script(script);
  engine::SharedConfig shared(config_for(project));
  testing::RecordingUI ui;
  auto main_model = std::make_unique<testing::ScriptedAdapter>();
  main_model->push(testing::ScriptedTurn::calls({{"w1", "workflow", {{"name", "deep-review"}, {"args", "HEAD"}}}}));
  main_model->push(testing::ScriptedTurn::text("done"));
  engine::AgentServices services;
  services.tools = std::make_shared<tools::BuiltinToolTable>();
  services.subagents = delegation_;
  services.workflows = workflows_;
  engine::Agent agent(shared, ui, std::move(main_model), services);
  agent.run_task("review");
  EXPECT_EQ(ui.named("tool_call")[0]["detail"], "deep-review (dynamic)");
  auto results = ui.named("tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["full"],
            "No issues found across: correctness bugs and broken edge cases, security issues and "
            "unsafe input handling, regressions and broken tests or build");
  EXPECT_NE(ui.named("status")[0]["msg"].get<std::string>().find("▸ review"), std::string::npos);
  auto reviewers = subagent_requests(*service_, "review");
  ASSERT_EQ(reviewers.size(), 3u);
  for (const auto& r : reviewers) EXPECT_NE(first_user(r).find("(HEAD)"), std::string::npos);
  agent.close();

  // A project's own deep-review stands in for the built-in under a label of its own.
  testing::write_text(workflow_dir(project) / "deep-review.py", "async def workflow(ctx):\n    return 'mine'\n");
  testing::RecordingUI ui2;
  auto model2 = std::make_unique<testing::ScriptedAdapter>();
  model2->push(testing::ScriptedTurn::calls({{"w2", "workflow", {{"name", "deep-review"}}}}));
  model2->push(testing::ScriptedTurn::text("done"));
  engine::Agent agent2(shared, ui2, std::move(model2), services);
  agent2.run_task("review");
  EXPECT_EQ(ui2.named("tool_call")[0]["detail"], "deep-review (project · dynamic)");
  EXPECT_EQ(ui2.named("tool_result")[0]["full"], "mine");
  agent2.close();
}

}  // namespace
}  // namespace kestrove::agents
