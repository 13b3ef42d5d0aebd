// The agent's loop: one task from the prompt to `finish`, the context
// budget of each iteration, the model turn that waits out a lost network,
// and the hand-over of tool results. The tool calls themselves are in
// agent_tools.cpp; building, opening and closing an agent in
// agent_lifecycle.cpp.
#include "kestrove_cli/engine/agent.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "common/best_effort.hpp"
#include "common/http.hpp"
#include "common/retry.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/adapters/factory.hpp"
#include "kestrove_cli/engine/agent_internal.hpp"
#include "kestrove_cli/engine/agent_ui.hpp"
#include "kestrove_cli/engine/browser.hpp"
#include "kestrove_cli/engine/checkpoints.hpp"
#include "kestrove_cli/engine/clock.hpp"
#include "kestrove_cli/engine/cancel_scope.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "kestrove_cli/engine/permissions.hpp"

namespace kestrove::engine {

namespace fs = std::filesystem;
using namespace agent_internal;

namespace {

// Raised inside the retrying model turn when the cancel flag is seen.
struct Cancelled {};

constexpr std::string_view SKETCH_NOTE =
    "[SYSTEM: The user asked for a sketch to review BEFORE approving. You MUST call the "
    "`artifact` tool with type='html' — a self-contained page capturing your understanding + "
    "plan — then STOP for approval. Do NOT answer only in prose; the sketch must be an "
    "artifact.]";

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool kind_named(const std::exception& e, std::initializer_list<std::string_view> words) {
  std::string name = common::error_kind_name(e);
  for (auto w : words)
    if (contains(name, w)) return true;
  return false;
}

}  // namespace

PermissionLists agent_rules(const Config& config) {
  PermissionLists settings = load_permission_rules(config.cwd);
  PermissionLists rules;
  rules.allow = config.allow;
  rules.allow.insert(rules.allow.end(), settings.allow.begin(), settings.allow.end());
  rules.ask = settings.ask;
  rules.deny = config.deny;
  rules.deny.insert(rules.deny.end(), settings.deny.begin(), settings.deny.end());
  rules.problems = std::move(settings.problems);
  return rules;
}

std::string effective_permission_mode(const std::string& mode, const PermissionLists& rules) {
  if (!rules.problems.empty() &&
      (mode == "auto" || mode == "acceptEdits" || mode == "bypassPermissions"))
    return "default";
  return mode;
}

// ---- helpers ---------------------------------------------------------------------

std::string cap_tool_output(const std::string& text) {
  std::size_t n = common::cp_count(text);
  if (n <= TOOL_OUTPUT_CAP) return text;
  std::size_t dropped = n - TOOL_OUTPUT_HEAD - TOOL_OUTPUT_TAIL;
  return common::cp_prefix(text, TOOL_OUTPUT_HEAD) + "\n\n… [" + std::to_string(dropped) +
         " chars truncated to fit the context — ask to re-run narrowed if you need the middle] "
         "…\n\n" +
         common::cp_suffix(text, TOOL_OUTPUT_TAIL);
}

bool wants_sketch(std::string_view prompt) {
  std::string p = common::to_lower(std::string(prompt));
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (contains(p, w)) return true;
    return false;
  };
  if (contains(p, "sketch") && any({"approve", "approval", "understand", "before"})) return true;
  return contains(p, "show") && contains(p, "understand") &&
         any({"approve", "approval", "first", "before"});
}

bool is_rate_limit_error(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const RateLimited&) {
    return true;
  } catch (const common::HttpStatusError& e) {
    return e.status() == 429 || kind_named(e, {"ratelimit"});
  } catch (const std::exception& e) {
    return kind_named(e, {"ratelimit"});
  } catch (...) {
    return false;
  }
}

bool is_network_error(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const ProviderError&) {
    return false;
  } catch (...) {
    return common::is_network_failure(error);
  }
}

// ---- the agent -------------------------------------------------------------------

Agent::Agent(SharedConfig& config, AgentUI& ui, std::unique_ptr<Adapter> adapter,
             AgentServices services)
    : config_(config), ui_(&ui), adapter_(std::move(adapter)), services_(std::move(services)) {
  Config cfg = config_.snapshot();
  rules_ = agent_rules(cfg);

  auto& s = services_;
  if (!s.tools) s.tools = std::make_shared<ToolTable>();
  if (!s.mcp) s.mcp = std::make_shared<McpServers>();
  if (!s.hooks) s.hooks = std::make_shared<TableHooks>(load_hooks(cfg.cwd));
  if (!s.checkpoints) s.checkpoints = std::make_shared<Checkpoints>();
  if (!s.session) s.session = std::make_shared<MemorySession>();
  if (!s.artifacts) s.artifacts = std::make_shared<Artifacts>();
  if (!s.peers) s.peers = std::make_shared<Peers>();
  if (!s.skills) s.skills = std::make_shared<Skills>();
  if (!s.mentions) s.mentions = std::make_shared<Mentions>();
  if (!s.subagents) s.subagents = std::make_shared<SubAgents>();
  if (!s.workflows) s.workflows = std::make_shared<Workflows>();
  if (!s.browser) s.browser = std::make_shared<NullBrowser>();
  if (!s.clock) s.clock = std::shared_ptr<Clock>(&system_clock(), [](Clock*) {});
  checkpoints_ = s.checkpoints;
  hooks_ = s.hooks;
  chrome_ = s.browser;
  peers_ = s.peers;
  mcp_ = s.mcp;
  session_ = s.session;
  peer_directory_ = std::dynamic_pointer_cast<PeerDirectory>(s.peers);
  adapter_factory_ = [](const Config& c, const std::string& system) {
    return build_adapter(c, system);
  };
}

Agent::~Agent() = default;

void Agent::request_cancel() { cancel_.store(true); }

bool Agent::cancel_requested() const { return cancel_.load(); }

void Agent::clear_cancel() { cancel_.store(false); }

void Agent::set_ui(AgentUI& ui) { ui_.store(&ui); }

AgentUI& Agent::ui() const { return *ui_.load(); }

std::shared_ptr<SessionHandle> Agent::session() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

void Agent::set_session(std::shared_ptr<SessionHandle> session) {
  if (!session) return;
  std::lock_guard lock(session_mutex_);
  session_ = std::move(session);
}

std::string Agent::session_id() const { return session()->id(); }

void Agent::add_pending_context(std::string_view text) {
  append_pending_context(pending_context_, text);
}

fs::path Agent::resolve_path(const std::string& path) const {
  return resolve_against(config_.snapshot().cwd, path);
}

HookResult Agent::run_lifecycle_hook(Task& task, std::string_view event,
                                     const HookVariables& vars) {
  HookResult result;
  try {
    // The hooks that run while the task does end with it: a stop must not
    // wait out a slow hook. Those of its end (Stop, SessionEnd) still run.
    const bool during_task = event == hook_event::UserPromptSubmit || event == hook_event::PreCompact;
    std::optional<ThreadCancelScope> scope;
    if (during_task && task.ctx.cancelled) scope.emplace(task.ctx.cancelled);
    result = hooks_->run_lifecycle(event, task.cwd, vars);
  } catch (...) {
    return {};
  }
  show_notices(task.ui, result);
  return result;
}

void Agent::run_task(const std::string& prompt_text, const std::vector<std::string>& images_in,
                     EarlierCancel earlier) {
  // A resumed conversation is whole before a prompt is added to it.
  settle_conversation();
  if (earlier == EarlierCancel::clear) cancel_.store(false);
  Task task(config_.snapshot(), *ui_.load(), session_id(), rules_, cancel_);
  task.ctx.services = &services_;
  task.ctx.build_adapter = adapter_factory_;
  AgentUI& ui = task.ui;

  common::best_effort("peer registration", [&] {
    peers_->ensure_registered(task.ctx);
    peers_->drain_into_context(task.ctx, pending_context_);
  });

  std::string prompt = prompt_text;
  common::best_effort("@-mention expansion", [&] {
    prompt = services_.mentions->expand(prompt_text, task.cwd);
  });
  sketch_requested_ = wants_sketch(prompt);
  artifact_created_this_turn_ = false;

  HookResult hook = run_lifecycle_hook(
      task, hook_event::UserPromptSubmit,
      {{"KESTROVE_PROMPT", prompt}, {"KESTROVE_SESSION", task.session_id}});
  if (!hook.allowed) {
    ui.status("prompt blocked by hook: " + hook.text, "yellow");
    finish(task, false, "blocked by UserPromptSubmit hook");
    return;
  }
  append_pending_context(pending_context_, hook.text);

  if (!pending_context_.empty()) {
    prompt = "[context]\n" + pending_context_ + "\n[/context]\n\n" + prompt;
    pending_context_.clear();
  }
  if (sketch_requested_) prompt += "\n\n" + std::string(SKETCH_NOTE);

  std::vector<std::string> images = images_in;
  if (!images.empty() && !is_vision_model(task.config.model)) {
    ui.status(task.config.model + " is text-only — " + std::to_string(images.size()) +
                  " image(s) ignored. Use a cloud model (e.g. /model kimi-k3) for images.",
              "yellow");
    images.clear();
  }
  if (images.empty())
    adapter_->add_user(prompt);
  else
    adapter_->add_user_multimodal(prompt, images);
  common::best_effort("keeping the typed prompt", [&] {
    const std::vector<Json> dump = adapter_->dump_messages();
    if (dump.empty() || !dump.back().is_object()) return;
    const auto content = dump.back().find("content");
    if (content == dump.back().end()) return;
    std::lock_guard lock(typed_mutex_);
    typed_prompts_.push_back({common::trim(Adapter::content_to_text(*content)), prompt_text, images_in});
  });

  // Whatever way the loop ends, the peer goes idle, a requested sketch
  // exists and the conversation is saved.
  auto after = [&] {
    common::best_effort("peer status", [&] { peers_->set_status("idle"); });
    if (sketch_requested_ && !artifact_created_this_turn_) auto_sketch_artifact(task);
    // Each save writes the whole conversation, so one line is enough: a
    // full disk would otherwise repeat it after every turn.
    if (auto error = save_session(); error && !unsaved_told_.exchange(true))
      common::best_effort("unsaved session notice",
                          [&] { ui.warning("the session could not be saved (" + *error + ")"); });
  };
  common::best_effort("peer status", [&] { peers_->set_status("busy"); });
  try {
    run_loop(task);
  } catch (...) {
    after();
    throw;
  }
  after();
}

void Agent::finish(Task& task, bool ok, const std::optional<std::string>& note) {
  run_lifecycle_hook(task, hook_event::Stop,
                     {{"KESTROVE_SESSION", task.session_id}, {"KESTROVE_OK", ok ? "1" : "0"}});
  task.ui.finish(ok, note);
}

std::optional<std::string> Agent::save_session() {
  try {
    std::lock_guard lock(save_mutex_);
    Config cfg = config_.snapshot();
    session()->save(adapter_->dump_messages(), cfg.model, cfg.provider(), cfg.cwd.string());
    session_unsaved_.store(false);
    return std::nullopt;
  } catch (const std::exception& e) {
    session_unsaved_.store(true);
    return std::string(e.what());
  } catch (...) {
    session_unsaved_.store(true);
    return std::string("unknown error");
  }
}

bool Agent::automation_tool_shadowed(std::string_view name) const {
  if (!name.starts_with("mcp__") || !chrome_->connected()) return false;
  bool shadowed = false;
  common::best_effort("MCP server lookup", [&] {
    for (const std::string& server : mcp_->auto_servers())
      if (name.starts_with("mcp__" + server + "__browser_")) shadowed = true;
  });
  return shadowed;
}

std::vector<Json> Agent::offered_tools() {
  std::vector<Json> tools = services_.tools->schemas();
  common::best_effort("MCP tool list", [&] {
    auto mcp = mcp_->tool_schemas();
    std::erase_if(mcp, [&](const Json& t) {
      return t.is_object() && t.contains("name") && t["name"].is_string() &&
             automation_tool_shadowed(t["name"].get_ref<const std::string&>());
    });
    tools.insert(tools.end(), mcp.begin(), mcp.end());
  });
  common::best_effort("browser tool list", [&] {
    if (chrome_->connected()) {
      auto browser = chrome_->tool_schemas();
      tools.insert(tools.end(), browser.begin(), browser.end());
    }
  });
  return tools;
}

// The context budget of one iteration: compacts, and trims as a last
// resort, until the conversation fits the model's window.
Agent::Budget Agent::budget_context(Task& task, long limit, int& over_limit) {
  AgentUI& ui = task.ui;
  // A failing estimate counts as fitting.
  auto over = [&] {
    try {
      return adapter_->estimate_tokens() > limit;
    } catch (...) {
      return false;
    }
  };
  common::best_effort("PreCompact hook", [&] {
    if (adapter_->estimate_tokens() >= limit * 75 / 100)
      run_lifecycle_hook(task, hook_event::PreCompact, {{"KESTROVE_SESSION", task.session_id}});
  });
  common::best_effort("compaction", [&] {
    auto n = adapter_->maybe_compact(limit);
    if (n && *n > 0)
      ui.status("compacted " + std::to_string(*n) + " earlier messages to fit the context window");
  });
  if (!over()) {
    over_limit = 0;
    return Budget::go;
  }
  ++over_limit;
  common::best_effort("hard compaction", [&] {
    auto n = adapter_->maybe_compact(limit, true);
    if (n && *n > 0)
      ui.status("context full — hard-compacted " + std::to_string(*n) + " messages and continuing");
  });
  if (over()) {
    common::best_effort("fitting the context", [&] {
      // A long prompt is the user's own text: calling it output misleads.
      if (adapter_->force_fit(limit) > 0)
        ui.status(adapter_->fit_cut_input() ? "context full — trimmed your oversized input to fit and continuing"
                                            : "context full — trimmed oversized output to fit and continuing");
    });
  }
  if (!over()) {
    over_limit = 0;
    return Budget::go;
  }
  if (over_limit >= OVER_LIMIT_ITERATIONS) {
    finish(task, false, "stopped: unable to fit the conversation within the context window");
    return Budget::stop;
  }
  return Budget::skip;
}

void Agent::run_loop(Task& task) {
  AgentUI& ui = task.ui;
  const long limit = get_context_limit(task.config.model);
  const int ceiling = task.config.max_iterations;
  int iteration = 0;
  int over_limit = 0;

  while (ceiling <= 0 || iteration < ceiling) {
    ++iteration;
    if (cancel_.load()) return finish(task, false, "interrupted");

    const Budget budget = budget_context(task, limit, over_limit);
    if (budget == Budget::stop) return;
    if (budget == Budget::skip) continue;

    TurnResult turn;
    try {
      report_mcp_changes(ui);
      turn = run_turn_resilient(task, offered_tools());
    } catch (const Cancelled&) {
      return finish(task, false, "interrupted");
    } catch (const RateLimited& e) {
      ui.agent_text_end();
      std::string msg = e.what();
      ui.status(msg.empty() ? std::string(RATE_LIMIT_MSG) : msg, "yellow");
      return finish(task, false, "rate limited");
    }
    ui.agent_text_end();

    const bool run_tools = turn.stop_reason == "tool_use" && !turn.tool_calls.empty();
    if (cancel_.load() || !run_tools) {
      // Calls the model asked for but that will not run still need answers,
      // or the next request on this conversation is rejected.
      if (!turn.tool_calls.empty()) {
        std::vector<ToolOutcome> closed;
        for (const auto& call : turn.tool_calls)
          closed.push_back({call.id, std::string(NOT_RUN_INTERRUPTED), true});
        adapter_->add_tool_results(closed);
      }
      if (cancel_.load()) return finish(task, false, "interrupted");
      if (turn.stop_reason == "max_tokens")
        return finish(task, true, "response hit max_tokens; stopping this turn");
      return finish(task, true);
    }

    if (!run_tool_calls(task, turn)) return;

    if (!turn_screenshots_.empty()) {
      if (is_vision_model(task.config.model)) {
        common::best_effort("page screenshots for the model", [&] {
          adapter_->add_user_multimodal(
              "Screenshot(s) of the current browser page, for your reference:", turn_screenshots_);
        });
      }
      turn_screenshots_.clear();
    }
    if (cancel_.load()) return finish(task, false, "interrupted");
  }
  finish(task, false,
         "stopped: hit your step ceiling (" + std::to_string(ceiling) +
             " steps) before finishing — send 'continue' to resume, or raise --max-iterations / "
             "KESTROVE_MAX_ITERATIONS");
}

bool Agent::run_tool_calls(Task& task, const TurnResult& turn) {
  std::vector<ToolOutcome> results;
  std::vector<ToolCall> tasks;
  for (const auto& call : turn.tool_calls)
    if (call.name == "task" && !call.input_cut) tasks.push_back(call);

  // Hands every result to the adapter, capped, with a "not run" answer for
  // each call that has none.
  auto deliver = [&](std::string_view missing) {
    std::vector<ToolOutcome> out;
    out.reserve(turn.tool_calls.size());
    for (auto& r : results) out.push_back({r.id, cap_tool_output(r.content), r.is_error});
    for (const auto& call : turn.tool_calls) {
      bool answered = std::any_of(results.begin(), results.end(),
                                  [&](const ToolOutcome& r) { return r.id == call.id; });
      if (!answered) out.push_back({call.id, std::string(missing), true});
    }
    adapter_->add_tool_results(out);
  };

  try {
    if (!tasks.empty()) results = services_.subagents->run_tasks(task.ctx, tasks);
    for (const auto& call : turn.tool_calls) {
      if (call.name == "task" && !call.input_cut) continue;
      if (cancel_.load()) break;
      results.push_back(handle_call(task, call));
    }
  } catch (const RateLimited& e) {
    std::string msg = e.what();
    task.ui.status(msg.empty() ? std::string(RATE_LIMIT_MSG) : msg, "yellow");
    deliver(NOT_RUN_RATE_LIMITED);
    finish(task, false, "rate limited");
    return false;
  } catch (...) {
    common::best_effort("not-run tool results", [&] { deliver(NOT_RUN_FAILED); });
    throw;
  }
  deliver(cancel_.load() ? NOT_RUN_INTERRUPTED : NOT_RUN_FAILED);
  return true;
}

TurnResult Agent::run_turn_resilient(Task& task, const std::vector<Json>& tools) {
  AgentUI& ui = task.ui;
  int retries = 0;
  std::chrono::milliseconds wait = NETWORK_WAIT_FIRST;
  TextCallback on_text = [&ui](const std::string& t) { ui.agent_text(t); };
  TextCallback on_thinking;
  if (ui.has_thinking()) on_thinking = [&ui](const std::string& t) { ui.thinking(t); };
  CancelCheck should_cancel = [this] { return cancel_.load(); };

  // A request the client sends again on its own is said, not silent.
  adapter_->set_resend_notice([&ui](const std::string& why) {
    ui.status("the model request failed before any answer (" + common::cp_prefix(why, 200) +
                  ") — sending it again",
              "yellow");
  });
  struct Unset {
    Adapter& adapter;
    ~Unset() { adapter.set_resend_notice(nullptr); }
  } unset{*adapter_};
  for (;;) {
    if (cancel_.load()) throw Cancelled{};
    try {
      TurnResult result = adapter_->run_turn(tools, on_text, should_cancel, on_thinking);
      if (retries > 0) ui.status("✓ back online — continuing", "green");
      return result;
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      if (cancel_.load()) throw Cancelled{};
      if (is_rate_limit_error(error)) throw RateLimited(std::string(RATE_LIMIT_MSG));
      if (!is_network_error(error)) throw;
    }
    ++retries;
    ui.agent_text_end();
    ui.status("🌐 You appear to be offline — waiting for the connection… (retry " +
                  std::to_string(retries) + " in " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                  "s · Esc to stop)",
              "yellow");
    wait_for_network(wait);
    wait = std::min(wait * 2, NETWORK_WAIT_MAX);
  }
}

// Sleeps for wait in slices, so a cancel is seen within one slice.
void Agent::wait_for_network(std::chrono::milliseconds wait) {
  Clock& clock = *services_.clock;
  const auto deadline = clock.now() + wait;
  for (;;) {
    if (cancel_.load()) throw Cancelled{};
    auto now = clock.now();
    if (now >= deadline) return;
    clock.sleep_for(std::min<Clock::Duration>(NETWORK_WAIT_SLICE, deadline - now));
  }
}


}  // namespace kestrove::engine
