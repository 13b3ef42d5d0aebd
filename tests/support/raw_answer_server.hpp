#pragma once
// A loopback HTTP server that answers with bytes given verbatim, so a test
// can cut, stall or break an answer at any byte, framing included. Each
// request gets the next answer (the last one again once they run out); after
// its bytes the connection is closed, held open and silent until the server
// ends, or kept for the client's next request. Test-only; its own thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrove::testing {

class RawAnswerServer {
 public:
  struct Answer {
    std::string bytes;
    bool close = true;  // false: stay silent with the connection open
    bool keep = false;  // the connection serves the client's next request (close is not read)
  };

  explicit RawAnswerServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] { run(); });
  }
  ~RawAnswerServer() {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    for (int c2 : held_) ::close(c2);
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  RawAnswerServer(const RawAnswerServer&) = delete;
  RawAnswerServer& operator=(const RawAnswerServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// Requests answered so far.
  int requests() const { return requests_.load(); }

 private:
  void run() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
    }
  }

  // Answers the requests of one connection until an answer ends it.
  void serve(int c) {
    for (;;) {
      if (!read_request(c)) {
        ::close(c);
        return;
      }
      const Answer& a = answers_[std::min<std::size_t>(requests_, answers_.size() - 1)];
      ++requests_;
      std::string_view left = a.bytes;
      while (!left.empty()) {
        const ssize_t n = ::send(c, left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
      if (a.keep) continue;
      if (a.close) ::close(c);
      else held_.push_back(c);
      return;
    }
  }

  // Reads the head and a body of its Content-Length; false when the client went.
  bool read_request(int c) {
    std::string in;
    char buf[65536];
    std::size_t body_at = std::string::npos, want = 0;
    for (;;) {
      if (body_at != std::string::npos && in.size() >= body_at + want) return true;
      pollfd p[2] = {{c, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, 5000) <= 0 || p[1].revents) return false;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      if (body_at == std::string::npos) {
        const std::size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        body_at = end + 4;
        std::string head = in.substr(0, end);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const std::size_t cl = head.find("content-length:");
        if (cl != std::string::npos) want = std::strtoull(head.c_str() + cl + 15, nullptr, 10);
      }
    }
  }

  std::vector<Answer> answers_;
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> requests_{0};
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace kestrove::testing
