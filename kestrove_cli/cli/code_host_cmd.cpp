#include "kestrove_cli/cli/code_host_cmd.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/cli/agent_setup.hpp"
#include "kestrove_cli/cli/exit_status.hpp"
#include "kestrove_cli/console/ui.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/engine/local_models.hpp"
#include "kestrove_cli/engine/permissions.hpp"
#include "kestrove_cli/link/code_folder_sessions.hpp"
#include "kestrove_cli/link/code_session.hpp"
#include "kestrove_cli/link/code_ui.hpp"
#include "kestrove_cli/link/local_code_session.hpp"
#include "kestrove_cli/link/surface_mode.hpp"

namespace kestrove::cli {

namespace {

namespace fs = std::filesystem;
using common::Json;
using console::printable;
using namespace std::chrono_literals;

constexpr std::string_view BUSY_NOTICE = "busy — finish the current task first";
/// Download reports no more often than this, plus the last one.
constexpr std::chrono::milliseconds PROGRESS_INTERVAL{500};
/// How long the stop waits for running work to wind down.
constexpr std::chrono::seconds STOP_GRACE{15};

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return printable(text);
}

bool is_offline_model(const std::string& id) { return engine::is_local_model(common::to_lower(id)); }

// A model a surface may switch to: one of the tables (backend, offline and
// its alias, Claude with a key), or one the user chose on this machine.
bool is_known_model(const std::string& id, const std::string& started_with) {
  if (id == started_with || id == engine::DEFAULT_MODEL() || is_offline_model(id)) return true;
  const std::vector<std::string> all = engine::available_models();
  return std::find(all.begin(), all.end(), id) != all.end();
}

// What the host needs of its session, online or offline.
class HostLink {
 public:
  virtual ~HostLink() = default;
  virtual link::CodeSessionBase& base() = 0;
  virtual void download_progress(const std::string& model, std::int64_t done, std::int64_t total,
                                 const std::string& state = "downloading") = 0;
  virtual void install(link::CodeSession::PromptHandler prompt, std::function<void()> stop,
                       link::CodeSession::ConfigHandler config) = 0;
  virtual void on_connected(std::function<void()> handler) = 0;
  virtual void connect() = 0;
  virtual void close() = 0;
  /// A stop: answers every approval that waits, or is asked before the
  /// next task, as refused.
  virtual void refuse_approvals() = 0;
  /// A task begins: its approvals wait for an answer.
  virtual void resume_approvals() = 0;

  void notice(const std::string& msg) {
    try {
      base().activity("status", Json{{"msg", msg}});
    } catch (...) {
    }
  }
};

template <class Session>
class HostLinkOf : public HostLink {
 public:
  template <class Options>
  explicit HostLinkOf(Options options) : session_(std::move(options)) {}
  link::CodeSessionBase& base() override { return session_; }
  void download_progress(const std::string& model, std::int64_t done, std::int64_t total,
                         const std::string& state) override {
    session_.download_progress(model, done, total, state);
  }
  void install(link::CodeSession::PromptHandler prompt, std::function<void()> stop,
               link::CodeSession::ConfigHandler config) override {
    session_.on_prompt(std::move(prompt));
    session_.on_stop(std::move(stop));
    session_.on_config(std::move(config));
  }
  void on_connected(std::function<void()> handler) override { session_.on_connected(std::move(handler)); }
  void connect() override { session_.connect(); }
  void close() override { session_.close(); }
  void refuse_approvals() override { session_.approvals().refuse_until_resumed(); }
  void resume_approvals() override { session_.approvals().resume(); }
  Session& session() { return session_; }

 private:
  Session session_;
};

// One agent with the UIs it reports to; replaced whole on a model change.
struct AgentSlot {
  std::unique_ptr<console::ConsoleUI> console;
  std::unique_ptr<link::CodeUI> ui;
  std::unique_ptr<engine::Agent> agent;
  std::atomic<bool> mcp_started{false};
};

class CodeHost : public std::enable_shared_from_this<CodeHost> {
 public:
  CodeHost(engine::Config config, std::unique_ptr<HostLink> link)
      : started_model_(config.model),
        started_mode_(config.permission_mode),
        config_(std::move(config)),
        link_(std::move(link)) {}

  HostLink& link() { return *link_; }
  engine::SharedConfig& config() { return config_; }

  /// Builds the first agent. Throws what building it throws.
  void build_first() {
    std::shared_ptr<AgentSlot> slot = make_slot();
    std::lock_guard lk(slot_mu_);
    slot_ = std::move(slot);
  }

  std::shared_ptr<AgentSlot> current() const {
    std::lock_guard lk(slot_mu_);
    return slot_;
  }

  /// connected_notice: told on the surfaces at each connection, when not
  /// empty.
  void install(const std::string& connected_notice) {
    std::weak_ptr<CodeHost> weak = weak_from_this();
    if (!connected_notice.empty())
      link_->on_connected([weak, connected_notice] {
        if (auto self = weak.lock()) self->link_->notice(connected_notice);
      });
    link_->install(
        [weak](const std::string& text, const Json& attachments, std::optional<std::int64_t>) {
          if (auto self = weak.lock()) self->on_prompt(text, attachments);
        },
        [weak] {
          if (auto self = weak.lock()) self->on_stop();
        },
        [weak](const std::optional<std::string>& model, const std::optional<std::string>&,
               const std::optional<std::string>& mode) {
          if (auto self = weak.lock()) self->on_config(model, mode);
        });
    // One worker applies every configuration change, however many arrive.
    spawn([this] { config_loop(); });
  }

  /// The stop: cancels the running task, closes the session (which also
  /// refuses waiting approvals) and waits a while for the workers. Whether
  /// every worker has ended.
  bool stop_work() {
    {
      std::lock_guard lk(cfg_mu_);
      stopping_ = true;
    }
    cfg_cv_.notify_all();
    if (auto slot = current()) slot->agent->request_cancel();
    try {
      link_->close();
    } catch (...) {
    }
    std::unique_lock lk(workers_mu_);
    return workers_cv_.wait_for(lk, STOP_GRACE, [&] { return workers_ == 0; });
  }

  void close_agent() {
    std::shared_ptr<AgentSlot> slot;
    {
      std::lock_guard lk(slot_mu_);
      slot = slot_;
    }
    if (slot) slot->agent->close();
  }

 private:
  std::shared_ptr<AgentSlot> make_slot() {
    auto slot = std::make_shared<AgentSlot>();
    slot->console = std::make_unique<console::ConsoleUI>();
    slot->ui = std::make_unique<link::CodeUI>(*slot->console, link_->base());
    slot->agent = build_agent(config_, *slot->ui);
    return slot;
  }

  // Runs fn on a thread of its own, counted so that the stop can wait.
  void spawn(std::function<void()> fn) {
    {
      std::lock_guard lk(workers_mu_);
      ++workers_;
    }
    std::thread([self = shared_from_this(), fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
      }
      std::lock_guard lk(self->workers_mu_);
      --self->workers_;
      self->workers_cv_.notify_all();
    }).detach();
  }

  // On the session's event thread: never waits. A task that waits for an
  // approval would not see its cancel until the approval's time-out: the
  // refusal lets it reach its end (and release the run lock) at once.
  void on_stop() {
    if (auto slot = current()) slot->agent->request_cancel();
    link_->refuse_approvals();
  }

  // On the session's event thread: never waits.
  void on_prompt(const std::string& text, const Json&) {
    if (stopping_) return;
    std::unique_lock lock(run_lock_, std::try_to_lock);
    if (!lock.owns_lock()) {
      link_->notice(std::string(BUSY_NOTICE));
      return;
    }
    // Attachments and an edit index are not used here: a prompt without
    // text takes and releases the lock and runs nothing.
    if (text.empty()) return;
    // The prompt is taken here, on the thread that also takes the stop:
    // from now on a stop is this prompt's, so the stop of an earlier one is
    // forgotten now and never after (the task keeps what arrives meanwhile).
    if (auto slot = current()) slot->agent->clear_cancel();
    link_->resume_approvals();
    // The host's own stop may have come between the check above and the
    // clearing: it must not be undone.
    if (stopping_) return;
    lock.release();
    spawn([this, text] {
      std::unique_lock held(run_lock_, std::adopt_lock);
      run_prompt(text);
      {
        // Released under the configuration lock, so a model change waiting
        // for the task cannot miss the moment.
        std::lock_guard lk(cfg_mu_);
        held.unlock();
      }
      cfg_cv_.notify_all();
    });
  }

  void run_prompt(const std::string& text) {
    try {
      const std::string model = config_.snapshot().model;
      if (is_offline_model(model)) {
        auto service = engine::local_model_service();
        if (!service || !service->is_downloaded(engine::resolve_alias(common::to_lower(model))))
          if (!fetch_model(model)) return;
      }
      link_->base().message("user", text, Json::array());
      std::shared_ptr<AgentSlot> slot = current();
      if (!slot->mcp_started.exchange(true)) {
        slot->agent->connect_mcp();
        slot->agent->report_mcp_status();
      }
      slot->agent->run_task(text, {}, engine::Agent::EarlierCancel::keep);
    } catch (const std::exception& e) {
      link_->notice("error: " + std::string(e.what()));
    }
  }

  // On the session's event thread: never waits. Only the latest wish of
  // each kind is kept; the worker applies it.
  void on_config(const std::optional<std::string>& model, const std::optional<std::string>& mode) {
    if (stopping_) return;
    std::optional<std::string> wanted;
    if (model) {
      const std::string id = engine::migrate_legacy_model(common::trim(*model));
      if (!id.empty() && !is_known_model(id, started_model_)) {
        link_->notice("unknown model: " + link::bounded_echo(id));
      } else if (!id.empty()) {
        wanted = id;
      }
    }
    if (!mode && !wanted) return;
    {
      std::lock_guard lk(cfg_mu_);
      if (mode) want_mode_ = *mode;
      if (wanted) want_model_ = wanted;
    }
    cfg_cv_.notify_all();
  }

  // The configuration worker: a mode applies at once; a model waits for the
  // running task, and a newer wish replaces one that still waits.
  void config_loop() {
    std::unique_lock lk(cfg_mu_);
    while (!stopping_) {
      if (want_mode_) {
        const std::string mode = std::exchange(want_mode_, std::nullopt).value();
        lk.unlock();
        apply_mode(mode);
        lk.lock();
        continue;
      }
      if (want_model_) {
        const std::string model = *want_model_;
        if (model == config_.snapshot().model) {
          want_model_.reset();
          continue;
        }
        if (is_offline_model(model)) {
          lk.unlock();
          const bool ok = fetch_model(model);
          lk.lock();
          if (want_model_ != model) continue;  // replaced meanwhile
          if (!ok) {
            want_model_.reset();
            continue;
          }
        }
        std::unique_lock run(run_lock_, std::try_to_lock);
        if (!run.owns_lock()) {
          cfg_cv_.wait(lk);  // the task's end, a newer wish or the stop
          continue;
        }
        want_model_.reset();
        lk.unlock();
        if (!stopping_) rebuild(model);
        run.unlock();
        lk.lock();
        continue;
      }
      cfg_cv_.wait(lk);
    }
  }

  // A surface may tighten the mode the user started the host with, never
  // loosen it; a name that is no mode changes nothing.
  void apply_mode(const std::string& asked) {
    const link::SurfaceMode m = link::surface_mode(common::trim(asked), started_mode_);
    if (m.unknown) return;
    // The running agent reads the mode at each decision: it applies at once.
    config_.update([&](engine::Config& c) { c.permission_mode = m.mode; });
    link::SessionUpdate u;
    u.mode = m.mode;
    link_->base().update(u);
    if (m.lowered) link_->notice(link::lowered_mode_notice(common::trim(asked), m.mode));
  }

  // Under the run lock.
  void rebuild(const std::string& model) {
    std::shared_ptr<AgentSlot> old = current();
    std::optional<std::vector<Json>> conversation;
    try {
      conversation = old->agent->adapter().dump_messages();
    } catch (...) {
    }
    const std::string previous = config_.snapshot().model;
    config_.update([&](engine::Config& c) { c.model = model; });
    std::shared_ptr<AgentSlot> fresh;
    try {
      fresh = make_slot();
    } catch (const std::exception& e) {
      // The configuration goes on describing the agent that still runs, so
      // the same change can be asked again.
      config_.update([&](engine::Config& c) { c.model = previous; });
      link_->notice("error: " + std::string(e.what()));
      return;
    }
    if (conversation && !conversation->empty()) {
      try {
        fresh->agent->adapter().restore_messages(*conversation);
      } catch (...) {
      }
    }
    {
      std::lock_guard lk(slot_mu_);
      slot_ = fresh;
    }
    try {
      fresh->agent->start_session();
    } catch (...) {
    }
    link::SessionUpdate u;
    u.model = model;
    link_->base().update(u);
    // The replaced agent leaves for good: its presence, heartbeat and MCP
    // children must not linger as a ghost peer. A stop request that still
    // holds it only sets its cancel flag.
    old->agent->close();
    stop_old_server(previous, model);
  }

  // The offline model the host moved away from stops being served: its
  // server would hold the model's memory until the host exits.
  static void stop_old_server(const std::string& previous, const std::string& now) {
    if (!is_offline_model(previous)) return;
    auto service = engine::local_model_service();
    if (!service) return;
    try {
      const std::string was = engine::resolve_alias(common::to_lower(previous));
      if (is_offline_model(now) &&
          service->model_path(engine::resolve_alias(common::to_lower(now))) == service->model_path(was))
        return;
      service->stop_local_server(was);
    } catch (...) {
    }
  }

  // Fetches an offline model, reporting progress; whether it is in place.
  bool fetch_model(const std::string& model) {
    const std::string id = engine::resolve_alias(common::to_lower(model));
    auto service = engine::local_model_service();
    if (!service) {
      link_->notice("download failed: on-device models are not available in this build");
      return false;
    }
    try {
      if (service->is_downloaded(id)) return true;
      engine::model_for(id);
    } catch (const std::exception& e) {
      link_->notice("unknown model: " + link::bounded_echo(e.what()));
      return false;
    }
    const auto total = static_cast<std::int64_t>(service->total_size(id));
    link_->download_progress(id, 0, total);
    std::optional<std::chrono::steady_clock::time_point> last;
    try {
      service->ensure_model(id, [&](std::uint64_t done, std::uint64_t all) {
        if (all == 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (last && now - *last <= PROGRESS_INTERVAL && done < all) return;
        last = now;
        link_->download_progress(id, static_cast<std::int64_t>(done), static_cast<std::int64_t>(all));
      });
    } catch (const std::exception& e) {
      link_->download_progress(id, 0, total, "error");
      link_->notice("download failed: " + std::string(e.what()));
      return false;
    }
    link_->download_progress(id, total, total, "done");
    return true;
  }

  const std::string started_model_;
  const std::string started_mode_;
  engine::SharedConfig config_;
  std::unique_ptr<HostLink> link_;

  // Configuration changes waiting for the worker (latest wins).
  std::mutex cfg_mu_;
  std::condition_variable cfg_cv_;
  std::optional<std::string> want_mode_, want_model_;

  mutable std::mutex slot_mu_;
  std::shared_ptr<AgentSlot> slot_;

  // One task or one rebuild at a time.
  std::mutex run_lock_;
  std::atomic<bool> stopping_{false};

  std::mutex workers_mu_;
  std::condition_variable workers_cv_;
  int workers_ = 0;
};

std::string title_of(const fs::path& folder) {
  const std::string name = folder.filename().string();
  return name.empty() ? "session" : name;
}

}  // namespace

CodeHostOptions parse_code_host_args(const std::vector<std::string>& args) {
  CodeHostOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--local-serve") {
      o.local_serve = true;
    } else if (a == "--cwd") {
      if (has_value) o.cwd = args[++i];
    } else if (a == "--model") {
      if (has_value) o.model = args[++i];
    } else if (a == "--port") {
      if (!has_value) continue;
      const std::string& v = args[++i];
      int port = 0;
      const bool digits =
          !v.empty() && v.size() <= 5 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits) port = std::stoi(v);
      o.port = port <= 65535 ? port : 0;
    }
  }
  return o;
}

int code_host_cmd(const std::vector<std::string>& args, Console& con) {
  common::StyledWriter& err = *con.err;
  const CodeHostOptions opts = parse_code_host_args(args);
  const bool offline = opts.local_serve;
  if (!offline && !account::is_logged_in()) {
    err.line({{"Not signed in.", "yellow", ""},
              {" Run `kestrove login` first (the desktop app surfaces this on first launch).", "", ""}});
    return code(ExitStatus::failure);
  }

  const fs::path folder = common::resolve_path(opts.cwd);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    err.line({{"Error:", "red", ""}, {printable(" code-host: no such folder: " + opts.cwd), "", ""}});
    return code(ExitStatus::usage);
  }

  const char* mode_env = std::getenv("KESTROVE_MODE");
  const link::NamedMode named = link::named_mode(mode_env);
  const std::string mode = named.mode;
  // The desktop program starts the host with no terminal: an unknown name is
  // also told on the surfaces, to each as it connects.
  std::string mode_notice;
  if (named.unknown) {
    mode_notice = link::unknown_mode_notice(mode_env);
    err.line({{printable(mode_notice), "yellow", ""}});
  }
  const std::string model =
      opts.model ? *opts.model : offline ? std::string(engine::DEFAULT_LOCAL_MODEL) : engine::DEFAULT_MODEL();

  engine::ConfigOptions co;
  co.model = model;
  co.cwd = folder.string();
  co.permission_mode = mode;
  const std::string title = title_of(link::folder_key(opts.cwd));

  std::unique_ptr<HostLink> hl;
  link::LocalCodeSession* local = nullptr;
  link::CodeSession* online = nullptr;
  if (offline) {
    link::LocalCodeSessionOptions lo;
    lo.cwd = folder.string();
    lo.title = title;
    lo.model = model;
    lo.mode = mode;
    lo.port = opts.port;
    auto l = std::make_unique<HostLinkOf<link::LocalCodeSession>>(std::move(lo));
    local = &l->session();
    hl = std::move(l);
  } else {
    link::CodeSessionOptions so;
    so.cwd = folder.string();
    so.title = title;
    so.model = model;
    so.mode = mode;
    so.session_id = link::stable_session_id(opts.cwd);
    auto l = std::make_unique<HostLinkOf<link::CodeSession>>(std::move(so));
    online = &l->session();
    hl = std::move(l);
  }

  auto host = std::make_shared<CodeHost>(engine::Config(std::move(co)), std::move(hl));
  host->build_first();
  host->install(mode_notice);

  // Signals from here on end the host cleanly; a second one ends it at once.
  InterruptScope scope(true);
  clear_interrupt();
  try {
    host->current()->agent->start_session();
  } catch (...) {
  }

  try {
    host->link().connect();
  } catch (const std::exception& e) {
    err.line({{offline ? "Could not start the local code host:" : "Could not reach the Kestrove relay:", "red", ""},
              {" " + one_line(e.what()), "", ""}});
    host->link().close();
    host->close_agent();
    return code(ExitStatus::failure);
  }

  if (offline) {
    err.line({{"Local code host ready", "green", ""},
              {" — 127.0.0.1:" + std::to_string(local->port()) + " (offline model: " + printable(model) + ")", "", ""}});
    err.line({{"Serving the on-device model to the desktop app with no internet. Ctrl+C to stop.", "dim", ""}});
  } else {
    err.line({{"Hosting Code session", "green", ""}, {" — " + link::session_url(online->session_id()), "", ""}});
    err.line({{"This machine now serves its kestrove core (incl. the offline model) to your signed-in surfaces. "
               "Ctrl+C to stop.",
               "dim", ""}});
  }

  while (!interrupted()) std::this_thread::sleep_for(200ms);

  try {
    link::SessionUpdate done;
    done.status = "completed";
    host->link().base().update(done);
  } catch (...) {
  }
  if (host->stop_work()) {
    host->close_agent();
  } else {
    // A worker still runs on the agent (a download, a tool that ignores the
    // cancel): closing the agent under it is unsafe, and so is letting the
    // program's exit tear down what it uses. End its children and leave.
    common::signal_child_groups(SIGKILL);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace kestrove::cli
