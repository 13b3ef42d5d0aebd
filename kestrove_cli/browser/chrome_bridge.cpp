#include "kestrove_cli/browser/chrome_bridge.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace kestrove::browser {

namespace fs = std::filesystem;

fs::path default_socket_path() { return common::state_dir() / "chrome.sock"; }

std::string encode_native(const Json& value) {
  const std::string body = common::dump_compact(value);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  out += body;
  return out;
}

namespace {

// Reads exactly n bytes; false when the stream ends or fails first.
bool read_exact(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

std::optional<Json> read_native(int fd) {
  unsigned char head[4];
  if (!read_exact(fd, reinterpret_cast<char*>(head), 4)) return std::nullopt;
  const std::uint32_t n = static_cast<std::uint32_t>(head[0]) | (static_cast<std::uint32_t>(head[1]) << 8) |
                          (static_cast<std::uint32_t>(head[2]) << 16) |
                          (static_cast<std::uint32_t>(head[3]) << 24);
  if (n == 0 || n > MAX_NATIVE_FRAME) return std::nullopt;
  std::string body(n, '\0');
  if (!read_exact(fd, body.data(), n)) return std::nullopt;
  if (!common::is_valid_utf8(body)) return std::nullopt;
  Json value;
  if (!common::try_parse(body, value)) return std::nullopt;
  return value;
}

std::string socket_line(const Json& value) { return common::dump_spaced(value) + "\n"; }

bool write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// ---- the bridge ------------------------------------------------------------------

namespace {

// One accepted host connection; the descriptor closes with the last owner.
struct Conn {
  explicit Conn(int f) : fd(f) {}
  ~Conn() { ::close(fd); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  int fd;
  std::mutex send_mu;  // request lines never interleave
};

// A caller's one-shot wake-up.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  std::optional<Json> reply;
};

}  // namespace

struct ChromeBridge::State {
  int listen_fd = -1;  // the current listener (under conn_mu)
  dev_t sock_dev = 0;  // the socket file it bound (under conn_mu)
  ino_t sock_ino = 0;
  std::atomic<bool> closed{false};
  std::atomic<bool> started{false};

  std::mutex conn_mu;  // the current connection, every open one, the listener
  std::shared_ptr<Conn> conn;
  std::vector<std::weak_ptr<Conn>> all;
  std::condition_variable conn_cv;

  std::mutex mu;  // next id and the waiting table
  long long next_id = 1;
  std::map<long long, std::shared_ptr<Waiter>> waiting;

  std::shared_ptr<Conn> current() {
    std::lock_guard lock(conn_mu);
    return conn;
  }

  // A reply is handed to the caller that waits for its number; one that
  // nobody waits for any more is dropped.
  void on_message(const std::string& line) {
    if (!common::is_valid_utf8(line)) return;
    Json v;
    if (!common::try_parse(line, v) || !v.is_object()) return;
    auto it = v.find("id");
    if (it == v.end() || !it->is_number_integer()) return;
    const long long id = it->get<long long>();
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mu);
      auto found = waiting.find(id);
      if (found == waiting.end()) return;
      w = found->second;
    }
    {
      std::lock_guard lock(w->mu);
      w->reply = std::move(v);
      w->fired = true;
    }
    w->cv.notify_all();
  }

  static void recv_loop(std::shared_ptr<State> self, std::shared_ptr<Conn> c) {
    std::string buf;
    char chunk[65536];
    while (!self->closed.load()) {
      ssize_t r = ::recv(c->fd, chunk, sizeof chunk, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(r));
      std::size_t start = 0;
      for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = buf.substr(start, nl - start);
        if (line.find_first_not_of(" \t\r\n\f\v") != std::string::npos) self->on_message(line);
      }
      buf.erase(0, start);
      if (buf.size() > MAX_SOCKET_LINE) break;  // a peer that never ends its line
    }
    std::lock_guard lock(self->conn_mu);
    if (self->conn == c) {
      self->conn.reset();
      self->conn_cv.notify_all();
    }
  }

  // One listener's loop; a listener replaced by a new bind ends here too.
  static void accept_loop(std::shared_ptr<State> self, int listen_fd) {
    while (!self->closed.load()) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      // Only this user's processes may drive the browser.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        ::close(fd);
        continue;
      }
      auto c = std::make_shared<Conn>(fd);
      {
        std::lock_guard lock(self->conn_mu);
        if (self->closed.load()) break;
        self->conn = c;
        std::erase_if(self->all, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
        self->all.push_back(c);
      }
      self->conn_cv.notify_all();
      std::thread(recv_loop, self, c).detach();
    }
    std::lock_guard lock(self->conn_mu);
    ::close(listen_fd);
    if (self->listen_fd == listen_fd) self->listen_fd = -1;
  }
};

namespace {

// A private listening socket bound at path (a file already there is
// removed first); its descriptor and the identity of the file it made.
struct Listener {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

Listener bind_listener(const fs::path& socket_path) {
  std::error_code ec;
  common::make_dirs(socket_path.parent_path());
  // A file left behind is replaced; a directory in its place is not ours to
  // remove, and is named as the cause rather than as an address in use.
  struct stat in_place {};
  if (::lstat(socket_path.c_str(), &in_place) == 0 && S_ISDIR(in_place.st_mode))
    throw std::system_error(EEXIST, std::generic_category(),
                            "bind " + socket_path.string() + " (a directory is in its place)");
  fs::remove(socket_path, ec);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  if (path.size() >= sizeof addr.sun_path)
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "bind " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "bind " + path);
  }
  // The folder is the user's own (0700); the file itself is made private
  // before anyone is accepted, and peers are checked by their credentials.
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, 1) != 0) {
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "listen " + path);
  }
  Listener l;
  l.fd = fd;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    l.dev = st.st_dev;
    l.ino = st.st_ino;
  }
  return l;
}

}  // namespace

ChromeBridge::ChromeBridge(fs::path socket_path)
    : socket_path_(std::move(socket_path)), state_(std::make_shared<State>()) {}

ChromeBridge::~ChromeBridge() {
  if (state_->started.load() && !state_->closed.load()) close();
}

void ChromeBridge::start() {
  const Listener l = bind_listener(socket_path_);
  {
    std::lock_guard lock(state_->conn_mu);
    state_->listen_fd = l.fd;
    state_->sock_dev = l.dev;
    state_->sock_ino = l.ino;
  }
  state_->started.store(true);
  std::thread(State::accept_loop, state_, l.fd).detach();
}

bool ChromeBridge::owns_socket_file() const {
  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  std::lock_guard lock(state_->conn_mu);
  return state_->listen_fd >= 0 && st.st_dev == state_->sock_dev && st.st_ino == state_->sock_ino;
}

void ChromeBridge::ensure_listening() {
  if (!state_->started.load() || state_->closed.load() || owns_socket_file()) return;
  const Listener l = bind_listener(socket_path_);
  int old = -1;
  {
    std::lock_guard lock(state_->conn_mu);
    if (state_->closed.load()) {
      ::close(l.fd);
      return;
    }
    old = state_->listen_fd;
    state_->listen_fd = l.fd;
    state_->sock_dev = l.dev;
    state_->sock_ino = l.ino;
    // Wakes the old listener's accept; its loop closes it.
    if (old >= 0) ::shutdown(old, SHUT_RDWR);
  }
  std::thread(State::accept_loop, state_, l.fd).detach();
}

bool ChromeBridge::connected() const { return state_->current() != nullptr; }

bool ChromeBridge::wait_connected(double timeout_seconds) {
  std::unique_lock lock(state_->conn_mu);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
  return state_->conn_cv.wait_until(lock, deadline, [&] { return state_->conn != nullptr; });
}

Json ChromeBridge::call(const std::string& tool, const Json& args, double timeout_seconds) {
  std::shared_ptr<Conn> c = state_->current();
  if (!c) throw ChromeBridgeError(std::string(NOT_CONNECTED_TEXT));
  auto w = std::make_shared<Waiter>();
  long long id = 0;
  {
    std::lock_guard lock(state_->mu);
    id = state_->next_id++;
    state_->waiting[id] = w;
  }
  auto forget = [&] {
    std::lock_guard lock(state_->mu);
    state_->waiting.erase(id);
  };
  Json request = Json::object();
  request["id"] = id;
  request["tool"] = tool;
  request["args"] = args.is_null() ? Json::object() : args;
  const std::string line = socket_line(request);
  bool sent = false;
  int err = 0;
  {
    std::lock_guard lock(c->send_mu);
    sent = write_all(c->fd, line);
    err = errno;
  }
  if (!sent) {
    forget();
    throw ChromeBridgeError("send failed: " + std::string(std::strerror(err)));
  }
  std::unique_lock lock(w->mu);
  bool fired = w->cv.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout_seconds)),
                              [&] { return w->fired; });
  std::optional<Json> reply = std::move(w->reply);
  lock.unlock();
  forget();
  if (!fired)
    throw ChromeBridgeError("Chrome tool '" + tool + "' timed out after " +
                            std::to_string(static_cast<long long>(timeout_seconds)) + "s");
  if (!reply) return Json{{"ok", false}, {"error", "no result"}};
  return *reply;
}

Json ChromeBridge::call(const std::string& tool) { return call(tool, Json::object()); }

void ChromeBridge::close() {
  // Only this bridge's own file goes: a newer bridge may listen there now.
  const bool own_file = owns_socket_file();
  state_->closed.store(true);
  {
    // Shutting down wakes the blocked accept and receive calls; the threads
    // close their own descriptors, so no number is reused under them.
    std::lock_guard lock(state_->conn_mu);
    state_->conn.reset();
    for (auto& weak : state_->all)
      if (auto c = weak.lock()) ::shutdown(c->fd, SHUT_RDWR);
    state_->all.clear();
    if (state_->listen_fd >= 0) ::shutdown(state_->listen_fd, SHUT_RDWR);
    state_->conn_cv.notify_all();
  }
  std::error_code ec;
  if (own_file) fs::remove(socket_path_, ec);
}

}  // namespace kestrove::browser
