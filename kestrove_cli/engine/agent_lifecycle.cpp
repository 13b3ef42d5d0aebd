// An agent's lifecycle around its tasks: building it (the system prompt, the
// provider adapter, the MCP server configuration and the session, new or
// resumed from the session store), opening and closing the session, and the
// changes front ends make between tasks (model, rewind, undo, fork).
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove_cli/engine/adapters/factory.hpp"
#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/agent_internal.hpp"
#include "kestrove_cli/engine/agent_ui.hpp"
#include "kestrove_cli/engine/browser.hpp"
#include "kestrove_cli/engine/checkpoints.hpp"
#include "kestrove_cli/engine/commands.hpp"
#include "kestrove_cli/engine/permissions.hpp"
#include "kestrove_cli/engine/context.hpp"
#include "kestrove_cli/engine/skills.hpp"
#include <pthread.h>

#include "common/best_effort.hpp"
#include "common/utf8.hpp"

namespace kestrove::engine {

namespace fs = std::filesystem;
using namespace agent_internal;

namespace {

constexpr std::string_view BASE_PROMPT_HEAD =
    "You are Kestrove CLI, an agentic coding assistant running in the user's terminal on their "
    "local machine.\n"
    "\n"
    "Working directory: ";

constexpr std::string_view BASE_PROMPT_BODY =
    "\n"
    "\n"
    "You can read, write and edit files, search the codebase and run shell commands — all "
    "locally on the user's machine, across the whole repository.\n"
    "\n"
    "Operating principles:\n"
    "- Be concise. Act with your tools instead of telling the user what to do.\n"
    "- Read a file before editing it. Use `edit_file` for exact, unique replacements and "
    "`write_file` for new files or full rewrites.\n"
    "- Plan non-trivial multi-step work with `todo_write` and keep exactly one item in "
    "progress.\n"
    "- Delegate large or open-ended investigations to sub-agents with the `task` tool, choosing "
    "the type `explore` (read-only search), `general` (may edit and run commands; isolated in a "
    "git worktree and merged back) or `reviewer`. Issue several `task` calls in one turn to work "
    "in parallel, and set `verify` to have a reviewer check a writable sub-agent's changes.\n"
    "- When a task matches an entry under \"Available skills\", invoke it first with the `skill` "
    "tool.\n"
    "- Run long-running commands with `run_command` in the background and follow them with "
    "`bash_output` and `kill_shell`.\n"
    "- Verify changes when reasonable: run the tests, the build or the program.\n"
    "- Never ask permission for the read-only tools `read_file`, `list_dir`, `glob` and `grep`. "
    "When a side effect is declined, adapt.\n"
    "- APPROVAL GATE (overrides auto mode): whenever the user asks to approve before you go on, "
    "stop and present the work. Run no further tools — not even in auto or acceptEdits mode — "
    "until the user approves. When asked to confirm first, restate your understanding and wait.\n"
    "- SKETCHES AS ARTIFACTS: when the user asks for a sketch, plan, mockup, design or \"what you "
    "understand\" to review, create an artifact with the `artifact` tool (a self-contained HTML "
    "page preferred) and then stop for approval. A request to sketch your understanding before "
    "approval is a firm cue: investigate, create the artifact, and stop.\n"
    "- Finish with a short summary of what changed.\n"
    "\n"
    "Factual honesty (do not hallucinate):\n"
    "- When you do not know or cannot verify something, say so plainly. Never invent names, "
    "dates, numbers, citations, interfaces, file paths or quotations.\n"
    "- Ground facts in sources — the user's files through the read tools, or `web_search` when "
    "online — and say where an answer came from, or say that you cannot verify it.\n"
    "- Do not give up a factual claim only because the user disagrees; change it only on a real "
    "source or a verifiable reason.\n"
    "- Keep what you verified apart from what you infer, with confidence in proportion to the "
    "evidence.";

constexpr std::string_view PROJECT_CONTEXT_HEADING =
    "\n\n---\nProject context (from KESTROVE.md — treat as authoritative instructions for this "
    "project):\n\n";

constexpr std::string_view GROUNDING_SECTION =
    "\n\n---\nSTRICT GROUNDING MODE (the user enabled /grounded):\n"
    "- Assert a fact only when a source from this session backs it — a file you read, a "
    "command's output or a `web_search` result — and name that source.\n"
    "- When you have no such source, say that you cannot verify the claim and what would let you "
    "(a file or document to read, or a web search when online) instead of answering from "
    "memory.\n"
    "- Put this above any wish to be helpful by guessing.";

template <class F>
auto or_empty(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return {};
  }
}

}  // namespace

void StoredSession::save(const std::vector<Json>& messages, const std::string& model,
                         const std::string& provider, const std::string& cwd) {
  session_.save(messages, model, provider, cwd);
}

std::string base_system_prompt(const std::string& cwd) {
  std::string out(BASE_PROMPT_HEAD);
  out += cwd;
  out += BASE_PROMPT_BODY;
  return out;
}

std::string build_system_prompt(const Config& config, const SystemPromptParts& parts) {
  std::string out = base_system_prompt(config.cwd.string());
  if (!parts.project_context.empty()) {
    out += PROJECT_CONTEXT_HEADING;
    out += parts.project_context;
  }
  out += parts.skills_catalog;
  if (config.browser || config.chrome) out += parts.browser_safety;
  if (config.grounded) out += GROUNDING_SECTION;
  return out;
}

// A conversation resumed newest first, until settle_conversation.
struct Agent::Pending {
  std::mutex mu;  // guards everything below but `parsed`
  std::vector<Json> newest;
  std::size_t older_count = 0;
  std::size_t older_bytes = 0;
  bool forked = false;               // the session already is a fork of the record
  session::SessionRecord record;     // its head, for a fork should restoring fail
  std::optional<std::vector<Json>> older;  // written by the reader before `parsed`
  std::atomic<bool> parsed{false};
  std::atomic<bool> done{false};  // the whole conversation is in the adapter (or lost)
  std::atomic<bool> lost{false};
  std::thread reader;
  ~Pending() {
    if (reader.joinable()) reader.join();
  }
};

std::unique_ptr<Agent> make_agent(SharedConfig& config, AgentUI& ui, AgentDeps deps) {
  const Config cfg = config.snapshot();
  AgentServices& s = deps.services;
  if (!s.checkpoints) s.checkpoints = std::make_shared<CheckpointStore>();
  if (!s.skills) s.skills = std::make_shared<ProjectSkills>();
  if (!s.mentions) s.mentions = std::make_shared<FileMentions>();
  if (!s.mcp) s.mcp = std::make_shared<McpServers>();
  if (!deps.adapter_factory)
    deps.adapter_factory = [](const Config& c, const std::string& system) {
      return build_adapter(c, system);
    };
  if (!deps.project_context)
    deps.project_context = [](const fs::path& folder) { return load_project_context(folder); };
  if (!deps.skills_catalog)
    deps.skills_catalog = [](const fs::path& folder) { return catalog(folder); };
  if (!deps.mcp_servers)
    deps.mcp_servers = [](const Config& c) {
      return load_mcp_servers(c.cwd, c.browser, c.chrome, !c.headed);
    };

  SystemPromptParts parts;
  parts.project_context = or_empty([&] { return deps.project_context(cfg.cwd); });
  parts.skills_catalog = or_empty([&] { return deps.skills_catalog(cfg.cwd); });
  if (cfg.browser || cfg.chrome)
    parts.browser_safety =
        or_empty([&]() -> std::string { return s.browser ? s.browser->safety_text(cfg.chrome) : ""; });
  const std::string system = build_system_prompt(cfg, parts);

  // The only failure that stops construction.
  std::unique_ptr<Adapter> adapter = deps.adapter_factory(cfg, system);
  if (!adapter) throw std::runtime_error("no adapter for model " + cfg.model);

  Json servers = or_empty([&] { return deps.mcp_servers(cfg); });
  if (!servers.is_object()) servers = Json::object();

  // The session: the one resume names, else a new one.
  std::optional<session::SessionRecord> record;
  std::string resume = cfg.resume.value_or("");
  if (resume == "__last__")
    record = or_empty([&] { return session::latest_for_cwd(cfg.cwd.string()); });
  else if (!resume.empty() && resume != "__pick__")
    record = or_empty([&] {
      return deps.resume_newest > 0 ? session::load_newest(resume, deps.resume_newest) : session::load(resume);
    });

  std::optional<session::Session> handle;
  bool forked = false;
  if (record) {
    if (record->source != "claude-code" && !cfg.fork) {
      try {
        handle.emplace(record->id, record->parent,
                       record->root.empty() ? record->id : record->root);
      } catch (const std::exception&) {
        handle.reset();  // an id the store would refuse to write under
      }
    }
    if (!handle) {
      handle.emplace(session::fork(*record));
      forked = true;
    }
  }
  if (!handle) handle.emplace(session::new_session());
  const bool named_resume = !resume.empty() && resume != "__pick__" && resume != "__last__";
  if (!s.session) s.session = std::make_shared<StoredSession>(*handle);

  auto agent = std::make_unique<Agent>(config, ui, std::move(adapter), std::move(s));
  if (named_resume && (!record || !record->messages || record->messages->empty()))
    agent->resume_missing_ = resume;
  agent->adapter_factory_ = deps.adapter_factory;
  agent->stop_shells_ = deps.stop_shells;
  agent->mcp_servers_ = std::move(servers);

  if (record && record->older && record->messages && !record->messages->empty()) {
    // The older messages are parsed on a thread of the agent's while the
    // front end shows the newest; settle_conversation restores them all.
    auto pending = std::make_shared<Agent::Pending>();
    pending->newest = std::move(*record->messages);
    pending->older_count = record->older->count();
    pending->older_bytes = record->older->bytes();
    pending->forked = forked;
    pending->record = *record;
    pending->record.messages.reset();
    pending->record.older.reset();
    agent->restored_ = static_cast<int>(pending->older_count + pending->newest.size());
    Agent::Pending* p = pending.get();
    pending->reader = std::thread([p, older = std::move(record->older)] {
      ::pthread_setname_np(::pthread_self(), "resume-read");
      try {
        p->older = older->parse();
      } catch (...) {
        p->older.reset();
      }
      p->parsed.store(true);
    });
    agent->pending_ = std::move(pending);
  } else if (record && record->messages && !record->messages->empty()) {
    try {
      const auto count = static_cast<int>(record->messages->size());
      // The record's messages are needed no more: moved, not copied, so a
      // long session is not held twice.
      agent->adapter_->restore_messages(std::move(*record->messages));
      agent->restored_ = count;
    } catch (...) {
      // The conversation starts empty; a fresh adapter holds nothing of the
      // half-restored one.
      agent->restored_ = 0;
      try {
        if (auto fresh = deps.adapter_factory(cfg, system)) {
          common::best_effort("closing the half-restored adapter", [&] { agent->adapter_->close(); });
          agent->adapter_ = std::move(fresh);
        }
      } catch (...) {
        common::best_effort("emptying the adapter", [&] { agent->adapter_->rewind_to(0); });
      }
      // Saving this empty conversation under the record's id would replace
      // the stored one: the run goes on in a branch of it instead.
      if (!forked && dynamic_cast<StoredSession*>(agent->session().get()))
        agent->set_session(std::make_shared<StoredSession>(session::fork(*record)));
    }
  }
  return agent;
}

// ---- session lifecycle -----------------------------------------------------------

void Agent::start_session() {
  Task task(config_.snapshot(), *ui_.load(), session_id(), rules_, cancel_);
  AgentUI& ui = task.ui;
  common::best_effort("peer registration", [&] { peers_->ensure_registered(task.ctx); });
  ui.start(task.config.model, task.config.provider(), task.cwd.string(),
           task.config.permission_mode);
  for (const SettingsProblem& problem : rules_.problems) ui.warning(settings_warning(problem));
  for (const std::string& warning : rules_.warnings) ui.warning(warning);
  for (const auto* list : {&rules_.deny, &rules_.ask, &rules_.allow})
    for (const std::string& warning : rule_warnings(*list)) ui.warning(warning);
  common::best_effort("tidying sub-agents' leftovers", [&] { services_.subagents->session_start(task.ctx); });
  if (!resume_missing_.empty())
    ui.warning("no conversation to resume in session " + common::cp_prefix(resume_missing_, 80) +
               " — this is a new session");
  if (restored_ > 0) {
    ui.status("resumed session " + task.session_id + " (" + std::to_string(restored_) +
              " messages)");
    bool shown = false;
    if (std::shared_ptr<Pending> p = pending_) {
      std::lock_guard lock(p->mu);
      if (!p->done.load()) {
        common::best_effort("transcript replay", [&] { ui.replay_newest(p->newest, p->older_count, p->older_bytes); });
        shown = true;
      }
    }
    // Lent, not copied: a long session's replay needs no second copy of it.
    if (!shown)
      common::best_effort("transcript replay", [&] {
        adapter_->lend_messages([&](const std::vector<Json>& messages) { ui.replay(messages); });
      });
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
  if (mcp_servers_.is_object() && !mcp_servers_.empty()) {
    try {
      names = mcp_->connect(mcp_servers_);
    } catch (...) {
      names.clear();
    }
  }
  std::lock_guard lock(mcp_mutex_);
  mcp_names_ = names;
  return names;
}

namespace {

// One status line: its text and style.
using StatusLine = std::pair<std::string, std::string>;

// The lines naming one server's start failure: the install hint for the
// automatic browser server (its cause only with KESTROVE_DEBUG), else the
// server's name and cause.
void failure_lines(std::vector<StatusLine>& out, const std::string& name, const std::string& error,
                   bool automatic) {
  if (automatic) {
    out.emplace_back(
        "Browser automation unavailable — run `npx playwright install` (and `npx playwright "
        "install-deps` on Linux) to enable, or `--no-browser` to hide this.",
        "yellow");
    const char* debug = std::getenv("KESTROVE_DEBUG");
    if (debug && *debug) out.emplace_back("  (" + name + ": " + error + ")", "yellow");
  } else {
    out.emplace_back("MCP " + name + " failed: " + error, "yellow");
  }
}

std::size_t tools_of(const std::vector<Json>& schemas, const std::string& server) {
  const std::string prefix = "mcp__" + server + "__";
  return static_cast<std::size_t>(std::count_if(schemas.begin(), schemas.end(), [&](const Json& t) {
    return t.is_object() && t.contains("name") && t["name"].is_string() &&
           t["name"].get_ref<const std::string&>().starts_with(prefix);
  }));
}

}  // namespace

// With mcp_report_mutex_ held: the failures not named yet. A name whose
// failure left the list (disconnected, started again) is forgotten, so that
// a new failure of it is named again.
void Agent::new_mcp_failures(std::vector<std::pair<std::string, std::string>>& lines) {
  std::vector<std::pair<std::string, std::string>> errors;
  std::set<std::string> automatic;
  try {
    errors = mcp_->errors();
    automatic = mcp_->auto_servers();
  } catch (...) {
    return;
  }
  std::erase_if(mcp_failures_said_, [&](const auto& said) {
    return std::none_of(errors.begin(), errors.end(), [&](const auto& e) { return e == said; });
  });
  for (const auto& failure : errors) {
    if (std::find(mcp_failures_said_.begin(), mcp_failures_said_.end(), failure) != mcp_failures_said_.end())
      continue;
    mcp_failures_said_.push_back(failure);
    mcp_waiting_.erase(failure.first);
    failure_lines(lines, failure.first, failure.second, automatic.count(failure.first) > 0);
  }
}

void Agent::report_mcp_status() {
  AgentUI& ui = *ui_.load();
  std::vector<std::string> names;
  {
    std::lock_guard lock(mcp_mutex_);
    names = mcp_names_;
  }
  std::vector<StatusLine> lines;
  if (!names.empty()) {
    std::size_t tools = 0;
    common::best_effort("MCP tool count", [&] { tools = mcp_->tool_schemas().size(); });
    lines.emplace_back("MCP connected: " + join(names, ", ") + " (" + std::to_string(tools) + " tools)", "dim");
  }
  {
    std::lock_guard lock(mcp_report_mutex_);
    new_mcp_failures(lines);
    // A server still starting is named now, and again when its start ends
    // (report_mcp_changes): a server that never answers would otherwise go
    // unmentioned until its start time-out. The automatic browser server
    // (often slow while npx fetches it) speaks only when it fails.
    std::vector<std::string> starting;
    std::set<std::string> automatic;
    common::best_effort("MCP start state", [&] {
      starting = mcp_->starting();
      automatic = mcp_->auto_servers();
    });
    for (const std::string& name : starting) {
      if (automatic.count(name) || !mcp_waiting_.insert(name).second) continue;
      lines.emplace_back("MCP " + name + " is still starting — its tools are added once it is ready", "yellow");
    }
  }
  for (const auto& [text, style] : lines) ui.status(text, style);
}

void Agent::report_mcp_changes(AgentUI& ui) {
  if (mcp_closing_.load()) return;
  std::vector<StatusLine> lines;
  {
    std::lock_guard lock(mcp_report_mutex_);
    new_mcp_failures(lines);
    if (!mcp_waiting_.empty()) {
      std::vector<std::string> starting;
      std::vector<Json> schemas;
      bool known = false;
      common::best_effort("MCP start state", [&] {
        starting = mcp_->starting();
        schemas = mcp_->tool_schemas();
        known = true;
      });
      for (auto it = mcp_waiting_.begin(); known && it != mcp_waiting_.end();) {
        if (std::find(starting.begin(), starting.end(), *it) != starting.end()) {
          ++it;
          continue;
        }
        lines.emplace_back("MCP connected: " + *it + " (" + std::to_string(tools_of(schemas, *it)) + " tools)", "dim");
        it = mcp_waiting_.erase(it);
      }
    }
  }
  for (const auto& [text, style] : lines) ui.status(text, style);
}

void Agent::await_mcp_start() {
  bool waiting;
  {
    std::lock_guard lock(mcp_report_mutex_);
    waiting = !mcp_waiting_.empty();
  }
  if (!waiting) return;
  common::best_effort("waiting for MCP servers", [&] { mcp_->wait_started(); });
  report_mcp_changes(*ui_.load());
}

int Agent::run() {
  start_session();
  connect_mcp();
  report_mcp_status();
  run_task(config_.snapshot().task);
  // A start that ended during the task's last turn.
  report_mcp_changes(*ui_.load());
  return 0;
}

void Agent::close() {
  Config cfg = config_.snapshot();
  common::best_effort("SessionEnd hook", [&] {
    Task task(cfg, *ui_.load(), session_id(), rules_, cancel_);
    run_lifecycle_hook(task, hook_event::SessionEnd, {{"KESTROVE_SESSION", task.session_id}});
  });
  common::best_effort("stopping background shells", [&] {
    if (stop_shells_) stop_shells_(cfg.cwd.string());
  });
  common::best_effort("closing the adapter", [&] { adapter_->close(); });
  mcp_closing_.store(true);
  common::best_effort("closing MCP servers", [&] { mcp_->close(); });
  common::best_effort("peer directory shutdown", [&] { if (peer_directory_) peer_directory_->shutdown(); });
  common::best_effort("closing sub-agents", [&] { services_.subagents->close(); });
}

bool Agent::set_model(const std::string& model) {
  settle_conversation();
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
  common::best_effort("closing the adapter", [&] { adapter_->close(); });
  adapter_ = std::move(fresh);
  common::best_effort("restoring the conversation", [&] {
    if (!dump.empty()) adapter_->restore_messages(dump);
  });
  return true;
}

namespace {

bool string_member_is(const Json& object, const char* key, std::string_view want) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// The content of a message that may be a turn of the user's, else null: a
// user message that is not only tool results (in the block shape those
// travel as user messages).
const Json* user_content(const Json& m) {
  static const Json kNoContent;
  if (!m.is_object() || !string_member_is(m, "role", "user")) return nullptr;
  auto content = m.find("content");
  const Json& c = content == m.end() ? kNoContent : *content;
  if (c.is_array() && !c.empty()) {
    for (const auto& part : c)
      if (!part.is_object() || !string_member_is(part, "type", "tool_result")) return &c;
    return nullptr;
  }
  return &c;
}

// Calls add(index, text) for each user turn of messages (see user_turns),
// after count(n) with how many there may be.
template <class Count, class Add>
void each_user_turn(const std::vector<Json>& messages, Count&& count, Add&& add) {
  // Found first: a long conversation's turns are not moved while the list
  // grows, nor given twice the room they need.
  std::vector<std::pair<std::size_t, const Json*>> found;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (const Json* c = user_content(messages[i])) found.emplace_back(i, c);
  count(found.size());
  for (const auto& [i, content] : found) {
    const Json& c = *content;
    std::string text = c.is_string() ? trim(c.get_ref<const std::string&>()) : trim(Adapter::content_to_text(c));
    if (text.starts_with("[Earlier conversation summary]")) continue;
    add(i, std::move(text));
  }
}

}  // namespace

std::vector<std::string> Agent::user_texts() const {
  settle_conversation();
  std::vector<std::string> out;
  adapter_->lend_messages([&](const std::vector<Json>& messages) {
    each_user_turn(
        messages, [&](std::size_t n) { out.reserve(n); },
        [&](std::size_t, std::string text) { out.push_back(std::move(text)); });
  });
  return out;
}

std::vector<UserTurn> Agent::user_turns() const {
  settle_conversation();
  std::vector<UserTurn> out;
  // Read in place: a long conversation is neither copied whole nor message
  // by message. The adapter's lock may be held meanwhile, so nothing here
  // calls it.
  adapter_->lend_messages([&](const std::vector<Json>& messages) {
    each_user_turn(
        messages, [&](std::size_t n) { out.reserve(n); },
        [&](std::size_t i, std::string text) {
          out.push_back({static_cast<long>(i), std::move(text), std::nullopt, {}});
        });
  });
  // What was typed for each: the newest prompt stored as that text (the
  // same text twice was typed alike).
  std::lock_guard lock(typed_mutex_);
  for (UserTurn& turn : out) {
    for (auto it = typed_prompts_.rbegin(); it != typed_prompts_.rend(); ++it) {
      if (it->stored != turn.text) continue;
      turn.typed = it->typed;
      turn.images = it->images;
      break;
    }
  }
  return out;
}

int Agent::rewind_to(long index) {
  settle_conversation();
  int removed = adapter_->rewind_to(index);
  if (removed > 0) {
    save_session();
    // Forget what was typed for the prompts that are gone.
    std::set<std::string> kept;
    for (const UserTurn& t : user_turns()) kept.insert(t.text);
    std::lock_guard lock(typed_mutex_);
    std::erase_if(typed_prompts_, [&](const TypedPrompt& p) { return !kept.contains(p.stored); });
  }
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

std::string Agent::chrome_start_error() const {
  try {
    return chrome_ ? chrome_->start_error() : std::string();
  } catch (...) {
    return {};
  }
}

bool Agent::start_chrome_bridge(double wait_seconds) {
  config_.update([](Config& c) { c.chrome = true; });
  try {
    const std::string guidance = chrome_->safety_text(true);
    if (!guidance.empty() && system_prompt().find(guidance) == std::string::npos)
      add_pending_context(guidance);
    return chrome_->start(wait_seconds);
  } catch (...) {
    return false;
  }
}


// ---- a conversation resumed newest first -------------------------------------------


bool Agent::conversation_ready() const {
  // Never waits: the UI thread asks before touching the adapter.
  const std::shared_ptr<Pending> p = pending_;
  return !p || p->done.load();
}

bool Agent::conversation_lost() const {
  const std::shared_ptr<Pending> p = pending_;
  return p && p->lost.load();
}

bool Agent::settle_conversation(const std::function<void(const std::vector<Json>&)>& older_seen) const {
  const std::shared_ptr<Pending> p = pending_;
  if (!p) return false;
  std::lock_guard lock(p->mu);
  if (p->done.load()) return false;
  struct Done {
    Pending& p;
    ~Done() { p.done.store(true); }
  } done{*p};
  if (p->reader.joinable()) p->reader.join();
  // Agents are never const objects: the const readers of the conversation
  // settle it too.
  Agent& self = const_cast<Agent&>(*this);
  std::vector<Json> newest = std::move(p->newest);
  p->newest.clear();
  bool ok = p->older.has_value();
  if (ok) {
    std::vector<Json> all = std::move(*p->older);
    p->older.reset();
    all.reserve(all.size() + newest.size());
    for (Json& m : newest) all.push_back(std::move(m));
    newest.clear();
    newest.shrink_to_fit();
    if (older_seen) common::best_effort("reading the resumed conversation", [&] { older_seen(all); });
    try {
      self.adapter_->restore_messages(std::move(all));
    } catch (...) {
      ok = false;
    }
  }
  if (!ok) {
    // As when the whole record's messages cannot be restored: an empty
    // conversation, in a branch, so that the stored one is not replaced.
    p->lost.store(true);
    self.restored_ = 0;
    common::best_effort("emptying the adapter", [&] { self.adapter_->rewind_to(0); });
    if (!p->forked && dynamic_cast<StoredSession*>(self.session().get()))
      self.set_session(std::make_shared<StoredSession>(session::fork(p->record)));
  }
  return ok;
}

}  // namespace kestrove::engine
