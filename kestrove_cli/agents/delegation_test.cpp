// Delegation end to end inside the program: sub-agents talk to the
// stand-in service (each conversation scripted apart by its sub-task line),
// use the real tools, and writers work in real git worktrees.
#include "kestrove_cli/agents/delegation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrove_cli/agents/git_test_support.hpp"
#include "kestrove_cli/agents/service_test_support.hpp"
#include "kestrove_cli/agents/worktree.hpp"
#include "kestrove_cli/engine/checkpoints.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "kestrove_cli/engine/hooks.hpp"
#include "kestrove_cli/tools/registry.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/recording_ui.hpp"
#include "tests/support/scripted_adapter.hpp"
#include "tests/support/test_env.hpp"

// ctest-label: agents.subagents
// ctest-label: agents.worktree

namespace kestrove::agents {
namespace {

namespace fs = std::filesystem;
using engine::Json;
using engine::ToolCall;
using testing::FakeService;
using testing::home;
using testing::make_dir;
using testing::read_text;
using testing::write_text;
using testing_service::system_of;
using testing_service::turn;

fs::path make_repo() { return testing_git::make_repo("repo", {{"README", "readme\n"}}); }

void expect_no_leftovers(const fs::path& repo) {
  EXPECT_EQ(testing_git::scratch_branches(repo), "");
  EXPECT_EQ(testing_git::worktree_count(repo), 1u);
}

ToolCall task(const std::string& id, const std::string& description, const std::string& type,
              const std::string& prompt = "do it") {
  Json input = {{"description", description}, {"prompt", prompt}};
  if (!type.empty()) input["subagent_type"] = type;
  return {id, "task", input};
}

Json call(const std::string& name, Json args) {
  return {{"name", name}, {"arguments", std::move(args)}};
}

std::vector<Json> chat_requests(FakeService& service, const std::string& description = "") {
  return description.empty() ? testing_service::chat_requests(service)
                             : testing_service::subagent_requests(service, description);
}

// One running task's context, as the agent builds it.
struct Task {
  explicit Task(engine::Config c) : config(std::move(c)) {
    services.tools = std::make_shared<tools::BuiltinToolTable>();
    services.hooks = std::make_shared<engine::TableHooks>(engine::load_hooks(config.cwd));
    services.checkpoints = checkpoints;
  }
  engine::Config config;
  testing::RecordingUI ui;
  engine::PermissionLists rules;
  engine::AgentServices services;
  std::shared_ptr<engine::CheckpointStore> checkpoints = std::make_shared<engine::CheckpointStore>();
  std::atomic<bool> cancel{false};
  std::string session_id = "20260101-120000-abcdef";
  engine::TaskContext ctx{config, ui, [this] { return cancel.load(); }, session_id, rules,
                          &services, {}};
};

class Delegating : public testing_service::ServiceTest {
 protected:
  engine::Config config(const fs::path& cwd, const std::string& mode = "auto") {
    return testing_service::config_for(cwd, mode);
  }

  std::shared_ptr<Delegation> delegation_ = std::make_shared<Delegation>();
};

TEST_F(Delegating, OneCallRunsInlineAndReportsToTheUI) {
  fs::path project = make_dir("project");
  service_->set_script(Json::array({turn("find the parser", {{"text", "It is in a.c:3.\nMore."}})}));
  Task run(config(project));
  auto out = delegation_->run_tasks(run.ctx, {task("t1", "find the parser", "")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, "t1");
  EXPECT_EQ(out[0].content, "It is in a.c:3.\nMore.");
  EXPECT_FALSE(out[0].is_error);
  EXPECT_EQ(run.ui.names(), (std::vector<std::string>{"tool_call", "status", "tool_result"}));
  EXPECT_EQ(run.ui.named("tool_call")[0]["detail"], "find the parser");
  EXPECT_EQ(run.ui.named("status")[0]["msg"], "sub-agent: find the parser");
  Json result = run.ui.named("tool_result")[0];
  EXPECT_EQ(result["summary"], "It is in a.c:3.");
  EXPECT_EQ(result["extra_lines"], 1);
  EXPECT_EQ(result["is_error"], false);
  auto requests = chat_requests(*service_);
  ASSERT_EQ(requests.size(), 1u);
  // The default type: read tools only, routed to the session's model.
  std::vector<std::string> offered;
  for (const auto& t : requests[0]["body"]["tools"]) offered.push_back(t["function"]["name"]);
  EXPECT_EQ(offered, (std::vector<std::string>{"read_file", "list_dir", "glob", "grep"}));
  EXPECT_EQ(requests[0]["body"]["messages"][1]["content"], "do it");
}

TEST_F(Delegating, UnknownTypesAndFailuresAreErrorResults) {
  fs::path project = make_dir("project");
  write_text(project / ".kestrove" / "settings.json",
             R"({"hooks": {"SubagentStop": [{"command": "echo $KESTROVE_SUBAGENT >> stops.log"}]}})");
  Task run(config(project));
  auto out = delegation_->run_tasks(run.ctx, {task("t1", "x", "nope")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].content,
            "ERROR: unknown subagent_type 'nope'. Available: explore, general, reviewer, "
            "web-researcher");
  EXPECT_TRUE(out[0].is_error);
  EXPECT_EQ(run.ui.named("tool_result")[0]["is_error"], true);
  EXPECT_FALSE(fs::exists(project / "stops.log"));  // no hook for an unknown type

  // A model failure that is not a rate limit becomes the report; the hook runs.
  service_->set_script(Json::array({turn("broken", {{"status", 500}}), turn("broken", {{"status", 500}}),
                                    turn("broken", {{"status", 500}})}));
  std::string report = delegation_->safe_subagent(SubagentEnv::of(run.ctx),
                                                  {{"description", "broken"},
                                                   {"subagent_type", "  reviewer "}},
                                                  nullptr);
  EXPECT_TRUE(report.starts_with("ERROR: sub-agent failed: ")) << report;
  EXPECT_EQ(read_text(project / "stops.log"), "reviewer\n");
}

TEST_F(Delegating, SubagentStopHookSeesTheSessionAndType) {
  fs::path project = make_dir("project");
  write_text(project / ".kestrove" / "settings.json",
             R"({"hooks": {"SubagentStop": [{"command": "echo \"$KESTROVE_SESSION $KESTROVE_SUBAGENT\" >> stops.log"}]}})");
  service_->set_script(Json::array({turn("a", {{"text", "A"}}), turn("b", {{"text", "B"}})}));
  Task run(config(project));
  auto out = delegation_->run_tasks(run.ctx, {task("1", "a", "explore"), task("2", "b", "reviewer")});
  ASSERT_EQ(out.size(), 2u);
  std::string log = read_text(project / "stops.log");
  EXPECT_NE(log.find("20260101-120000-abcdef explore\n"), std::string::npos) << log;
  EXPECT_NE(log.find("20260101-120000-abcdef reviewer\n"), std::string::npos) << log;
}

TEST_F(Delegating, WritersInARepositoryGetWorktreesAndMergeOneAtATime) {
  fs::path repo = make_repo();
  service_->set_script(Json::array({
      turn("alpha", {{"tool_calls", Json::array({call("write_file", {{"path", "a.txt"}, {"content", "from alpha\n"}}),
                                                 call("run_command", {{"command", "git rev-parse --abbrev-ref HEAD"}})})}}),
      turn("alpha", {{"text", "alpha wrote a.txt"}}),
      turn("beta", {{"tool_calls", Json::array({call("write_file", {{"path", "b.txt"}, {"content", "from beta\n"}})})}}),
      turn("beta", {{"text", "beta wrote b.txt"}}),
      turn("gamma", {{"tool_calls", Json::array({call("write_file", {{"path", "a.txt"}, {"content", "from gamma\n"}})})},
                     {"delay_ms", 250}}),
      turn("gamma", {{"text", "gamma wrote a.txt"}, {"delay_ms", 250}}),
  }));
  Task run(config(repo));
  auto out = delegation_->run_tasks(
      run.ctx, {task("a", "alpha", "general"), task("b", "beta", "general"), task("c", "gamma", "general")});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(run.ui.named("status")[0]["msg"], "running 3 sub-agents in parallel");
  EXPECT_EQ(out[2].id, "c");  // finished last

  for (const auto& o : out) {
    if (o.id == "c") continue;
    EXPECT_TRUE(o.content.ends_with("\n[worktree: merged]")) << o.content;
    EXPECT_FALSE(o.is_error);
  }
  EXPECT_EQ(read_text(repo / "a.txt"), "from alpha\n");
  EXPECT_EQ(read_text(repo / "b.txt"), "from beta\n");

  // The late writer's patch no longer fits: git's message, where the work
  // was kept, and the not-applied remark.
  const std::string& late = out[2].content;
  EXPECT_TRUE(late.starts_with("gamma wrote a.txt\n[worktree: changes conflict with the main tree — "
                               "not applied: "))
      << late;
  EXPECT_NE(late.find("a.txt", late.find("not applied: ")), std::string::npos) << late;
  EXPECT_TRUE(late.ends_with("] (its changes were NOT applied — resolve manually or re-run)")) << late;
  const std::string marker = " — changes kept in ";
  auto at = late.find(marker);
  ASSERT_NE(at, std::string::npos) << late;
  std::string kept = late.substr(at + marker.size(), late.rfind("] (") - at - marker.size());
  EXPECT_NE(read_text(kept).find("+from gamma"), std::string::npos) << kept;
  Json result = run.ui.named("tool_result")[2];
  EXPECT_EQ(result["summary"], "[gamma] gamma wrote a.txt");

  // Each writer ran on a scratch branch of its own.
  auto alpha = chat_requests(*service_, "alpha");
  ASSERT_EQ(alpha.size(), 2u);
  std::string seen = alpha[1]["body"]["messages"].dump();
  EXPECT_NE(seen.find("kst/subagent/alpha-"), std::string::npos) << seen;

  // An undo checkpoint for each merge that went in.
  EXPECT_EQ(run.checkpoints->size(), 2u);
  auto undone = run.checkpoints->undo();
  ASSERT_TRUE(undone);
  EXPECT_TRUE(undone->starts_with("Undid: subagent ")) << *undone;
  expect_no_leftovers(repo);
}

// The path a report names after "kept in " (up to the closing "]" or ";").
std::string kept_path(const std::string& report) {
  const std::string marker = "its changes were kept in ";
  auto at = report.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return report.substr(at, report.find_first_of("];", at) - at);
}

TEST_F(Delegating, AWriterThatFailsKeepsItsWorkAsAPatch) {
  fs::path repo = testing_git::make_repo("repo", {{"big.txt", "one\ntwo\nthree\n"}});
  auto writes = [](const std::string& d) {
    return turn(d, {{"tool_calls", Json::array({call("write_file", {{"path", "delta.txt"}, {"content", "delta\n"}}),
                                                call("edit_file", {{"path", "big.txt"},
                                                                   {"old_string", "two"},
                                                                   {"new_string", "TWO by " + d}})})}});
  };
  service_->set_script(Json::array({writes("delta"), turn("delta", {{"status", 400}})}));
  Task run(config(repo));
  auto out = delegation_->run_tasks(run.ctx, {task("t", "delta", "general")});
  ASSERT_EQ(out.size(), 1u);
  const std::string& report = out[0].content;
  EXPECT_TRUE(out[0].is_error);
  EXPECT_TRUE(report.starts_with("ERROR: sub-agent failed: ")) << report;
  EXPECT_NE(report.find("\n[worktree: not merged — its changes were kept in "), std::string::npos) << report;
  // Nothing reached the project, the checkout is gone, and the kept patch
  // brings the work back.
  EXPECT_FALSE(fs::exists(repo / "delta.txt"));
  EXPECT_EQ(read_text(repo / "big.txt"), "one\ntwo\nthree\n");
  expect_no_leftovers(repo);
  const fs::path kept = kept_path(report);
  ASSERT_FALSE(kept.empty()) << report;
  EXPECT_EQ(kept.parent_path(), repo / ".git" / "kestrove-patches");
  testing_git::run_git(repo, {"apply", kept.string()});
  EXPECT_EQ(read_text(repo / "delta.txt"), "delta\n");
  EXPECT_EQ(read_text(repo / "big.txt"), "one\nTWO by delta\nthree\n");
  testing_git::run_git(repo, {"reset", "-q", "--hard"});
  fs::remove(repo / "delta.txt");

  // A writer stopped by the rate limit keeps its work too; the limit's
  // message names the file.
  service_->set_script(Json::array({writes("limited"), turn("limited", {{"status", 429}}),
                                    turn("limited", {{"status", 429}}), turn("limited", {{"status", 429}})}));
  try {
    delegation_->safe_subagent(SubagentEnv::of(run.ctx), {{"description", "limited"}, {"subagent_type", "general"}},
                               nullptr);
    FAIL() << "no rate limit";
  } catch (const engine::RateLimited& e) {
    const std::string message = e.what();
    EXPECT_TRUE(message.starts_with(engine::RATE_LIMIT_MSG)) << message;
    const fs::path limited = kept_path(message);
    ASSERT_FALSE(limited.empty()) << message;
    EXPECT_NE(read_text(limited).find("TWO by limited"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(repo / "delta.txt"));
  expect_no_leftovers(repo);

  // A failure before any change says nothing of a patch.
  service_->set_script(Json::array({turn("idle", {{"status", 400}})}));
  std::string idle = delegation_->safe_subagent(SubagentEnv::of(run.ctx),
                                                {{"description", "idle"}, {"subagent_type", "general"}}, nullptr);
  EXPECT_TRUE(idle.starts_with("ERROR: sub-agent failed: ")) << idle;
  EXPECT_EQ(idle.find("[worktree"), std::string::npos) << idle;
  expect_no_leftovers(repo);
}

TEST_F(Delegating, IgnoredFilesAreNamedAndTheMergeIsNotCalledWhole) {
  fs::path repo = testing_git::make_repo("repo", {{".gitignore", "*.log\nbuild/\n"}, {"README", "r\n"}});
  auto writes = [](const std::string& d, std::vector<std::string> paths) {
    Json calls = Json::array();
    for (const auto& p : paths) calls.push_back(call("write_file", {{"path", p}, {"content", p + "\n"}}));
    return turn(d, {{"tool_calls", calls}});
  };
  service_->set_script(Json::array({writes("mixed", {"results.log", "build/out.js", "gamma.txt"}),
                                    turn("mixed", {{"text", "wrote three files"}}),
                                    writes("only ignored", {"trace.log"}),
                                    turn("only ignored", {{"text", "wrote a log"}})}));
  Task run(config(repo));
  SubagentEnv env = SubagentEnv::of(run.ctx);
  std::string report =
      delegation_->safe_subagent(env, {{"description", "mixed"}, {"subagent_type", "general"}}, nullptr);
  EXPECT_EQ(report, "wrote three files\n[worktree: partly merged — not merged: build/, results.log (ignored by git)]");
  EXPECT_EQ(read_text(repo / "gamma.txt"), "gamma.txt\n");
  EXPECT_FALSE(fs::exists(repo / "results.log"));

  report = delegation_->safe_subagent(env, {{"description", "only ignored"}, {"subagent_type", "general"}}, nullptr);
  EXPECT_EQ(report, "wrote a log\n[worktree: nothing merged — not merged: trace.log (ignored by git)]");
  expect_no_leftovers(repo);
}

TEST_F(Delegating, WritersWithoutARepositoryTakeTurnsInTheFolder) {
  fs::path project = make_dir("plain");
  Json script = Json::array();
  for (std::string d : {"one", "two", "three"}) {
    script.push_back(turn(d, {{"tool_calls", Json::array({call("write_file", {{"path", d + ".txt"}, {"content", d}})})},
                              {"delay_ms", 40}}));
    script.push_back(turn(d, {{"text", d + " done"}, {"delay_ms", 40}}));
  }
  service_->set_script(script);
  Task run(config(project));
  auto out = delegation_->run_tasks(
      run.ctx, {task("1", "one", "general"), task("2", "two", "general"), task("3", "three", "general")});
  ASSERT_EQ(out.size(), 3u);
  for (const auto& o : out) EXPECT_EQ(o.content.find("[worktree"), std::string::npos) << o.content;
  for (std::string d : {"one", "two", "three"}) EXPECT_EQ(read_text(project / (d + ".txt")), d);
  // Strictly one after another: never two requests at once, and each
  // writer's two turns follow each other.
  auto requests = chat_requests(*service_);
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& r : requests) EXPECT_EQ(r["in_flight"], 1) << r.dump();
  for (std::size_t i = 0; i < 6; i += 2) EXPECT_EQ(system_of(requests[i]), system_of(requests[i + 1]));
}

TEST_F(Delegating, AnUnreadableSettingsFileStopsWritesOnTheModeAlone) {
  fs::path project = make_dir("broken-settings");
  service_->set_script(Json::array(
      {turn("write", {{"tool_calls", Json::array({call("write_file", {{"path", "w.txt"}, {"content", "x"}})})}}),
       turn("write", {{"text", "could not write"}})}));
  Task run(config(project));
  run.rules.problems.push_back({project / ".kestrove" / "settings.json", "the file is not valid JSON"});
  auto out = delegation_->run_tasks(run.ctx, {task("1", "write", "general")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(fs::exists(project / "w.txt"));
  auto requests = chat_requests(*service_);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1]["body"].dump().find("Not permitted here"), std::string::npos);
}

TEST_F(Delegating, AtMostFiveRunAtOnceAndResultsComeInCompletionOrder) {
  fs::path project = make_dir("project");
  Json script = Json::array();
  for (int i = 1; i <= 6; ++i) {
    std::string d = "job-" + std::to_string(i);
    // job-1 is the slowest of the first five.
    script.push_back(turn(d, {{"text", d + " report"}, {"delay_ms", i == 1 ? 400 : 150}}));
  }
  service_->set_script(script);
  Task run(config(project));
  std::vector<ToolCall> calls;
  for (int i = 1; i <= 6; ++i) calls.push_back(task(std::to_string(i), "job-" + std::to_string(i), ""));
  auto out = delegation_->run_tasks(run.ctx, calls);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_NE(out[0].id, "1");
  auto requests = chat_requests(*service_);
  ASSERT_EQ(requests.size(), 6u);
  int most = 0;
  for (const auto& r : requests) most = std::max(most, r["in_flight"].get<int>());
  EXPECT_EQ(most, 5);
  // The sixth started only after one of the first five had ended.
  auto sixths = chat_requests(*service_, "job-6");
  ASSERT_EQ(sixths.size(), 1u);
  const Json sixth = sixths[0];
  long earliest_end = 1L << 62;
  for (const auto& r : requests)
    if (r != sixth) earliest_end = std::min(earliest_end, r["ended_ms"].get<long>());
  EXPECT_GE(sixth["started_ms"].get<long>(), earliest_end);
  std::vector<std::string> summaries;
  for (const auto& r : run.ui.named("tool_result")) summaries.push_back(r["summary"]);
  EXPECT_EQ(summaries.back(), "[job-1] job-1 report");
}

TEST_F(Delegating, ARateLimitStopsTheFanOutBeforeTheSixthRequest) {
  fs::path project = make_dir("project");
  Json script = Json::array();
  for (int i = 1; i <= 6; ++i) {
    std::string d = "job-" + std::to_string(i);
    if (i == 2) {
      for (int k = 0; k < 3; ++k) script.push_back(turn(d, {{"status", 429}}));
    } else {
      script.push_back(turn(d, {{"text", d + " report"}, {"delay_ms", 300}}));
    }
  }
  service_->set_script(script);
  Task run(config(project));
  std::vector<ToolCall> calls;
  for (int i = 1; i <= 6; ++i) calls.push_back(task(std::to_string(i), "job-" + std::to_string(i), ""));
  try {
    delegation_->run_tasks(run.ctx, calls);
    FAIL() << "no rate limit";
  } catch (const engine::RateLimited& e) {
    EXPECT_EQ(std::string(e.what()), engine::RATE_LIMIT_MSG);
  }
  EXPECT_TRUE(wait_for_subagent_threads(std::chrono::seconds(30)));
  EXPECT_TRUE(chat_requests(*service_, "job-6").empty());
  EXPECT_EQ(run.ui.count("tool_call"), 6u);
}

TEST_F(Delegating, VerificationFollowsTheReportOfWritersOnly) {
  fs::path repo = make_repo();
  service_->set_script(Json::array({
      turn("tidy", {{"text", "nothing to change"}}),
      turn("verify: tidy", {{"text", "no problems found"}}),
      turn("look", {{"text", "looked"}}),
  }));
  Task run(config(repo));
  Json writer = {{"description", "tidy"}, {"subagent_type", "general"}, {"verify", true}};
  std::string report = delegation_->safe_subagent(SubagentEnv::of(run.ctx), writer, nullptr);
  EXPECT_EQ(report,
            "nothing to change\n\n--- Verification (reviewer) ---\nno problems found\n[worktree: no "
            "changes]");
  auto review = chat_requests(*service_, "verify: tidy");
  ASSERT_EQ(review.size(), 1u);
  std::string asked = review[0]["body"]["messages"][1]["content"];
  EXPECT_NE(asked.find("nothing to change"), std::string::npos);

  Json reader = {{"description", "look"}, {"verify", true}};
  EXPECT_EQ(delegation_->safe_subagent(SubagentEnv::of(run.ctx), reader, nullptr), "looked");
  EXPECT_EQ(chat_requests(*service_).size(), 3u);
  expect_no_leftovers(repo);
}

TEST_F(Delegating, SkillsRunAsSubAgentsInAWorktree) {
  fs::path repo = make_repo();
  service_->set_script(Json::array({
      turn("skill fixer", {{"tool_calls", Json::array({call("write_file", {{"path", "fixed.txt"}, {"content", "ok\n"}})})}}),
      turn("skill fixer", {{"text", "fixed it"}}),
  }));
  Task run(config(repo));
  engine::SkillInfo skill;
  skill.name = "fixer";
  skill.description = "fixes";
  skill.body = "You fix things in {cwd}.";
  skill.subagent = true;
  skill.allowed_tools = {"write_file", "read_file"};
  EXPECT_EQ(delegation_->run_skill_subagent(run.ctx, skill, ""), "fixed it\n[worktree: merged]");
  EXPECT_EQ(read_text(repo / "fixed.txt"), "ok\n");
  auto requests = chat_requests(*service_, "skill fixer");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["body"]["messages"][1]["content"],
            "Follow the skill instructions and complete the task, then report what you did.");
  EXPECT_TRUE(system_of(requests[0]).starts_with("You fix things in /")) << system_of(requests[0]);
  EXPECT_EQ(run.checkpoints->size(), 1u);

  // Any failure, a rate limit included, is a report; what it wrote first
  // is kept as a patch.
  service_->set_script(Json::array({
      turn("skill fixer", {{"tool_calls", Json::array({call("write_file", {{"path", "again.txt"}, {"content", "2\n"}})})}}),
      turn("skill fixer", {{"status", 429}}), turn("skill fixer", {{"status", 429}}),
      turn("skill fixer", {{"status", 429}})}));
  std::string failed = delegation_->run_skill_subagent(run.ctx, skill, "again");
  EXPECT_TRUE(failed.starts_with("ERROR: skill sub-agent failed: ")) << failed;
  EXPECT_FALSE(fs::exists(repo / "again.txt"));
  ASSERT_FALSE(kept_path(failed).empty()) << failed;
  EXPECT_NE(read_text(kept_path(failed)).find("+2"), std::string::npos);
  expect_no_leftovers(repo);
}

// The built-in tools, with a hook after every call.
class WatchedTools : public tools::BuiltinToolTable {
 public:
  explicit WatchedTools(std::function<void(const std::string&)> after) : after_(std::move(after)) {}
  std::string dispatch(const std::string& cwd, const std::string& name,
                       const Json& input) const override {
    std::string out = tools::BuiltinToolTable::dispatch(cwd, name, input);
    after_(name);
    return out;
  }

 private:
  std::function<void(const std::string&)> after_;
};

TEST_F(Delegating, ACancelledWriterStillMergesWhatItChanged) {
  fs::path repo = make_repo();
  Task run(config(repo));
  std::atomic<bool> stop{false};
  service_->set_script(Json::array({
      turn("partial", {{"tool_calls", Json::array({call("write_file", {{"path", "half.txt"}, {"content", "half\n"}})})},
                       {"text", "working"}}),
  }));
  SubagentEnv env = SubagentEnv::of(run.ctx);
  // The cancel comes once the first turn's tools have run.
  env.tools = std::make_shared<WatchedTools>([&](const std::string&) { stop = true; });
  std::string report = delegation_->safe_subagent(
      env, {{"description", "partial"}, {"subagent_type", "general"}}, [&] { return stop.load(); });
  EXPECT_EQ(report, "(sub-agent cancelled)\nworking\n[worktree: merged]");
  EXPECT_EQ(read_text(repo / "half.txt"), "half\n");
  EXPECT_EQ(chat_requests(*service_).size(), 1u);
  expect_no_leftovers(repo);
}

// Parallel writers stopped after they wrote: each is waited for and
// reported as a single one is, its merge note included.
TEST_F(Delegating, CancelledParallelWritersAreReportedWithTheirMerges) {
  fs::path repo = make_repo();
  Json script = Json::array();
  for (std::string d : {"left", "right"}) {
    script.push_back(turn(d, {{"tool_calls", Json::array({call("write_file", {{"path", d + ".txt"}, {"content", d + "\n"}})})},
                              {"text", d + " working"}}));
    script.push_back(turn(d, {{"text", "a long answer that streams slowly"}, {"chunk_size", 2}, {"delay_ms", 100}}));
  }
  service_->set_script(script);
  Task run(config(repo));
  // The stop comes once both have written (the first waits for the second)
  // and cuts their next answers short.
  std::atomic<int> writes{0};
  run.services.tools = std::make_shared<WatchedTools>([&](const std::string& name) {
    if (name == "write_file" && ++writes == 2) run.cancel = true;
    for (int i = 0; i < 3000 && !run.cancel.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  auto out = delegation_->run_tasks(run.ctx, {task("l", "left", "general"), task("r", "right", "general")});
  ASSERT_EQ(out.size(), 2u);
  auto results = run.ui.named("tool_result");
  ASSERT_EQ(results.size(), 2u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string d = out[i].id == "l" ? "left" : "right";
    EXPECT_TRUE(out[i].content.starts_with("(sub-agent cancelled)\n")) << out[i].content;
    EXPECT_TRUE(out[i].content.ends_with("\n[worktree: merged]")) << out[i].content;
    EXPECT_FALSE(out[i].is_error);
    EXPECT_EQ(results[i]["summary"], "[" + d + "] (sub-agent cancelled)");
    EXPECT_EQ(read_text(repo / (d + ".txt")), d + "\n");
  }
  EXPECT_NE(out[0].id, out[1].id);
  // Whether a writer's next request starts before it sees the stop depends
  // on the threads' timing; none starts after a stopped answer.
  EXPECT_GE(chat_requests(*service_).size(), 2u);
  EXPECT_LE(chat_requests(*service_).size(), 4u);
  expect_no_leftovers(repo);
}

TEST_F(Delegating, ClosingTheAgentMidFanOutIsClean) {
  fs::path repo = make_repo();
  Json script = Json::array();
  for (std::string d : {"slow-1", "slow-2", "slow-3"}) {
    script.push_back(turn(d, {{"tool_calls", Json::array({call("write_file", {{"path", d + ".txt"}, {"content", d}})})}}));
    script.push_back(turn(d, {{"text", "a long answer that streams slowly"}, {"chunk_size", 2}, {"delay_ms", 100}}));
  }
  service_->set_script(script);

  engine::SharedConfig shared(config(repo));
  testing::RecordingUI ui;
  auto main_model = std::make_unique<testing::ScriptedAdapter>();
  main_model->push(testing::ScriptedTurn::calls(
      {task("1", "slow-1", "general"), task("2", "slow-2", "general"), task("3", "slow-3", "general")}));
  engine::AgentServices services;
  services.tools = std::make_shared<tools::BuiltinToolTable>();
  auto delegation = std::make_shared<Delegation>();
  delegation->set_close_wait(std::chrono::milliseconds(0));  // leave them running
  services.subagents = delegation;
  auto agent = std::make_unique<engine::Agent>(shared, ui, std::move(main_model), services);
  std::thread worker([&] {
    try {
      agent->run_task("go");
    } catch (...) {
    }
  });
  // Wait until the three sub-agents stream their second turn.
  for (int i = 0; i < 1000 && chat_requests(*service_).size() < 6; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  agent->request_cancel();
  worker.join();
  agent->close();
  agent.reset();
  delegation.reset();
  EXPECT_TRUE(wait_for_subagent_threads(std::chrono::seconds(30)));
  EXPECT_EQ(ui.named("finish").back()["note"], "interrupted");
  expect_no_leftovers(repo);
}

TEST_F(Delegating, TheFirstSessionStartTidiesCheckoutsOfEndedRunsOnce) {
  fs::path repo = make_repo();
  auto left = create(repo, "killed");
  ASSERT_TRUE(left);
  write_text(left->path / "unsaved.txt", "unsaved work\n");
  // Its owner is gone: a process id that cannot be running.
  testing_git::run_git(repo, {"worktree", "unlock", left->path.string()});
  testing_git::run_git(repo, {"worktree", "lock", "--reason", "kestrove sub-agent pid=2147483646 start=1",
                              left->path.string()});
  Task run(config(repo));
  delegation_->session_start(run.ctx);
  // A warning is a yellow status line.
  const auto said = run.ui.named("status");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0]["style"], "yellow");
  const std::string msg = said[0]["msg"];
  EXPECT_TRUE(msg.starts_with("removed 1 sub-agent worktree left by a run that ended without cleaning up; "
                              "their changes were kept in "))
      << msg;
  const fs::path kept = msg.substr(msg.rfind(' ') + 1);
  EXPECT_NE(read_text(kept).find("+unsaved work"), std::string::npos);
  expect_no_leftovers(repo);
  delegation_->session_start(run.ctx);  // once per agent
  EXPECT_EQ(run.ui.count("status"), 1u);
}

}  // namespace
}  // namespace kestrove::agents
