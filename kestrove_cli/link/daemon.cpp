#include "kestrove_cli/link/daemon.hpp"

#include <algorithm>
#include <atomic>
#include <deque>

#include <nlohmann/json.hpp>

#include "common/paths.hpp"
#include "common/socketio/client.hpp"
#include "common/style.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/engine/permissions.hpp"
#include "kestrove_cli/engine/session.hpp"
#include "kestrove_cli/link/code_session.hpp"
#include "kestrove_cli/link/code_ui.hpp"
#include "kestrove_cli/link/surface_mode.hpp"

namespace kestrove::link {

namespace fs = std::filesystem;
using common::Json;
using common::Span;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t TITLE_LIMIT = 80;

// A value from the relay as text: strings as they are, nothing as "", any
// other value in its JSON form.
std::string as_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Outside text on the console: one line, control characters shown, not
// obeyed (a folder or id from the relay must not move the cursor).
std::string shown(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') out += ' ';
    else if (c < 0x20 || c == 0x7f) out += '^', out += static_cast<char>(c ^ 0x40);
    else out += static_cast<char>(c);
  }
  return out;
}

std::string first_line(const std::string& text) {
  std::string line = common::trim(text.substr(0, text.find('\n')));
  return common::cp_prefix(line, TITLE_LIMIT);
}

// "~" expanded, absolute, links resolved; nullopt when that fails.
std::optional<std::string> canonical(const std::string& folder) {
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  fs::path p = fs::canonical(common::expand_user(folder), ec);
  if (ec) return std::nullopt;
  return p.string();
}

// The silent front end of a daemon run: the Code surfaces show the run.
class NullUI : public engine::AgentUI {
 public:
  void start(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  void agent_text(const std::string&) override {}
  void agent_text_end() override {}
  void tool_call(const std::string&, const std::string&) override {}
  void tool_result(const std::string&, int, bool, const std::optional<std::string>& = std::nullopt) override {}
  void status(const std::string&, const std::string& = "dim") override {}
  bool confirm(const std::string&, const std::string&) override { return false; }
  bool confirm_diff(const std::string&, const std::string&) override { return false; }
  std::vector<engine::AskAnswer> ask(const Json&) override { return {}; }
  void artifact(const Json&) override {}
  void todos(const Json&) override {}
  void replay(const std::vector<Json>&) override {}
  void finish(bool = true, const std::optional<std::string>& = std::nullopt) override {}
};

// The permission mode a request asks for: none runs as "default"; a name the
// program does not know refuses the request; one looser than the mode the
// user started the daemon with runs as that mode.
struct ModeChoice {
  std::string asked;
  SurfaceMode applied{"default"};
};

ModeChoice choose_mode(const Json& payload, const std::string& user_mode) {
  ModeChoice c;
  c.asked = common::trim(as_text(payload, "mode"));
  // Asking none is asking "default", and a notice then names that.
  if (c.asked.empty()) c.asked = "default";
  c.applied = surface_mode(c.asked, user_mode);
  return c;
}

}  // namespace

// ---- allowed folders ----------------------------------------------------------

fs::path daemon_file() { return common::state_dir() / "daemon.json"; }

std::vector<std::string> collect_allowed_dirs(const std::vector<std::string>& allow_args) {
  std::vector<std::string> entries = allow_args;
  std::string text;
  Json doc;
  if (common::read_state_file(daemon_file(), text) && common::try_parse(text, doc) && doc.is_object()) {
    auto it = doc.find("allow");
    if (it != doc.end() && it->is_array())
      for (const Json& e : *it) entries.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  }
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    std::optional<std::string> folder = canonical(e);
    std::error_code ec;
    if (!folder || !fs::is_directory(*folder, ec)) continue;
    if (std::find(out.begin(), out.end(), *folder) == out.end()) out.push_back(*folder);
  }
  return out;
}

// ---- runs ------------------------------------------------------------------------

struct Daemon::Run {
  // Guarded by mu: the prompt queue, the closed flag and the last activity.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
  Clock::time_point last_activity = Clock::now();

  // Set by the worker under the daemon's lock; read under it by the stop
  // handler and by shutdown. The worker destroys them after the run has left
  // the map.
  std::unique_ptr<engine::SharedConfig> config;
  std::unique_ptr<CodeSession> session;
  std::unique_ptr<engine::Agent> agent;
  bool starting = true;

  void push(std::string prompt) {
    {
      std::lock_guard lk(mu);
      queue.push_back(std::move(prompt));
    }
    cv.notify_all();
  }
  void touch() {
    std::lock_guard lk(mu);
    last_activity = Clock::now();
  }
};

struct Daemon::RunArgs {
  std::string session_id, folder, prompt;
  ModeChoice mode;
  std::string model;
  bool resume = false;
  std::shared_ptr<Run> run;
};

// ---- the daemon ----------------------------------------------------------------------

Daemon::Daemon(DaemonOptions options)
    : options_(std::move(options)),
      allowed_set_(options_.allowed.begin(), options_.allowed.end()),
      device_(account::load_or_create_device()) {
  // Every handshake presents a token good at that moment: the daemon runs
  // for days, far longer than one access token lives.
  client_ = make_relay_client(token_);
  client_->on_connect([this] { on_connected(); });

  auto guarded = [this](const char* what, auto handler) {
    return [this, what, handler](const Json& data, const socketio::Ack&) {
      try {
        (this->*handler)(data);
      } catch (const std::exception& e) {
        if (options_.err) options_.err->line({{what, "red", ""}, {" " + shown(e.what()), "", ""}});
      } catch (...) {
      }
    };
  };
  client_->on("code.session.start", guarded("start failed:", &Daemon::handle_start));
  client_->on("code.resume", guarded("resume failed:", &Daemon::handle_resume));
  client_->on("code.prompt", guarded("prompt failed:", &Daemon::handle_prompt));
  client_->on("code.stop", guarded("stop failed:", &Daemon::handle_stop));
}

Daemon::~Daemon() {
  shutdown(std::chrono::hours(24));
  client_.reset();
}

void Daemon::connect() {
  // Raises NotLoggedIn / AuthError before any network traffic.
  token_.prime();
  client_->connect();
}

bool Daemon::connected() const { return client_ && client_->connected(); }

std::size_t Daemon::run_count() const {
  std::lock_guard lk(runs_mu_);
  return runs_.size();
}

bool Daemon::has_run(const std::string& session_id) const {
  std::lock_guard lk(runs_mu_);
  return runs_.count(session_id) != 0;
}

void Daemon::on_connected() {
  Json dirs = Json::array();
  for (const auto& d : options_.allowed) dirs.push_back(d);
  try {
    client_->emit("device.register", Json{{"device_id", device_.device_id},
                                          {"name", device_.name},
                                          {"platform", device_.platform},
                                          {"dirs", dirs},
                                          {"daemon", true}});
  } catch (...) {
  }
  {
    std::lock_guard lk(heartbeat_mu_);
    if (!heartbeat_alive_ && !heartbeat_stop_) {
      if (heartbeat_.joinable()) heartbeat_.join();  // ended: it released the lock for good
      heartbeat_alive_ = true;
      heartbeat_ = std::thread([this] { heartbeat_loop(); });
    }
  }
  if (options_.err)
    options_.err->line({{"● daemon online", "green", ""}, {" — waiting for web-initiated sessions", "", ""}});
}

void Daemon::heartbeat_loop() {
  std::unique_lock lk(heartbeat_mu_);
  while (!heartbeat_stop_ && client_->connected()) {
    lk.unlock();
    try {
      client_->emit("device.heartbeat", Json{{"device_id", device_.device_id}});
    } catch (...) {
    }
    lk.lock();
    if (heartbeat_cv_.wait_for(lk, options_.heartbeat_interval, [&] { return heartbeat_stop_; })) break;
  }
  heartbeat_alive_ = false;
}

bool Daemon::for_this_device(const Json& payload) const {
  if (!payload.is_object()) return true;
  auto it = payload.find("device_id");
  if (it == payload.end() || it->is_null()) return true;
  return *it == Json(device_.device_id);
}

std::optional<std::string> Daemon::allowed_folder(const std::string& folder) const {
  std::optional<std::string> resolved = canonical(folder);
  if (!resolved || !allowed_set_.count(*resolved)) return std::nullopt;
  return resolved;
}

// ---- requests ---------------------------------------------------------------------------

void Daemon::handle_start(const Json& data) {
  const Json payload = data.is_object() ? data : Json::object();
  if (!for_this_device(payload)) return;
  const std::string session_id = common::trim(as_text(payload, "session_id"));
  const std::string prompt = common::trim(as_text(payload, "prompt"));
  std::string dir = as_text(payload, "dir");
  if (dir.empty() && !options_.allowed.empty()) dir = options_.allowed.front();
  if (session_id.empty() || prompt.empty() || dir.empty()) return;

  const std::optional<std::string> resolved = canonical(dir);
  if (!resolved) return;
  if (!allowed_set_.count(*resolved)) {
    if (options_.err)
      options_.err->line({{"rejected", "yellow", ""}, {" web session in non-allowed dir: " + shown(*resolved), "", ""}});
    return;
  }
  const ModeChoice mode = choose_mode(payload, options_.user_mode);

  RunArgs args;
  args.run = admit_run(session_id, prompt, mode.applied.unknown ? &mode.asked : nullptr, "rejected",
                       " web session " + shown(session_id));
  if (!args.run) return;
  args.session_id = session_id;
  args.folder = *resolved;
  args.prompt = prompt;
  args.mode = mode;
  args.model = common::trim(as_text(payload, "model"));
  start_worker(std::move(args));
}

std::shared_ptr<Daemon::Run> Daemon::admit_run(const std::string& session_id, const std::string& prompt,
                                               const std::string* unknown_mode, const char* label,
                                               const std::string& subject) {
  std::lock_guard lk(runs_mu_);
  if (stopping_) return nullptr;
  if (auto it = runs_.find(session_id); it != runs_.end()) {
    it->second->push(prompt);
    return nullptr;
  }
  if (unknown_mode) {
    if (options_.err)
      options_.err->line(
          {{label, "yellow", ""}, {subject + " with unknown permission mode: " + shown(*unknown_mode), "", ""}});
    return nullptr;
  }
  if (runs_.size() >= options_.max_runs) {
    if (options_.err)
      options_.err->line({{label, "yellow", ""},
                          {subject + ": " + std::to_string(runs_.size()) + " sessions are already running (the limit)",
                           "", ""}});
    return nullptr;
  }
  auto run = std::make_shared<Run>();
  run->push(prompt);
  runs_[session_id] = run;
  return run;
}

void Daemon::handle_resume(const Json& payload) {
  if (!payload.is_object() || !for_this_device(payload)) return;
  const std::string session_id = common::trim(as_text(payload, "session_id"));
  const std::string prompt = common::trim(as_text(payload, "text"));
  if (session_id.empty() || prompt.empty()) return;
  {
    std::lock_guard lk(runs_mu_);
    if (stopping_) return;
    if (auto it = runs_.find(session_id); it != runs_.end()) {
      it->second->push(prompt);
      return;
    }
  }
  std::optional<engine::session::SessionRecord> saved = engine::session::load(session_id);
  if (!saved) {
    if (options_.err)
      options_.err->line({{"can't resume", "yellow", ""}, {" unknown session " + shown(session_id), "", ""}});
    return;
  }
  const std::optional<std::string> folder = allowed_folder(saved->cwd);
  if (!folder) {
    if (options_.err)
      options_.err->line(
          {{"rejected resume", "yellow", ""}, {" of session in non-allowed dir: " + shown(saved->cwd), "", ""}});
    return;
  }
  const ModeChoice mode = choose_mode(payload, options_.user_mode);

  RunArgs args;
  args.run = admit_run(session_id, prompt, mode.applied.unknown ? &mode.asked : nullptr, "rejected resume",
                       " of session " + shown(session_id));
  if (!args.run) return;
  if (options_.err)
    options_.err->line({{"↻ resuming web session", "cyan", ""},
                        {" " + shown(session_id) + " in " + shown(*folder), "", ""}});
  args.session_id = session_id;
  args.folder = *folder;
  args.prompt = prompt;
  args.mode = mode;
  args.model = common::trim(as_text(payload, "model"));
  args.resume = true;
  start_worker(std::move(args));
}

void Daemon::handle_prompt(const Json& payload) {
  if (!payload.is_object() || !for_this_device(payload)) return;
  const std::string session_id = as_text(payload, "session_id");
  const std::string text = as_text(payload, "text");
  if (text.empty()) return;
  std::lock_guard lk(runs_mu_);
  if (auto it = runs_.find(session_id); it != runs_.end()) it->second->push(text);
}

void Daemon::handle_stop(const Json& payload) {
  if (!for_this_device(payload)) return;
  const std::string session_id = as_text(payload, "session_id");
  std::lock_guard lk(runs_mu_);
  auto it = runs_.find(session_id);
  // A run still building its agent has nothing to stop yet.
  if (it == runs_.end() || it->second->starting || !it->second->agent) return;
  try {
    it->second->agent->request_cancel();
  } catch (...) {
  }
  // A task waiting for an approval ends now rather than at its time-out.
  if (it->second->session) it->second->session->approvals().refuse_until_resumed();
}

// ---- the worker ------------------------------------------------------------------------

void Daemon::start_worker(RunArgs args) {
  std::shared_ptr<Run> run = args.run;
  try {
    std::thread([this, args = std::move(args)]() mutable { run_worker(std::move(args)); }).detach();
  } catch (...) {
    remove_run(args.session_id, run);
    throw;
  }
}

void Daemon::remove_run(const std::string& session_id, const std::shared_ptr<Run>& run) {
  std::lock_guard lk(runs_mu_);
  auto it = runs_.find(session_id);
  if (it != runs_.end() && it->second == run) runs_.erase(it);
  // Under the lock: once shutdown sees the map empty, the daemon may go, and
  // a worker must not touch it after that.
  runs_cv_.notify_all();
}

void Daemon::run_worker(RunArgs args) {
  const std::shared_ptr<Run> run = args.run;
  common::StyledWriter* err = options_.err;
  std::optional<engine::session::SessionRecord> saved;
  if (args.resume) saved = engine::session::load(args.session_id);

  std::string title = saved ? saved->title : std::string();
  if (title.empty()) title = first_line(args.prompt);
  if (title.empty()) title = args.resume ? "Resumed session" : "Web session";
  title = common::cp_prefix(title, TITLE_LIMIT);
  std::string model = saved && !saved->model.empty() ? saved->model : args.model;

  NullUI null_ui;
  std::unique_ptr<CodeUI> ui;
  try {
    engine::ConfigOptions co;
    co.task = "";
    co.cwd = args.folder;
    co.permission_mode = args.mode.applied.mode;
    if (!model.empty()) co.model = model;
    if (args.resume) co.resume = args.session_id;
    auto config = std::make_unique<engine::SharedConfig>(engine::Config(std::move(co)));
    const engine::Config snap = config->snapshot();
    CodeSessionOptions so;
    so.cwd = args.folder;
    so.title = title;
    so.session_id = args.session_id;
    so.model = snap.model;
    so.effort = snap.effort;
    so.mode = snap.permission_mode;
    auto session = std::make_unique<CodeSession>(so);
    ui = std::make_unique<CodeUI>(null_ui, *session);
    std::unique_ptr<engine::Agent> agent = options_.build_agent(*config, *ui);
    if (!agent) throw std::runtime_error("no agent was built");
    std::lock_guard lk(runs_mu_);
    run->config = std::move(config);
    run->session = std::move(session);
    run->agent = std::move(agent);
    run->starting = false;
  } catch (const std::exception& e) {
    if (err)
      err->line({{"couldn't start session " + shown(args.session_id) + ":", "red", ""}, {" " + shown(e.what()), "", ""}});
    remove_run(args.session_id, run);
    return;
  }
  run->touch();
  if (err)
    err->line({{"▶ web session", "cyan", ""},
               {" " + shown(args.session_id) + " in " + shown(args.folder) + "  ", "", ""},
               {"· " + shown(title), "dim", ""}});

  engine::Agent& agent = *run->agent;
  CodeSession& session = *run->session;
  try {
    // Once the run is registered, so the surface can show it, a lowered mode
    // is told; and the first task waits for that moment, as an approval
    // asked before it would be refused without reaching any surface.
    struct Linked {
      std::mutex mu;
      std::condition_variable cv;
      bool told = false, yes = false;
    };
    auto linked = std::make_shared<Linked>();
    std::string notice;
    if (args.mode.applied.lowered) notice = lowered_mode_notice(args.mode.asked, args.mode.applied.mode);
    session.on_connected([&session, linked, notice] {
      {
        std::lock_guard lk(linked->mu);
        if (linked->told) return;
        linked->told = true;
      }
      if (!notice.empty()) session.activity("status", Json{{"msg", notice}});
      {
        std::lock_guard lk(linked->mu);
        linked->yes = true;
      }
      linked->cv.notify_all();
    });
    session.connect();
    {
      std::unique_lock lk(linked->mu);
      linked->cv.wait_for(lk, options_.link_wait, [&] { return linked->yes; });
    }
    agent.start_session();
    for (;;) {
      std::optional<std::string> prompt;
      bool idle_too_long = false;
      {
        std::unique_lock lk(run->mu);
        run->cv.wait_for(lk, options_.idle_poll, [&] { return run->closed || !run->queue.empty(); });
        if (run->closed) break;
        if (!run->queue.empty()) {
          prompt = std::move(run->queue.front());
          run->queue.pop_front();
        } else {
          idle_too_long = Clock::now() - run->last_activity > options_.idle_limit;
        }
      }
      if (!prompt) {
        if (!idle_too_long) continue;
        if (err) err->line({{"⏻ reaped idle web session", "dim", ""}, {" " + shown(args.session_id), "", ""}});
        break;
      }
      run->touch();
      session.approvals().resume();
      try {
        agent.run_task(*prompt);
      } catch (const std::exception& e) {
        if (err)
          err->line({{"task error (" + shown(args.session_id) + "):", "red", ""}, {" " + shown(e.what()), "", ""}});
      }
      run->touch();
    }
  } catch (const std::exception& e) {
    // The run's own link could not be opened (or the session not started).
    if (err)
      err->line({{"couldn't start session " + shown(args.session_id) + ":", "red", ""}, {" " + shown(e.what()), "", ""}});
  } catch (...) {
  }
  try {
    agent.close();
  } catch (...) {
  }
  try {
    session.close();
  } catch (...) {
  }
  // Taken out of the record under the lock (so the stop handler no longer
  // reaches them) and destroyed here, on the thread that ran them, before
  // the run leaves the map: a shutdown that saw the map empty finds nothing
  // of the run still working.
  std::unique_ptr<engine::Agent> done_agent;
  std::unique_ptr<CodeSession> done_session;
  std::unique_ptr<engine::SharedConfig> done_config;
  {
    std::lock_guard lk(runs_mu_);
    done_agent = std::move(run->agent);
    done_session = std::move(run->session);
    done_config = std::move(run->config);
  }
  done_agent.reset();
  ui.reset();
  done_session.reset();
  done_config.reset();
  remove_run(args.session_id, run);
}

// ---- shutdown ----------------------------------------------------------------------------

void Daemon::shutdown(std::chrono::milliseconds grace) {
  {
    std::lock_guard lk(heartbeat_mu_);
    heartbeat_stop_ = true;
  }
  heartbeat_cv_.notify_all();
  if (client_) {
    try {
      client_->disconnect();
    } catch (...) {
    }
  }
  {
    std::thread hb;
    {
      std::lock_guard lk(heartbeat_mu_);
      hb = std::move(heartbeat_);
    }
    if (hb.joinable()) hb.join();
  }
  std::unique_lock lk(runs_mu_);
  stopping_ = true;
  for (auto& [id, run] : runs_) {
    {
      std::lock_guard rl(run->mu);
      run->closed = true;
    }
    run->cv.notify_all();
    if (run->agent) {
      try {
        run->agent->request_cancel();
      } catch (...) {
      }
    }
    // Waiting approvals are refused, so the task can reach its end.
    if (run->session) run->session->approvals().refuse_all();
  }
  runs_cv_.wait_for(lk, grace, [&] { return runs_.empty(); });
}

}  // namespace kestrove::link
