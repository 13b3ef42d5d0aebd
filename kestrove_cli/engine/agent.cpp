#include "kestrove_cli/engine/agent.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "common/http.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/adapters/factory.hpp"
#include "kestrove_cli/engine/agent_ui.hpp"
#include "kestrove_cli/engine/browser.hpp"
#include "kestrove_cli/engine/cancel_scope.hpp"
#include "kestrove_cli/engine/checkpoints.hpp"
#include "kestrove_cli/engine/clock.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "kestrove_cli/engine/permissions.hpp"

namespace kestrove::engine {

namespace fs = std::filesystem;

namespace {

// Raised inside the retrying model turn when the cancel flag is seen.
struct Cancelled {};

constexpr std::string_view SKETCH_NOTE =
    "[SYSTEM: The user asked for a sketch to review BEFORE approving. You MUST call the "
    "`artifact` tool with type='html' — a self-contained page capturing your understanding + "
    "plan — then STOP for approval. Do NOT answer only in prose; the sketch must be an "
    "artifact.]";

constexpr std::string_view PLAN_DENY_BUILTIN =
    "Plan mode: file changes and shell commands are blocked. Do NOT modify anything — research "
    "with read-only tools and produce a concrete, ordered plan for the user to review and "
    "approve.";
constexpr std::string_view POLICY_DENY_BUILTIN =
    "Blocked by permission policy (deny rule or unsafe command). Do not retry it.";
constexpr std::string_view PLAN_DENY_MCP =
    "Plan mode: external tools are blocked. Produce a plan instead.";
constexpr std::string_view POLICY_DENY_MCP = "Blocked by permission policy.";
constexpr std::string_view USER_DECLINED =
    "User declined this action. Do not retry it; adapt or ask what to do differently.";
constexpr std::string_view USER_DECLINED_MCP = "User declined this MCP tool.";

bool is_file_tool(std::string_view name) {
  return name == "write_file" || name == "edit_file" || name == "multi_edit";
}

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// A tool argument as text: a string as it is, missing or null as fallback,
// any other value in its JSON form.
std::string text_arg(const Json& input, const char* key, const std::string& fallback = {}) {
  if (!input.is_object()) return fallback;
  auto it = input.find(key);
  if (it == input.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool is_error_text(std::string_view text) { return text.starts_with("ERROR"); }

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

int line_breaks(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

void report_result(AgentUI& ui, const std::string& text, bool is_error) {
  ui.tool_result(first_line(text), line_breaks(text), is_error, text);
}

void show_notices(AgentUI& ui, const HookResult& result) {
  for (const auto& notice : result.notices) ui.status(notice, "yellow");
}

// The unqualified, lower-cased class name of an exception's dynamic type.
std::string kind_name(const std::exception& e) {
  const char* raw = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : raw;
  std::free(demangled);
  if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
  return lower(name);
}

bool kind_named(const std::exception& e, std::initializer_list<std::string_view> words) {
  std::string name = kind_name(e);
  for (auto w : words)
    if (contains(name, w)) return true;
  return false;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

fs::path resolve_against(const fs::path& cwd, const std::string& path) {
  fs::path p(common::expand_user(path));
  return p.is_absolute() ? p : cwd / p;
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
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
  std::string p = lower(std::string(prompt));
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
  } catch (const fs::filesystem_error&) {
    return false;
  } catch (const common::NetworkError& e) {
    // A cancel is not a failure, and an answer over the size limit would
    // fail the same way on every retry.
    return e.kind() != common::NetworkError::Kind::Cancelled &&
           e.kind() != common::NetworkError::Kind::TooLarge;
  } catch (const common::HttpStatusError& e) {
    // The server answered: only a request time-out or a server-side failure
    // may pass with time. Any other status would fail the same way on every
    // retry, whatever words its body or address happen to hold.
    return e.status() == 408 || e.status() >= 500;
  } catch (const std::exception& e) {
    if (auto* se = dynamic_cast<const std::system_error*>(&e)) {
      const auto& cat = se->code().category();
      if (cat == std::generic_category() || cat == std::system_category()) {
        switch (se->code().value()) {
          case ENOENT:
          case EISDIR:
          case ENOTDIR:
          case EACCES:
          case EPERM:
            return false;
          case ETIMEDOUT:
          case ECONNREFUSED:
          case ECONNRESET:
          case ECONNABORTED:
          case EPIPE:
          case ENOTCONN:
          case ENETDOWN:
          case ENETUNREACH:
          case ENETRESET:
          case EHOSTUNREACH:
          case EHOSTDOWN:
          case EADDRNOTAVAIL:
          case EIO:
            return true;
          default:
            break;
        }
      }
    }
    if (kind_named(e, {"timeout", "connect", "connection", "network", "protocol", "pool", "ssl"}))
      return true;
    std::string msg = lower(e.what());
    for (std::string_view w :
         {"timed out", "timeout", "temporary failure in name resolution", "name or service not known",
          "network is unreachable", "network is down", "no route to host", "connection reset",
          "connection refused", "connection aborted", "connection error", "failed to establish",
          "offline", "could not connect", "ssl", "eof occurred"})
      if (contains(msg, w)) return true;
    return false;
  } catch (...) {
    return false;
  }
}

std::string sketch_page(const std::string& title, const std::string& text) {
  return "<!DOCTYPE html>\n"
         "<html lang=\"en\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>" +
         html_escape(title) +
         "</title>\n"
         "<style>\n"
         "body { font: 16px/1.6 system-ui, -apple-system, \"Segoe UI\", Roboto, sans-serif; "
         "max-width: 820px; margin: 40px auto; padding: 0 20px; color: #111; background: #fff; }\n"
         "@media (prefers-color-scheme: dark) { body { background: #0d1117; color: #e6edf3; } }\n"
         "pre { white-space: pre-wrap; overflow-wrap: anywhere; font: 14px/1.5 ui-monospace, "
         "SFMono-Regular, Menlo, Consolas, monospace; }\n"
         "</style>\n"
         "</head>\n"
         "<body>\n"
         "<pre>" +
         html_escape(text) +
         "</pre>\n"
         "</body>\n"
         "</html>\n";
}

// ---- the agent -------------------------------------------------------------------

// One task's snapshot of the configuration and its front end.
struct Agent::Task {
  Task(Config cfg, AgentUI& u, std::string sid, const PermissionLists& rules,
       const std::atomic<bool>& cancel)
      : config(std::move(cfg)),
        ui(u),
        session_id(std::move(sid)),
        cwd(config.cwd),
        ctx{config, ui, [&cancel] { return cancel.load(); }, session_id, rules, nullptr, {}} {}

  Config config;
  AgentUI& ui;
  std::string session_id;
  fs::path cwd;
  TaskContext ctx;
};

Agent::Agent(SharedConfig& config, AgentUI& ui, std::unique_ptr<Adapter> adapter,
             AgentServices services)
    : config_(config), ui_(&ui), adapter_(std::move(adapter)), services_(std::move(services)) {
  Config cfg = config_.snapshot();
  rules_ = agent_rules(cfg);

  auto& s = services_;
  if (!s.tools) s.tools = std::make_shared<ToolTable>();
  if (!s.mcp) s.mcp = std::make_shared<McpTools>();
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
  mcp_manager_ = std::dynamic_pointer_cast<McpManager>(s.mcp);
  peer_directory_ = std::dynamic_pointer_cast<PeerDirectory>(s.peers);
  adapter_factory_ = [](const Config& c, const std::string& system) {
    return build_adapter(c, system);
  };
}

Agent::~Agent() = default;

void Agent::request_cancel() { cancel_.store(true); }

bool Agent::cancel_requested() const { return cancel_.load(); }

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
    result = hooks_->run_lifecycle(event, task.cwd, vars);
  } catch (...) {
    return {};
  }
  show_notices(task.ui, result);
  return result;
}

void Agent::run_task(const std::string& prompt_text, const std::vector<std::string>& images_in) {
  cancel_.store(false);
  Task task(config_.snapshot(), *ui_.load(), session_id(), rules_, cancel_);
  task.ctx.services = &services_;
  task.ctx.build_adapter = adapter_factory_;
  AgentUI& ui = task.ui;

  try {
    peers_->ensure_registered(task.ctx);
    peers_->drain_into_context(task.ctx, pending_context_);
  } catch (...) {
  }

  std::string prompt = prompt_text;
  try {
    prompt = services_.mentions->expand(prompt_text, task.cwd);
  } catch (...) {
  }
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

  // Whatever way the loop ends, the peer goes idle, a requested sketch
  // exists and the conversation is saved.
  auto after = [&] {
    try {
      peers_->set_status("idle");
    } catch (...) {
    }
    if (sketch_requested_ && !artifact_created_this_turn_) auto_sketch_artifact(task);
    save_session();
  };
  try {
    peers_->set_status("busy");
  } catch (...) {
  }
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

void Agent::save_session() {
  try {
    std::lock_guard lock(save_mutex_);
    Config cfg = config_.snapshot();
    session()->save(adapter_->dump_messages(), cfg.model, cfg.provider(), cfg.cwd.string());
  } catch (...) {
  }
}

std::vector<Json> Agent::offered_tools() {
  std::vector<Json> tools = services_.tools->schemas();
  try {
    auto mcp = mcp_->tool_schemas();
    tools.insert(tools.end(), mcp.begin(), mcp.end());
  } catch (...) {
  }
  try {
    if (chrome_->connected()) {
      auto browser = chrome_->tool_schemas();
      tools.insert(tools.end(), browser.begin(), browser.end());
    }
  } catch (...) {
  }
  return tools;
}

// The context budget of one iteration. Sets stop when the task must end,
// skip when this iteration must go straight to the next.
void Agent::budget_context(Task& task, long limit, int& over_limit, bool& stop, bool& skip) {
  AgentUI& ui = task.ui;
  // A failing estimate counts as fitting.
  auto over = [&] {
    try {
      return adapter_->estimate_tokens() > limit;
    } catch (...) {
      return false;
    }
  };
  try {
    if (adapter_->estimate_tokens() >= limit * 75 / 100)
      run_lifecycle_hook(task, hook_event::PreCompact, {{"KESTROVE_SESSION", task.session_id}});
  } catch (...) {
  }
  try {
    auto n = adapter_->maybe_compact(limit);
    if (n && *n > 0)
      ui.status("compacted " + std::to_string(*n) + " earlier messages to fit the context window");
  } catch (...) {
  }
  if (!over()) {
    over_limit = 0;
    return;
  }
  ++over_limit;
  try {
    auto n = adapter_->maybe_compact(limit, true);
    if (n && *n > 0)
      ui.status("context full — hard-compacted " + std::to_string(*n) + " messages and continuing");
  } catch (...) {
  }
  if (over()) {
    try {
      if (adapter_->force_fit(limit) > 0)
        ui.status("context full — trimmed oversized output to fit and continuing");
    } catch (...) {
    }
  }
  if (!over()) {
    over_limit = 0;
    return;
  }
  if (over_limit >= OVER_LIMIT_ITERATIONS) {
    finish(task, false, "stopped: unable to fit the conversation within the context window");
    stop = true;
    return;
  }
  skip = true;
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

    bool stop = false, skip = false;
    budget_context(task, limit, over_limit, stop, skip);
    if (stop) return;
    if (skip) continue;

    TurnResult turn;
    try {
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

    bool stopped = false;
    run_tool_calls(task, turn, stopped);
    if (stopped) return;

    if (!turn_screenshots_.empty()) {
      if (is_vision_model(task.config.model)) {
        try {
          adapter_->add_user_multimodal(
              "Screenshot(s) of the current browser page, for your reference:", turn_screenshots_);
        } catch (...) {
        }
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

void Agent::run_tool_calls(Task& task, const TurnResult& turn, bool& stopped) {
  std::vector<ToolOutcome> results;
  std::vector<ToolCall> tasks;
  for (const auto& call : turn.tool_calls)
    if (call.name == "task") tasks.push_back(call);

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
      if (call.name == "task") continue;
      if (cancel_.load()) break;
      results.push_back(handle_call(task, call));
    }
  } catch (const RateLimited& e) {
    std::string msg = e.what();
    task.ui.status(msg.empty() ? std::string(RATE_LIMIT_MSG) : msg, "yellow");
    deliver(NOT_RUN_RATE_LIMITED);
    finish(task, false, "rate limited");
    stopped = true;
    return;
  } catch (...) {
    try {
      deliver(NOT_RUN_FAILED);
    } catch (...) {
    }
    throw;
  }
  deliver(cancel_.load() ? NOT_RUN_INTERRUPTED : NOT_RUN_FAILED);
}

TurnResult Agent::run_turn_resilient(Task& task, const std::vector<Json>& tools) {
  AgentUI& ui = task.ui;
  int retries = 0;
  std::chrono::milliseconds wait = NETWORK_WAIT_FIRST;
  TextCallback on_text = [&ui](const std::string& t) { ui.agent_text(t); };
  TextCallback on_thinking;
  if (ui.has_thinking()) on_thinking = [&ui](const std::string& t) { ui.thinking(t); };
  CancelCheck should_cancel = [this] { return cancel_.load(); };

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

// ---- one tool call ---------------------------------------------------------------

ToolOutcome Agent::handle_call(Task& task, const ToolCall& call) {
  const std::string& name = call.name;
  if (name == "ask_user") return handle_ask_user(task, call);
  if (name == "artifact") return handle_artifact(task, call);
  if (name == "list_agents") return handle_list_agents(task, call);
  if (name == "send_message") return handle_send_message(task, call);
  if (name == "skill") return handle_skill(task, call);
  if (name == "workflow") return handle_workflow(task, call);
  if (name.starts_with("browser_")) {
    try {
      return chrome_->dispatch(call, task.ui, turn_screenshots_);
    } catch (const std::exception& e) {
      std::string text = "ERROR: browser " + name + " failed: " + e.what();
      report_result(task.ui, text, true);
      return {call.id, text, true};
    }
  }
  bool mcp = false;
  try {
    mcp = mcp_->is_mcp_tool(name);
  } catch (...) {
  }
  return mcp ? handle_mcp(task, call) : handle_builtin(task, call);
}

ToolOutcome Agent::handle_ask_user(Task& task, const ToolCall& call) {
  AgentUI& ui = task.ui;
  Json questions = call.input.is_object() ? call.input.value("questions", Json()) : Json();
  ui.tool_call("ask_user", std::to_string(ask_question_list(questions).size()) + " question(s)");
  std::vector<AskAnswer> answers;
  try {
    answers = ui.ask(questions);
  } catch (const std::exception& e) {
    ui.status(std::string("ask_user failed: ") + e.what(), "yellow");
    answers.clear();
  } catch (...) {
    ui.status("ask_user failed: unknown error", "yellow");
    answers.clear();
  }
  std::string text;
  if (answers.empty()) {
    text = "User skipped the question(s); proceed with your best judgment.";
  } else {
    std::vector<std::string> blocks;
    for (const auto& a : answers)
      blocks.push_back("Q: " + a.question + "\nA: " +
                       (a.answers.empty() ? std::string("(skipped)") : join(a.answers, ", ")));
    text = join(blocks, "\n\n");
  }
  report_result(ui, text, false);
  return {call.id, text, false};
}

ToolOutcome Agent::handle_artifact(Task& task, const ToolCall& call) {
  AgentUI& ui = task.ui;
  const Json& in = call.input;
  std::string action = text_arg(in, "action", "create");
  ui.tool_call("artifact", action + " · " + text_arg(in, "title"));

  ArtifactRequest req;
  req.action = action;
  req.key = text_arg(in, "id");
  req.type = text_arg(in, "type", "html");
  req.title = text_arg(in, "title", "Untitled");
  req.content = text_arg(in, "content");
  if (in.is_object()) {
    if (auto it = in.find("files"); it != in.end() && it->is_object() && !it->empty()) {
      std::vector<std::pair<std::string, std::string>> files;
      for (auto f = it->begin(); f != it->end(); ++f)
        files.emplace_back(f.key(), f->is_string() ? f->get<std::string>() : f->dump());
      req.files = std::move(files);
    }
    if (auto it = in.find("entry"); it != in.end() && !it->is_null())
      req.entry = it->is_string() ? it->get<std::string>() : it->dump();
  }
  req.note = text_arg(in, "note");
  req.session_id = task.session_id;
  req.project_dir = task.cwd.string();

  std::string text;
  try {
    Json meta = services_.artifacts->produce(req);
    ui.artifact(meta);
    artifact_created_this_turn_ = true;
    text = services_.artifacts->summary_for_model(meta);
  } catch (const std::exception& e) {
    text = std::string("ERROR producing artifact: ") + e.what();
  }
  bool err = is_error_text(text);
  report_result(ui, text, err);
  return {call.id, text, err};
}

ToolOutcome Agent::handle_list_agents(Task& task, const ToolCall& call) {
  task.ui.tool_call("list_agents", "");
  std::vector<std::string> rows;
  try {
    rows = peers_->list_rows(task.ctx);
  } catch (...) {
  }
  std::string text;
  if (rows.empty()) {
    text =
        "No other Kestrove agent sessions are reachable right now. (Peers are other `kestrove` "
        "sessions — on this machine, or on your other devices when remote control is connected.)";
  } else {
    text = std::to_string(rows.size()) + " peer agent(s) you can message with send_message:";
    for (const auto& row : rows) text += "\n  • " + row;
  }
  report_result(task.ui, text, false);
  return {call.id, text, false};
}

ToolOutcome Agent::handle_send_message(Task& task, const ToolCall& call) {
  std::string to = trim(text_arg(call.input, "to"));
  std::string message = text_arg(call.input, "message");
  task.ui.tool_call("send_message", "→ " + to);
  std::string text;
  if (to.empty() || is_blank(message)) {
    text = "ERROR: send_message needs both `to` (a peer name) and a non-empty `message`.";
  } else {
    try {
      text = peers_->send(task.ctx, to, message);
    } catch (const std::exception& e) {
      text = "ERROR: could not deliver to " + to + ": " + e.what();
    }
  }
  bool err = is_error_text(text);
  report_result(task.ui, text, err);
  return {call.id, text, err};
}

ToolOutcome Agent::handle_skill(Task& task, const ToolCall& call) {
  std::string name = trim(text_arg(call.input, "name"));
  std::string args = trim(text_arg(call.input, "args"));
  task.ui.tool_call("skill", args.empty() ? name : name + " · " + args);
  std::string text;
  try {
    auto skill = services_.skills->get(task.cwd, name);
    if (!skill) {
      auto names = services_.skills->names(task.cwd);
      text = "ERROR: unknown skill '" + name +
             "'. Available: " + (names.empty() ? std::string("(none)") : join(names, ", "));
    } else if (skill->subagent) {
      text = services_.subagents->run_skill_subagent(task.ctx, *skill, args);
    } else {
      text = services_.skills->render(*skill);
      if (!args.empty()) text += "\n\n## Task context\n" + args;
    }
  } catch (const std::exception& e) {
    text = std::string("ERROR: skill failed: ") + e.what();
  }
  bool err = is_error_text(text);
  report_result(task.ui, text, err);
  return {call.id, text, err};
}

ToolOutcome Agent::handle_workflow(Task& task, const ToolCall& call) {
  AgentUI& ui = task.ui;
  Workflows& workflows = *services_.workflows;
  const Json& in = call.input;
  std::string script = text_arg(in, "script");
  std::string name = trim(text_arg(in, "name"));
  std::string args = trim(text_arg(in, "args"));
  const Json* stages = nullptr;
  if (in.is_object())
    if (auto it = in.find("stages"); it != in.end() && !it->is_null()) stages = &*it;

  std::string text;
  if (!is_blank(script)) {
    ui.tool_call("workflow", "dynamic script");
    text = workflows.run_dynamic(task.ctx, script, args);
  } else if (auto found = name.empty() ? std::nullopt : workflows.load_script(task.cwd, name)) {
    ui.tool_call("workflow", name + " (dynamic)");
    text = workflows.run_dynamic(task.ctx, *found, args);
  } else {
    std::string detail = "workflow";
    if (!name.empty()) {
      detail = name;
    } else if (stages) {
      const Json* list = stages;
      if (stages->is_object() && stages->contains("stages")) list = &(*stages)["stages"];
      detail = std::to_string(list->is_array() ? list->size() : 0) + " stage(s)";
    }
    ui.tool_call("workflow", detail);
    auto plan = workflows.resolve(task.cwd, name, name.empty() ? stages : nullptr);
    std::string refusal;
    if (!plan) {
      refusal = "ERROR: no workflow '" + name + "' and no valid inline stages. Available: " +
                join(workflows.names(task.cwd), ", ");
    } else if (plan->agent_count > WORKFLOW_AGENT_CAP) {
      refusal = "ERROR: this workflow would spawn " + std::to_string(plan->agent_count) +
                " agents (cap 8). Reduce the stages/agents.";
    }
    if (!refusal.empty()) {
      ui.tool_result(refusal, 0, true, refusal);
      return {call.id, refusal, true};
    }
    text = workflows.run(task.ctx, *plan, args);
  }
  bool err = is_error_text(text);
  report_result(ui, text, err);
  return {call.id, text, err};
}

ToolOutcome Agent::handle_mcp(Task& task, const ToolCall& call) {
  AgentUI& ui = task.ui;
  const std::string& name = call.name;
  ui.tool_call(name, "");
  // Read now, not at the task's start: a switch to plan mode must stop the
  // very next action.
  const std::string mode = effective_permission_mode(config_.permission_mode(), rules_);
  Decision d = decide(mode, name, call.input, rules_.allow, rules_.deny, rules_.ask);
  // A refused call shows no result line (see handle_builtin).
  if (d == Decision::deny) {
    ui.status("blocked: " + name, "yellow");
    return {call.id, std::string(mode == "plan" ? PLAN_DENY_MCP : POLICY_DENY_MCP), true};
  }
  if (d == Decision::ask && !ui.confirm("run MCP tool", name))
    return {call.id, std::string(USER_DECLINED_MCP), true};
  std::string text;
  try {
    text = mcp_->call(name, call.input);
  } catch (const std::exception& e) {
    text = "ERROR: MCP tool " + name + " failed: " + e.what();
  }
  const bool err = is_error_text(text);
  report_result(ui, text, err);
  return {call.id, text, err};
}

ToolOutcome Agent::handle_builtin(Task& task, const ToolCall& call) {
  AgentUI& ui = task.ui;
  const std::string& name = call.name;
  const ToolInfo* tool = services_.tools->get(name);
  std::string detail;
  if (tool && tool->summary) {
    try {
      detail = tool->summary(call.input);
    } catch (...) {
    }
  }
  ui.tool_call(name, detail);

  const bool side_effecting = tool && tool->side_effecting;
  if (side_effecting) {
    // A refused call goes no further: the policy and hooks have said so in
    // a status line, and a user who declined needs no echo of it.
    if (auto refusal = gate_side_effect(task, call, *tool, detail)) return {call.id, *refusal, true};
  }

  std::optional<std::string> diff;
  if (ui.has_file_diff() && is_file_tool(name) && tool && tool->diff_preview) {
    try {
      diff = tool->diff_preview(task.cwd.string(), call.input);
    } catch (...) {
      diff.reset();
    }
    if (diff && diff->empty()) diff.reset();
  }

  std::string text;
  try {
    // A long tool (a shell command) stops as soon as the task is cancelled.
    ThreadCancelScope cancel_scope(task.ctx.cancelled);
    text = services_.tools->dispatch(task.cwd.string(), name, call.input);
  } catch (const std::exception& e) {
    text = "ERROR while running " + name + ": " + e.what();
  }
  const bool err = is_error_text(text);

  if (side_effecting) {
    try {
      HookResult post = hooks_->run(hook_event::PostToolUse, name, call.input, task.cwd);
      show_notices(ui, post);
      if (!post.text.empty()) ui.status(post.text);
    } catch (...) {
    }
  }

  if (name == "todo_write") {
    try {
      ui.todos(services_.tools->normalize_todos(
          call.input.is_object() ? call.input.value("todos", Json()) : Json()));
    } catch (...) {
    }
  } else if (diff && !err) {
    ui.file_diff(text_arg(call.input, "path"), *diff);
  } else {
    report_result(ui, text, err);
  }
  return {call.id, text, err};
}

std::optional<std::string> Agent::gate_side_effect(Task& task, const ToolCall& call,
                                                   const ToolInfo& tool, const std::string& detail) {
  AgentUI& ui = task.ui;
  const std::string& name = call.name;
  const std::string mode = effective_permission_mode(config_.permission_mode(), rules_);
  switch (decide(mode, name, call.input, rules_.allow, rules_.deny, rules_.ask)) {
    case Decision::deny:
      ui.status("blocked: " + name + " " + detail, "yellow");
      return std::string(mode == "plan" ? PLAN_DENY_BUILTIN : POLICY_DENY_BUILTIN);
    case Decision::allow:
      if (mode == "auto") ui.status("auto-approved: " + name + " " + detail, "dim");
      break;
    case Decision::ask:
      if (!ask_side_effect(task, call, tool, detail)) return std::string(USER_DECLINED);
      break;
  }

  HookResult pre;
  try {
    pre = hooks_->run(hook_event::PreToolUse, name, call.input, task.cwd);
  } catch (...) {
    pre = {};
  }
  show_notices(ui, pre);
  if (!pre.allowed) {
    ui.status("hook blocked: " + name, "yellow");
    return "Blocked by PreToolUse hook: " + pre.text;
  }

  if (is_file_tool(name)) {
    // Without a path the tool fails anyway; a checkpoint of the working
    // folder itself would make a later undo try to remove it.
    std::string path = text_arg(call.input, "path");
    if (!is_blank(path)) {
      try {
        checkpoints_->snapshot({resolve_against(task.cwd, path)}, name + " " + detail);
      } catch (...) {
      }
    }
  }
  return std::nullopt;
}

bool Agent::ask_side_effect(Task& task, const ToolCall& call, const ToolInfo& tool,
                            const std::string& detail) {
  if (tool.diff_preview) {
    std::optional<std::string> diff;
    try {
      diff = tool.diff_preview(task.cwd.string(), call.input);
    } catch (...) {
      diff.reset();
    }
    if (diff && !diff->empty()) return task.ui.confirm_diff(detail, *diff);
  }
  std::string action = call.name;
  std::replace(action.begin(), action.end(), '_', ' ');
  return task.ui.confirm(action, detail);
}

void Agent::auto_sketch_artifact(Task& task) {
  try {
    std::string text;
    auto messages = adapter_->dump_messages();
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
      if (!m->is_object() || m->value("role", "") != "assistant") continue;
      auto c = m->find("content");
      if (c == m->end() || !(c->is_string() || c->is_array())) continue;
      std::string candidate = Adapter::content_to_text(*c);
      if (!is_blank(candidate)) {
        text = std::move(candidate);
        break;
      }
    }
    if (text.empty()) return;

    std::string title = text.substr(std::min(text.find_first_not_of("# "), text.size()));
    title = common::cp_prefix(first_line(title), 60);
    if (title.empty()) title = "Sketch";

    ArtifactRequest req;
    req.action = "create";
    req.key = "sketch-" + local_stamp();
    req.type = "html";
    req.title = "Sketch — " + title;
    req.content = sketch_page(title, text);
    req.session_id = task.session_id;
    req.project_dir = task.cwd.string();
    Json meta = services_.artifacts->produce(req);
    task.ui.artifact(meta);
    artifact_created_this_turn_ = true;
  } catch (...) {
  }
}

}  // namespace kestrove::engine

// ---- session lifecycle -----------------------------------------------------------

namespace kestrove::engine {

void Agent::start_session() {
  Task task(config_.snapshot(), *ui_.load(), session_id(), rules_, cancel_);
  AgentUI& ui = task.ui;
  try {
    peers_->ensure_registered(task.ctx);
  } catch (...) {
  }
  ui.start(task.config.model, task.config.provider(), task.cwd.string(),
           task.config.permission_mode);
  for (const SettingsProblem& problem : rules_.problems) ui.warning(settings_warning(problem));
  if (restored_ > 0) {
    ui.status("resumed session " + task.session_id + " (" + std::to_string(restored_) +
              " messages)");
    try {
      ui.replay(adapter_->dump_messages());
    } catch (...) {
    }
  }
  if (task.config.permission_mode == "plan")
    ui.status("plan mode — read-only; I'll research and propose a plan (no changes).", "yellow");
  HookResult hook =
      run_lifecycle_hook(task, hook_event::SessionStart, {{"KESTROVE_SESSION", task.session_id}});
  append_pending_context(pending_context_, hook.text);
}

std::vector<std::string> Agent::connect_mcp() {
  if (mcp_started_.exchange(true)) {
    std::lock_guard lock(mcp_mutex_);
    return mcp_names_;
  }
  std::vector<std::string> names;
  if (mcp_manager_ && mcp_servers_.is_object() && !mcp_servers_.empty()) {
    try {
      names = mcp_manager_->connect(mcp_servers_);
    } catch (...) {
      names.clear();
    }
  }
  std::lock_guard lock(mcp_mutex_);
  mcp_names_ = names;
  return names;
}

void Agent::report_mcp_status() {
  AgentUI& ui = *ui_.load();
  std::vector<std::string> names;
  {
    std::lock_guard lock(mcp_mutex_);
    names = mcp_names_;
  }
  if (!names.empty()) {
    std::size_t tools = 0;
    try {
      tools = mcp_->tool_schemas().size();
    } catch (...) {
    }
    ui.status("MCP connected: " + join(names, ", ") + " (" + std::to_string(tools) + " tools)");
  }
  if (!mcp_manager_) return;
  std::vector<std::pair<std::string, std::string>> errors;
  std::set<std::string> automatic;
  try {
    errors = mcp_manager_->errors();
    automatic = mcp_manager_->auto_servers();
  } catch (...) {
    return;
  }
  const char* debug = std::getenv("KESTROVE_DEBUG");
  for (const auto& [name, error] : errors) {
    if (automatic.count(name)) {
      ui.status(
          "Browser automation unavailable — run `npx playwright install` (and `npx playwright "
          "install-deps` on Linux) to enable, or `--no-browser` to hide this.",
          "yellow");
      if (debug && *debug) ui.status("  (" + name + ": " + error + ")", "yellow");
    } else {
      ui.status("MCP " + name + " failed: " + error, "yellow");
    }
  }
}

int Agent::run() {
  start_session();
  connect_mcp();
  report_mcp_status();
  run_task(config_.snapshot().task);
  return 0;
}

void Agent::close() {
  Config cfg = config_.snapshot();
  try {
    Task task(cfg, *ui_.load(), session_id(), rules_, cancel_);
    run_lifecycle_hook(task, hook_event::SessionEnd, {{"KESTROVE_SESSION", task.session_id}});
  } catch (...) {
  }
  try {
    if (stop_shells_) stop_shells_(cfg.cwd.string());
  } catch (...) {
  }
  try {
    adapter_->close();
  } catch (...) {
  }
  try {
    if (mcp_manager_) mcp_manager_->close();
  } catch (...) {
  }
  try {
    if (peer_directory_) peer_directory_->shutdown();
  } catch (...) {
  }
  try {
    services_.subagents->close();
  } catch (...) {
  }
}

bool Agent::set_model(const std::string& model) {
  std::string id = migrate_legacy_model(trim(model));
  Config cfg = config_.snapshot();
  if (id.empty() || id == cfg.model) return false;
  std::vector<Json> dump;
  try {
    dump = adapter_->dump_messages();
  } catch (...) {
    dump.clear();
  }
  // The new adapter comes first: when it cannot be built, nothing changed.
  Config next = cfg.with([&](Config& c) { c.model = id; });
  std::unique_ptr<Adapter> fresh = adapter_factory_(next, adapter_->system());
  if (!fresh) throw std::runtime_error("no adapter for model " + id);
  config_.update([&](Config& c) { c.model = id; });
  try {
    adapter_->close();
  } catch (...) {
  }
  adapter_ = std::move(fresh);
  try {
    if (!dump.empty()) adapter_->restore_messages(dump);
  } catch (...) {
  }
  return true;
}

std::vector<UserTurn> Agent::user_turns() const {
  std::vector<UserTurn> out;
  std::vector<Json> dump = adapter_->dump_messages();
  for (std::size_t i = 0; i < dump.size(); ++i) {
    const Json& m = dump[i];
    if (!m.is_object() || m.value("role", "") != "user") continue;
    auto content = m.find("content");
    Json c = content == m.end() ? Json() : *content;
    // In the block shape tool results travel as user messages; they are no
    // turn of the user's.
    if (c.is_array() && !c.empty()) {
      bool tool_results_only = true;
      for (const auto& part : c)
        if (!part.is_object() || part.value("type", "") != "tool_result") tool_results_only = false;
      if (tool_results_only) continue;
    }
    std::string text = trim(Adapter::content_to_text(c));
    if (text.starts_with("[Earlier conversation summary]")) continue;
    out.push_back({static_cast<long>(i), std::move(text)});
  }
  return out;
}

int Agent::rewind_to(long index) {
  int removed = adapter_->rewind_to(index);
  if (removed > 0) save_session();
  return removed;
}

std::string Agent::undo() {
  auto* store = dynamic_cast<CheckpointStore*>(checkpoints_.get());
  std::optional<std::string> summary = store ? store->undo() : std::nullopt;
  return summary ? *summary : std::string(NOTHING_TO_UNDO);
}

std::string Agent::fork_session() {
  std::lock_guard lock(session_mutex_);
  auto next = std::make_shared<StoredSession>(session::new_session(session_->id(), session_->root()));
  session_ = next;
  return next->id();
}

void Agent::reload_permissions() { rules_ = agent_rules(config_.snapshot()); }

}  // namespace kestrove::engine
