#pragma once
// The extension's side of the bridge socket for tests: a host connection
// that answers each request line through a handler and records what it got.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"

namespace kestrove::browser::testing {

using Json = nlohmann::ordered_json;

/// A connected Unix socket to path, or -1.
inline int connect_unix(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_text(int fd, const std::string& text) {
  (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

/// One line of fd (without its line feed), or nothing at the end.
inline std::optional<std::string> read_line(int fd, std::string& buf) {
  for (;;) {
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    char chunk[4096];
    ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
    if (r <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(r));
  }
}

/// Waits until pred holds or timeout passes; whether it holds.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

/// The extension seen through a host: connects to the bridge socket and
/// answers every request with handler(request) (a reply object without the
/// id; nullopt sends nothing). The requests received are kept.
class FakeExtension {
 public:
  using Handler = std::function<std::optional<Json>(const Json& request)>;

  FakeExtension(const std::filesystem::path& socket, Handler handler) : handler_(std::move(handler)) {
    fd_ = connect_unix(socket);
    if (fd_ >= 0) thread_ = std::thread([this] { loop(); });
  }
  ~FakeExtension() { disconnect(); }
  FakeExtension(const FakeExtension&) = delete;
  FakeExtension& operator=(const FakeExtension&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  /// Ends the connection as a host that exits would.
  void disconnect() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::vector<Json> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  /// The tools asked for, in order.
  std::vector<std::string> tools() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.value("tool", ""));
    return out;
  }

 private:
  void loop() {
    std::string buf;
    while (auto line = read_line(fd_, buf)) {
      Json req;
      if (!common::try_parse(*line, req)) continue;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      std::optional<Json> reply = handler_(req);
      if (!reply) continue;
      Json out = Json::object();
      out["id"] = req["id"];
      for (auto& [k, v] : reply->items()) out[k] = v;
      send_text(fd_, common::dump_spaced(out) + "\n");
    }
  }

  Handler handler_;
  int fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Json> requests_;
};

/// A reply {ok: true, result}.
inline Json ok_reply(Json result = Json::object()) { return {{"ok", true}, {"result", std::move(result)}}; }

}  // namespace kestrove::browser::testing
