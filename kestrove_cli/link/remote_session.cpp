#include "kestrove_cli/link/remote_session.hpp"

#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/best_effort.hpp"
#include "common/qr_text.hpp"
#include "common/socketio/client.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/account/device.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/link/peer_name.hpp"
#include "kestrove_cli/link/peers.hpp"

namespace kestrove::link {

using common::Json;

namespace {

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "kestrove";
  return buf;
}

}  // namespace

// ---- module operations ------------------------------------------------------

std::string remote_web_base() {
  const char* env = std::getenv("KESTROVE_WEB_BASE");
  std::string base = env && *env ? env : std::string(PRODUCTION_WEB_BASE);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string remote_session_url(const std::string& runner_id) { return remote_web_base() + "/remote/" + runner_id; }

std::string ascii_qr(const std::string& url) {
  try {
    return common::qr_text(url, 1);
  } catch (...) {
    return {};
  }
}

// ---- the session ---------------------------------------------------------------

RemoteSession::RemoteSession(RemoteSessionOptions options)
    : runner_id_(random_hex(12)), name_(options.name.empty() ? host_name() : options.name) {
  client_ = make_relay_client(token_);
  client_->on_connect([this] {
    connected_ = true;
    register_runner();
  });
  client_->on_disconnect([this](const std::string&) { connected_ = false; });
  install_inbound();
}

RemoteSession::~RemoteSession() {
  close();
  client_.reset();
}

void RemoteSession::connect() {
  // Raises NotLoggedIn / AuthError to the caller before any network traffic.
  token_.prime();
  client_->connect();
}

void RemoteSession::close() {
  try {
    client_->disconnect();
  } catch (...) {
  }
  connected_ = false;
  approvals_.refuse_all();
}

std::string RemoteSession::name() const {
  std::lock_guard lk(fields_mu_);
  return name_;
}

void RemoteSession::register_runner() {
  std::lock_guard reg(register_mu_);
  if (!connected_) return;
  Json p;
  {
    std::lock_guard lk(fields_mu_);
    p = Json{{"runner_id", runner_id_}, {"name", name_}, {"platform", account::platform_name()},
             {"repo", repo_},           {"cwd", cwd_},   {"branch", branch_}};
  }
  common::best_effort("runner registration", [&] { client_->emit("runner.register", p); });
}

void RemoteSession::set_peer_identity(const std::string& name, const std::string& repo, const std::string& cwd,
                                      const std::string& branch) {
  {
    std::lock_guard lk(fields_mu_);
    if (!name.empty()) name_ = name;
    repo_ = repo;
    cwd_ = cwd;
    branch_ = branch;
  }
  register_runner();
}

std::vector<PeerRow> RemoteSession::list_peers(std::chrono::milliseconds timeout) {
  if (!connected_) return {};
  return relay_list_peers(*client_, runner_id_, timeout);
}

bool RemoteSession::send_peer(const std::string& to_id, const std::string& text, const std::string& to_name,
                              std::chrono::milliseconds timeout) {
  if (!connected_) return false;
  return relay_send_peer(
      *client_,
      Json{{"to_id", to_id}, {"to_name", to_name}, {"from_id", runner_id_}, {"from_name", name()}, {"message", text}},
      timeout);
}

void RemoteSession::emit_activity(const std::string& kind, const Json& payload) {
  if (!connected_) return;
  Json p{{"runner_id", runner_id_}, {"kind", kind}};
  if (payload.is_object())
    for (auto it = payload.begin(); it != payload.end(); ++it)
      if (it.key() != "runner_id" && it.key() != "kind") p[it.key()] = it.value();
  common::best_effort("runner stream event", [&] { client_->emit("runner.stream", p); });
}

bool RemoteSession::await_approval(const std::string& text, std::chrono::milliseconds timeout) {
  if (!connected_) return false;
  const std::string id = random_hex(32);
  auto rec = approvals_.insert(id);
  bool sent = false;
  try {
    sent = client_->emit("runner.approval_request",
                         Json{{"runner_id", runner_id_}, {"task_id", id}, {"kind", "command"}, {"code", text}});
  } catch (...) {
  }
  if (!sent) {
    approvals_.remove(id);
    return false;
  }
  const bool answered = rec->wait_for(timeout);
  approvals_.remove(id);
  return answered && rec->approved();
}

// ---- inbound --------------------------------------------------------------------

void RemoteSession::on_prompt(std::function<void(const std::string&)> handler) {
  std::lock_guard lk(handlers_mu_);
  handlers_.prompt = std::move(handler);
}
void RemoteSession::on_stop(std::function<void()> handler) {
  std::lock_guard lk(handlers_mu_);
  handlers_.stop = std::move(handler);
}
void RemoteSession::on_peer_message(std::function<void(const Json&)> handler) {
  std::lock_guard lk(handlers_mu_);
  handlers_.peer_message = std::move(handler);
}

RemoteSession::Handlers RemoteSession::handlers() const {
  std::lock_guard lk(handlers_mu_);
  return handlers_;
}

bool RemoteSession::addressed_to_me(const Json& payload) const {
  if (!payload.is_object()) return true;
  auto it = payload.find("runner_id");
  if (it == payload.end() || it->is_null()) return true;
  return *it == Json(runner_id_);
}

void RemoteSession::install_inbound() {
  client_->on("runner.prompt", [this](const Json& data, const socketio::Ack&) {
    if (!data.is_object() || !addressed_to_me(data)) return;
    auto cb = handlers().prompt;
    if (!cb) return;
    auto it = data.find("prompt");
    if (it == data.end() || it->is_null()) return;
    const std::string prompt = it->is_string() ? it->get<std::string>() : it->dump();
    if (prompt.empty()) return;
    common::best_effort("remote prompt callback", [&] { cb(prompt); });
  });

  client_->on("runner.approve", [this](const Json& data, const socketio::Ack&) {
    if (!data.is_object()) return;
    auto id = data.find("task_id");
    if (id == data.end() || !id->is_string()) return;
    auto rec = approvals_.find(id->get<std::string>());
    if (!rec) return;
    // Only a JSON true approves: a surface's "false" text or a stray 1 must
    // never run a command.
    rec->answer(data.value("approved", Json()) == Json(true));
  });

  client_->on("stream_stopped", [this](const Json& data, const socketio::Ack&) {
    if (!addressed_to_me(data)) return;
    if (auto cb = handlers().stop) common::best_effort("remote stop callback", cb);
  });

  client_->on("peer.message", [this](const Json& data, const socketio::Ack&) {
    if (!data.is_object()) return;
    auto cb = handlers().peer_message;
    if (!cb) return;
    if (!peer_message_for_me(data, runner_id_, [this] { return name(); })) return;
    common::best_effort("peer message callback", [&] { cb(data); });
  });
}

// ---- the UI ------------------------------------------------------------------------

void RemoteUI::send(const std::string& kind, const engine::Json& payload) {
  quietly([&] { session_.emit_activity(kind, payload); });
}

void RemoteUI::start(const std::string& model, const std::string& provider, const std::string& cwd,
                     const std::string& mode) {
  base_.start(model, provider, cwd, mode);
  std::string branch;
  quietly([&] { branch = branch_of(cwd); });
  send("start", Json{{"model", model},
                     {"provider", provider},
                     {"cwd", cwd},
                     {"mode", mode},
                     {"name", session_.name()},
                     {"branch", branch}});
}

void RemoteUI::agent_text(const std::string& text) {
  base_.agent_text(text);
  send("text", Json{{"text", text}});
}

void RemoteUI::agent_text_end() {
  base_.agent_text_end();
  send("text_end", Json::object());
}

void RemoteUI::tool_call(const std::string& name, const std::string& detail) {
  base_.tool_call(name, detail);
  send("tool_call", Json{{"name", name}, {"detail", detail}});
}

void RemoteUI::tool_result(const std::string& summary, int extra_lines, bool is_error,
                           const std::optional<std::string>& full) {
  base_.tool_result(summary, extra_lines, is_error, full);
  send("tool_result", Json{{"summary", summary}, {"extra_lines", extra_lines}, {"is_error", is_error}});
}

void RemoteUI::status(const std::string& msg, const std::string& style) {
  base_.status(msg, style);
  send("status", Json{{"msg", msg}});
}

void RemoteUI::warning(const std::string& msg) {
  base_.warning(msg);
  send("status", Json{{"msg", msg}});
}

void RemoteUI::todos(const engine::Json& items) {
  base_.todos(items);
  send("todos", Json{{"items", items}});
}

void RemoteUI::finish(bool ok, const std::optional<std::string>& note) {
  base_.finish(ok, note);
  send("finish", Json{{"ok", ok}, {"note", note ? Json(*note) : Json()}});
}

bool RemoteUI::confirm(const std::string& action, const std::string& detail) {
  send("permission_needed", Json{{"action", action}, {"detail", detail}});
  base_.status("awaiting approval on your devices: " + action + " — " + detail, "yellow");
  return session_.await_approval(action + ": " + detail);
}

bool RemoteUI::confirm_diff(const std::string& title, const std::string& diff) {
  send("permission_needed", Json{{"title", title}, {"diff", common::cp_prefix(diff, REMOTE_DIFF_LIMIT)}});
  base_.status("awaiting approval on your devices: change to " + title, "yellow");
  return session_.await_approval("apply change to " + title);
}

}  // namespace kestrove::link
