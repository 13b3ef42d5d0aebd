#pragma once
// Test doubles for the agent loop's services, shared by the loop's tests.
// Every member is thread-safe: sub-agent threads and cancelling threads may
// reach them while the task thread runs.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/browser.hpp"
#include "kestrove_cli/engine/clock.hpp"
#include "kestrove_cli/engine/services.hpp"
#include "tests/support/recording_ui.hpp"
#include "tests/support/scripted_adapter.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::engine::loop_test {

using kestrove::testing::RecordingUI;
using kestrove::testing::ScriptedAdapter;
using kestrove::testing::ScriptedTurn;

inline ToolCall call(std::string id, std::string name, Json input = Json::object()) {
  return ToolCall{std::move(id), std::move(name), std::move(input)};
}

/// A small tool table: read_file, write_file, edit_file, multi_edit (with
/// previews), run_command, kill_shell, todo_write. Handlers are replaceable.
class FakeTools : public ToolTable {
 public:
  using Handler = std::function<std::string(const std::string& cwd, const Json& input)>;

  FakeTools() {
    auto path_of = [](const Json& in) { return in.value("path", std::string()); };
    add({"read_file", false, path_of, {}});
    add({"write_file", true, path_of, preview()});
    add({"edit_file", true, path_of, preview()});
    add({"multi_edit", true, path_of, preview()});
    add({"run_command", true, [](const Json& in) { return in.value("command", std::string()); },
         {}});
    add({"kill_shell", true, [](const Json& in) { return in.value("shell_id", std::string()); },
         {}});
    add({"todo_write", false,
         [](const Json& in) {
           return std::to_string(in.value("todos", Json::array()).size()) + " items";
         },
         {}});
  }

  void on(const std::string& name, Handler h) {
    std::lock_guard lock(mu_);
    handlers_[name] = std::move(h);
  }
  /// The preview answer of the three file tools (none: no diff).
  void set_preview(std::optional<std::string> diff) {
    std::lock_guard lock(mu_);
    preview_ = std::move(diff);
  }
  std::vector<std::string> dispatched() const {
    std::lock_guard lock(mu_);
    return dispatched_;
  }

  std::vector<Json> schemas() const override {
    std::vector<Json> out;
    for (const auto& [name, info] : tools_)
      out.push_back({{"name", name}, {"description", "d"}, {"input_schema", Json::object()}});
    return out;
  }
  const ToolInfo* get(std::string_view name) const override {
    auto it = tools_.find(std::string(name));
    return it == tools_.end() ? nullptr : &it->second;
  }
  std::string dispatch(const std::string& cwd, const std::string& name,
                       const Json& input) const override {
    Handler h;
    {
      std::lock_guard lock(mu_);
      dispatched_.push_back(name);
      if (auto it = handlers_.find(name); it != handlers_.end()) h = it->second;
    }
    if (!tools_.count(name)) return "ERROR: unknown tool '" + name + "'";
    return h ? h(cwd, input) : "ok " + name;
  }

 private:
  void add(ToolInfo info) { tools_.emplace(info.name, std::move(info)); }
  std::function<std::optional<std::string>(const std::string&, const Json&)> preview() {
    return [this](const std::string&, const Json&) {
      std::lock_guard lock(mu_);
      return preview_;
    };
  }

  std::map<std::string, ToolInfo> tools_;
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::optional<std::string> preview_;
  mutable std::vector<std::string> dispatched_;
};

/// Records hook runs; PreToolUse and UserPromptSubmit can be told to refuse.
class FakeHooks : public HookRunner {
 public:
  struct Run {
    std::string event;
    std::string tool;
    HookVariables vars;
  };
  void block_tool(std::string message) {
    std::lock_guard lock(mu_);
    block_tool_ = std::move(message);
  }
  void block_prompt(std::string message) {
    std::lock_guard lock(mu_);
    block_prompt_ = std::move(message);
  }
  void set_text(std::string event, std::string text) {
    std::lock_guard lock(mu_);
    texts_[std::move(event)] = std::move(text);
  }
  std::vector<Run> runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& r : runs()) out.push_back(r.event);
    return out;
  }

  HookResult run(std::string_view event, std::string_view tool, const Json&,
                 const std::filesystem::path&) const override {
    std::lock_guard lock(mu_);
    runs_.push_back({std::string(event), std::string(tool), {}});
    HookResult r;
    if (event == hook_event::PreToolUse && block_tool_) {
      r.allowed = false;
      r.text = *block_tool_;
    } else if (auto it = texts_.find(std::string(event)); it != texts_.end()) {
      r.text = it->second;
    }
    return r;
  }
  HookResult run_lifecycle(std::string_view event, const std::filesystem::path&,
                           const HookVariables& vars) const override {
    std::lock_guard lock(mu_);
    runs_.push_back({std::string(event), "", vars});
    HookResult r;
    if (event == hook_event::UserPromptSubmit && block_prompt_) {
      r.allowed = false;
      r.text = *block_prompt_;
    } else if (auto it = texts_.find(std::string(event)); it != texts_.end()) {
      r.text = it->second;
    }
    return r;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> block_tool_, block_prompt_;
  std::map<std::string, std::string> texts_;
  mutable std::vector<Run> runs_;
};

class FakeCheckpoints : public Checkpoints {
 public:
  void snapshot(const std::vector<std::filesystem::path>& paths, const std::string& label) override {
    std::lock_guard lock(mu_);
    for (const auto& p : paths) taken_.emplace_back(p.string(), label);
  }
  std::vector<std::pair<std::string, std::string>> taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> taken_;
};

/// Sub-agents answered by a function of the call; records each batch.
class FakeSubAgents : public SubAgents {
 public:
  std::function<std::vector<ToolOutcome>(const TaskContext&, const std::vector<ToolCall>&)> body;

  std::vector<ToolOutcome> run_tasks(const TaskContext& ctx,
                                     const std::vector<ToolCall>& calls) override {
    {
      std::lock_guard lock(mu_);
      batches_.push_back(calls);
    }
    if (body) return body(ctx, calls);
    std::vector<ToolOutcome> out;
    for (const auto& c : calls) out.push_back({c.id, "report " + c.id, false});
    return out;
  }
  std::string run_skill_subagent(const TaskContext&, const SkillInfo& skill,
                                 const std::string& args) override {
    return "sub-agent skill " + skill.name + " with " + args;
  }
  std::vector<std::vector<ToolCall>> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<ToolCall>> batches_;
};

class FakeArtifacts : public Artifacts {
 public:
  bool fail = false;
  Json produce(const ArtifactRequest& req) override {
    if (fail) throw std::runtime_error("disk full");
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    return {{"title", req.title}, {"type", req.type}, {"key", req.key}};
  }
  std::string summary_for_model(const Json& meta) const override {
    return "Created artifact " + meta.value("title", std::string());
  }
  std::vector<ArtifactRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ArtifactRequest> requests_;
};

class FakePeers : public Peers {
 public:
  std::vector<std::string> rows;
  std::vector<std::string> inbox;  // texts drained into the context
  void ensure_registered(const TaskContext&) override { note("register"); }
  void drain_into_context(const TaskContext& ctx, std::string& pending) override {
    note("drain");
    for (const auto& m : inbox) {
      if (!pending.empty()) pending += "\n\n";
      pending += m;
      ctx.ui.status("message from peer", "cyan");
    }
    inbox.clear();
  }
  void set_status(const std::string& status) override { note("status " + status); }
  std::vector<std::string> list_rows(const TaskContext&) override { return rows; }
  std::string send(const TaskContext&, const std::string& to, const std::string& text) override {
    note("send " + to + ": " + text);
    return "Delivered to " + to;
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  void note(std::string s) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> log_;
};

class FakeSkills : public Skills {
 public:
  std::vector<SkillInfo> skills;
  std::vector<std::string> names(const std::filesystem::path&) const override {
    std::vector<std::string> out;
    for (const auto& s : skills) out.push_back(s.name);
    return out;
  }
  std::optional<SkillInfo> get(const std::filesystem::path&, const std::string& name) const override {
    for (const auto& s : skills)
      if (s.name == name) return s;
    return std::nullopt;
  }
};

class FakeWorkflows : public Workflows {
 public:
  std::map<std::string, std::size_t> named;  // name -> agent count
  std::map<std::string, std::string> scripts;
  std::vector<std::string> ran;
  std::optional<WorkflowPlan> resolve(const std::filesystem::path&, const std::string& name,
                                      const Json* stages) const override {
    if (!name.empty()) {
      auto it = named.find(name);
      if (it == named.end()) return std::nullopt;
      return WorkflowPlan{name, it->second, {}};
    }
    if (stages && stages->is_array() && !stages->empty())
      return WorkflowPlan{"workflow", stages->size(), {}};
    return std::nullopt;
  }
  std::optional<FoundScript> load_script(const std::filesystem::path&,
                                         const std::string& name) const override {
    auto it = scripts.find(name);
    if (it == scripts.end()) return std::nullopt;
    return FoundScript{it->second, false};
  }
  std::vector<std::string> names(const std::filesystem::path&) const override {
    std::vector<std::string> out;
    for (const auto& [n, c] : named) out.push_back(n);
    return out;
  }
  std::string run(const TaskContext&, const WorkflowPlan& plan, const std::string& args) override {
    ran.push_back(plan.name + "(" + args + ")");
    return "workflow report of " + plan.name;
  }
  std::string run_dynamic(const TaskContext&, const std::string& script,
                          const std::string& args) override {
    ran.push_back("script:" + script + "(" + args + ")");
    return "dynamic report";
  }
};

class FakeMcp : public McpServers {
 public:
  std::vector<Json> tool_schemas() const override {
    return {{{"name", "mcp__srv__echo"}, {"description", "d"}, {"input_schema", Json::object()}}};
  }
  std::string call(const std::string& name, const Json& input) override {
    std::lock_guard lock(mu_);
    calls_.push_back(name);
    return "mcp says " + input.dump();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

/// A connected browser whose screenshot call queues an image path.
class FakeBrowser : public NullBrowser {
 public:
  std::atomic<bool> is_connected{true};
  std::string screenshot_path;
  std::vector<Json> tool_schemas() const override {
    std::vector<Json> out;
    for (auto n : BROWSER_TOOL_NAMES)
      out.push_back({{"name", std::string(n)}, {"description", "d"}, {"input_schema", Json::object()}});
    return out;
  }
  bool connected() const override { return is_connected.load(); }
  ToolOutcome dispatch(const ToolCall& c, const TaskContext& ctx,
                       std::vector<std::string>& shots) override {
    AgentUI& ui = ctx.ui;
    ui.tool_call(c.name, browser_call_detail(c.input));
    if (c.name == "browser_screenshot") shots.push_back(screenshot_path);
    ui.tool_result("done", 0, false, "done");
    return {c.id, "done", false};
  }
};

/// The ids of assistant tool calls that no tool message answers.
inline std::vector<std::string> unanswered_calls(const std::vector<Json>& messages) {
  std::vector<std::string> asked;
  std::set<std::string> answered;
  for (const auto& m : messages) {
    if (m.value("role", "") == "assistant" && m.contains("tool_calls"))
      for (const auto& c : m["tool_calls"]) asked.push_back(c.value("id", ""));
    if (m.value("role", "") == "tool") answered.insert(m.value("tool_call_id", ""));
  }
  std::vector<std::string> out;
  for (const auto& id : asked)
    if (!answered.count(id)) out.push_back(id);
  return out;
}

/// An agent wired to test doubles in a fresh project folder.
class LoopTest : public ::testing::Test {
 public:
  LoopTest() {
    ConfigOptions o;
    o.cwd = cwd.string();
    o.permission_mode = "default";
    config = std::make_unique<SharedConfig>(Config(o));
  }

  void set_config(const std::function<void(Config&)>& change) { config->update(change); }

  /// The test doubles as an agent's services (the clock as use_real_clock says).
  AgentServices services() {
    AgentServices s;
    s.tools = tools;
    s.mcp = mcp;
    s.hooks = hooks;
    s.checkpoints = checkpoints;
    s.session = session;
    s.artifacts = artifacts;
    s.peers = peers;
    s.skills = skills;
    s.subagents = subagents;
    s.workflows = workflows;
    s.browser = browser;
    s.clock = use_real_clock ? std::shared_ptr<Clock>(&system_clock(), [](Clock*) {}) : clock;
    return s;
  }

  Agent& agent() {
    if (!agent_) {
      auto a = std::make_unique<ScriptedAdapter>();
      adapter = a.get();
      agent_ = std::make_unique<Agent>(*config, ui, std::move(a), services());
    }
    return *agent_;
  }
  ScriptedAdapter& script() {
    agent();
    return *adapter;
  }

  /// The last finish event's (ok, note) as JSON.
  Json last_finish() const {
    auto f = ui.named("finish");
    return f.empty() ? Json() : f.back();
  }
  std::vector<std::string> statuses(const std::string& style = "") const {
    std::vector<std::string> out;
    for (const auto& s : ui.named("status"))
      if (style.empty() || s["style"] == style) out.push_back(s["msg"].get<std::string>());
    return out;
  }

  std::filesystem::path cwd = kestrove::testing::make_dir("proj");
  // Public: a test may build further fixtures of its own (see Fresh).
  std::unique_ptr<SharedConfig> config;
  RecordingUI ui;
  ScriptedAdapter* adapter = nullptr;
  std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
  std::shared_ptr<FakeMcp> mcp = std::make_shared<FakeMcp>();
  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
  std::shared_ptr<FakeCheckpoints> checkpoints = std::make_shared<FakeCheckpoints>();
  std::shared_ptr<MemorySession> session = std::make_shared<MemorySession>();
  std::shared_ptr<FakeArtifacts> artifacts = std::make_shared<FakeArtifacts>();
  std::shared_ptr<FakePeers> peers = std::make_shared<FakePeers>();
  std::shared_ptr<FakeSkills> skills = std::make_shared<FakeSkills>();
  std::shared_ptr<FakeSubAgents> subagents = std::make_shared<FakeSubAgents>();
  std::shared_ptr<FakeWorkflows> workflows = std::make_shared<FakeWorkflows>();
  std::shared_ptr<BrowserServices> browser = std::make_shared<NullBrowser>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  bool use_real_clock = false;  // set before the first agent() call

 private:
  std::unique_ptr<Agent> agent_;
};

/// A second, independent agent inside one test (e.g. one per table row when
/// what varies is read at construction).
template <class Base>
struct Fresh : Base {
  void TestBody() override {}
};

}  // namespace kestrove::engine::loop_test
