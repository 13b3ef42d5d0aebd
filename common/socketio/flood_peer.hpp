#pragma once
// Test and benchmark support (header only): tokenless floods against a
// Socket.IO server on 127.0.0.1, and a page that joins with its token
// meanwhile, timed. A flood is raw connections that never join, of one kind
// or several, opened all at once before the page comes, and optionally more
// still arriving while it does.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/socketio/client.hpp"

namespace kestrove::socketio::testing {

enum class FloodKind {
  polling,       // a whole polling handshake, answered, then the connection idles
  websocket,     // a whole WebSocket upgrade, opened, never joining
  slowloris,     // a request header sent a byte at a time, never finished
  half_headers,  // half a request header, then silence
  mixed,         // the four in turn
};

inline const char* flood_kind_name(FloodKind k) {
  switch (k) {
    case FloodKind::polling: return "polling handshakes";
    case FloodKind::websocket: return "websockets never joining";
    case FloodKind::slowloris: return "slowloris";
    case FloodKind::half_headers: return "half headers";
    case FloodKind::mixed: return "mixed";
  }
  return "?";
}

/// Raises the soft limit of open descriptors as far as wanted (within the
/// hard limit); returns the limit then in force.
inline std::size_t raise_descriptor_limit(std::size_t wanted) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < wanted) {
    r.rlim_cur = std::min<rlim_t>(wanted, r.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &r);
    ::getrlimit(RLIMIT_NOFILE, &r);
  }
  return static_cast<std::size_t>(r.rlim_cur);
}

/// A connection to 127.0.0.1:port that has sent bytes; -1 when the server's
/// queue did not take it within a moment.
inline int open_connection(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return fd;
}

class Flood {
 public:
  /// Opens `at_once` connections of `kind` to 127.0.0.1:port, each sending
  /// its bytes, before returning; with `per_second` above 0, a thread goes
  /// on opening about that many more a second until the flood ends (the
  /// oldest of them closed beyond `keep_arriving`). Slowloris connections
  /// send one more header byte every 200 ms.
  Flood(int port, FloodKind kind, std::size_t at_once, int per_second = 0, std::size_t keep_arriving = 1000)
      : port_(port), kind_(kind), keep_(keep_arriving) {
    for (std::size_t i = 0; i < at_once; ++i) open_one(fds_);
    threads_.emplace_back([this] { trickle(); });
    if (per_second > 0) threads_.emplace_back([this, per_second] { arrive(per_second); });
  }
  ~Flood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::close(fd);
    for (int fd : arriving_) ::close(fd);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  /// Connections opened so far.
  std::size_t opened() const { return opened_; }
  /// The connections opened at once.
  std::vector<int> fds() {
    std::lock_guard lk(mu_);
    return fds_;
  }

 private:
  std::string request(FloodKind k) const {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    switch (k) {
      case FloodKind::polling:
        return "GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\n" + host + "Connection: keep-alive\r\n\r\n";
      case FloodKind::websocket:
        return "GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\n" + host +
               "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n";
      case FloodKind::slowloris:
        return "GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\n" + host + "X-Wait: ";
      case FloodKind::half_headers:
        return "GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\n" + host + "Accept: */";
      case FloodKind::mixed:
        break;
    }
    return "";
  }

  void open_one(std::vector<int>& into) {
    FloodKind k = kind_;
    if (k == FloodKind::mixed) k = static_cast<FloodKind>(opened_ % 4);
    const int fd = open_connection(port_, request(k));
    if (fd < 0) return;
    ++opened_;
    std::lock_guard lk(mu_);
    into.push_back(fd);
    if (k == FloodKind::slowloris) slow_.push_back(fd);
  }

  void trickle() {
    while (!stop_) {
      for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lk(mu_);
      for (int fd : slow_) (void)::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }

  void arrive(int per_second) {
    const auto gap = std::chrono::microseconds(1000000 / per_second);
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      open_one(arriving_);
      std::lock_guard lk(mu_);
      while (arriving_.size() > keep_) {
        const int old = arriving_.front();
        arriving_.erase(arriving_.begin());
        std::erase(slow_, old);
        ::close(old);
      }
      next += gap;
      if (next > std::chrono::steady_clock::now()) std::this_thread::sleep_until(next);
      else next = std::chrono::steady_clock::now();
    }
  }

  const int port_;
  const FloodKind kind_;
  const std::size_t keep_;
  std::mutex mu_;
  std::vector<int> fds_, arriving_, slow_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::vector<std::thread> threads_;
};

/// A page that joined, and how long it took from its first try.
struct JoinedPage {
  std::unique_ptr<Client> page;
  std::chrono::milliseconds took{0};
};

/// A page presenting `token` joins the server at port over the transports
/// given, trying again (as a page does) while `limit` lasts; nullopt when it
/// did not get in within it.
inline std::optional<JoinedPage> join_page(int port, const std::string& token, std::vector<Transport> transports,
                                           std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  const auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  while (since() < limit) {
    ClientOptions o;
    o.url = "http://127.0.0.1:" + std::to_string(port);
    o.transports = transports;
    o.auth = [token] { return Json{{"token", token}}; };
    o.reconnection = false;
    o.connect_timeout = limit - since();
    auto page = std::make_unique<Client>(o);
    try {
      page->connect();
      return JoinedPage{std::move(page), since()};
    } catch (const ConnectError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return std::nullopt;
}

}  // namespace kestrove::socketio::testing
