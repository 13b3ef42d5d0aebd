#include "kestrove_cli/tui/kestrove_app.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/account/device.hpp"
#include "kestrove_cli/console/ui.hpp"
#include "kestrove_cli/agents/research.hpp"
#include "kestrove_cli/engine/cancel_scope.hpp"
#include "kestrove_cli/engine/commands.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "kestrove_cli/engine/local_models.hpp"
#include "kestrove_cli/engine/permissions.hpp"
#include "kestrove_cli/engine/session.hpp"
#include "kestrove_cli/termkit/markdown.hpp"
#include "kestrove_cli/link/code_session.hpp"
#include "kestrove_cli/tui/bridge.hpp"
#include "kestrove_cli/tui/dialogs.hpp"
#include "kestrove_cli/tui/session_browser.hpp"
#include "kestrove_cli/tui/run_status.hpp"
#include "kestrove_cli/tui/worker_table.hpp"

namespace kestrove::tui {

using namespace std::chrono_literals;
using termkit::StyledText;
using termkit::WorkerState;

namespace {

// The offline model service, or a clear failure when this build has none.
std::shared_ptr<engine::LocalModelService> model_service() {
  auto s = engine::local_model_service();
  if (!s) throw std::runtime_error("offline models are not available in this build");
  return s;
}

std::string one_decimal(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------- set-up

KestroveApp::KestroveApp(engine::Config config, TuiServices services)
    : config_(std::move(config)), services_(std::move(services)) {
  if (!services_.build_agent)
    services_.build_agent = [](engine::SharedConfig& c, engine::AgentUI& ui) { return engine::make_agent(c, ui); };
  if (const char* s = std::getenv("KESTROVE_SCROLL")) natural_scroll_ = common::to_lower(common::trim(s)) == "natural";
  if (const char* v = std::getenv("KESTROVE_VIM"); v && *v) composer_.vim.enabled = true;
  _reset_history();
  set_title("Kestrove CLI v" + services_.version);
  set_auto_scroll(8, 120);
  set_shutdown_wait(3000ms);
  // The application's bindings; the composer handles Shift+Tab itself.
  bind("ctrl+q", [this] { exit(0); }, "Quit");
  bind("ctrl+c", [this] { action_smart_interrupt(); }, "Copy/Stop", true, true);
  bind("ctrl+r", [this] { action_toggle_last_output(); }, "Expand");
  bind("ctrl+v", [this] { action_paste_image(); }, "Paste image");
  bind("ctrl+end", [this] { action_jump_bottom(); }, "Bottom");
  bind("ctrl+o", [this] { action_toggle_plan(); }, "Plan");
  // The transcript's scroll keys act over the composer, but leave the key
  // to a dialog on top (a diff dialog pages with them).
  auto scroll = [this](std::string key, std::string label, std::function<void()> fn) {
    termkit::Binding b;
    b.key = std::move(key);
    b.description = std::move(label);
    b.show = false;
    b.priority = true;
    b.handler = [this, fn = std::move(fn)] {
      if (top_view() && top_view()->modal()) return false;
      fn();
      return true;
    };
    bind(std::move(b));
  };
  scroll("pageup", "Scroll up", [this] { action_scroll_transcript("pageup"); });
  scroll("pagedown", "Scroll down", [this] { action_scroll_transcript("pagedown"); });
  scroll("shift+up", "Line up", [this] { action_scroll_transcript("up"); });
  scroll("shift+down", "Line down", [this] { action_scroll_transcript("down"); });
  scroll("ctrl+home", "Scroll to top", [this] { action_scroll_transcript("home"); });
}

KestroveApp::~KestroveApp() { _code_shutdown(); }

double KestroveApp::now() const {
  if (services_.now) return services_.now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string KestroveApp::folder() const { return config_.snapshot().cwd.string(); }

std::shared_ptr<AgentSlot> KestroveApp::build_slot() {
  auto ui = std::make_unique<TuiUI>(*this);
  auto agent = services_.build_agent(config_, *ui);
  return std::make_shared<AgentSlot>(std::move(ui), std::move(agent));
}

termkit::WorkerPtr KestroveApp::start_worker(const std::string& name, termkit::WorkerBody body) {
  return run_worker(name, std::move(body), worker_options(name));
}

void KestroveApp::on_mount() {
  // 1. Title, theme and the Markdown palette (failures leave the defaults).
  try {
    register_theme(kestrove_theme());
    set_theme(THEME_NAME);
  } catch (...) {
  }
  set_view(compose_main_screen(widgets_));
  wire_composer();
  log().set_natural_scroll(natural_scroll_);
  log().set_copier([this](const std::string& t, std::function<void(bool)> done) { _clipboard_copy(t, std::move(done)); });
  widgets_.jump->on_press = [this] { action_jump_bottom(); };
  // 2. The subtitle.
  _refresh_subtitle();
  const engine::Config c = config_.snapshot();
  // 3. An offline model that is not on disk yet: set it up first.
  bool local_missing = false;
  if (c.provider() == "local") {
    try {
      local_missing = !model_service()->is_downloaded(c.model);
    } catch (...) {
      local_missing = true;
    }
  }
  if (local_missing) {
    _render_modeline();
    add_line(StyledText("· Local model selected — setting up…", fg(colors::DIM)), LineClass::status);
    const std::string model = c.model;
    call_after_refresh([this, model] {
      start_worker("local-setup", [this, model](termkit::Worker& w) {
        _switch_local_worker(model, true, w);
        return std::any();
      });
    });
    call_after_refresh([this] { prompt().focus(); });
    return;
  }
  // 4. The agent.
  try {
    slot_ = build_slot();
  } catch (const std::exception& e) {
    _note_build_failure(e);
    add_line(StyledText("Error: " + std::string(e.what()), fg(colors::RED_ANSI)), LineClass::result);
    _render_modeline();
    return;
  }
  // 5. MCP servers, off the UI thread and after the first frame: starting
  // them spawns processes whose start-up would share the cores with the
  // frame (a resumed long session's most of all).
  call_after_refresh([this, slot = slot_] { _connect_mcp_bg(slot); });
  // 6. The mode line.
  _render_modeline();
  // 8. The timers.
  install_timers();
  // 9. The session picker.
  if (c.resume && *c.resume == "__pick__") {
    config_.update([](engine::Config& cfg) { cfg.resume.reset(); });
    try {
      slot_->agent().start_session();
    } catch (const std::exception& e) {
      notify("Error: " + std::string(e.what()), {}, "error");
    }
    auto [rows, rest] = _picker_start();
    if (rows.empty()) {
      _attach_code();
      call_after_refresh([this] { prompt().focus(); });
      return;
    }
    bool others = false;
    const std::string here = common::canonical_folder(folder());
    for (const auto& r : rows)
      if (r.source == "claude-code" && common::canonical_folder(r.cwd) == here) others = true;
    if (others)
      add_line(StyledText("· Claude Code sessions for this folder are included below — pick one to continue it here.",
                          fg(colors::DIM)),
               LineClass::status);
    push_view(std::make_unique<SessionBrowser>(std::move(rows), folder(), false, std::move(rest)),
              [this](std::optional<std::string> id) {
                if (id) _resume(*id);
                else _pick_cancelled();
              });
    return;
  }
  // 10. The session itself.
  config_.update([](engine::Config& cfg) { cfg.resume.reset(); });
  try {
    slot_->agent().start_session();
  } catch (const std::exception& e) {
    notify("Error: " + std::string(e.what()), {}, "error");
  }
  _attach_code();
  // The composer's history of a long resumed session is gathered after the
  // first frame: the transcript shows first.
  call_after_refresh([this] { _seed_history_from_session(); });
  _render_idle_status();
  _local_grounding_notice();
  if (!c.task.empty()) _run_task(c.task);
  call_after_refresh([this] { prompt().focus(); });
  // A damaged device record found while starting (the naming question, the
  // Code link) is named once.
  try {
    if (const std::string notice = account::take_device_notice(); !notice.empty()) notify(notice, {}, "warning");
  } catch (...) {
  }
  // 11. A downloaded update waiting for a relaunch.
  try {
    if (services_.staged_version)
      if (auto v = services_.staged_version()) add_line(update_notice(*v, services_.version), LineClass::status);
  } catch (...) {
  }
}

void KestroveApp::install_timers() {
  timers_.push_back(set_timer(2000ms, [this] {
    _fire_due_schedules();
    timers_.push_back(set_interval(60000ms, [this] { _fire_due_schedules(); }));
  }));
  timers_.push_back(set_interval(3000ms, [this] { _fire_peer_messages(); }));
}

void KestroveApp::_connect_mcp_bg(std::shared_ptr<AgentSlot> slot) {
  start_worker("mcp-connect", [slot](termkit::Worker&) {
    try {
      slot->agent().connect_mcp();
      slot->agent().report_mcp_status();
      // Servers still starting are named again when their start ends, also
      // while no task runs.
      slot->agent().await_mcp_start();
    } catch (...) {
      // The MCP manager reports its own failures.
    }
    return std::any();
  });
}

void KestroveApp::on_unmount() {
  // Dialogs have answered "no" by now; stop what runs so its thread
  // returns. The agents are closed once the loop has stopped (on_stopped),
  // after their threads returned.
  for (auto& t : timers_) cancel_timer(t);
  timers_.clear();
  // The surfaces hear "completed"; the link closes off this thread.
  _drop_code();
  if (busy_timer_) cancel_timer(busy_timer_);
  busy_timer_ = 0;
  if (slot_) {
    try {
      slot_->agent().request_cancel();
    } catch (...) {
    }
  }
  workers().cancel_all();
}

void KestroveApp::on_stopped() {
  _code_shutdown();
  for (auto& old : retired_) old->close();
  retired_.clear();
  if (slot_) slot_->close();
}

void KestroveApp::retire(std::shared_ptr<AgentSlot> old) {
  if (!old) return;
  try {
    old->agent().request_cancel();
  } catch (...) {
  }
  retired_.push_back(old);
  // Closed on a worker once its running task's thread returned.
  start_worker("agent-close", [old](termkit::Worker&) {
    old->close(std::chrono::hours(1));
    return std::any();
  });
}

// The offline model the app moved away from stops being served: its server
// would hold the model's memory until the app exits. Stopping waits for the
// server's process, so it runs on a worker.
void KestroveApp::_stop_old_offline_server(const std::string& was, const std::string& now) {
  if (was == now || !engine::is_local_model(common::to_lower(was))) return;
  start_worker("local-stop", [was, now](termkit::Worker&) {
    try {
      auto service = engine::local_model_service();
      if (!service) return std::any();
      const std::string old_id = engine::resolve_alias(common::to_lower(was));
      if (engine::is_local_model(common::to_lower(now)) &&
          service->model_path(engine::resolve_alias(common::to_lower(now))) == service->model_path(old_id))
        return std::any();
      service->stop_local_server(old_id);
    } catch (...) {
    }
    return std::any();
  });
}

// ---------------------------------------------------------------- notices and lines

void KestroveApp::notify(const std::string& message, const std::string&, const std::string& severity, double,
                         bool) {
  if (severity != "warning" && severity != "error") return;
  try {
    add_line(StyledText("· " + message, fg(colors::DIM)), LineClass::status);
  } catch (...) {
  }
}

termkit::LogView::ItemId KestroveApp::add_line(const StyledText& text, LineClass c) {
  if (!widgets_.log) return 0;
  try {
    return log().add_line(text, c);
  } catch (...) {
    return 0;
  }
}

void KestroveApp::add_status(const std::string& msg, const std::string& style) {
  add_line(StyledText("· " + msg, status_style(style)), LineClass::status);
}


// ---------------------------------------------------------------- busy indicator

void KestroveApp::set_busy_action(std::string action) {
  std::lock_guard lock(busy_action_mu_);
  busy_action_ = std::move(action);
}

std::string KestroveApp::busy_action() const {
  std::lock_guard lock(busy_action_mu_);
  return busy_action_;
}

void KestroveApp::_start_busy(std::string label) {
  busy_label_ = std::move(label);
  set_busy_action("");
  busy_started_ = now();
  run_started_ = true;
  spin_i_ = 0;
  busy_tok0_ = 0;
  if (slot_) {
    try {
      // The UI thread never waits for a resumed session's older messages.
      if (slot_->agent().conversation_ready()) busy_tok0_ = slot_->agent().adapter().total_tokens();
    } catch (...) {
    }
  }
  widgets_.statusbar->set_visible(false);
  spin_i_ = -1;
  _tick_busy();
  // While an answer streams the spinner's step is drawn with the text's
  // next frame instead of a frame of its own.
  if (!busy_timer_) busy_timer_ = set_animation(100ms, 50ms, [this] { _tick_busy(); });
}

void KestroveApp::_tick_busy() {
  if (!busy_) return;
  // While answer text streams, its own movement shows that the run is
  // alive: the spinner then turns every fourth tick rather than every one,
  // so that it is not redrawn with nearly every chunk.
  const auto t = std::chrono::steady_clock::now();
  if (spin_i_ < 0 || t - text_at_ > 150ms || t - spun_at_ >= 390ms) {
    spin_i_ = (spin_i_ + 1) % static_cast<int>(SPINNER.size());
    spun_at_ = t;
  }
  BusyState s;
  s.label = busy_label_;
  s.spin = spin_i_;
  s.elapsed_seconds = static_cast<long>(std::floor(std::max(0.0, now() - busy_started_)));
  long used = 0;
  if (slot_) {
    try {
      if (slot_->agent().conversation_ready()) used = slot_->agent().adapter().total_tokens() - busy_tok0_;
    } catch (...) {
      used = 0;
    }
  }
  s.tokens = std::max(0L, used);
  s.action = busy_action();
  s.queued = queue_.size();
  s.mode = config_.snapshot().permission_mode;
  widgets_.modeline->update(busy_line(s));
}

void KestroveApp::_stop_busy() {
  if (busy_timer_) cancel_timer(busy_timer_);
  busy_timer_ = 0;
  _render_modeline();
  _render_idle_status();
}

void KestroveApp::_render_modeline() {
  if (busy_) return;
  widgets_.modeline->update(idle_modeline(config_.snapshot().permission_mode));
}

void KestroveApp::_render_idle_status() {
  if (busy_) return;
  std::optional<std::string_view> vim;
  if (composer_.vim.enabled) vim = vim_mode_name(composer_.vim.mode);
  show_status_bar(widgets_, idle_status(vim, ctx_pct_));
}

void KestroveApp::_update_ctx_meter() {
  if (!slot_ || !slot_->agent().conversation_ready()) return;
  try {
    const long used = slot_->agent().adapter().estimate_tokens();
    const long limit = engine::get_context_limit(config_.snapshot().model);
    ctx_pct_ = ctx_percent(used, limit);
  } catch (...) {
    return;
  }
  _render_idle_status();
}

void KestroveApp::_maybe_bell() {
  if (run_started_ && now() - busy_started_ >= 10.0) bell();
}

// ---------------------------------------------------------------- runs

void KestroveApp::_on_task_done() {
  _maybe_bell();
  busy_ = false;
  _stop_busy();
  _update_ctx_meter();
  _code_run_ended();
  prompt().focus();
  // What the surfaces asked for while the run was active.
  if (pending_config_) {
    const CodeConfig change = *pending_config_;
    pending_config_.reset();
    _apply_config(change);
  }
  if (backfill_after_task_) {
    backfill_after_task_ = false;
    _code_backfill();
  }
  _drain_queue();
}


void KestroveApp::on_worker_state_changed(termkit::Worker& w, WorkerState state) {
  if (state != WorkerState::success && state != WorkerState::error && state != WorkerState::cancelled) return;
  const std::string& name = w.name();
  const bool ok = state == WorkerState::success, failed = state == WorkerState::error;
  auto result_text = [&]() -> std::string {
    if (!ok || !w.result().has_value()) return {};
    try {
      return std::any_cast<std::string>(w.result());
    } catch (...) {
      return {};
    }
  };
  if (name == "bash") {
    if (failed) {
      add_line(StyledText("Shell error: " + w.error(), fg(colors::RED_ANSI)), LineClass::result);
    } else if (ok) {
      const std::string out = result_text();
      if (out.empty()) add_line(StyledText("(no output)", fg(colors::DIM)), LineClass::result);
      else add_line(StyledText(out), LineClass::result);
      if (slot_ && !bash_cmd_.empty()) {
        try {
          slot_->agent().adapter().add_user("I ran a shell command:\n$ " + bash_cmd_ + "\n\nOutput:\n" + out);
        } catch (...) {
        }
      }
    }
    _on_task_done();
  } else if (name == "voice") {
    if (failed) {
      notify("Transcription failed: " + w.error(), {}, "error");
    } else if (ok) {
      const std::string text = common::trim(result_text());
      if (!text.empty()) {
        const std::string old = prompt().text();
        prompt().set_text(common::trim(old).empty() ? text : common::trim(old + " " + text));
        prompt().focus();
      } else {
        notify("No speech detected.");
      }
    }
  } else if (name == "research") {
    if (failed) {
      add_line(StyledText("Research failed: " + w.error(), fg(colors::RED_ANSI)), LineClass::result);
    } else if (ok && result_text() == agents::NO_REPORT) {
      add_line(StyledText("Research failed: no report produced", fg(colors::RED_ANSI)), LineClass::result);
    } else if (ok) {
      const std::string report = result_text();
      bool saved = false;
      if (research_out_) {
        try {
          FILE* f = std::fopen(research_out_->c_str(), "wb");
          if (f) {
            saved = std::fwrite(report.data(), 1, report.size(), f) == report.size();
            saved = std::fclose(f) == 0 && saved;
          }
        } catch (...) {
          saved = false;
        }
      }
      log().emplace<termkit::MarkdownItem>(report, markdown_palette(), line_look(LineClass::assistant));
      if (saved) add_line(StyledText("Saved → " + *research_out_, fg(colors::DIM)), LineClass::status);
      else if (research_out_)
        add_line(StyledText("Couldn't save the report to " + *research_out_, fg(colors::YELLOW)), LineClass::status);
    }
    _on_task_done();
  } else if (name == "workflow") {
    if (failed) {
      add_line(StyledText("Workflow failed: " + w.error(), fg(colors::RED_ANSI)), LineClass::result);
    } else if (ok) {
      std::string report = result_text();
      if (report.empty()) report = "(no result)";
      log().emplace<termkit::MarkdownItem>(report, markdown_palette(), line_look(LineClass::assistant));
      if (slot_) {
        try {
          slot_->agent().adapter().add_user("[workflow result]\n" + report);
        } catch (...) {
        }
      }
    } else {
      // Stopped with Ctrl+C or Esc: the run's own answer is dropped with the
      // worker, so say here how it ended.
      add_line(StyledText("workflow interrupted", fg(colors::YELLOW)), LineClass::result);
    }
    _on_task_done();
  } else if (name == "agent") {
    if (failed) add_line(StyledText("Error: " + w.error(), fg(colors::RED_ANSI)), LineClass::result);
    _on_task_done();
    if (ok && open_on_done_) {
      const std::string page = *open_on_done_;
      open_on_done_.reset();
      std::error_code ec;
      if (std::filesystem::exists(page, ec)) {
        const std::string url = "file://" + page;
        start_worker("open-page", [url](termkit::Worker&) {
          try {
            account::open_in_browser(url);
          } catch (...) {
          }
          return std::any();
        });
        notify("Design written → " + std::filesystem::path(page).filename().string() + " (opened in browser)");
      }
    }
  }
}

void KestroveApp::on_worker_returned(termkit::Worker& w) {
  // A replaced agent has been closed: forget it.
  if (w.name() == "agent-close")
    std::erase_if(retired_, [](const std::shared_ptr<AgentSlot>& s) { return s->closed(); });
}

// ---------------------------------------------------------------- modes and models

void KestroveApp::_refresh_subtitle() {
  const engine::Config c = config_.snapshot();
  set_subtitle(c.model + " (" + c.provider() + ") · " + c.cwd.string() + " · " + c.permission_mode);
}

void KestroveApp::_set_mode(const std::string& mode) {
  user_mode_ = mode;
  config_.update([&](engine::Config& c) { c.permission_mode = mode; });
  _refresh_subtitle();
  if (busy_) _tick_busy();
  else _render_modeline();
  if (code_) {
    code_->set_mode(mode);
    _code_send([mode](link::CodeSession& s) {
      link::SessionUpdate u;
      u.mode = mode;
      s.update(u);
    });
  }
}

void KestroveApp::_cycle_mode() { _set_mode(engine::next_mode(config_.snapshot().permission_mode)); }

void KestroveApp::_local_grounding_notice() {
  const engine::Config c = config_.snapshot();
  if (!engine::is_local_model(c.model)) return;
  StyledText line;
  line.append("⚠ offline model", fg(colors::YELLOW));
  line.append(std::string(" — answers aren't fact-checked. For facts, point me at your files (I'll read them) or "
                          "switch to a cloud model") +
                  (c.grounded ? "" : " · /grounded for strict mode") + ".",
              fg(colors::DIM));
  add_line(line, LineClass::status);
}

void KestroveApp::_open_session_browser() {
  if (busy_) {
    notify("Busy — finish the current task first.", {}, "warning");
    return;
  }
  auto [rows, rest] = _picker_start();
  // Nothing to show when this folder has no saved session; the browser
  // then lists the others on Ctrl+A. (A start cut short holds a screenful
  // of this folder's sessions.)
  const std::string here = common::canonical_folder(folder());
  if (!rest &&
      std::none_of(rows.begin(), rows.end(), [&](const auto& r) { return common::canonical_folder(r.cwd) == here; }))
    return;
  push_view(std::make_unique<SessionBrowser>(std::move(rows), folder(), false, std::move(rest)),
            [this](std::optional<std::string> id) {
              if (id) _resume(*id);
            });
}

std::pair<std::vector<engine::session::SessionRecord>, SessionBrowser::Loader> KestroveApp::_picker_start() {
  // More families than any screen shows: the first frame is the full
  // list's first screen.
  constexpr std::size_t kStartFamilies = 100;
  engine::session::PickerStart start;
  try {
    start = engine::session::picker_start(folder(), kStartFamilies);
  } catch (...) {
    start.complete = true;
  }
  SessionBrowser::Loader rest;
  if (!start.complete)
    // Every row's facts too: a search then reads no file on the UI thread.
    rest = [folder = folder()] { return engine::session::sessions_for_picker(folder, 50, true); };
  return {std::move(start.records), std::move(rest)};
}

bool KestroveApp::_setting_up_model() {
  const auto running = workers().running();
  return std::any_of(running.begin(), running.end(), [](const auto& w) { return w->name() == "local-setup"; });
}

void KestroveApp::_notify_no_agent() {
  if (_setting_up_model()) notify("Busy — finish the current task first.", {}, "warning");
  else if (!sign_in_advice_.empty()) notify(sign_in_advice_, {}, "warning");
  else notify("No model is ready — choose one with /model.", {}, "warning");
}

void KestroveApp::_note_build_failure(const std::exception& e) {
  if (slot_) return;
  if (dynamic_cast<const engine::AuthError*>(&e)) sign_in_advice_ = e.what();
  else sign_in_advice_.clear();
}

void KestroveApp::_switch_model(const std::string& model_id) {
  if (busy_ || _setting_up_model()) {
    notify("Busy — finish the current task first.", {}, "warning");
    return;
  }
  // Without an agent yet, the first one is set up as at start.
  const bool first = !slot_;
  if (engine::is_local_model(common::to_lower(model_id))) {
    start_worker("local-setup", [this, model_id, first](termkit::Worker& w) {
      _switch_local_worker(model_id, first, w);
      return std::any();
    });
    return;
  }
  _apply_model_switch(model_id);
}

void KestroveApp::_apply_model_switch(const std::string& model_id) {
  const bool first = !slot_;
  const std::string old = config_.snapshot().model;
  config_.update([&](engine::Config& c) { c.model = model_id; });
  std::shared_ptr<AgentSlot> slot;
  try {
    slot = build_slot();
  } catch (const std::exception& e) {
    _note_build_failure(e);
    // The old agent stays, so its model stays the configuration's.
    config_.update([&](engine::Config& c) { c.model = old; });
    _refresh_subtitle();
    notify("Error: " + std::string(e.what()), {}, "error");
    return;
  }
  if (first) {
    _install_startup_agent(model_id, std::move(slot));
  } else {
    _install_switched_agent(model_id, std::move(slot));
    _stop_old_offline_server(old, config_.snapshot().model);
  }
  // A custom id may well be valid, so it is used; a typo should not pass
  // unnoticed, though.
  const std::vector<std::string> known = engine::available_models();
  if (std::find(known.begin(), known.end(), model_id) == known.end())
    notify(model_id + " is not a known model — it will be sent as given.", {}, "warning");
}

std::shared_ptr<AgentSlot> KestroveApp::_build_slot_or_notify() {
  try {
    return build_slot();
  } catch (const std::exception& e) {
    notify("Error: " + std::string(e.what()), {}, "error");
    return nullptr;
  }
}

bool KestroveApp::_adopt_agent(std::shared_ptr<AgentSlot> slot) {
  auto old = std::move(slot_);
  slot_ = std::move(slot);
  retire(std::move(old));
  _connect_mcp_bg(slot_);
  try {
    slot_->agent().start_session();
  } catch (const std::exception& e) {
    notify("Error: " + std::string(e.what()), {}, "error");
    return false;
  }
  return true;
}

bool KestroveApp::_swap_in_agent(std::shared_ptr<AgentSlot> slot) {
  if (!_adopt_agent(std::move(slot))) return false;
  _clear_log();
  return true;
}

void KestroveApp::_install_switched_agent(const std::string&, std::shared_ptr<AgentSlot> slot) {
  if (!_swap_in_agent(std::move(slot))) return;
  _refresh_subtitle();
  if (code_) {
    const std::string model = config_.snapshot().model;
    code_->set_model(model);
    _code_send([model](link::CodeSession& s) {
      link::SessionUpdate u;
      u.model = model;
      s.update(u);
    });
  }
  _local_grounding_notice();
}

void KestroveApp::_install_startup_agent(const std::string&, std::shared_ptr<AgentSlot> slot) {
  slot_ = std::move(slot);
  sign_in_advice_.clear();
  config_.update([](engine::Config& c) { c.resume.reset(); });
  _connect_mcp_bg(slot_);
  try {
    slot_->agent().start_session();
  } catch (const std::exception& e) {
    notify("Error: " + std::string(e.what()), {}, "error");
    return;
  }
  _attach_code();
  // The composer's history of a long resumed session is gathered after the
  // first frame: the transcript shows first.
  call_after_refresh([this] { _seed_history_from_session(); });
  _render_idle_status();
  _refresh_subtitle();
  _local_grounding_notice();
  const std::string task = config_.snapshot().task;
  if (!task.empty()) _run_task(task);
  call_after_refresh([this] { prompt().focus(); });
}

void KestroveApp::_switch_local_worker(const std::string& model_id, bool startup, const termkit::Worker& worker) {
  // Worker thread: reports go through a bridge of its own. A stop (Escape,
  // Ctrl+C, leaving) ends the download at once; what arrived stays in the
  // partial file for the next attempt.
  engine::ThreadCancelScope stop_scope([&worker] { return worker.is_cancelled(); });
  TuiUI* ui = nullptr;
  try {
    ui = _call_ui([this] {
      if (!setup_ui_) setup_ui_ = std::make_unique<TuiUI>(*this);
      return setup_ui_.get();
    });
  } catch (const termkit::LoopClosed&) {
    return;
  }
  std::string resolved;
  const engine::LocalModel* model_spec = nullptr;
  try {
    resolved = engine::resolve_alias(common::to_lower(model_id));
    model_spec = &engine::model_for(resolved);
  } catch (const std::exception& e) {
    ui->status("unknown local model: " + std::string(e.what()), "red");
    return;
  }
  // Download progress for the Code surfaces, through the UI thread, which
  // owns the link.
  auto to_code = [&](std::uint64_t done, std::uint64_t all, const std::string& state) {
    try {
      _call_ui([&] {
        _code_send([resolved, done, all, state](link::CodeSession& s) {
          s.download_progress(resolved, static_cast<std::int64_t>(done), static_cast<std::int64_t>(all), state);
        });
      });
    } catch (...) {
    }
  };
  try {
    auto service = model_service();
    if (!service->is_downloaded(resolved)) {
      const std::uint64_t total = service->total_size(resolved);
      const std::string suffix = engine::is_vision(resolved) ? " (incl. vision projector)" : "";
      const std::string detail = std::string(model_spec->display) + " — ~" + one_decimal(static_cast<double>(total) / 1e9, 1) +
                                 " GB" + suffix + " from Hugging Face, one-time (then fully offline). Licence: " +
                                 std::string(model_spec->license) + ".";
      if (!ui->confirm("download the offline model", detail)) {
        ui->status("local model download cancelled");
        return;
      }
      // One transcript line shows the download from its start and is
      // updated in place: a long download must not add a line per report.
      std::optional<termkit::LogView::ItemId> line;
      auto show = [&](const std::string& msg, const std::string& style) {
        try {
          _call_ui([&] {
            if (!widgets_.log) return;
            const StyledText text("· " + msg, status_style(style));
            if (line && log().contains(*line)) log().set_text(*line, text);
            else line = add_line(text, LineClass::status);
          });
        } catch (const termkit::LoopClosed&) {
        }
      };
      auto gb = [](std::uint64_t bytes) { return one_decimal(static_cast<double>(bytes) / 1e9, 2); };
      auto progress_text = [&](std::uint64_t done, std::uint64_t all) {
        const double pct = all == 0 ? 0.0 : 100.0 * static_cast<double>(done) / static_cast<double>(all);
        return "downloading " + std::string(model_spec->display) + ": " + gb(done) + "/" + gb(all) + " GB (" +
               one_decimal(pct, 0) + "%)";
      };
      show(progress_text(0, total), "");
      double last = 0;
      std::uint64_t arrived = 0;
      try {
        service->ensure_model(resolved, [&](std::uint64_t done, std::uint64_t all) {
          if (all == 0) return;
          arrived = done;
          const double t = now();
          if (!(t - last > 0.5 || done >= all)) return;
          last = t;
          show(progress_text(done, all), "");
          to_code(done, all, "downloading");
        });
      } catch (const std::exception& e) {
        to_code(0, total, "error");
        if (worker.is_cancelled()) {
          // What arrived is in the partial file, and the next attempt goes
          // on from there.
          auto size = [&](std::uint64_t bytes) {
            return bytes >= 1000000000 ? gb(bytes) + " GB" : one_decimal(static_cast<double>(bytes) / 1e6, 1) + " MB";
          };
          show("download stopped — kept " + size(arrived) + " of " + size(total) + "; /model " + model_id +
                   " again resumes it",
               "yellow");
        } else {
          show("download failed: " + std::string(e.what()), "red");
        }
        return;
      }
      show(progress_text(total, total), "");
      to_code(total, total, "done");
      ui->status("model downloaded ✓");
    }
  } catch (const std::exception& e) {
    ui->status("download failed: " + std::string(e.what()), "red");
    return;
  }
  std::shared_ptr<AgentSlot> slot;
  try {
    config_.update([&](engine::Config& c) { c.model = model_id; });
    slot = build_slot();
  } catch (const std::exception& e) {
    ui->status("couldn't prepare local model: " + std::string(e.what()), "red");
    return;
  }
  try {
    _call_ui([&] {
      if (startup) _install_startup_agent(model_id, slot);
      else _install_switched_agent(model_id, slot);
    });
  } catch (const termkit::LoopClosed&) {
    slot->close();
  }
}

// ---------------------------------------------------------------- palette

std::vector<termkit::Command> KestroveApp::get_system_commands() {
  auto list = App::get_system_commands();
  list.push_back({"Cycle approval mode", "default → acceptEdits → plan → auto", [this] { _cycle_mode(); }});
  list.push_back({"Resume session…", "Pick a past session to continue", [this] { _open_session_browser(); }});
  list.push_back({"Clear conversation", "Remove all messages from the view", [this] { _clear_log(); }});
  std::vector<std::string> ids(engine::FIREWORKS_MODELS.begin(), engine::FIREWORKS_MODELS.end());
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    std::string label = id;
    if (id == "kimi-k3") label = "Kimi K3";
    else if (id == "glm-5.3-flash") label = "GLM 5.3 Flash";
    else if (id == "deepseek-v4.1-flash") label = "DeepSeek V4.1 Flash";
    else if (id == "deepseek-v4-flash-vision") label = "DeepSeek V4 Flash Vision";
    list.push_back({"Model: " + label, "Switch to " + label + " (starts a fresh conversation)",
                    [this, id] { _switch_model(id); }});
  }
  return list;
}

// ---------------------------------------------------------------- the least of later parts

void KestroveApp::_resume(const std::string& session_id) {
  if (session_id.empty()) return;
  if (busy_) {
    notify("Busy — finish the current task first.", {}, "warning");
    return;
  }
  // An id that names no saved conversation would trade this one for an
  // empty session: it is an error, and nothing changes.
  if (const auto record = engine::session::load_newest(session_id, 1);
      !record || !record->messages || record->messages->empty()) {
    notify("Error: no saved conversation in session " + console::printable(common::cp_prefix(session_id, 80)), {},
           "error");
    return;
  }
  config_.update([&](engine::Config& c) { c.resume = session_id; });
  std::shared_ptr<AgentSlot> slot;
  try {
    slot = build_slot();
  } catch (const std::exception& e) {
    notify("Error: " + std::string(e.what()), {}, "error");
  }
  config_.update([](engine::Config& c) { c.resume.reset(); });
  if (slot) {
    auto old = std::move(slot_);
    slot_ = std::move(slot);
    retire(std::move(old));
    _connect_mcp_bg(slot_);
    _clear_log();
    try {
      slot_->agent().start_session();
    } catch (const std::exception& e) {
      notify("Error: " + std::string(e.what()), {}, "error");
    }
  }
  // The rest follows for whichever agent the application now holds.
  _attach_code();
  call_after_refresh([this] { _seed_history_from_session(); });
  _refresh_subtitle();
  _update_ctx_meter();
  code_titled_ = false;
  _code_backfill();
  notify("Resumed session " + session_id);
  call_after_refresh([this] { prompt().focus(); });
}

void KestroveApp::_pick_cancelled() {
  _attach_code();
  prompt().focus();
}

}  // namespace kestrove::tui
