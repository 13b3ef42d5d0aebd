#include "kestrove_cli/agents/delegation.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <thread>

#include "kestrove_cli/agents/text.hpp"
#include "kestrove_cli/agents/worktree.hpp"
#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/agent_ui.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "kestrove_cli/engine/hooks.hpp"

namespace kestrove::agents {
namespace fs = std::filesystem;
using engine::Json;

namespace {

constexpr std::string_view kSkillDefaultPrompt =
    "Follow the skill instructions and complete the task, then report what you did.";

// Every pool thread of the process, for waiting at the end of a test or of
// the program. Never destroyed: detached threads may outlive static
// destruction.
struct LiveThreads {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t count = 0;
};

LiveThreads& live_threads() {
  static LiveThreads* live = new LiveThreads;
  return *live;
}

std::string text_of(const Json& input, const char* key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  if (it == input.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

int line_breaks(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

bool is_error(const std::string& text) { return text.starts_with("ERROR"); }

RunnerDeps deps_of(const SubagentEnv& env) { return {env.tools, env.build_adapter}; }

std::string reviewer_prompt(const std::string& description, const std::string& report) {
  return "A sub-agent has just completed this sub-task: " +
         (description.empty() ? std::string("(unspecified)") : description) +
         "\n\nIts report:\n\"\"\"\n" + report +
         "\n\"\"\"\n\nReview the resulting changes in the repository adversarially: look for bugs, "
         "security issues and regressions. Report confirmed problems only, each with file:line "
         "and a concrete failure scenario; say so plainly when you find none.";
}

// The worktree (or the shared-folder lock) of one writing sub-agent, and
// the merge back.
class Isolation {
 public:
  Isolation(const fs::path& cwd, const AgentType& type, const std::string& label,
            std::mutex& shared_folder)
      : run_folder_(cwd), folder_lock_(shared_folder, std::defer_lock) {
    if (!type.writable()) return;
    if (is_git_repo(cwd)) worktree_ = create(cwd, label);
    if (worktree_)
      run_folder_ = worktree_->run_dir;
    else
      folder_lock_.lock();  // writers in the shared folder take turns
  }
  ~Isolation() {
    release();
    if (worktree_) cleanup(*worktree_);
  }
  Isolation(const Isolation&) = delete;
  Isolation& operator=(const Isolation&) = delete;

  const fs::path& run_folder() const { return run_folder_; }
  bool isolated() const { return worktree_.has_value(); }
  void release() {
    if (folder_lock_.owns_lock()) folder_lock_.unlock();
  }

  /// For a run that failed: its changes kept as a patch, never applied.
  /// The report's note ("" without a worktree or without changes).
  std::string keep() {
    if (!worktree_) return {};
    const std::string kept = keep_changes(*worktree_);
    return kept.empty() ? kept : "\n[worktree: " + kept + "]";
  }

  /// Merges under the merge lock, with an undo checkpoint labelled label
  /// right before the patch goes in.
  MergeResult merge(std::mutex& merge_lock, const std::shared_ptr<engine::Checkpoints>& checkpoints,
                    const std::string& label) {
    std::lock_guard lock(merge_lock);
    return merge_back(*worktree_, [&](const std::vector<fs::path>& paths) {
      if (!checkpoints || paths.empty()) return;
      try {
        checkpoints->snapshot(paths, label);
      } catch (...) {
      }
    });
  }

 private:
  fs::path run_folder_;
  std::unique_lock<std::mutex> folder_lock_;
  std::optional<Worktree> worktree_;
};

}  // namespace

SubagentEnv SubagentEnv::of(const engine::TaskContext& ctx) {
  SubagentEnv env;
  env.config = ctx.config;
  env.session_id = ctx.session_id;
  env.rules = ctx.rules;
  if (ctx.services) {
    env.tools = ctx.services->tools;
    env.hooks = ctx.services->hooks;
    env.checkpoints = ctx.services->checkpoints;
  }
  env.build_adapter = ctx.build_adapter;
  return env;
}

// One fan-out's jobs and results, shared by the calling thread and the pool
// threads; it lives as long as the last of them.
struct Delegation::Fanout {
  struct Job {
    std::size_t index;
    Json input;
  };
  struct Done {
    std::size_t index = 0;
    std::string report;
    bool rate_limited = false;
    std::string message;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;   // guarded by mu
  std::deque<Done> done;  // guarded by mu
  std::size_t workers = 0;  // pool threads still running; guarded by mu
  bool abandoned = false;  // the caller left: results are dropped; guarded by mu
  std::atomic<bool> cancel{false};        // a sibling hit the rate limit, or close
  std::atomic<bool> agent_cancel{false};  // the agent's cancel, passed on by the caller

  bool cancelled() const { return cancel.load() || agent_cancel.load(); }
};

void Delegation::pool_worker(std::shared_ptr<Fanout> fan, SubagentEnv env) {
  for (;;) {
    Fanout::Job job;
    {
      std::lock_guard lock(fan->mu);
      // Sub-agents not yet started never start once the fan-out is over.
      if (fan->cancelled() || fan->abandoned || fan->jobs.empty()) return;
      job = std::move(fan->jobs.front());
      fan->jobs.pop_front();
    }
    Fanout::Done done;
    done.index = job.index;
    try {
      done.report = safe_subagent(env, job.input, [fan] { return fan->cancelled(); });
    } catch (const engine::RateLimited& e) {
      done.rate_limited = true;
      done.message = e.what();
      fan->cancel.store(true);  // before this thread could take another job
    } catch (...) {
      done.report = "ERROR: sub-agent failed: " + error_text(std::current_exception());
    }
    {
      std::lock_guard lock(fan->mu);
      if (!fan->abandoned) fan->done.push_back(std::move(done));
    }
    fan->cv.notify_all();
  }
}

std::vector<engine::ToolOutcome> Delegation::run_tasks(const engine::TaskContext& ctx,
                                                       const std::vector<engine::ToolCall>& calls) {
  std::vector<engine::ToolOutcome> out;
  if (calls.empty()) return out;
  std::vector<std::string> descriptions;
  for (const auto& call : calls) {
    descriptions.push_back(text_of(call.input, "description"));
    ctx.ui.tool_call("task", descriptions.back());
  }
  SubagentEnv env = SubagentEnv::of(ctx);

  if (calls.size() == 1) {
    ctx.ui.status("sub-agent: " + descriptions[0]);
    std::string report = safe_subagent(env, calls[0].input, ctx.cancelled);
    bool err = is_error(report);
    ctx.ui.tool_result(first_line(report), line_breaks(report), err, report);
    out.push_back({calls[0].id, report, err});
    return out;
  }

  ctx.ui.status("running " + std::to_string(calls.size()) + " sub-agents in parallel");
  std::vector<Json> inputs;
  for (const auto& call : calls) inputs.push_back(call.input);
  // A stop waits for the running sub-agents, which end at their next cancel
  // check: a cancelled writer may have merged work, and the model is told
  // so just as it is of a single one.
  fan_out(env, inputs, ctx.cancelled, false, [&](std::size_t index, const std::string& report) {
    bool err = is_error(report);
    ctx.ui.tool_result("[" + descriptions[index] + "] " + first_line(report), line_breaks(report),
                       err, report);
    out.push_back({calls[index].id, report, err});
  });
  return out;
}

std::size_t Delegation::fan_out(const SubagentEnv& env, const std::vector<Json>& inputs,
                                const engine::CancelCheck& cancelled, bool leave_on_cancel,
                                const std::function<void(std::size_t, const std::string&)>& done_fn) {
  if (inputs.empty()) return 0;
  auto fan = std::make_shared<Fanout>();
  for (std::size_t i = 0; i < inputs.size(); ++i) fan->jobs.push_back({i, inputs[i]});
  {
    std::lock_guard lock(mu_);
    std::erase_if(fanouts_, [](const std::weak_ptr<Fanout>& f) { return f.expired(); });
    fanouts_.push_back(fan);
  }
  const std::size_t pool = std::min(MAX_PARALLEL_SUBAGENTS, inputs.size());
  for (std::size_t i = 0; i < pool; ++i) {
    {
      std::lock_guard lock(mu_);
      ++threads_;
    }
    {
      std::lock_guard lock(live_threads().mu);
      ++live_threads().count;
    }
    {
      std::lock_guard lock(fan->mu);
      ++fan->workers;
    }
    try {
      std::thread([self = shared_from_this(), fan, env]() mutable {
        self->pool_worker(fan, std::move(env));
        {
          std::lock_guard lock(fan->mu);
          --fan->workers;
        }
        fan->cv.notify_all();
        fan.reset();
        {
          std::lock_guard lock(self->mu_);
          --self->threads_;
        }
        self->idle_.notify_all();
        self.reset();  // may end the delegation when its agent is gone
        LiveThreads& live = live_threads();
        {
          std::lock_guard lock(live.mu);
          --live.count;
        }
        live.cv.notify_all();
      }).detach();
    } catch (...) {
      {
        std::lock_guard lock(mu_);
        --threads_;
      }
      {
        std::lock_guard lock(live_threads().mu);
        --live_threads().count;
      }
      {
        std::lock_guard lock(fan->mu);
        --fan->workers;
      }
      if (i == 0) throw;  // not a single thread: the caller fails
      break;
    }
  }

  // Whatever way this returns, the pool is left to itself: results that
  // come later are dropped.
  struct Leave {
    Fanout& fan;
    ~Leave() {
      std::lock_guard lock(fan.mu);
      fan.abandoned = true;
    }
  } leave{*fan};

  std::size_t received = 0;
  std::unique_lock lock(fan->mu);
  while (received < inputs.size()) {
    if (fan->done.empty()) {
      // Every worker gone: the jobs left will never start (a cancel).
      if (fan->workers == 0) break;
      if (!fan->agent_cancel.load() && cancelled && cancelled()) {
        fan->agent_cancel.store(true);
        fan->cv.notify_all();
        if (leave_on_cancel) break;
      }
      fan->cv.wait_for(lock, std::chrono::milliseconds(50));
      continue;
    }
    Fanout::Done done = std::move(fan->done.front());
    fan->done.pop_front();
    lock.unlock();
    ++received;
    if (done.rate_limited) {
      fan->cancel.store(true);
      throw engine::RateLimited(done.message.empty() ? std::string(engine::RATE_LIMIT_MSG)
                                                     : done.message);
    }
    done_fn(done.index, done.report);
    lock.lock();
  }
  return received;
}

std::string Delegation::safe_subagent(const SubagentEnv& env, const Json& input,
                                      const engine::CancelCheck& cancel) {
  const fs::path& cwd = env.config.cwd;
  const std::string description = text_of(input, "description");
  const std::string prompt = text_of(input, "prompt");
  std::string type_name = trim(text_of(input, "subagent_type"));
  if (type_name.empty()) type_name = DEFAULT_AGENT_TYPE;
  bool verify = false;
  if (input.is_object())
    if (auto it = input.find("verify"); it != input.end() && it->is_boolean()) verify = it->get<bool>();

  std::optional<AgentType> type = get_agent(cwd, type_name);
  if (!type) {
    std::string names;
    for (const AgentType& t : load_agents(cwd)) names += (names.empty() ? "" : ", ") + t.name;
    return "ERROR: unknown subagent_type '" + type_name + "'. Available: " + names;
  }

  std::string report;
  bool rate_limited = false;
  std::string limit_note;  // where a rate-limited writer's changes went
  {
    std::optional<Isolation> isolation;
    try {
      isolation.emplace(cwd, *type, description.empty() ? type->name : description,
                        shared_folder_lock_);
      RunOptions options;
      // An unreadable settings file may have held deny rules: nothing runs
      // on the mode alone then.
      options.mode = engine::effective_permission_mode(env.config.permission_mode, env.rules);
      options.allow = env.rules.allow;
      options.deny = env.rules.deny;
      options.ask = env.rules.ask;
      options.should_cancel = cancel;
      report = run_typed_subagent(env.config, *type, description, prompt, isolation->run_folder(),
                                  options, deps_of(env));
      isolation->release();

      std::string note;
      if (isolation->isolated()) {
        MergeResult merged = isolation->merge(merge_lock_, env.checkpoints, "subagent " + description);
        note = "\n[worktree: " + merged.message + "]";
        if (!merged.ok) note += " (its changes were NOT applied — resolve manually or re-run)";
      }
      // A stopped run is not reviewed: the review would be a run of its own
      // that nobody waits for.
      if (verify && type->writable() && !(cancel && cancel())) {
        if (auto reviewer = get_agent(cwd, "reviewer")) {
          RunOptions review;
          review.mode = "plan";
          std::string verdict =
              run_typed_subagent(env.config, *reviewer, "verify: " + description,
                                 reviewer_prompt(description, report), cwd, review, deps_of(env));
          report += "\n\n--- Verification (reviewer) ---\n" + verdict;
        }
      }
      report += note;
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      // The work of a failed run is kept, never thrown away with its
      // checkout.
      const std::string kept = isolation ? isolation->keep() : std::string();
      if (engine::is_rate_limit_error(error)) {
        rate_limited = true;
        limit_note = kept;
      } else if (cancel && cancel()) {
        report = std::string(CANCELLED_REPORT) + kept;
      } else {
        report = "ERROR: sub-agent failed: " + error_text(error) + kept;
      }
    }
  }  // the worktree is removed here, whatever happened

  if (env.hooks) {
    try {
      env.hooks->run_lifecycle(engine::hook_event::SubagentStop, cwd,
                               {{"KESTROVE_SESSION", env.session_id},
                                {"KESTROVE_SUBAGENT", type->name}});
    } catch (...) {
    }
  }
  if (rate_limited) throw engine::RateLimited(std::string(engine::RATE_LIMIT_MSG) + limit_note);
  return report;
}

std::string Delegation::run_skill_subagent(const engine::TaskContext& ctx,
                                           const engine::SkillInfo& skill, const std::string& args) {
  try {
    SubagentEnv env = SubagentEnv::of(ctx);
    AgentType type;
    type.name = "skill:" + skill.name;
    type.description = skill.description;
    type.prompt = skill.body;
    type.tools = skill.allowed_tools;
    if (type.tools.empty()) type.tools.assign(READONLY_TOOLS.begin(), READONLY_TOOLS.end());
    type.model = skill.model;
    type.source = "skill";
    const std::string description = "skill " + skill.name;

    Isolation isolation(env.config.cwd, type, skill.name, shared_folder_lock_);
    RunOptions options;
    options.mode = engine::effective_permission_mode(env.config.permission_mode, env.rules);
    options.allow = env.rules.allow;
    options.deny = env.rules.deny;
    options.ask = env.rules.ask;
    // A stop ends the skill's run and the commands it started.
    options.should_cancel = ctx.cancelled;
    std::string report;
    try {
      report = run_typed_subagent(env.config, type, description,
                                  args.empty() ? std::string(kSkillDefaultPrompt) : args,
                                  isolation.run_folder(), options, deps_of(env));
    } catch (...) {
      return "ERROR: skill sub-agent failed: " + error_text(std::current_exception()) + isolation.keep();
    }
    isolation.release();
    if (isolation.isolated()) {
      MergeResult merged = isolation.merge(merge_lock_, env.checkpoints, description);
      report += "\n[worktree: " + merged.message + "]";
      if (!merged.ok) report += " (changes NOT applied)";
    }
    return report;
  } catch (...) {
    return "ERROR: skill sub-agent failed: " + error_text(std::current_exception());
  }
}

void Delegation::session_start(const engine::TaskContext& ctx) {
  if (recovered_.exchange(true)) return;
  const std::string note = stale_recovery_note(recover_stale_worktrees(ctx.config.cwd));
  if (!note.empty()) ctx.ui.warning(note);
}

void Delegation::close() {
  std::unique_lock lock(mu_);
  for (auto& weak : fanouts_) {
    if (auto fan = weak.lock()) {
      fan->cancel.store(true);
      fan->cv.notify_all();
    }
  }
  fanouts_.clear();
  idle_.wait_for(lock, close_wait_, [this] { return threads_ == 0; });
}

std::size_t Delegation::running_threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

bool wait_for_subagent_threads(std::chrono::milliseconds timeout) {
  LiveThreads& live = live_threads();
  std::unique_lock lock(live.mu);
  return live.cv.wait_for(lock, timeout, [&] { return live.count == 0; });
}

}  // namespace kestrove::agents
