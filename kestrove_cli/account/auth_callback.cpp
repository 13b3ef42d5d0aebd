#include "kestrove_cli/account/auth_callback.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/url.hpp"
#include "kestrove_cli/engine/errors.hpp"

namespace kestrove::account {

namespace {

constexpr const char* PAGE_HEAD = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Kestrove CLI — sign-in</title>
<style>
  :root { --bg: #f4f5f2; --card: #ffffff; --text: #1d211f; --muted: #5c635f; --line: #e2e5e0; --code: #eef0ec; }
  @media (prefers-color-scheme: dark) {
    :root { --bg: #121513; --card: #1b1f1d; --text: #e9ece9; --muted: #a2aaa5; --line: #2c322f; --code: #262b28; }
  }
  * { box-sizing: border-box; }
  html, body { margin: 0; height: 100%; }
  body { display: flex; align-items: center; justify-content: center; padding: 24px;
         background: var(--bg); color: var(--text);
         font: 15px/1.5 -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif; }
  .card { width: 100%; max-width: 420px; padding: 36px 32px 24px; text-align: center;
          background: var(--card); border: 1px solid var(--line); border-radius: 16px;
          box-shadow: 0 8px 30px rgba(0, 0, 0, 0.08); }
  .logo { display: block; margin: 0 auto 20px; }
  .badge { display: inline-flex; align-items: center; justify-content: center; width: 44px; height: 44px;
           border-radius: 50%; color: #ffffff; font-size: 22px; font-weight: 700; margin-bottom: 12px; }
  h1 { font-size: 20px; margin: 0 0 8px; }
  p { margin: 0 0 24px; color: var(--muted); }
  code { padding: 1px 6px; border-radius: 6px; background: var(--code); color: var(--text);
         font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; font-size: 13px; }
  footer { padding-top: 14px; border-top: 1px solid var(--line); font-size: 12px; color: var(--muted); }
</style>
</head>
<body>
<main class="card">
<svg class="logo" width="52" height="52" viewBox="0 0 52 52" xmlns="http://www.w3.org/2000/svg" aria-label="Kestrove">
  <rect width="52" height="52" rx="12" fill="#1B4D3E"/>
  <path d="M17 13v26M17 27l14-14M22 22l11 17" stroke="#ffffff" stroke-width="4.5" stroke-linecap="round" stroke-linejoin="round" fill="none"/>
  <circle cx="37" cy="14" r="3" fill="#9fd3b8"/>
</svg>
)html";

constexpr const char* PAGE_OK = R"html(<div class="badge" style="background:#1B4D3E">✓</div>
<h1>You're signed in</h1>
<p>Kestrove CLI is ready. You can close this tab and return to your terminal.</p>
)html";

constexpr const char* PAGE_FAILED = R"html(<div class="badge" style="background:#b23b2e">✕</div>
<h1>Sign-in didn't complete</h1>
<p>Something went wrong. Head back to your terminal and run <code>kestrove login</code> again.</p>
)html";

constexpr const char* PAGE_TAIL = R"html(<footer>Kestrove CLI</footer>
</main>
</body>
</html>
)html";

}  // namespace

std::string confirmation_page(bool signed_in) {
  return std::string(PAGE_HEAD) + (signed_in ? PAGE_OK : PAGE_FAILED) + PAGE_TAIL;
}

// The listener serves one kind of request, so it speaks just enough HTTP/1.1
// itself: a general server library would be loaded (and initialise its TLS
// stack) at every start of the program for this one page.
namespace {

// Bytes of a request's head (request line and headers) past which it is
// refused; a browser's callback request is a few kilobytes.
constexpr std::size_t kMaxHead = 64 * 1024;
// A connection that does not complete its request (or its close) within this
// time is dropped, so an idle keep-alive cannot hold the listener.
constexpr auto kConnectionTime = std::chrono::seconds(5);
// Connections served at once; more wait in the listen queue.
constexpr std::size_t kMaxConnections = 32;

struct Connection {
  int fd = -1;
  std::chrono::steady_clock::time_point deadline;
  std::string in;       // the request head read so far
  std::string out;      // the answer not yet written
  bool closing = false; // answered; reading the rest until the peer closes
};

std::string answer(int status, const std::string& body) {
  std::string out = status == 200 ? "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                    : status == 404 ? "HTTP/1.1 404 Not Found\r\n"
                                    : "HTTP/1.1 400 Bad Request\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace

struct CallbackServer::Impl {
  int listen_fd = -1;
  int wake_fd = -1;  // eventfd: stop() wakes the serving thread
  int port = -1;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<CallbackParams> result;  // guarded by mu

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // The answer to one complete request head.
  std::string respond(std::string_view head) {
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return answer(400, "");
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::size_t q = target.find('?');
    // Only a real GET of the callback path counts; HEAD and the rest do not.
    if (method != "GET" || target.substr(0, q) != "/callback") return answer(404, "");
    CallbackParams params;
    if (q != std::string_view::npos)
      for (auto& [name, value] : common::parse_query(target.substr(q + 1)))
        params.emplace(std::move(name), std::move(value));  // first value wins
    {
      std::lock_guard lock(mu);
      if (result) return answer(404, "");
      result = params;
    }
    cv.notify_all();
    const auto code = params.find("code");
    return answer(200, confirmation_page(code != params.end() && !code->second.empty()));
  }

  // Reads what is there; false when the connection is done with.
  bool on_readable(Connection& c) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (c.closing) continue;  // the rest of a request already answered
        c.in.append(buf, static_cast<std::size_t>(n));
        const std::size_t end = c.in.find("\r\n\r\n");
        if (end != std::string::npos) {
          c.out = respond(std::string_view(c.in).substr(0, end));
          c.closing = true;
          c.in.clear();
        } else if (c.in.size() > kMaxHead) {
          c.out = answer(400, "");
          c.closing = true;
          c.in.clear();
        }
        continue;
      }
      if (n == 0) return !c.out.empty() && c.closing ? true : false;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
  }

  // Writes what it can; false when the connection failed.
  bool on_writable(Connection& c) {
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
    }
    // Answered: no more to say, but the peer's unread bytes are read and
    // dropped until it closes, so that closing early cannot reset the
    // connection before the answer is read.
    ::shutdown(c.fd, SHUT_WR);
    return true;
  }

  void serve() {
    std::list<Connection> conns;
    std::vector<pollfd> fds;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->fd < 0 || now >= it->deadline) {
          if (it->fd >= 0) ::close(it->fd);
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      fds.clear();
      fds.push_back({wake_fd, POLLIN, 0});
      fds.push_back({listen_fd, static_cast<short>(conns.size() < kMaxConnections ? POLLIN : 0), 0});
      auto next_deadline = now + kConnectionTime;
      for (const auto& c : conns) {
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        next_deadline = std::min(next_deadline, c.deadline);
      }
      const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next_deadline - now).count() + 1;
      const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(wait_ms));
      if (rc < 0 && errno != EINTR) break;
      if (rc <= 0) continue;
      if (fds[0].revents) break;  // stop()
      std::size_t i = 2;
      for (auto& c : conns) {
        const short ev = fds[i++].revents;
        if (!ev) continue;
        bool keep = true;
        if (ev & (POLLIN | POLLHUP | POLLERR)) keep = on_readable(c);
        if (keep && !c.out.empty()) keep = on_writable(c);
        if (keep && (ev & (POLLHUP | POLLERR)) && c.out.empty()) keep = false;
        if (!keep) {
          ::close(c.fd);
          c.fd = -1;
        }
      }
      if (fds[1].revents & POLLIN) {
        for (;;) {
          const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          Connection c;
          c.fd = fd;
          c.deadline = std::chrono::steady_clock::now() + kConnectionTime;
          conns.push_back(std::move(c));
          if (conns.size() >= kMaxConnections) break;
        }
      }
    }
    for (auto& c : conns)
      if (c.fd >= 0) ::close(c.fd);
  }
};

CallbackServer::CallbackServer() : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  const auto fail = [] {
    throw engine::AuthError("Could not open a local port for the browser sign-in.");
  };
  impl.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  impl.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl.listen_fd < 0 || impl.wake_fd < 0) fail();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // the system chooses
  socklen_t len = sizeof addr;
  if (::bind(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl.listen_fd, 16) != 0 ||
      ::getsockname(impl.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fail();
  impl.port = ntohs(addr.sin_port);
  impl.thread = std::thread([&impl] { impl.serve(); });
}

CallbackServer::~CallbackServer() { stop(); }

int CallbackServer::port() const { return impl_->port; }

std::string CallbackServer::redirect_uri() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/callback";
}

std::optional<CallbackParams> CallbackServer::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [this] { return impl_->result.has_value(); });
  return impl_->result;
}

void CallbackServer::stop() {
  if (!impl_->thread.joinable()) return;
  const std::uint64_t one = 1;
  while (::write(impl_->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  impl_->thread.join();
  // Closing the listener now makes later connections fail at once.
  ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
}

}  // namespace kestrove::account
