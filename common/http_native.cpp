// The program's own HTTP/1.1 client: plain sockets for http, the TLS module
// (see socketio/tls_module.hpp) for https. A headless task that talks to
// its model server over it loads neither libcurl (whose ~30 libraries the
// loader binds in full at the first request) nor, for plain http, OpenSSL.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/http.hpp"
#include "common/http_wire.hpp"
#include "common/module.hpp"
#include "common/socketio/tls_module.hpp"
#include "common/text.hpp"

namespace kestrove::common {
namespace {

namespace tm = socketio::tls_module;
using Clock = std::chrono::steady_clock;
using Kind = NetworkError::Kind;

// How often a stream wakes up to look at the cancel flag and the idle clock.
constexpr int POLL_MS = 50;
// Error bodies of a stream are kept up to this size when the request sets no
// max_body; the rest is read and dropped.
constexpr std::size_t ERROR_BODY_KEEP = 1 << 20;
// A redirect's own body is read (so the connection can be used again) up to
// this size; a longer one closes the connection instead.
constexpr std::size_t REDIRECT_BODY_KEEP = 64 * 1024;
constexpr int MAX_REDIRECTS = 10;
// Idle connections kept per origin, and for how long.
constexpr std::size_t POOL_PER_ORIGIN = 4;
constexpr auto POOL_MAX_IDLE = std::chrono::seconds(100);

std::string errno_text(int e) { return std::strerror(e); }

// ---------------------------------------------------------------------------
// TLS through the module: the copy linked into this program (tests, the
// desktop program), else the one installed beside it.

tm::Library* tls_library() {
  static std::mutex mu;
  static bool tried = false;
  static tm::Library* lib = nullptr;
  std::lock_guard lock(mu);
  if (tried) return lib;
  tried = true;
  tm::EntryFn entry = &kestrove_tls_library;
  if (!entry) {
    try {
      entry = reinterpret_cast<tm::EntryFn>(module_symbol("tls", tm::ENTRY));
    } catch (const ModuleError&) {
      return nullptr;
    }
  }
  lib = entry(tm::VERSION);
  return lib;
}

struct TlsContext {
  explicit TlsContext(tm::Context* c) : ctx(c) {}
  ~TlsContext() { ctx->destroy(); }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  tm::Context* ctx;
};

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The trusted authorities: the system's, or SSL_CERT_FILE / SSL_CERT_DIR as
// they are at this request (a change makes a new context).
std::shared_ptr<TlsContext> tls_context(const std::string& trust) {
  static std::mutex mu;
  static std::string made_for;
  static std::shared_ptr<TlsContext> current;
  std::lock_guard lock(mu);
  if (current && made_for == trust) return current;
  tm::Library* lib = tls_library();
  if (!lib) throw NetworkError(Kind::tls, "TLS is not available: the TLS module could not be loaded");
  tm::Error error;
  tm::Context* ctx = lib->client_context(error);
  if (!ctx) throw NetworkError(Kind::tls, std::string("TLS set-up failed: ") + error.text);
  current = std::make_shared<TlsContext>(ctx);
  made_for = trust;
  return current;
}

std::string trust_key() { return env_or_empty("SSL_CERT_FILE") + '\n' + env_or_empty("SSL_CERT_DIR"); }

// ---------------------------------------------------------------------------
// One call's clocks: the whole-request deadline (send), the connect phase's
// deadline, and for streams the cancel flag and the idle clock, looked at
// every POLL_MS while waiting.

struct Call {
  const HttpRequest& request;
  bool streaming;
  const std::function<bool()>* should_cancel;
  Clock::time_point start = Clock::now();
  Clock::time_point last_activity = start;
  std::optional<Clock::time_point> phase_deadline;  // connecting

  Call(const HttpRequest& r, bool s, const std::function<bool()>* c) : request(r), streaming(s), should_cancel(c) {}

  bool cancelled() const { return should_cancel && *should_cancel && (*should_cancel)(); }

  // Throws when a limit has run out or the caller cancelled; else the time
  // to wait before looking again (-1: no limit).
  int check() {
    const auto now = Clock::now();
    auto left = std::chrono::milliseconds::max();
    if (phase_deadline) {
      if (now >= *phase_deadline)
        throw NetworkError(Kind::timeout, "connection timed out after " +
                                              std::to_string(request.connect_timeout.count()) + " ms");
      left = std::chrono::duration_cast<std::chrono::milliseconds>(*phase_deadline - now) + std::chrono::milliseconds(1);
    }
    if (!streaming && request.timeout.count() > 0) {
      const auto deadline = start + request.timeout;
      if (now >= deadline)
        throw NetworkError(Kind::timeout, "timed out after " + std::to_string(request.timeout.count()) + " ms");
      left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                std::chrono::milliseconds(1));
    }
    if (streaming) {
      if (cancelled()) throw NetworkError(Kind::cancelled, "request cancelled");
      if (request.idle_timeout.count() > 0 && now - last_activity >= request.idle_timeout)
        throw NetworkError(Kind::timeout, "timed out: no data received for " +
                                              std::to_string(request.idle_timeout.count()) + " ms");
      left = std::min(left, std::chrono::milliseconds(POLL_MS));
    }
    return left == std::chrono::milliseconds::max() ? -1 : static_cast<int>(left.count());
  }

  // Waits until fd is ready for events.
  void wait(int fd, short events) {
    for (;;) {
      const int ms = check();
      pollfd p{fd, events, 0};
      const int r = ::poll(&p, 1, ms);
      if (r > 0) return;
      if (r < 0 && errno != EINTR) throw NetworkError(Kind::other, "poll failed: " + errno_text(errno));
    }
  }
};

// ---------------------------------------------------------------------------
// Name look-up: numeric addresses and names in the hosts file answer at
// once; anything else is looked up on a thread of its own so the connect
// time-out and the cancel flag still hold while the resolver is slow.

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  ~Lookup() {
    if (result) ::freeaddrinfo(result);
  }
};

std::shared_ptr<Lookup> resolve(const std::string& host, int port, Call& call) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  const std::string service = std::to_string(port);
  auto lookup = std::make_shared<Lookup>();
  unsigned char buf[16];
  const bool numeric = ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
  if (numeric || host == "localhost") {
    if (numeric) hints.ai_flags = AI_NUMERICHOST;
    lookup->rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &lookup->result);
    lookup->done = true;
  } else {
    std::thread([lookup, host, service, hints] {
      addrinfo* res = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
      std::lock_guard lock(lookup->mu);
      lookup->rc = rc;
      lookup->result = res;
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mu);
    while (!lookup->done) {
      lock.unlock();
      const int ms = call.check();
      lock.lock();
      if (ms < 0) lookup->cv.wait(lock, [&] { return lookup->done; });
      else lookup->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return lookup->done; });
    }
  }
  if (lookup->rc != 0 || !lookup->result) throw NetworkError(Kind::resolve, "could not resolve host: " + host);
  return lookup;
}

// ---------------------------------------------------------------------------
// A connection: a socket, with a TLS session over it for https.

class Conn {
 public:
  Conn(int fd, std::string origin) : fd_(fd), origin_(std::move(origin)) {}
  ~Conn() {
    if (tls_) tls_->destroy();
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const std::string& origin() const { return origin_; }
  Clock::time_point idle_since;
  /// How long the connection may sit idle and still be used again.
  Clock::duration keep_for = POOL_MAX_IDLE;
  /// Bytes handed to the kernel so far on this connection.
  std::size_t sent() const { return sent_; }

  void start_tls(const std::string& host, std::shared_ptr<TlsContext> ctx, Call& call) {
    ctx_ = std::move(ctx);
    tm::Error error;
    tls_ = ctx_->ctx->open(host.c_str(), error);
    if (!tls_) throw NetworkError(Kind::tls, std::string("TLS set-up failed: ") + error.text);
    for (;;) {
      const tm::Want w = tls_->handshake();
      flush(call);
      if (w == tm::Want::done) return;
      if (w == tm::Want::output) continue;
      if (w == tm::Want::input) {
        if (!pull(call)) throw NetworkError(Kind::tls, "TLS handshake with " + host + " failed: the server closed the connection");
        continue;
      }
      if (w == tm::Want::eof) throw NetworkError(Kind::tls, "TLS handshake with " + host + " failed: the server ended the session");
      throw NetworkError(tls_->failure() == tm::Failure::certificate ? Kind::certificate : Kind::tls,
                         "TLS handshake with " + host + " failed: " + failure_text());
    }
  }

  void write_all(std::string_view data, Call& call) {
    if (!tls_) {
      raw_write(data, call);
      return;
    }
    while (!data.empty()) {
      std::size_t put = 0;
      const tm::Want w = tls_->write(data.data(), data.size(), put);
      flush(call);
      if (w == tm::Want::done) {
        data.remove_prefix(put);
      } else if (w == tm::Want::input) {
        if (!pull(call)) throw NetworkError(Kind::dropped, "connection dropped: the server closed the connection");
      } else if (w == tm::Want::eof) {
        throw NetworkError(Kind::dropped, "connection dropped: the server ended the TLS session");
      } else if (w == tm::Want::failed) {
        throw NetworkError(Kind::protocol, "TLS failure: " + failure_text());
      }
    }
  }

  // Reads some bytes; 0 at the end of the connection.
  std::size_t read_some(char* buf, std::size_t size, Call& call) {
    if (!tls_) return raw_read(buf, size, call);
    for (;;) {
      std::size_t got = 0;
      const tm::Want w = tls_->read(buf, size, got);
      if (tls_->pending_output()) flush(call);
      if (w == tm::Want::done) return got;
      if (w == tm::Want::eof) return 0;
      if (w == tm::Want::input) {
        if (!pull(call)) return 0;  // closed without the closing alert: read as the end
        continue;
      }
      if (w == tm::Want::failed) throw NetworkError(Kind::dropped, "connection dropped: TLS failure: " + failure_text());
    }
  }

  // An idle connection is still usable when the server has neither closed it
  // nor sent anything but TLS session messages since.
  bool still_usable() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return true;
    if (!tls_) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    tls_->put_input(buf, static_cast<std::size_t>(n));
    std::size_t got = 0;
    char one;
    return tls_->read(&one, 1, got) == tm::Want::input && got == 0 && tls_->pending_output() == 0;
  }

 private:
  std::string failure_text() const {
    return tls_->failure() == tm::Failure::certificate
               ? "certificate verify failed (not trusted, or not issued for this host)"
               : "TLS protocol error";
  }

  void raw_write(std::string_view data, Call& call) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent_ += static_cast<std::size_t>(n);
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        call.wait(fd_, POLLOUT);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        throw NetworkError(Kind::dropped, "connection dropped: sending failed: " + errno_text(errno));
      }
    }
  }

  std::size_t raw_read(char* buf, std::size_t size, Call& call) {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, size, MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        call.wait(fd_, POLLIN);
      } else if (errno != EINTR) {
        throw NetworkError(Kind::dropped, "connection dropped: receiving failed: " + errno_text(errno));
      }
    }
  }

  void flush(Call& call) {
    char buf[16384];
    while (tls_->pending_output()) {
      const std::size_t n = tls_->take_output(buf, sizeof buf);
      if (n == 0) break;
      raw_write(std::string_view(buf, n), call);
    }
  }

  // Moves received bytes into the TLS session; false at the end of the connection.
  bool pull(Call& call) {
    char buf[16384];
    const std::size_t n = raw_read(buf, sizeof buf, call);
    if (n == 0) return false;
    tls_->put_input(buf, n);
    return true;
  }

  int fd_;
  std::size_t sent_ = 0;
  std::string origin_;
  std::shared_ptr<TlsContext> ctx_;
  tm::Session* tls_ = nullptr;
};

std::unique_ptr<Conn> connect_to(const wire::Target& t, const std::string& origin, Call& call) {
  if (call.request.connect_timeout.count() > 0) call.phase_deadline = Clock::now() + call.request.connect_timeout;
  std::shared_ptr<TlsContext> ctx;
  if (t.tls) ctx = tls_context(trust_key());
  auto lookup = resolve(t.host, t.port, call);
  int last_error = ECONNREFUSED;
  std::unique_ptr<Conn> conn;
  for (addrinfo* a = lookup->result; a && !conn; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    auto c = std::make_unique<Conn>(fd, origin);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_error = errno;
        continue;
      }
      call.wait(fd, POLLOUT);
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last_error = err;
        continue;
      }
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn = std::move(c);
  }
  if (!conn)
    throw NetworkError(Kind::connect, "could not connect to " + t.host + " port " + std::to_string(t.port) + ": " +
                                          errno_text(last_error));
  if (t.tls) conn->start_tls(t.host, std::move(ctx), call);
  call.phase_deadline.reset();
  return conn;
}

// ---------------------------------------------------------------------------
// Connections kept open between requests, so a turn after the first reuses
// the connection to the model's server instead of connecting (and shaking
// hands) again.

class Pool {
 public:
  std::unique_ptr<Conn> take(const std::string& origin) {
    std::unique_lock lock(mu_);
    auto it = idle_.find(origin);
    while (it != idle_.end() && !it->second.empty()) {
      std::unique_ptr<Conn> c = std::move(it->second.back());
      it->second.pop_back();
      lock.unlock();
      if (Clock::now() - c->idle_since < c->keep_for && c->still_usable()) return c;
      c.reset();
      lock.lock();
      it = idle_.find(origin);
    }
    return nullptr;
  }
  void give(std::unique_ptr<Conn> c) {
    c->idle_since = Clock::now();
    std::lock_guard lock(mu_);
    auto& list = idle_[c->origin()];
    if (list.size() >= POOL_PER_ORIGIN) list.erase(list.begin());
    list.push_back(std::move(c));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
};

Pool& pool() {
  // Kept until the process ends, so no connection outlives its context.
  static Pool* p = new Pool();
  return *p;
}

// ---------------------------------------------------------------------------

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Outcome {
  long status = 0;
  Headers headers;
  std::string body;
};

class NativeTransport final : public HttpTransport {
 public:
  HttpResponse send(const HttpRequest& request) override {
    Outcome o = perform(request, false, nullptr, nullptr);
    HttpResponse r;
    r.status = o.status;
    r.headers = std::move(o.headers);
    r.body = std::move(o.body);
    return r;
  }

  void stream(const HttpRequest& request, const std::function<void(std::string_view)>& on_chunk,
              const std::function<bool()>& should_cancel) override {
    perform(request, true, &on_chunk, &should_cancel);
  }

 private:
  Outcome perform(const HttpRequest& request, bool streaming, const std::function<void(std::string_view)>* on_chunk,
                  const std::function<bool()>* should_cancel) {
    wire::check_request(request);
    Call call(request, streaming, should_cancel);
    wire::Hop hop{request.url, request.method.empty() ? "GET" : request.method, request.body, request.headers};
    for (int hop_count = 0;; ++hop_count) {
      const auto target = wire::parse_target(hop.url);
      if (!target) throw NetworkError(Kind::other, "cannot follow a redirect to " + wire::describe_url(hop.url));
      Outcome o;
      std::string location;
      exchange(*target, hop.method, hop.headers, hop.body, call, on_chunk, o, location);
      if (location.empty()) return o;
      if (hop_count >= MAX_REDIRECTS) throw NetworkError(Kind::other, "too many redirects (more than 10)");
      wire::next_hop(request, hop, o.status, location);
    }
  }

  // One request and its response on one connection (a fresh one when a
  // kept connection turns out to be closed before it answered).
  void exchange(const wire::Target& target, const std::string& method, const Headers& headers,
                const std::string& body, Call& call, const std::function<void(std::string_view)>* on_chunk,
                Outcome& out, std::string& location) {
    const std::string origin = target.origin() + (target.tls ? "\n" + trust_key() : "");
    const std::string bytes = wire::request_bytes(method, target, headers, body);
    const HttpRequest& request = call.request;
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Conn> conn = attempt == 0 ? pool().take(origin) : nullptr;
      const bool reused = conn != nullptr;
      if (!conn) conn = connect_to(target, origin, call);
      const std::size_t sent_before = conn->sent();
      bool left_over = false;  // bytes after the end of the response

      wire::ResponseReader reader(method == "HEAD");
      enum class Mode { whole, stream, error, redirect } mode = Mode::whole;
      std::size_t streamed = 0;
      bool cut = false;  // a body larger than kept: the connection is not reused
      auto on_body = [&](std::string_view piece) {
        switch (mode) {
          case Mode::whole:
            if (request.max_body && out.body.size() + piece.size() > request.max_body)
              throw NetworkError(Kind::too_large,
                                 "response body larger than " + std::to_string(request.max_body) + " bytes");
            out.body.append(piece);
            return;
          case Mode::error: {
            const std::size_t keep = request.max_body ? request.max_body : ERROR_BODY_KEEP;
            if (out.body.size() < keep) out.body.append(piece.substr(0, keep - out.body.size()));
            return;
          }
          case Mode::redirect:
            if (out.body.size() + piece.size() > REDIRECT_BODY_KEEP) cut = true;
            else out.body.append(piece);
            return;
          case Mode::stream:
            streamed += piece.size();
            if (request.max_body && streamed > request.max_body)
              throw NetworkError(Kind::too_large,
                                 "response body larger than " + std::to_string(request.max_body) + " bytes");
            if (call.cancelled()) throw NetworkError(Kind::cancelled, "request cancelled");
            (*on_chunk)(piece);
            return;
        }
      };
      bool decided = false;
      // Once the head is in: what the body is for.
      auto decide = [&] {
        if (decided) return;
        decided = true;
        out.status = reader.status();
        out.headers = reader.headers();
        const std::string loc =
            request.follow_redirects && is_redirect(out.status) ? header_of(out.headers, "location") : "";
        if (!loc.empty()) {
          mode = Mode::redirect;
          location = loc;
        } else if (call.streaming) {
          mode = out.status >= 400 ? Mode::error : Mode::stream;
          if (mode == Mode::stream && request.on_head) request.on_head(out.status, out.headers);
        }
        // A body announced as larger than the limit is refused before any
        // of it is taken or handed on (a HEAD answer announces a body it
        // does not carry).
        if ((mode == Mode::whole || mode == Mode::stream) && request.max_body && method != "HEAD") {
          const std::string length = header_of(out.headers, "content-length");
          char* end = nullptr;
          const unsigned long long announced = std::strtoull(length.c_str(), &end, 10);
          if (!length.empty() && end && *end == '\0' && announced > request.max_body)
            throw NetworkError(Kind::too_large,
                               "response body larger than " + std::to_string(request.max_body) + " bytes");
        }
      };
      try {
        conn->write_all(bytes, call);
        char buf[16384];
        while (!reader.done() && !cut) {
          const std::size_t n = conn->read_some(buf, sizeof buf, call);
          if (n == 0) {
            if (reader.finish()) break;
            if (reader.nothing_yet()) throw NetworkError(Kind::dropped, "connection dropped: empty reply from server");
            if (mode == Mode::error) break;  // a cut error body still reports the status
            // The server had begun to answer, so it had the request: a cut,
            // inside the head as much as after it.
            throw NetworkError(Kind::cut, reader.head_done()
                                              ? "connection dropped: the answer was cut off before its end"
                                              : "connection dropped: the answer was cut off inside its head");
          }
          call.last_activity = Clock::now();
          std::string_view data(buf, n);
          while (!data.empty() && !reader.done() && !cut) {
            data.remove_prefix(reader.feed(data, [&](std::string_view piece) {
              decide();
              on_body(piece);
            }));
            if (reader.head_done()) decide();
          }
          if (reader.done() && !data.empty()) left_over = true;
        }
      } catch (const NetworkError& e) {
        // Lost once the answer had begun: the answer was cut, which a caller
        // tells apart from a connection that never answered.
        if (e.kind() == Kind::dropped && !reader.nothing_yet()) {
          if (mode == Mode::error) {
            wire::throw_status(out.status, std::move(out.body), target_url(target));
          }
          throw NetworkError(Kind::cut, e.what());
        }
        // A kept connection the server had closed meanwhile: once more on a
        // new one, when the request cannot have been acted on twice. Else
        // the server had the request: a cut, which no one repeats unsaid.
        if (reused && e.kind() == Kind::dropped) {
          if (idempotent(method) || conn->sent() == sent_before) continue;
          throw NetworkError(Kind::cut,
                             "connection dropped: a kept connection closed after the " + method +
                                 " request was sent; it was not sent again, as the server may have acted on it");
        }
        throw;
      } catch (const wire::ProtocolError& e) {
        throw NetworkError(Kind::protocol, std::string("bad answer from the server: ") + e.what());
      }
      // Bytes past the end of the answer would be read as the answer to the
      // next request: such a connection is never used again.
      if (reader.done() && !cut && !left_over && reader.reusable()) {
        // A server that says how long it keeps an idle connection closes
        // it then, and a request sent as it does is lost without an answer
        // (which, for a POST, cannot be sent again). Such a connection is
        // used again only well inside that time.
        const long said = reader.keep_alive_timeout();
        conn->keep_for = POOL_MAX_IDLE;  // what an earlier answer said no longer holds
        if (said >= 0) {
          const auto limit = std::chrono::milliseconds(std::min(said, 3600L) * 1000);
          const auto margin = std::min<std::chrono::milliseconds>(std::chrono::seconds(1), limit / 2);
          conn->keep_for = std::min<Clock::duration>(POOL_MAX_IDLE, limit - margin);
        }
        if (conn->keep_for > Clock::duration::zero()) pool().give(std::move(conn));
      }
      if (mode == Mode::error) wire::throw_status(out.status, std::move(out.body), target_url(target));
      if (mode == Mode::redirect) out.body.clear();
      return;
    }
  }

  // Methods a repeat cannot make act twice.
  static bool idempotent(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS" ||
           method == "TRACE";
  }

  static std::string header_of(const Headers& headers, const std::string& name) {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "";
  }

  static std::string target_url(const wire::Target& t) {
    const std::size_t q = t.target.find('?');
    return t.origin() + t.target.substr(0, q);
  }
};

}  // namespace

HttpTransport& native_transport() {
  static NativeTransport transport;
  return transport;
}

bool native_transport_reaches(const std::string& url) {
  const auto target = wire::parse_target(url);
  if (!target) return false;
  return !target->tls || tls_library() != nullptr;
}

}  // namespace kestrove::common
