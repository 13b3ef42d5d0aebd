#include "kestrove_cli/link/code_session.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/socketio/client.hpp"
#include "common/text.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/link/code_events.hpp"
#include "kestrove_cli/link/peer_name.hpp"

namespace kestrove::link {

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool is_durable(std::string_view kind) {
  return std::find(DURABLE_KINDS.begin(), DURABLE_KINDS.end(), kind) != DURABLE_KINDS.end();
}

}  // namespace

// ---- module operations --------------------------------------------------

bool enabled() {
  const std::string flag = common::to_lower(common::trim_view(env_text("KESTROVE_CODE")));
  if (flag == "0" || flag == "false" || flag == "no" || flag == "off") return false;
  try {
    if (!account::is_logged_in()) return false;
    return account::is_connected();
  } catch (...) {
    return false;
  }
}

std::string web_base() {
  std::string base = env_text("KESTROVE_WEB_BASE");
  if (!base.empty()) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  if (engine::api_base().find("qa") != std::string::npos) return std::string(QA_WEB_BASE);
  return std::string(PRODUCTION_WEB_BASE);
}

std::string session_url(const std::string& session_id) { return web_base() + "/code?session=" + session_id; }

// ---- approvals ------------------------------------------------------------

bool PendingApproval::answer(bool approved, const Json* answers) {
  {
    std::lock_guard lk(mu_);
    if (signalled_) return false;
    signalled_ = true;
    approved_ = approved;
    if (answers) answers_ = std::make_shared<const Json>(*answers);
  }
  cv_.notify_all();
  return true;
}

bool PendingApproval::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return signalled_; });
}

bool PendingApproval::signalled() const {
  std::lock_guard lk(mu_);
  return signalled_;
}

bool PendingApproval::approved() const {
  std::lock_guard lk(mu_);
  return approved_;
}

std::shared_ptr<const Json> PendingApproval::answers() const {
  std::lock_guard lk(mu_);
  return answers_;
}

std::shared_ptr<PendingApproval> ApprovalTable::insert(const std::string& id) {
  auto rec = std::make_shared<PendingApproval>();
  std::lock_guard lk(mu_);
  if (refusing_) rec->answer(false);
  records_[id] = rec;
  return rec;
}

std::shared_ptr<PendingApproval> ApprovalTable::find(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : it->second;
}

void ApprovalTable::remove(const std::string& id) {
  std::lock_guard lk(mu_);
  records_.erase(id);
}

std::size_t ApprovalTable::size() const {
  std::lock_guard lk(mu_);
  return records_.size();
}

void ApprovalTable::refuse_all() {
  std::lock_guard lk(mu_);
  for (auto& [id, rec] : records_) rec->answer(false);
}

void ApprovalTable::refuse_until_resumed() {
  std::lock_guard lk(mu_);
  refusing_ = true;
  for (auto& [id, rec] : records_) rec->answer(false);
}

void ApprovalTable::resume() {
  std::lock_guard lk(mu_);
  refusing_ = false;
}

// ---- the session ------------------------------------------------------------

struct CodeSession::OutboxEntry {
  std::string event;
  Json payload;
};

CodeSession::CodeSession(CodeSessionOptions options)
    : cwd_(options.cwd.empty() ? "." : options.cwd),
      device_(account::load_or_create_device()),
      session_id_(options.session_id.empty() ? random_hex(12) : options.session_id),
      heartbeat_interval_(options.heartbeat_interval),
      title_(options.title.empty() ? std::string(DEFAULT_SESSION_TITLE) : options.title),
      model_(options.model),
      effort_(options.effort),
      mode_(options.mode) {
  client_ = make_relay_client(token_);
  client_->on_connect([this] { handle_connect(); });
  client_->on_disconnect([this](const std::string&) { handle_disconnect(); });
  install_inbound();
}

CodeSession::~CodeSession() {
  close();
  // A connect notification already under way may still send through
  // client_: the client is destroyed (which joins its event thread) while
  // client_ still names it, and only then let go of.
  delete client_.get();
  (void)client_.release();
}

void CodeSession::connect() {
  {
    std::lock_guard lk(heartbeat_mu_);
    closing_ = false;
  }
  // Raises NotLoggedIn / AuthError to the caller before any network traffic.
  token_.prime();
  client_->connect();
}

void CodeSession::close() {
  try {
    client_->disconnect();
  } catch (...) {
  }
  connected_ = false;
  linked_ = false;
  {
    std::lock_guard lk(heartbeat_mu_);
    closing_ = true;
  }
  heartbeat_cv_.notify_all();
  std::thread hb;
  {
    std::lock_guard lk(heartbeat_mu_);
    hb = std::move(heartbeat_);
  }
  if (hb.joinable()) {
    if (hb.get_id() == std::this_thread::get_id()) hb.detach();
    else hb.join();
  }
  approvals_.refuse_all();
}

std::string CodeSession::peer_name() {
  {
    std::lock_guard lk(fields_mu_);
    if (peer_name_) return *peer_name_;
  }
  std::string name = name_from(account::repo(cwd_), session_id_);
  std::lock_guard lk(fields_mu_);
  peer_name_ = name;
  return name;
}

void CodeSession::set_title(std::string title) {
  std::lock_guard lk(fields_mu_);
  title_ = std::move(title);
}
void CodeSession::set_model(std::string model) {
  std::lock_guard lk(fields_mu_);
  model_ = std::move(model);
}
void CodeSession::set_effort(std::string effort) {
  std::lock_guard lk(fields_mu_);
  effort_ = std::move(effort);
}
void CodeSession::set_mode(std::string mode) {
  std::lock_guard lk(fields_mu_);
  mode_ = std::move(mode);
}

// ---- connection notifications ------------------------------------------------

void CodeSession::handle_connect() {
  {
    // A connection that comes up after close() is not announced.
    std::lock_guard lk(heartbeat_mu_);
    if (closing_) return;
  }
  connected_ = true;
  send_plain("device.register",
             {{"device_id", device_.device_id}, {"name", device_.name}, {"platform", device_.platform}});
  register_session();
  linked_ = true;
  start_heartbeat();
  {
    std::lock_guard lk(outbox_mu_);
    flush_locked();
  }
  run_callback(handlers_.get().connected);
}

void CodeSession::handle_disconnect() {
  connected_ = false;
  linked_ = false;
}

// ---- sending ------------------------------------------------------------------

bool CodeSession::send_plain(std::string_view event, const Json& payload) {
  if (!connected_) return false;
  try {
    return client_->emit(event, payload);
  } catch (...) {
    return false;
  }
}

void CodeSession::send_durable(const std::string& event, Json payload) {
  std::lock_guard lk(outbox_mu_);
  // Queued entries go first, so a live event never overtakes them.
  if (linked_ && outbox_.empty()) {
    try {
      if (client_->emit(event, payload)) return;
    } catch (...) {
    }
  }
  if (outbox_.size() >= OUTBOX_CAPACITY) outbox_.pop_front();
  outbox_.push_back(std::make_unique<OutboxEntry>(OutboxEntry{event, std::move(payload)}));
  // The link may have come back between the check above and the lock: the
  // connect notification's flush then ran before this entry was queued.
  flush_locked();
}

void CodeSession::flush_locked() {
  while (!outbox_.empty() && linked_) {
    bool sent = false;
    try {
      sent = client_->emit(outbox_.front()->event, outbox_.front()->payload);
    } catch (...) {
    }
    if (!sent) return;  // kept at the head for the next flush
    outbox_.pop_front();
  }
}

std::size_t CodeSession::outbox_size() const {
  std::lock_guard lk(outbox_mu_);
  return outbox_.size();
}

void CodeSession::update(const SessionUpdate& f) {
  {
    // The next registration (after a drop) tells what the surfaces were told.
    std::lock_guard lk(fields_mu_);
    if (f.title) title_ = *f.title;
    if (f.model) model_ = *f.model;
    if (f.effort) effort_ = *f.effort;
    if (f.mode) mode_ = *f.mode;
  }
  if (linked_) send_plain("code.session.update", update_payload(session_id_, f));
}

void CodeSession::activity(const std::string& kind, const Json& payload) {
  Json p{{"session_id", session_id_}, {"kind", kind}, {"payload", payload.is_null() ? Json::object() : payload}};
  if (is_durable(kind)) send_durable("code.activity", std::move(p));
  else if (linked_) send_plain("code.activity", p);
}

void CodeSession::message(const std::string& role, const std::string& content, const Json& attachments) {
  activity("message", message_payload(role, content, attachments));
}

void CodeSession::history(const Json& items) {
  send_durable("code.session.history",
               Json{{"session_id", session_id_}, {"items", items.is_array() ? items : Json::array()}});
}

void CodeSession::download_progress(const std::string& model, std::int64_t done, std::int64_t total,
                                    const std::string& state) {
  activity("download_progress", download_progress_payload(model, done, total, state));
}

account::DiffStats CodeSession::push_diff() { return push_diff_of(*this, cwd_); }

void CodeSession::register_session() {
  if (!connected_) return;
  Json p;
  std::string repo;
  try {
    repo = account::repo(cwd_);
    p = Json{{"session_id", session_id_},
             {"device_id", device_.device_id},
             {"title", ""},
             {"repo", repo},
             {"branch", account::branch(cwd_)},
             {"github_connected", account::github_connected(cwd_)},
             {"model", ""},
             {"effort", ""},
             {"mode", ""}};
  } catch (...) {
    return;
  }
  {
    std::lock_guard lk(fields_mu_);
    p["title"] = title_;
    p["model"] = model_;
    p["effort"] = effort_;
    p["mode"] = mode_;
    peer_name_ = name_from(repo, session_id_);
  }
  send_plain("code.session.register", p);
}

// ---- heartbeat ------------------------------------------------------------------

void CodeSession::start_heartbeat() {
  std::lock_guard lk(heartbeat_mu_);
  if (heartbeat_alive_ || closing_) return;
  // A thread that has ended released the lock for good; joining it is quick.
  if (heartbeat_.joinable()) heartbeat_.join();
  heartbeat_alive_ = true;
  heartbeat_ = std::thread([this] { run_heartbeat(); });
}

void CodeSession::run_heartbeat() {
  std::unique_lock lk(heartbeat_mu_);
  while (!closing_ && connected_) {
    lk.unlock();
    send_plain("device.heartbeat", Json{{"device_id", device_.device_id}});
    lk.lock();
    if (heartbeat_cv_.wait_for(lk, heartbeat_interval_, [&] { return closing_; })) break;
  }
  heartbeat_alive_ = false;
}

// ---- approvals and acknowledged calls ---------------------------------------------

bool CodeSession::await_approval(const std::string& action, const std::string& detail,
                                 std::chrono::milliseconds timeout) {
  if (!connected_) return false;
  return ask_surfaces(*this, approvals_, action, detail, timeout);
}

std::vector<PeerRow> CodeSession::list_peers(std::chrono::milliseconds timeout) {
  if (!connected_) return {};
  return relay_list_peers(*client_, session_id_, timeout);
}

bool CodeSession::send_peer(const std::string& to_id, const std::string& text, const std::string& to_name,
                            std::chrono::milliseconds timeout) {
  if (!connected_) return false;
  return relay_send_peer(*client_,
                         Json{{"to_id", to_id},
                              {"to_name", to_name},
                              {"from_id", session_id_},
                              {"from_name", peer_name()},
                              {"message", text}},
                         timeout);
}

// ---- inbound ----------------------------------------------------------------------

void CodeSession::on_prompt(PromptHandler handler) { handlers_.on_prompt(std::move(handler)); }
void CodeSession::on_stop(std::function<void()> handler) { handlers_.on_stop(std::move(handler)); }
void CodeSession::on_create_pr(std::function<void()> handler) { handlers_.on_create_pr(std::move(handler)); }
void CodeSession::on_config(ConfigHandler handler) { handlers_.on_config(std::move(handler)); }
void CodeSession::on_connected(std::function<void()> handler) { handlers_.on_connected(std::move(handler)); }
void CodeSession::on_peer_message(std::function<void(const Json&)> handler) {
  handlers_.on_peer_message(std::move(handler));
}

bool CodeSession::is_mine(const Json& payload) const {
  if (!payload.is_object()) return true;
  auto it = payload.find("session_id");
  if (it == payload.end() || it->is_null()) return true;
  if (it->is_string()) return it->get_ref<const std::string&>().empty() || *it == session_id_;
  return false;  // an id of another type names no session of ours
}

void CodeSession::install_inbound() {
  client_->on("code.prompt", [this](const Json& data, const socketio::Ack&) {
    if (is_mine(data)) dispatch_prompt(data, handlers_.get().prompt);
  });
  client_->on("code.approve", [this](const Json& data, const socketio::Ack&) { dispatch_approve(approvals_, data); });
  client_->on("code.stop", [this](const Json& data, const socketio::Ack&) {
    if (is_mine(data)) run_callback(handlers_.get().stop);
  });
  client_->on("code.create_pr", [this](const Json& data, const socketio::Ack&) {
    if (is_mine(data)) run_callback(handlers_.get().create_pr);
  });
  client_->on("code.config", [this](const Json& data, const socketio::Ack&) {
    if (data.is_object() && is_mine(data)) dispatch_config(*this, data, handlers_.get().config);
  });
  client_->on("peer.message", [this](const Json& data, const socketio::Ack&) {
    if (!data.is_object()) return;
    auto cb = handlers_.get().peer_message;
    if (!cb || !peer_message_for_me(data, session_id_, [this] { return peer_name(); })) return;
    run_callback([&] { cb(data); });
  });
}

}  // namespace kestrove::link
