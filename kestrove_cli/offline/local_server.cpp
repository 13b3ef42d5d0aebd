#include "kestrove_cli/offline/local_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/http.hpp"
#include "common/text.hpp"
#include "kestrove_cli/offline/server_process.hpp"

namespace kestrove::offline {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Servers started during the run, oldest first, for the stop at exit.
struct ExitList {
  std::mutex mu;
  std::vector<std::weak_ptr<LocalServer>> started;

  static ExitList& instance() {
    static ExitList* list = [] {
      auto* l = new ExitList;  // never destroyed: the exit handler uses it
      std::atexit([] { ExitList::instance().stop_all(); });
      return l;
    }();
    return *list;
  }

  void add(const std::shared_ptr<LocalServer>& server) {
    std::lock_guard lock(mu);
    std::erase_if(started, [&](const std::weak_ptr<LocalServer>& w) {
      auto s = w.lock();
      return !s || s == server;
    });
    started.push_back(server);
  }

  // At normal exit: the most recently started first.
  void stop_all() {
    std::vector<std::weak_ptr<LocalServer>> list;
    {
      std::lock_guard lock(mu);
      list.swap(started);
    }
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if (auto server = it->lock()) server->stop();
  }
};

bool debug_output() {
  const char* v = std::getenv("KESTROVE_LOCAL_DEBUG");
  if (!v) return false;
  const std::string_view s(v);
  return s == "1" || s == "true" || s == "yes";
}

std::optional<long long> whole_number(const char* text) {
  if (!text) return std::nullopt;
  std::string_view s = common::trim_view(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

}  // namespace

int default_ctx(const ModelStore& store, std::string_view id) {
  if (auto n = whole_number(std::getenv("KESTROVE_LOCAL_CTX"))) {
    // Beyond an int no model has a window; the server gets the largest one.
    return static_cast<int>(std::clamp<long long>(*n, 2048, 1LL << 30));
  }
  try {
    return store.spec_for(id.empty() ? engine::DEFAULT_LOCAL_MODEL : id).ctx;
  } catch (const std::exception&) {
    return 32768;
  }
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("cannot open a socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("cannot find a free port: ") + std::strerror(err));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// ---- LocalServer ---------------------------------------------------------------------

LocalServer::LocalServer(fs::path model_file_, fs::path binary_, int ctx_,
                         std::optional<fs::path> mmproj_, int port_)
    : model_file(std::move(model_file_)),
      binary(std::move(binary_)),
      ctx(ctx_),
      mmproj(std::move(mmproj_)),
      port(port_ == 0 ? free_port() : port_) {}

LocalServer::~LocalServer() = default;

std::string LocalServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port) + "/v1"; }

std::string LocalServer::model_name() const { return model_file.stem().string(); }

std::vector<std::string> LocalServer::args() const {
  const char* ngl = std::getenv("KESTROVE_LOCAL_NGL");
  std::vector<std::string> out{binary.string(),
                               "--model", model_file.string(),
                               "--host", "127.0.0.1",
                               "--port", std::to_string(port),
                               "--ctx-size", std::to_string(ctx),
                               "-ngl", ngl ? ngl : "999",
                               "--jinja"};
  if (mmproj) {
    out.push_back("--mmproj");
    out.push_back(mmproj->string());
  }
  return out;
}

bool LocalServer::healthy() const {
  try {
    common::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    request.timeout = probe_timeout;
    request.connect_timeout = probe_timeout;
    request.max_body = 1 << 16;
    return common::default_transport().send(request).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

bool LocalServer::running() {
  std::shared_ptr<ServerProcess> proc;
  {
    std::lock_guard lock(mu_);
    proc = proc_;
  }
  return proc && proc->running();
}

bool LocalServer::fresh() {
  std::lock_guard lock(mu_);
  return attempts_ == 0 && !starting_ && !proc_;
}

bool LocalServer::starting() {
  std::lock_guard lock(mu_);
  return starting_;
}

int LocalServer::pid() {
  std::lock_guard lock(mu_);
  return proc_ ? static_cast<int>(proc_->pid()) : -1;
}

LocalServer& LocalServer::start(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (proc_ && proc_->running()) return *this;
      if (!starting_) break;
      // Another thread is starting this very server: its outcome is ours.
      const unsigned seen = attempts_;
      cv_.wait(lock, [&] { return !starting_; });
      if (proc_ && proc_->running()) return *this;
      if (attempts_ != seen && last_failure_) std::rethrow_exception(last_failure_);
    }
    starting_ = true;
  }
  auto finish = [&](std::exception_ptr failure) {
    {
      std::lock_guard lock(mu_);
      starting_ = false;
      ++attempts_;
      last_failure_ = failure;
    }
    cv_.notify_all();
    if (failure) std::rethrow_exception(failure);
  };

  std::shared_ptr<ServerProcess> proc;
  try {
    proc = ServerProcess::spawn(args(), debug_output());
    {
      std::lock_guard lock(mu_);
      proc_ = proc;
    }
    ExitList::instance().add(shared_from_this());
  } catch (...) {
    finish(std::current_exception());
  }

  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!proc->running()) {
      const int code = proc->exit_status().value_or(-1);
      finish(std::make_exception_ptr(std::runtime_error(
          "llama-server exited early (code " + std::to_string(code) +
          "). Re-run with KESTROVE_LOCAL_DEBUG=1 to see why.")));
    }
    if (healthy()) {
      finish(nullptr);
      return *this;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::this_thread::sleep_for(std::max(std::chrono::milliseconds(0), std::min(poll, left)));
  }
  stop();
  finish(std::make_exception_ptr(std::runtime_error(
      "llama-server didn't become healthy within " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s.")));
  return *this;  // not reached: finish throws
}

void LocalServer::stop() {
  std::shared_ptr<ServerProcess> proc;
  {
    std::lock_guard lock(mu_);
    proc.swap(proc_);
  }
  if (!proc) return;
  try {
    proc->terminate(stop_grace);
  } catch (...) {
  }
}

// ---- ServerRegistry ------------------------------------------------------------------

std::shared_ptr<LocalServer> ServerRegistry::start_local_server(std::string_view id,
                                                                const ProgressCb& progress,
                                                                bool require_downloaded,
                                                                std::chrono::milliseconds timeout) {
  const std::string resolved = engine::resolve_alias(id);
  if (!store_.is_downloaded(resolved)) {
    if (require_downloaded) throw std::runtime_error(std::string(NOT_DOWNLOADED));
    store_.ensure_model(resolved, progress);
  }
  const fs::path model = store_.model_path(resolved);
  const std::string key = model.string();
  std::shared_ptr<LocalServer> server;
  {
    std::lock_guard lock(lock_);
    auto it = servers_.find(key);
    // A record just created or being started by another caller is shared:
    // one model never gets two servers.
    if (it != servers_.end() && (it->second->running() || it->second->fresh() ||
                                 it->second->starting())) {
      server = it->second;
    } else {
      const fs::path binary = store_.ensure_server_binary(progress);
      server = std::make_shared<LocalServer>(model, binary, default_ctx(store_, resolved),
                                             store_.mmproj_path(resolved));
      if (configure) configure(*server);
      servers_[key] = server;
    }
  }
  server->start(timeout);
  return server;
}

void ServerRegistry::stop_local_server(std::string_view id) {
  std::shared_ptr<LocalServer> server;
  try {
    const std::string key = store_.model_path(engine::resolve_alias(id)).string();
    std::lock_guard lock(lock_);
    auto it = servers_.find(key);
    if (it == servers_.end()) return;
    server = std::move(it->second);
    servers_.erase(it);
  } catch (...) {
    return;
  }
  server->stop();
}

void ServerRegistry::stop_all() {
  std::map<std::string, std::shared_ptr<LocalServer>> servers;
  {
    std::lock_guard lock(lock_);
    servers.swap(servers_);
  }
  for (auto& [key, server] : servers) server->stop();
}

}  // namespace kestrove::offline
