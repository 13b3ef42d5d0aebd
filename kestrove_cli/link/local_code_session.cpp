#include "kestrove_cli/link/local_code_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/code_host_files.hpp"
#include "common/desktop_origin.hpp"
#include "common/paths.hpp"
#include "common/socketio/server.hpp"
#include "kestrove_cli/account/device.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/link/code_events.hpp"
#include "kestrove_cli/link/peer_name.hpp"

namespace kestrove::link {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t TOKEN_DIGITS = 64;

bool is_kept(std::string_view kind) { return kind == "message" || kind == "tool_call" || kind == "tool_result"; }

bool well_formed_token(std::string_view t) {
  return t.size() == TOKEN_DIGITS &&
         std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Compares without an early exit, so the time taken tells nothing of where
// a guess went wrong.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string> string_field(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Removes path only while it still holds expected: a newer host may have
// announced itself there since.
void remove_if_holds(const fs::path& path, const std::string& expected) {
  std::string text;
  if (!common::read_state_file(path, text) || text != expected) return;
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    return name.substr(1, close - 1) == "::1";
  }
  if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    const std::string_view port = name.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    name = name.substr(0, colon);
  }
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  // 127.a.b.c in dotted decimal.
  int parts = 0;
  std::size_t at = 0;
  while (at <= lower.size()) {
    const auto dot = lower.find('.', at);
    const std::string part = lower.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255)
      return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return parts == 4;
}

// ---- files and settings ------------------------------------------------------

fs::path port_file_path() { return common::state_dir() / std::string(common::CODE_HOST_PORT_FILE); }
fs::path token_file_path() { return common::state_dir() / std::string(common::CODE_HOST_TOKEN_FILE); }

std::vector<std::string> allowed_page_origins() {
  const Json root = engine::read_settings("user", {});
  {
    auto it = root.find("code_host_origins");
    if (it != root.end() && it->is_array() && !it->empty()) {
      std::vector<std::string> out;
      for (const Json& o : *it) {
        if (!o.is_string()) return {std::string(common::DESKTOP_PAGE_ORIGIN)};
        out.push_back(o.get<std::string>());
      }
      return out;
    }
  }
  return {std::string(common::DESKTOP_PAGE_ORIGIN)};
}

std::optional<std::string> read_host_token() {
  const fs::path path = token_file_path();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size > 4096)
    return std::nullopt;
  std::string text;
  if (!common::read_state_file(path, text)) return std::nullopt;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!well_formed_token(text)) return std::nullopt;
  return text;
}

std::string ensure_host_token() {
  if (auto t = read_host_token()) return *t;
  const fs::path path = token_file_path();
  common::make_dirs(path.parent_path());
  const std::string token = random_hex(TOKEN_DIGITS);
  // Written whole under a private name, then linked into place: link fails
  // when another host got there first, and both then use that one's token.
  const fs::path tmp = path.string() + "." + std::to_string(::getpid()) + "." + random_hex(8) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  const bool written = ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + path.string());
  }
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return token;
  }
  const int err = errno;
  if (err == EEXIST) {
    if (auto other = read_host_token()) {
      ::unlink(tmp.c_str());
      return *other;
    }
    // A malformed or non-private file: ours replaces it.
    if (::rename(tmp.c_str(), path.c_str()) == 0) return token;
  }
  ::unlink(tmp.c_str());
  throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(err == EEXIST ? errno : err));
}

// ---- the session ---------------------------------------------------------------

LocalCodeSession::LocalCodeSession(LocalCodeSessionOptions options)
    : cwd_(options.cwd.empty() ? "." : options.cwd),
      session_id_(options.session_id.empty() ? random_hex(12) : options.session_id),
      host_(options.host.empty() ? "127.0.0.1" : options.host),
      fixed_port_(options.port > 0 ? options.port : 0),
      origins_(options.origins ? *options.origins : allowed_page_origins()),
      start_limit_(options.start_limit),
      title_(options.title.empty() ? std::string(LOCAL_SESSION_TITLE) : options.title),
      model_(options.model),
      mode_(options.mode) {}

LocalCodeSession::~LocalCodeSession() { close(); }

void LocalCodeSession::connect() {
  {
    std::lock_guard lk(server_mu_);
    if (server_) return;
  }
  try {
    token_ = ensure_host_token();
  } catch (const std::exception&) {
    throw LocalHostError(std::string(LOCAL_START_ERROR));
  }

  socketio::ServerOptions so;
  so.host = host_;
  so.port = fixed_port_;
  // Every HTTP request (handshake, each poll and post, the upgrade) passes
  // the origin test; the Socket.IO connect also needs the token.
  so.max_unjoined = LOCAL_MAX_UNJOINED;
  so.max_unjoined_polling = LOCAL_MAX_UNJOINED_POLLING;
  so.connect_timeout = LOCAL_JOIN_LIMIT;
  so.admit = [this](const socketio::Handshake& h) {
    // The token aside, a page must reach this host by a loopback name: a
    // foreign name that resolves here is a rebinding page.
    if (h.host && !is_loopback_host(*h.host)) return false;
    if (h.origin && std::find(origins_.begin(), origins_.end(), *h.origin) == origins_.end()) return false;
    if (h.auth) return admit_token(*h.auth);
    return true;
  };
  auto server = std::make_shared<socketio::Server>(std::move(so));
  install_handlers(*server);
  {
    // Published before the start, so the first client's greeting finds it.
    std::lock_guard lk(server_mu_);
    server_ = server;
  }

  // The start runs on a thread of its own so that a start that hangs cannot
  // hold the caller beyond the limit; one that fails reports at once.
  struct StartState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, ok = false, abandoned = false;
  };
  auto st = std::make_shared<StartState>();
  std::thread([st, server] {
    bool ok = false;
    try {
      server->start();
      ok = true;
    } catch (...) {
    }
    std::lock_guard lk(st->mu);
    st->done = true;
    st->ok = ok;
    if (st->abandoned && ok) std::thread([server] { server->stop(); }).detach();
    st->cv.notify_all();
  }).detach();
  {
    std::unique_lock lk(st->mu);
    const bool done = st->cv.wait_for(lk, start_limit_, [&] { return st->done; });
    if (!done || !st->ok) {
      st->abandoned = true;
      std::lock_guard slk(server_mu_);
      server_.reset();
      throw LocalHostError(std::string(LOCAL_START_ERROR));
    }
  }
  port_ = server->port();
  running_ = true;
  if (!fixed_port_) {
    // Without the file the desktop page finds no host; the host still serves.
    common::atomic_write(port_file_path(), std::to_string(port_.load()));
  }
}

void LocalCodeSession::close() {
  running_ = false;
  std::shared_ptr<socketio::Server> server;
  {
    std::lock_guard lk(server_mu_);
    server = std::move(server_);
  }
  if (!server) return;
  try {
    // Stopping ends the network thread at once: the pages first get the
    // last events and a disconnect, and a moment to read them.
    const auto clients = server->clients();
    for (const auto& c : clients) server->disconnect(c);
    if (!clients.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server->stop();
  } catch (...) {
  }
  approvals_.refuse_all();
  if (!fixed_port_) {
    try {
      remove_if_holds(port_file_path(), std::to_string(port_.load()));
      remove_if_holds(token_file_path(), token_);
    } catch (...) {
    }
  }
}

bool LocalCodeSession::admit_token(const Json& auth) const {
  const std::optional<std::string> given = string_field(auth, "token");
  if (!given || given->empty()) return false;
  if (!token_.empty() && same_secret(*given, token_)) return true;
  // Another host may have written the file since this one started (the
  // desktop hands its page whatever the file holds now).
  const std::optional<std::string> current = read_host_token();
  return current && same_secret(*given, *current);
}

std::string LocalCodeSession::status() const {
  std::lock_guard lk(history_mu_);
  return status_;
}

Json LocalCodeSession::history_snapshot() const {
  std::lock_guard lk(history_mu_);
  Json out = Json::array();
  for (const Json& e : history_) out.push_back(e);
  return out;
}

// ---- sending --------------------------------------------------------------------

void LocalCodeSession::broadcast(std::string_view event, const Json& data) {
  if (!running_) return;
  std::shared_ptr<socketio::Server> server;
  {
    std::lock_guard lk(server_mu_);
    server = server_;
  }
  if (!server) return;
  try {
    server->broadcast(event, data);
  } catch (...) {
  }
}

void LocalCodeSession::update(const SessionUpdate& f) {
  {
    std::lock_guard lk(history_mu_);
    if (f.status && !f.status->empty()) status_ = *f.status;
    if (f.title) title_ = *f.title;
    if (f.model) model_ = *f.model;
    if (f.mode) mode_ = *f.mode;
  }
  broadcast("code.session.update", update_payload(session_id_, f));
}

void LocalCodeSession::activity(const std::string& kind, const Json& payload) {
  Json body = payload.is_null() ? Json::object() : payload;
  if (is_kept(kind)) {
    std::lock_guard lk(history_mu_);
    history_.push_back(Json{{"kind", kind}, {"payload", body}});
    while (history_.size() > LOCAL_HISTORY_LIMIT) history_.pop_front();
  }
  broadcast("code.activity", Json{{"session_id", session_id_}, {"kind", kind}, {"payload", std::move(body)}});
}

void LocalCodeSession::message(const std::string& role, const std::string& content, const Json& attachments) {
  activity("message", message_payload(role, content, attachments));
}

void LocalCodeSession::history(const Json& items) {
  Json list = items.is_array() ? items : Json::array();
  {
    std::lock_guard lk(history_mu_);
    history_.assign(list.begin(), list.end());
    while (history_.size() > LOCAL_HISTORY_LIMIT) history_.pop_front();
  }
  broadcast("code.session.history", Json{{"session_id", session_id_}, {"items", std::move(list)}});
}

void LocalCodeSession::download_progress(const std::string& model, std::int64_t done, std::int64_t total,
                                         const std::string& state) {
  activity("download_progress", download_progress_payload(model, done, total, state));
}

account::DiffStats LocalCodeSession::push_diff() { return push_diff_of(*this, cwd_); }

bool LocalCodeSession::await_approval(const std::string& action, const std::string& detail,
                                      std::chrono::milliseconds timeout) {
  if (!running_) return false;
  // close() answers every record: a closing host never holds a worker.
  return ask_surfaces(*this, approvals_, action, detail, timeout, [this] { return running_.load(); });
}

// ---- inbound ----------------------------------------------------------------------

void LocalCodeSession::on_prompt(PromptHandler handler) { handlers_.on_prompt(std::move(handler)); }
void LocalCodeSession::on_stop(std::function<void()> handler) { handlers_.on_stop(std::move(handler)); }
void LocalCodeSession::on_create_pr(std::function<void()> handler) { handlers_.on_create_pr(std::move(handler)); }
void LocalCodeSession::on_config(ConfigHandler handler) { handlers_.on_config(std::move(handler)); }
void LocalCodeSession::on_connected(std::function<void()> handler) { handlers_.on_connected(std::move(handler)); }

void LocalCodeSession::greet(const std::string& client) {
  std::shared_ptr<socketio::Server> server;
  {
    std::lock_guard lk(server_mu_);
    server = server_;
  }
  if (!server) return;
  std::string repo, branch;
  try {
    repo = account::repo(cwd_);
    branch = account::branch(cwd_);
  } catch (...) {
  }
  Json hello{{"session_id", session_id_}, {"title", ""}, {"status", ""},   {"model", ""},
             {"mode", ""},                {"offline", true}, {"repo", repo}, {"branch", branch}};
  Json items;
  {
    std::lock_guard lk(history_mu_);
    hello["title"] = title_;
    hello["status"] = status_;
    hello["model"] = model_;
    hello["mode"] = mode_;
    if (!history_.empty()) {
      items = Json::array();
      for (const Json& e : history_) items.push_back(e);
    }
  }
  server->emit(client, "code.session.update", hello);
  if (!items.is_null())
    server->emit(client, "code.session.history", Json{{"session_id", session_id_}, {"items", std::move(items)}});
  run_callback(handlers_.get().connected);
}

void LocalCodeSession::install_handlers(socketio::Server& server) {
  // No session test applies: this host serves one session.
  server.on_connect([this](const std::string& client, const Json&) { greet(client); });
  server.on("code.prompt", [this](const std::string&, const Json& data, const socketio::Ack&) {
    dispatch_prompt(data, handlers_.get().prompt);
  });
  server.on("code.approve", [this](const std::string&, const Json& data, const socketio::Ack&) {
    dispatch_approve(approvals_, data);
  });
  server.on("code.stop", [this](const std::string&, const Json&, const socketio::Ack&) {
    run_callback(handlers_.get().stop);
  });
  server.on("code.create_pr", [this](const std::string&, const Json&, const socketio::Ack&) {
    run_callback(handlers_.get().create_pr);
  });
  server.on("code.config", [this](const std::string&, const Json& data, const socketio::Ack&) {
    dispatch_config(*this, data, handlers_.get().config);
  });
}

}  // namespace kestrove::link
