// The full-screen application's Code link: attaching it, mirroring runs and
// the conversation to it, and the requests of the Code surfaces (prompts,
// configuration, pull requests). The link belongs to the UI thread; what
// may block (connecting, sending, the diff, closing, landing attachments)
// runs on the sender threads, and the link's callbacks post to the UI
// thread and return at once.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/account/device.hpp"
#include "kestrove_cli/link/agent_peers.hpp"
#include "kestrove_cli/link/attachments.hpp"
#include "kestrove_cli/link/code_session.hpp"
#include "kestrove_cli/link/surface_mode.hpp"
#include "kestrove_cli/tui/approval_race.hpp"
#include "kestrove_cli/tui/code_mirror.hpp"
#include "kestrove_cli/tui/code_sender.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"
#include "kestrove_cli/tui/look.hpp"

namespace kestrove::tui {

using termkit::StyledText;

/// How the link's callbacks reach the application: a post to its UI
/// thread, or nothing once it has stopped.
struct CodeTarget {
  explicit CodeTarget(KestroveApp* a) : app(a) {}
  std::mutex mu;
  KestroveApp* app;

  void post(std::function<void(KestroveApp&)> fn) {
    std::lock_guard lock(mu);
    if (!app) return;
    KestroveApp* a = app;
    a->post([a, fn = std::move(fn)] { fn(*a); });
  }
  void clear() {
    std::lock_guard lock(mu);
    app = nullptr;
  }
};

namespace {

// The status of a run's end: there is something to review when the working
// tree changed.
const char* review_status(const account::DiffStats& d) {
  return d.added + d.removed > 0 ? "ready_for_review" : "completed";
}

void send_status(link::CodeSession& s, const std::string& status) {
  link::SessionUpdate u;
  u.status = status;
  s.update(u);
}

std::string folder_title(const std::string& cwd) {
  std::string f = cwd;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  std::string name = std::filesystem::path(f).filename().string();
  if (name == "/") name.clear();
  return name.empty() ? "session" : name;
}

}  // namespace

void KestroveApp::ensure_code_threads() {
  if (!code_tx_) code_tx_ = std::make_shared<CodeSender>();
  if (!code_land_) code_land_ = std::make_shared<CodeSender>();
  if (!code_target_) code_target_ = std::make_shared<CodeTarget>(this);
}

void KestroveApp::_attach_code() {
  bool on = false;
  try {
    on = link::enabled();
  } catch (...) {
  }
  if (!on) return;
  ensure_code_threads();
  _drop_code();
  const engine::Config c = config_.snapshot();
  link::CodeSessionOptions o;
  o.cwd = c.cwd.string();
  o.title = folder_title(o.cwd);
  if (slot_) {
    try {
      o.session_id = slot_->agent().session_id();
    } catch (...) {
    }
  }
  o.model = c.model;
  o.effort = c.effort;
  o.mode = c.permission_mode;
  std::shared_ptr<link::CodeSession> s;
  try {
    s = std::make_shared<link::CodeSession>(o);
  } catch (...) {
    return;
  }
  // Each request runs on the UI thread; the link's thread only posts it. A
  // request of a link that has been replaced meanwhile is dropped.
  std::weak_ptr<link::CodeSession> weak = s;
  auto target = code_target_;
  auto mine = [weak](KestroveApp& app) {
    auto live = weak.lock();
    return live && live == app.code();
  };
  s->on_prompt([target, mine](const std::string& text, const engine::Json& attachments,
                              std::optional<std::int64_t> edit) {
    target->post([=](KestroveApp& app) {
      if (mine(app)) app._code_prompt(text, attachments, edit);
    });
  });
  s->on_stop([target, mine] {
    target->post([=](KestroveApp& app) {
      if (mine(app)) app._interrupt();
    });
  });
  s->on_create_pr([target, mine] {
    target->post([=](KestroveApp& app) {
      if (mine(app)) app._code_create_pr();
    });
  });
  s->on_config([target, mine](const std::optional<std::string>& model, const std::optional<std::string>& effort,
                              const std::optional<std::string>& mode) {
    CodeConfig change{model, effort, mode};
    target->post([=](KestroveApp& app) {
      if (mine(app)) app._code_config(change);
    });
  });
  s->on_connected([target, mine] {
    target->post([=](KestroveApp& app) {
      if (mine(app)) app._code_backfill();
    });
  });
  code_ = s;
  set_approval_link(queued_approval_link(s, code_tx_));
  // The cross-device peer directory for the agent (presence files and git:
  // off the UI thread).
  if (slot_) {
    std::shared_ptr<link::AgentPeers> peers;
    try {
      peers = std::dynamic_pointer_cast<link::AgentPeers>(slot_->agent().services().peers);
    } catch (...) {
    }
    if (peers) {
      code_peers_ = peers;
      const link::PeerIdentity who{o.session_id.empty() ? s->session_id() : o.session_id, o.cwd, o.model};
      code_tx_->post([peers, s, who] { peers->attach_remote_directory(*s, who); });
    }
  }
  // Connecting waits for the relay: a worker of its own, so the sends
  // queued meanwhile are not held up behind it. A failure leaves the link
  // attached and silent.
  start_worker("code-connect", [s](termkit::Worker&) {
    try {
      s->connect();
    } catch (...) {
    }
    return std::any();
  });
}

bool KestroveApp::_drop_code() {
  if (!code_) return false;
  std::shared_ptr<link::CodeSession> s = std::move(code_);
  code_.reset();
  set_approval_link(nullptr);
  auto peers = std::move(code_peers_);
  code_peers_.reset();
  code_tx_->post([s, peers] {
    if (auto p = peers.lock()) p->set_remote_directory(std::nullopt);
    send_status(*s, "completed");
    s->close();
  });
  return true;
}

void KestroveApp::_code_send(std::function<void(link::CodeSession&)> fn) {
  if (!code_) return;
  code_tx_->post([s = code_, fn = std::move(fn)] { fn(*s); });
}

void KestroveApp::_code_shutdown() {
  if (code_target_) code_target_->clear();
  _drop_code();
  if (code_land_) code_land_->stop(std::chrono::milliseconds(0));
  if (code_tx_) code_tx_->stop(std::chrono::milliseconds(3000));
}

// ---------------------------------------------------------------- mirroring runs

void KestroveApp::_code_run_started(const std::string& shown, const engine::Json& attachments) {
  if (!code_) return;
  const std::string text = common::trim(shown);
  const bool has_attachments = attachments.is_array() && !attachments.empty();
  const bool message = !text.empty() || has_attachments;
  std::optional<std::string> title;
  if (!code_titled_ && !text.empty()) {
    title = common::cp_prefix(text, RUN_TITLE_CHARS);
    code_titled_ = true;
  }
  const engine::Json list = has_attachments ? attachments : engine::Json::array();
  _code_send([text, list, message, title](link::CodeSession& s) {
    send_status(s, "working");
    if (message) s.message("user", text, list);
    if (title) {
      s.set_title(*title);
      link::SessionUpdate u;
      u.title = *title;
      s.update(u);
    }
  });
}

void KestroveApp::_code_run_ended() {
  _code_send([](link::CodeSession& s) {
    const account::DiffStats d = s.push_diff();
    if (d.added + d.removed > 0) {
      std::string patch;
      try {
        patch = account::diff_patch(s.cwd());
      } catch (...) {
      }
      if (!common::is_blank(patch))
        s.activity("diff", engine::Json{{"patch", common::cp_prefix(patch, DIFF_PATCH_CHARS)},
                                        {"added", d.added},
                                        {"removed", d.removed}});
    }
    send_status(s, review_status(d));
    s.activity("done", engine::Json::object());
  });
}

void KestroveApp::_code_mark_finished() {
  _code_send([](link::CodeSession& s) { send_status(s, review_status(s.push_diff())); });
}

void KestroveApp::_code_backfill() {
  if (!code_) return;
  // The conversation belongs to the agent's thread while a run is active:
  // it is read once the run has ended.
  if (busy_) {
    backfill_after_task_ = true;
    return;
  }
  // Nor is it read here while a resumed session's older part is: it is
  // read when that arrives.
  if (slot_ && !slot_->agent().conversation_ready()) {
    backfill_after_resume_ = true;
    return;
  }
  std::vector<engine::Json> dump;
  if (slot_) {
    try {
      dump = slot_->agent().adapter().dump_messages();
    } catch (...) {
      dump.clear();
    }
  }
  Backfill b = backfill_items(dump);
  std::optional<std::string> title;
  if (b.title && !code_titled_) {
    title = *b.title;
    code_titled_ = true;
  }
  const bool has_items = !b.items.empty();
  if (!title && !has_items) return;
  engine::Json list = engine::Json::array();
  for (auto& it : b.items) list.push_back(std::move(it));
  _code_send([title, items = std::move(list), has_items](link::CodeSession& s) {
    if (title) {
      s.set_title(*title);
      link::SessionUpdate u;
      u.title = *title;
      s.update(u);
    }
    if (has_items) s.history(items);
  });
}

// ---------------------------------------------------------------- requests of the surfaces

void KestroveApp::_code_prompt(const std::string& text, const engine::Json& attachments,
                               std::optional<std::int64_t> edit_index) {
  const bool has_attachments = attachments.is_array() && !attachments.empty();
  // Prompts keep their order: one behind a landing waits its turn.
  if (!has_attachments && code_landing_ == 0) {
    _code_prompt_ready(text, {}, {}, engine::Json(), edit_index);
    return;
  }
  ensure_code_threads();
  ++code_landing_;
  const std::string session = code_ ? code_->session_id() : std::string();
  auto target = code_target_;
  const bool queued = code_land_->post([=] {
    link::Materialized m;
    if (has_attachments) {
      try {
        m = link::materialize(session, attachments);
      } catch (...) {
        m = {};
      }
    }
    engine::Json descriptions = link::echoes_json(m.echoes);
    target->post([=](KestroveApp& app) {
      --app.code_landing_;
      app._code_prompt_ready(text, m.images, m.files, descriptions, edit_index);
    });
  });
  if (!queued) --code_landing_;
}

void KestroveApp::_code_prompt_ready(const std::string& raw, std::vector<std::string> images,
                                     const std::vector<std::string>& files, engine::Json descriptions,
                                     std::optional<std::int64_t> edit_index) {
  const std::string text = common::trim(raw);
  const std::string task = common::trim(text + files_note(files));
  if (task.empty() && images.empty()) {
    // Nothing to run; an edit still drops the turns, but never under a
    // running turn.
    if (edit_index && !busy_) _rewind_user_turn(static_cast<long>(*edit_index));
    return;
  }
  QueuedPrompt p;
  p.task = task;
  p.images = std::move(images);
  p.echo = true;
  p.display = text;
  p.attachments = std::move(descriptions);
  if (edit_index) p.rewind = static_cast<long>(*edit_index);
  if (busy_) {
    _enqueue(std::move(p));
    return;
  }
  _run_prompt(std::move(p));
}

void KestroveApp::_rewind_user_turn(long ordinal) {
  if (!slot_) return;
  if (rewind_user_turn(slot_->agent().adapter(), ordinal)) backfill_after_task_ = true;
}

void code_mark_backfill(CodeTarget& target) {
  target.post([](KestroveApp& app) { app.backfill_after_task_ = true; });
}

void KestroveApp::_code_config(const CodeConfig& change) {
  if (busy_) {
    pending_config_ = change;  // a later change replaces a waiting one
    return;
  }
  _apply_config(change);
}

void KestroveApp::_apply_config(const CodeConfig& change) {
  const engine::Config before = config_.snapshot();
  bool changed = false;
  if (change.model && !change.model->empty() && *change.model != before.model) {
    // The agent carries on with the same conversation and session (the id
    // the link uses) on the new model; when the model cannot be had,
    // nothing changes, so the configuration never names a model the agent
    // does not use.
    try {
      if (slot_) changed = slot_->agent().set_model(*change.model);
      else {
        config_.update([&](engine::Config& c) { c.model = *change.model; });
        changed = true;
      }
    } catch (...) {
    }
  }
  if (change.effort && *change.effort != before.effort) {
    config_.update([&](engine::Config& c) { c.effort = *change.effort; });
    changed = true;
  }
  // A surface may tighten the user's mode, never loosen it (the same rule as
  // the code host's and the daemon's); a name that is no mode changes nothing.
  std::optional<std::string> mode;
  if (change.mode) {
    const std::string asked = common::trim(*change.mode);
    const link::SurfaceMode m = link::surface_mode(asked, user_mode_);
    if (!m.unknown) mode = m.mode;
    if (m.lowered) add_status(link::lowered_mode_notice(asked, m.mode));
  }
  if (mode && *mode != before.permission_mode) {
    config_.update([&](engine::Config& c) { c.permission_mode = *mode; });
    changed = true;
  }
  if (!changed) return;
  const engine::Config now = config_.snapshot();
  _stop_old_offline_server(before.model, now.model);
  _refresh_subtitle();
  _render_modeline();
  if (code_) {
    code_->set_model(now.model);
    code_->set_effort(now.effort);
    code_->set_mode(now.permission_mode);
    _code_send([m = now.model, e = now.effort, p = now.permission_mode](link::CodeSession& s) {
      link::SessionUpdate u;
      u.model = m;
      u.effort = e;
      u.mode = p;
      s.update(u);
    });
  }
  add_status("set from Code: " + now.model + " · " + now.effort + " · " + now.permission_mode);
}

void KestroveApp::_code_create_pr() {
  if (!code_) return;
  auto s = code_;
  const std::string cwd = folder();
  start_worker("code_pr", [s, cwd](termkit::Worker&) {
    s->activity("status", engine::Json{{"msg", "Creating pull request…"}});
    std::string msg;
    try {
      const account::PrResult r = account::create_pr(cwd);
      msg = !r.message.empty() ? r.message : r.ok ? "PR created." : "Create PR failed.";
    } catch (const std::exception& e) {
      msg = "Create PR failed: " + std::string(e.what());
    }
    s->activity("status", engine::Json{{"msg", msg}});
    return std::any();
  });
}

}  // namespace kestrove::tui
