// The program's own HTTP transport: the response reader cut every way, and
// the transport against small scripted servers (silences, cuts, kept
// connections, a proxy, TLS).
#include <gtest/gtest.h>

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/http.hpp"
#include "common/http_wire.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = NetworkError::Kind;

// ---------------------------------------------------------------------------
// The reader on its own.

struct Read {
  long status = 0;
  Headers headers;
  std::string body;
  bool done = false;
  bool reusable = false;
  std::size_t left_over = 0;
};

Read read_pieces(const std::vector<std::string_view>& pieces, bool head = false, bool close_at_end = false) {
  wire::ResponseReader r(head);
  Read out;
  for (auto piece : pieces) {
    const std::size_t used = r.feed(piece, [&](std::string_view b) { out.body.append(b); });
    out.left_over += piece.size() - used;
  }
  if (close_at_end) out.done = r.finish();
  else out.done = r.done();
  out.status = r.status();
  out.headers = r.headers();
  out.reusable = r.reusable();
  return out;
}

struct ReaderCase {
  const char* name;
  std::string bytes;
  long status;
  std::string body;
  bool reusable;
  bool head = false;
  bool close_at_end = false;
  std::size_t left_over = 0;
};

TEST(ResponseReader, EveryCaseGivesItsBodyWhateverThePieces) {
  const std::vector<ReaderCase> cases = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", true},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\nA\r\n, world!!!\r\n0\r\nX-T: 1\r\n\r\n",
       200, "hello, world!!!", true},
      {"chunked, upper-case hex and padding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0B \r\nhello world\r\n0\r\n\r\n",
       200, "hello world", true},
      // Framing two ways at once: read as chunked, and the connection goes.
      {"chunked wins over a length", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
       200, "z", false},
      {"a second encoding line keeps chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n1\r\na\r\n0\r\n\r\n",
       200, "a", false},
      {"chunked on the second encoding line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", 200, "a", true},
      {"an encoding without chunked runs to the end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nabc",
       200, "abc", false, false, true},
      {"interim answers skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       201, "ok", true},
      {"body to the end of the connection", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", 200, "all of it",
       false, false, true},
      {"bare LF line ends", "HTTP/1.1 404 Not Found\nContent-Length: 3\n\nnot", 404, "not", true},
      {"close asked", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", 200, "x", false},
      {"HTTP/1.0 closes unless kept", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", 200, "x", false},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", 200, "", true, true},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true},
      {"what follows the answer is left", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", 200, "ok", true, false, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view s = c.bytes;
    auto check = [&](const Read& r, const std::string& how) {
      EXPECT_EQ(r.status, c.status) << how;
      EXPECT_EQ(r.body, c.body) << how;
      EXPECT_TRUE(r.done) << how;
      EXPECT_EQ(r.reusable, c.reusable) << how;
      EXPECT_EQ(r.left_over, c.left_over) << how;
    };
    check(read_pieces({s}, c.head, c.close_at_end), "whole");
    for (std::size_t i = 0; i <= s.size(); ++i)
      check(read_pieces({s.substr(0, i), s.substr(i)}, c.head, c.close_at_end), "split at " + std::to_string(i));
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
    check(read_pieces(bytes, c.head, c.close_at_end), "byte by byte");
  }
  const Read r = read_pieces({"HTTP/1.1 200 OK\r\nX-One:  a b \r\nx-two:\r\nContent-Length: 0\r\n\r\n"});
  EXPECT_EQ(r.headers, (Headers{{"x-one", "a b"}, {"x-two", ""}, {"content-length", "0"}}));
}

TEST(ResponseReader, CutAnswersAreNotDone) {
  for (std::string_view cut : {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel",
                               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
                               "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhe", "HTTP/1.1 200 OK\r\nContent-Le"}) {
    wire::ResponseReader r(false);
    r.feed(cut, [](std::string_view) {});
    EXPECT_FALSE(r.finish()) << cut;
  }
}

TEST(ResponseReader, ProtocolErrorsAreRefused) {
  const std::pair<const char*, std::string> cases[] = {
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n"},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"chunk longer than announced", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
      {"header without colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n"},
      {"endless header line", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a')},
  };
  for (const auto& [name, bytes] : cases) {
    wire::ResponseReader r(false);
    EXPECT_THROW(r.feed(bytes, [](std::string_view) {}), wire::ProtocolError) << name;
  }
}

TEST(RequestBytes, HeadersAsGivenWithTheDefaultsTheCallerLeftOut) {
  const auto t = wire::parse_target("http://Example.com:8080/a/b?q=1#frag");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->target, "/a/b?q=1");
  EXPECT_EQ(wire::request_bytes("POST", *t, {{"Authorization", "Bearer x"}, {"X-Empty", ""}}, "{}"),
            "POST /a/b?q=1 HTTP/1.1\r\nHost: example.com:8080\r\nAccept: */*\r\nAuthorization: Bearer x\r\n"
            "X-Empty:\r\nContent-Type: application/octet-stream\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(wire::request_bytes("GET", *wire::parse_target("https://[::1]/"), {{"Accept", "text/event-stream"}}, ""),
            "GET / HTTP/1.1\r\nHost: [::1]\r\nAccept: text/event-stream\r\n\r\n");
  EXPECT_EQ(wire::request_bytes("DELETE", *wire::parse_target("http://h"), {}, ""),
            "DELETE / HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nContent-Length: 0\r\n\r\n");
  // What the own transport leaves to libcurl.
  for (const char* url : {"http://user:pw@h/", "http://b\xC3\xBC" "cher.example/", "http://h/caf\xC3\xA9", "ftp://h/"})
    EXPECT_FALSE(wire::parse_target(url)) << url;
}

// ---------------------------------------------------------------------------
// A server on 127.0.0.1 that answers each request with the next script: the
// pieces are written one by one; an empty piece means "stay silent until
// released"; "<close>" closes the connection; "<pause N>" waits N ms (how
// late a piece comes); "<mark>" tells wait_marks that the pieces before it
// are written.

using Scripts = std::vector<std::vector<std::string>>;

class ScriptServer {
 public:
  /// tls_cert: serve https with this certificate of the test authority
  /// ("local" names 127.0.0.1 and localhost); connections end without the
  /// closing alert, as a server that is cut off would.
  explicit ScriptServer(Scripts scripts, const char* tls_cert = nullptr) : scripts_(scripts.begin(), scripts.end()) {
    if (tls_cert) {
      // OpenSSL writes with write(2): a client that already went must not
      // end the test process.
      ::signal(SIGPIPE, SIG_IGN);
      tls_ = SSL_CTX_new(TLS_server_method());
      const std::string base = (testing::source_dir() / "tests" / "fixtures" / "socketio" / tls_cert).string();
      EXPECT_EQ(SSL_CTX_use_certificate_chain_file(tls_, (base + ".crt").c_str()), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(tls_, (base + ".key").c_str(), SSL_FILETYPE_PEM), 1);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptServer() {
    release();
    stopping_ = true;
    {
      // Connections the client keeps open end here.
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    if (tls_) SSL_CTX_free(tls_);
  }
  std::string url(const std::string& path = "/") const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // Ends a silence.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int connections() const { return connections_; }
  // The first line of every request so far.
  std::vector<std::string> request_lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& h : heads_) out.push_back(h.substr(0, h.find("\r\n")));
    return out;
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }
  // Waits until count requests have arrived.
  void wait_requests(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return heads_.size() >= count; });
  }
  // Waits until count "<mark>" pieces have been reached.
  void wait_marks(int count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return marks_ >= count; });
  }
  // Waits until the server has closed count connections (its side).
  void wait_closed(int count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ >= count; });
  }

 private:
  void run() {
    std::vector<std::thread> conns;
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) || stopping_) break;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      {
        std::lock_guard lock(mu_);
        open_.push_back(c);
      }
      conns.emplace_back([this, c] { serve(c); });
    }
    for (auto& t : conns) t.join();
  }

  // Reads one request (head and Content-Length body); false at the end.
  ssize_t receive(int c, SSL* ssl, char* buf, std::size_t size) {
    if (!ssl) return ::recv(c, buf, size, 0);
    const int n = SSL_read(ssl, buf, static_cast<int>(size));
    return n > 0 ? n : -1;
  }
  bool put(int c, SSL* ssl, const std::string& piece) {
    if (!ssl) return ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL) >= 0;
    return SSL_write(ssl, piece.data(), static_cast<int>(piece.size())) > 0;
  }

  bool read_request(int c, SSL* ssl, std::string& pending) {
    for (;;) {
      const std::size_t end = pending.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        std::string head = pending.substr(0, end);
        for (std::string l : {"Content-Length: ", "content-length: "})
          if (auto at = head.find(l); at != std::string::npos) length = std::stoul(head.substr(at + l.size()));
        if (pending.size() >= end + 4 + length) {
          {
            std::lock_guard lock(mu_);
            heads_.push_back(head);
          }
          cv_.notify_all();
          pending.erase(0, end + 4 + length);
          return true;
        }
      }
      char buf[4096];
      const ssize_t n = receive(c, ssl, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  void serve(int c) {
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string pending;
    bool open = true;
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, c);
      open = SSL_accept(ssl) == 1;
    }
    while (open && read_request(c, ssl, pending)) {
      std::vector<std::string> script;
      {
        std::lock_guard lock(mu_);
        if (scripts_.empty()) break;
        script = scripts_.front();
        scripts_.pop_front();
      }
      for (const std::string& piece : script) {
        if (piece.empty()) {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return released_; });
        } else if (piece == "<close>") {
          open = false;
          break;
        } else if (piece.starts_with("<pause ")) {
          std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(piece.substr(7))));
        } else if (piece == "<mark>") {
          // Written means received: the client's side has acknowledged
          // every byte (nothing left in this side's send queue).
          for (int unsent = 1; ::ioctl(c, SIOCOUTQ, &unsent) == 0 && unsent > 0;)
            std::this_thread::sleep_for(1ms);
          std::lock_guard lock(mu_);
          ++marks_;
          cv_.notify_all();
        } else if (!put(c, ssl, piece)) {
          open = false;
          break;
        }
      }
    }
    if (ssl) SSL_free(ssl);  // no SSL_shutdown: no closing alert
    std::lock_guard lock(mu_);
    std::erase(open_, c);
    ::close(c);
    ++closed_;
    cv_.notify_all();
  }

  SSL_CTX* tls_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int closed_ = 0;
  int marks_ = 0;
  std::vector<int> open_;
  std::deque<std::vector<std::string>> scripts_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

template <class F>
Kind kind_of(F&& f) {
  try {
    f();
  } catch (const NetworkError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no NetworkError";
  return Kind::other;
}

std::string streamed(const HttpRequest& r, const std::function<bool()>& cancel = {}) {
  std::string out;
  native_transport().stream(r, [&](std::string_view s) { out.append(s); }, cancel);
  return out;
}

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

TEST(OwnTransport, ChunkedBodiesWrittenInAwkwardPieces) {
  // The pieces cut the size line, the CR LF after a chunk, and the last chunk.
  const std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nTransfer-Enc", "oding: chunked\r\n\r\n1", "0\r\n0123456789",
                                           "abcdef\r", "\n3;ext\r\nxyz\r\n0\r", "\nTrailer: t\r\n", "\r\n"};
  ScriptServer server(Scripts{pieces, pieces});
  EXPECT_EQ(streamed(get(server.url())), "0123456789abcdefxyz");
  HttpResponse r = native_transport().send(get(server.url()));
  EXPECT_EQ(r.body, "0123456789abcdefxyz");
  EXPECT_EQ(server.connections(), 1) << "the finished connection is used again";
}

TEST(OwnTransport, SilencesEndInTheIdleTimeoutOrACancel) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  {
    // Silent after the head and one chunk.
    ScriptServer server(Scripts{{head + "5\r\nfirst\r\n", ""}});
    HttpRequest r = get(server.url());
    r.idle_timeout = 300ms;
    std::string got;
    const auto start = Clock::now();
    EXPECT_EQ(kind_of([&] { native_transport().stream(r, [&](std::string_view s) { got.append(s); }, {}); }),
              Kind::timeout);
    EXPECT_EQ(got, "first");
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_LT(Clock::now() - start, 3s);
  }
  {
    // Silent before the head: a cancel set from another thread ends it.
    ScriptServer server(Scripts{{""}});
    std::atomic<bool> cancel{false};
    std::thread setter([&] {
      server.wait_requests(1);
      cancel = true;
    });
    const auto start = Clock::now();
    EXPECT_EQ(kind_of([&] { streamed(get(server.url()), [&] { return cancel.load(); }); }), Kind::cancelled);
    EXPECT_LT(Clock::now() - start, 3s);
    setter.join();
  }
}

TEST(OwnTransport, AnAnswerEndedAfterItsFirstByteIsACutAndOneBeforeItIsDropped) {
  // Once a byte of the answer came the server had the request: a cut in the
  // body, inside its framing or inside the head is a cut answer; before it,
  // the connection never answered.
  const std::vector<std::vector<std::string>> cuts = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", "<close>"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nonly ten b", "<close>"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nonly ten b\r\n", "<close>"},
      {"HTTP/1.1 200 OK\r\nContent-Le", "<close>"},
      {"<close>"},
  };
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    SCOPED_TRACE(i);
    ScriptServer server(Scripts{cuts[i], cuts[i]});
    std::string got;
    const Kind want = i < 4 ? Kind::cut : Kind::dropped;
    EXPECT_EQ(kind_of([&] { native_transport().stream(get(server.url()), [&](std::string_view s) { got.append(s); }, {}); }),
              want);
    EXPECT_EQ(got, i < 3 ? "only ten b" : "") << "what came before the cut was handed out";
    EXPECT_EQ(kind_of([&] { native_transport().send(get(server.url())); }), want);
  }
  // Answers that break HTTP are named as such, not as a lost connection.
  const std::vector<std::string> broken = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\nx",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nx",
  };
  for (const auto& answer : broken) {
    ScriptServer server(Scripts{{answer, "<close>"}});
    EXPECT_EQ(kind_of([&] { native_transport().stream(get(server.url()), [](std::string_view) {}, {}); }),
              Kind::protocol)
        << answer;
  }
  // An error status still reports its status when its body is cut.
  ScriptServer server(Scripts{{"HTTP/1.1 503 Busy\r\nContent-Length: 100\r\n\r\nbusy", "<close>"}});
  try {
    streamed(get(server.url()));
    ADD_FAILURE() << "no HttpStatusError";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(e.body(), "busy");
  }
}

// A body announced past max_body is refused at its head, before a byte is
// kept or handed on; the answer here is then cut, so a transport that waited
// for the body would report the cut instead. A HEAD answer announces a body
// it does not carry, and a limit above the announced length lets it through.
TEST(OwnTransport, ABodyAnnouncedPastTheLimitIsRefusedAtItsHead) {
  const std::vector<std::string> answer = {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", "<close>"};
  struct Case {
    const char* name;
    std::string method;
    std::size_t max_body;
    Kind want;  // other: no error
  };
  const Case cases[] = {
      {"past the limit", "GET", 50, Kind::too_large},
      {"under the limit (control: the cut)", "GET", 200, Kind::cut},
      {"HEAD", "HEAD", 50, Kind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scripts scripts = c.method == "HEAD"
                                ? Scripts{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}}
                                : Scripts{answer, answer};
    ScriptServer server(scripts);
    HttpRequest r = get(server.url());
    r.method = c.method;
    r.max_body = c.max_body;
    if (c.want == Kind::other) {
      const HttpResponse got = native_transport().send(r);
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body, "");
      continue;
    }
    EXPECT_EQ(kind_of([&] { native_transport().send(r); }), c.want);
    std::string got;
    EXPECT_EQ(kind_of([&] { native_transport().stream(r, [&](std::string_view s) { got.append(s); }, {}); }), c.want);
    EXPECT_EQ(got, c.want == Kind::too_large ? "" : "only ten b");
  }
}

TEST(OwnTransport, AKeptConnectionTheServerClosedIsReplacedUnseen) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // The first connection answers once, then the server closes it.
  ScriptServer server(Scripts{{ok, "<close>"}, {ok}, {ok}});
  EXPECT_EQ(native_transport().send(get(server.url())).body, "ok");
  server.wait_closed(1);
  EXPECT_EQ(native_transport().send(get(server.url())).body, "ok");
  EXPECT_EQ(native_transport().send(get(server.url())).body, "ok");
  EXPECT_EQ(server.connections(), 2);
}

TEST(OwnTransport, AConnectionWithBytesAfterItsAnswerOrTwoFramingsIsNeverUsedAgain) {
  const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nSMUGGLED";
  const std::string fine = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfine";
  struct Case {
    const char* name;
    std::string first;
    std::string first_body;
    int connections;  // for the two requests
  };
  const Case cases[] = {
      {"control: a plain answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", 1},
      {"a second answer right behind the first", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + smuggled, "ok", 2},
      {"a length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "ok", 2},
      {"chunked cancelled by a later encoding line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "ok", 2},
  };
  testing::ScopedEnv env;
  env.set("SSL_CERT_DIR", nullptr);
  env.set("SSL_CERT_FILE", (testing::source_dir() / "tests" / "fixtures" / "socketio" / "ca.crt").c_str());
  for (const char* tls : {static_cast<const char*>(nullptr), "local"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " over TLS" : ""));
      ScriptServer server(Scripts{{c.first}, {fine}}, tls);
      EXPECT_EQ(native_transport().send(get(server.url())).body, c.first_body);
      EXPECT_EQ(native_transport().send(get(server.url())).body, "fine");
      EXPECT_EQ(server.connections(), c.connections);
    }
  }
}

TEST(OwnTransport, APostOnAKeptConnectionThatDiesIsNotSentAgainSilently) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  testing::ScopedEnv env;
  env.set("SSL_CERT_DIR", nullptr);
  env.set("SSL_CERT_FILE", (testing::source_dir() / "tests" / "fixtures" / "socketio" / "ca.crt").c_str());
  for (const char* tls : {static_cast<const char*>(nullptr), "local"}) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(method) + (tls ? " over TLS" : ""));
      // The kept connection reads the second request and closes unanswered;
      // a third script would answer a repeat on a new connection.
      ScriptServer server(Scripts{{ok}, {"<close>"}, {ok}}, tls);
      EXPECT_EQ(native_transport().send(get(server.url())).body, "ok");
      HttpRequest r = get(server.url("/turn"));
      r.method = method;
      r.body = std::string(18000, 'b');
      if (std::string(method) == "GET") {
        EXPECT_EQ(native_transport().send(r).body, "ok");  // control: a repeat cannot act twice
        EXPECT_EQ(server.request_lines().size(), 3u);
        continue;
      }
      try {
        native_transport().send(r);
        ADD_FAILURE() << "the POST was sent again";
      } catch (const NetworkError& e) {
        EXPECT_EQ(e.kind(), Kind::cut);
        EXPECT_NE(std::string(e.what()).find("it was not sent again, as the server may have acted on it"),
                  std::string::npos)
            << e.what();
      }
      EXPECT_EQ(server.request_lines(), (std::vector<std::string>{"GET / HTTP/1.1", "POST /turn HTTP/1.1"}));
    }
  }
}

// A server that says how long it keeps an idle connection closes it then; a
// POST sent on it as it closes is lost, and cannot be sent again. So a kept
// connection is used again only well inside the time the server gave.
TEST(OwnTransport, AKeptConnectionIsUsedOnlyWellInsideTheIdleTimeTheServerGave) {
  struct Case {
    const char* name;
    const char* header;  // after the status line
    int idle_ms;         // between the two requests
    int connections;
  };
  const Case cases[] = {
      {"control: nothing said", "", 700, 1},
      {"five seconds", "Keep-Alive: timeout=5, max=100\r\n", 700, 1},
      {"one second, past its first half", "Keep-Alive: timeout=1\r\n", 700, 2},
      {"one second, well inside it", "Keep-Alive: max=3, timeout=1\r\n", 0, 1},
      {"none at all", "Keep-Alive: timeout=0\r\n", 0, 2},
      {"no timeout in it", "Keep-Alive: max=5\r\n", 700, 1},
      {"not a number", "Keep-Alive: timeout=soon\r\n", 700, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = std::string("HTTP/1.1 200 OK\r\n") + c.header + "Content-Length: 2\r\n\r\nok";
    ScriptServer server(Scripts{{first}, {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfine"}});
    EXPECT_EQ(native_transport().send(get(server.url())).body, "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(c.idle_ms));
    HttpRequest r = get(server.url("/turn"));
    r.method = "POST";
    r.body = "{}";
    EXPECT_EQ(native_transport().send(r).body, "fine");
    EXPECT_EQ(server.connections(), c.connections);
  }
}

TEST(OwnTransport, RedirectsKeepCredentialsWithTheirOrigin) {
  ScriptServer target(Scripts{{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"}});
  ScriptServer hop(Scripts{{"HTTP/1.1 302 Found\r\nLocation: " + target.url("/there") + "\r\nContent-Length: 5\r\n\r\nmoved"}});
  HttpRequest r = get(hop.url("/here"));
  r.method = "POST";
  r.body = "payload";
  r.headers = {{"Authorization", "Bearer secret"}, {"X-Keep", "1"}};
  r.follow_redirects = true;
  EXPECT_EQ(native_transport().send(r).body, "done");
  EXPECT_EQ(hop.request_lines(), std::vector<std::string>{"POST /here HTTP/1.1"});
  EXPECT_EQ(target.request_lines(), std::vector<std::string>{"GET /there HTTP/1.1"}) << "a 302 after a POST is a GET";
  ASSERT_EQ(hop.heads().size(), 1u);
  EXPECT_NE(hop.heads()[0].find("Authorization: Bearer secret"), std::string::npos);
  const std::string moved = target.heads().at(0);
  EXPECT_EQ(moved.find("Authorization"), std::string::npos) << "no credentials for another origin";
  EXPECT_NE(moved.find("X-Keep: 1"), std::string::npos);
}

TEST(OwnTransport, EveryCredentialAndTheBodyStayWithTheirOrigin) {
  const Headers credentials = {{"Authorization", "Bearer a"},       {"Cookie", "c=1"},
                               {"X-Api-Key", "k"},                  {"Proxy-Authorization", "Basic p"},
                               {"X-Session-Secret", "s"},           {"X-Keep", "1"}};
  const std::string done = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone";
  auto moved_to = [](const std::string& where) {
    return "HTTP/1.1 307 Temporary\r\nLocation: " + where + "\r\nContent-Length: 0\r\n\r\n";
  };
  for (HttpTransport* transport : {&native_transport(), &curl_transport()}) {
    for (bool same_origin : {true, false}) {
      SCOPED_TRACE(std::string(transport == &native_transport() ? "own" : "libcurl") +
                   (same_origin ? ", same origin (control)" : ", other origin"));
      ScriptServer other(Scripts{{done}, {done}});
      const std::string there = same_origin ? "/there" : other.url("/there");
      ScriptServer start(same_origin ? Scripts{{moved_to(there)}, {done}, {moved_to(there)}, {done}}
                                     : Scripts{{moved_to(there)}, {moved_to(there)}});
      ScriptServer& target = same_origin ? start : other;
      HttpRequest r = get(start.url("/here"));
      r.headers = credentials;
      r.secret_headers = {"x-session-secret"};
      r.follow_redirects = true;
      // Without a body: followed, the credentials left behind when the origin changes.
      EXPECT_EQ(transport->send(r).body, "done");
      const std::string moved = target.heads().back();
      for (const auto& [name, value] : credentials) {
        const bool kept = moved.find(name + ": " + value) != std::string::npos;
        EXPECT_EQ(kept, same_origin || name == "X-Keep") << name;
      }
      // With a body: a 307 would carry it along; never to another origin.
      HttpRequest post = r;
      post.method = "POST";
      post.body = "the body";
      const std::size_t before = target.heads().size();
      if (same_origin) {
        EXPECT_EQ(transport->send(post).body, "done");
        EXPECT_EQ(start.request_lines().back(), "POST /there HTTP/1.1");
      } else {
        EXPECT_EQ(kind_of([&] { transport->send(post); }), Kind::other);
        EXPECT_EQ(target.heads().size(), before) << "the body never reached the other server";
      }
    }
  }
}

// A proxy in the environment sends the request through libcurl, which
// speaks to the proxy; the own transport would have looked the name up.
TEST(TransportChoice, AProxyInTheEnvironmentGoesThroughLibcurl) {
  ScriptServer proxy(Scripts{{"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied"}});
  testing::ScopedEnv env;
  for (const char* v : {"HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.set(v, nullptr);
  env.set("http_proxy", proxy.url().c_str());
  HttpResponse r = default_transport().send(get("http://kestrove-test.invalid/x?y=1"));
  EXPECT_EQ(r.body, "proxied");
  EXPECT_EQ(proxy.request_lines(), std::vector<std::string>{"GET http://kestrove-test.invalid/x?y=1 HTTP/1.1"});

  env.set("http_proxy", nullptr);
  EXPECT_EQ(kind_of([] { default_transport().send(get("http://kestrove-test.invalid/x")); }), Kind::resolve);
}

// A response the server writes after the answer, on the connection the
// client keeps: whatever reads it next would take it for its own answer.
TEST(CurlTransport, AStrayAnswerOnAKeptConnectionIsNeverTakenForTheNextAnswer) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nSTRAY";
  const std::string fine = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfine";
  for (const char* delay : {"<pause 2>", "<pause 20>"}) {
    SCOPED_TRACE(delay);
    // Control: the stray bytes do reach the kept connection.
    {
      ScriptServer server(Scripts{{ok, delay, stray, "<mark>"}});
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(server.port()));
      ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ASSERT_EQ(::send(c, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      server.wait_marks(1);
      std::string got;
      char buf[512];
      while (got.size() < ok.size() + stray.size()) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      ::close(c);
      EXPECT_EQ(got, ok + stray);
    }
    testing::ScopedEnv env;
    env.set("SSL_CERT_DIR", nullptr);
    env.set("SSL_CERT_FILE", (testing::source_dir() / "tests" / "fixtures" / "socketio" / "ca.crt").c_str());
    for (const char* tls : {static_cast<const char*>(nullptr), "local"}) {
      for (bool stream : {false, true}) {
        SCOPED_TRACE(std::string(stream ? "stream" : "send") + (tls ? " over TLS" : ""));
        ScriptServer server(Scripts{{ok, delay, stray, "<mark>"}, {fine}}, tls);
        EXPECT_EQ(curl_transport().send(get(server.url())).body, "ok");
        server.wait_marks(1);
        std::string second;
        if (stream) {
          curl_transport().stream(get(server.url()), [&](std::string_view s) { second.append(s); }, {});
        } else {
          second = curl_transport().send(get(server.url())).body;
        }
        EXPECT_EQ(second, "fine");
        EXPECT_EQ(server.connections(), 2);
        // Control: a kept connection without unread bytes is still used again.
        ScriptServer plain(Scripts{{ok}, {fine}}, tls);
        EXPECT_EQ(curl_transport().send(get(plain.url())).body, "ok");
        EXPECT_EQ(curl_transport().send(get(plain.url())).body, "fine");
        EXPECT_EQ(plain.connections(), 1);
      }
    }
  }
}

// A kept connection that closes after the request went out: a repeat on a
// new connection is silent only where it cannot act twice; a POST fails as
// a cut (the server had it) with the reason, so that whoever sends it again
// says so.
TEST(CurlTransport, APostOnAKeptConnectionThatDiesIsNotSentAgainSilently) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (const char* method : {"GET", "POST"}) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(method) + (stream ? " stream" : " send"));
      ScriptServer server(Scripts{{ok}, {"<close>"}, {ok}});
      EXPECT_EQ(curl_transport().send(get(server.url())).body, "ok");
      HttpRequest r = get(server.url("/turn"));
      r.method = method;
      r.body = std::string(18000, 'b');
      auto run = [&] {
        std::string out;
        if (stream) {
          curl_transport().stream(r, [&](std::string_view s) { out.append(s); }, {});
          return out;
        }
        return curl_transport().send(r).body;
      };
      if (std::string(method) == "GET") {
        EXPECT_EQ(run(), "ok");  // control: a repeat cannot act twice
        EXPECT_EQ(server.request_lines().size(), 3u);
        continue;
      }
      try {
        run();
        ADD_FAILURE() << "the POST was sent again";
      } catch (const NetworkError& e) {
        EXPECT_EQ(e.kind(), Kind::cut);
        EXPECT_NE(std::string(e.what()).find("it was not sent again, as the server may have acted on it"),
                  std::string::npos)
            << e.what();
      }
      EXPECT_EQ(server.request_lines(), (std::vector<std::string>{"GET / HTTP/1.1", "POST /turn HTTP/1.1"}));
    }
  }
}

// A proxy that answers CONNECT to 127.0.0.1 and then passes bytes both ways,
// one tunnel per connection; a side that closes closes the tunnel.
class TunnelProxy {
 public:
  TunnelProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::vector<std::thread> tunnels;
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        ++tunnels_;
        {
          std::lock_guard lock(mu_);
          open_.push_back(c);
        }
        tunnels.emplace_back([this, c] { tunnel(c); });
      }
      for (auto& t : tunnels) t.join();
    });
  }
  ~TunnelProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int tunnels() const { return tunnels_; }
  // Waits until every byte the servers wrote has reached the clients (none
  // unread on a server's side, none in hand, none unacknowledged by a
  // client).
  void wait_passed_on() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        bool drained = relaying_ == 0;
        for (int fd : open_) {
          int bytes = 0;
          const bool server_side = std::find(servers_.begin(), servers_.end(), fd) != servers_.end();
          if (::ioctl(fd, server_side ? FIONREAD : SIOCOUTQ, &bytes) == 0 && bytes > 0) drained = false;
        }
        if (drained) return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

 private:
  void tunnel(int c) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return finish(c, -1);
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t colon = head.find(':');
    const int port = std::stoi(head.substr(colon + 1));
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return finish(c, s);
    {
      std::lock_guard lock(mu_);
      open_.push_back(s);
      servers_.push_back(s);
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (::send(c, ok.data(), ok.size(), MSG_NOSIGNAL) < 0) return finish(c, s);
    for (;;) {
      pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) break;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (!p[i].revents) continue;
        // In hand from before the read until the bytes are passed on.
        if (i == 1) ++relaying_;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
        if (i == 1) --relaying_;
      }
      if (!open) break;
    }
    finish(c, s);
  }
  void finish(int c, int s) {
    std::lock_guard lock(mu_);
    for (int fd : {c, s}) {
      if (fd < 0) continue;
      std::erase(open_, fd);
      std::erase(servers_, fd);
      ::close(fd);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> tunnels_{0};
  std::atomic<int> relaying_{0};
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<int> servers_;
  std::thread thread_;
};

// Through a proxy's tunnel the kept connection is the tunnel: the same two
// cases hold there, and the proxy's own answer to CONNECT on a new tunnel is
// no answer to a request libcurl was about to send again.
TEST(CurlTransport, AKeptTunnelThroughAProxyIsCheckedTheSameWay) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nSTRAY";
  const std::string fine = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfine";
  testing::ScopedEnv env;
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
                        "SSL_CERT_DIR"})
    env.set(v, nullptr);
  env.set("SSL_CERT_FILE", (testing::source_dir() / "tests" / "fixtures" / "socketio" / "ca.crt").c_str());
  {
    SCOPED_TRACE("a stray answer");
    TunnelProxy proxy;
    env.set("https_proxy", proxy.url().c_str());
    ScriptServer server(Scripts{{ok, "<pause 2>", stray, "<mark>"}, {fine}}, "local");
    EXPECT_EQ(curl_transport().send(get(server.url())).body, "ok");
    server.wait_marks(1);
    proxy.wait_passed_on();
    EXPECT_EQ(curl_transport().send(get(server.url())).body, "fine");
    EXPECT_EQ(proxy.tunnels(), 2);
  }
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    TunnelProxy proxy;
    env.set("https_proxy", proxy.url().c_str());
    ScriptServer server(Scripts{{ok}, {"<close>"}, {ok}}, "local");
    EXPECT_EQ(curl_transport().send(get(server.url())).body, "ok");
    HttpRequest r = get(server.url("/turn"));
    r.method = method;
    r.body = std::string(18000, 'b');
    if (std::string(method) == "GET") {
      EXPECT_EQ(curl_transport().send(r).body, "ok");  // control: a repeat cannot act twice
      EXPECT_EQ(server.request_lines().size(), 3u);
      EXPECT_EQ(proxy.tunnels(), 2);
      continue;
    }
    try {
      curl_transport().send(r);
      ADD_FAILURE() << "the POST was sent again";
    } catch (const NetworkError& e) {
      EXPECT_EQ(e.kind(), Kind::cut) << e.what();
      EXPECT_NE(std::string(e.what()).find("it was not sent again, as the server may have acted on it"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(server.request_lines(), (std::vector<std::string>{"GET / HTTP/1.1", "POST /turn HTTP/1.1"}));
  }
}

// Both transports read an answer cut or broken inside its head alike, on
// every way to the server: the own transport plain and over TLS, libcurl
// plain and over TLS through a CONNECT proxy. A head that began and never
// ended is a cut (the server had the request); a length stated two ways, or
// as a list, and a broken chunk size are refused; a connection closed before
// any byte is dropped.
TEST(BothTransports, AnAnswerCutOrBrokenInItsFramingIsReadAlike) {
  const std::string hello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello";
  struct Row {
    const char* name;
    std::vector<std::string> answer;
    Kind want;  // other: read as "hello"
    const char* named = "";
  };
  const Row rows[] = {
      {"cut after the status line", {"HTTP/1.1 200 OK\r\nContent-Ty", "<close>"}, Kind::cut, "inside its head"},
      {"cut after a header", {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", "<close>"}, Kind::cut,
       "inside its head"},
      {"cut after an interim answer", {"HTTP/1.1 100 Continue\r\n\r\n", "<close>"}, Kind::cut},
      {"an error status cut inside its head", {"HTTP/1.1 503 Busy\r\nRetry-Af", "<close>"}, Kind::cut},
      {"two Content-Lengths", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"},
       Kind::protocol, "two Content-Lengths"},
      {"two Content-Lengths, the body fitting the first",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 11\r\n\r\nhello", "<close>"}, Kind::protocol,
       "two Content-Lengths"},
      {"a Content-Length that is a list", {"HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello!"},
       Kind::protocol, "a bad Content-Length"},
      {"a chunk size that overflows",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\nhello"}, Kind::protocol,
       "bad answer from the server"},
      {"a chunk size that is not a number", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello"},
       Kind::protocol, "bad answer from the server"},
      {"the same Content-Length twice (control)", {hello}, Kind::other},
      {"closed before any byte (control)", {"<close>"}, Kind::dropped},
  };
  testing::ScopedEnv env;
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "all_proxy", "ALL_PROXY", "no_proxy",
                        "NO_PROXY", "SSL_CERT_DIR"})
    env.set(v, nullptr);
  env.set("SSL_CERT_FILE", (testing::source_dir() / "tests" / "fixtures" / "socketio" / "ca.crt").c_str());
  struct Way {
    const char* name;
    HttpTransport& transport;
    const char* tls;
    bool proxy;
  };
  const Way ways[] = {
      {"own", native_transport(), nullptr, false},
      {"own over TLS", native_transport(), "local", false},
      {"libcurl", curl_transport(), nullptr, false},
      {"libcurl over TLS through a proxy", curl_transport(), "local", true},
  };
  for (const Way& way : ways) {
    for (const Row& row : rows) {
      for (bool stream : {false, true}) {
        SCOPED_TRACE(std::string(row.name) + ", " + way.name + (stream ? ", stream" : ", send"));
        TunnelProxy proxy;
        env.set("https_proxy", way.proxy ? proxy.url().c_str() : nullptr);
        ScriptServer server(Scripts{row.answer}, way.tls);
        HttpRequest r = get(server.url("/turn"));
        r.method = "POST";
        r.body = "{}";
        std::string got;
        try {
          if (stream) way.transport.stream(r, [&](std::string_view b) { got.append(b); }, {});
          else got = way.transport.send(r).body;
          EXPECT_EQ(row.want, Kind::other) << "read as an answer: " << got;
          EXPECT_EQ(got, "hello");
        } catch (const NetworkError& e) {
          EXPECT_EQ(e.kind(), row.want) << e.what();
          EXPECT_NE(std::string(e.what()).find(row.named), std::string::npos) << e.what();
        } catch (const HttpStatusError& e) {
          ADD_FAILURE() << "taken for an answer of status " << e.status() << ": " << e.what();
        }
        EXPECT_EQ(server.request_lines(), std::vector<std::string>{"POST /turn HTTP/1.1"});
        if (way.proxy) {
          EXPECT_EQ(proxy.tunnels(), 1);
        }
      }
    }
  }
}

// https against a local server whose certificate the test authority issued.
class TlsServer {
 public:
  explicit TlsServer(const char* cert) : server_(path(std::string(cert) + ".crt").c_str(), path(std::string(cert) + ".key").c_str()) {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello over tls", "text/plain"); });
    // One request per connection: a kept one would hold stop() for the keep-alive time.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }
  static std::string path(const std::string& file) {
    return (testing::source_dir() / "tests" / "fixtures" / "socketio" / file).string();
  }
  std::string url(const char* host) const { return "https://" + std::string(host) + ":" + std::to_string(port_) + "/hello"; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(OwnTransport, HttpsIsVerifiedAgainstTheTrustedAuthorities) {
  ASSERT_TRUE(native_transport_reaches("https://127.0.0.1/"));
  TlsServer local("local");
  TlsServer other("other");
  testing::ScopedEnv env;
  env.set("SSL_CERT_DIR", nullptr);
  // The system's authorities do not know the test authority.
  env.set("SSL_CERT_FILE", nullptr);
  EXPECT_EQ(kind_of([&] { native_transport().send(get(local.url("127.0.0.1"))); }), Kind::certificate);
  env.set("SSL_CERT_FILE", TlsServer::path("ca.crt").c_str());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    HttpResponse r = native_transport().send(get(local.url(host)));
    EXPECT_EQ(r.status, 200) << host;
    EXPECT_EQ(r.body, "hello over tls") << host;
    EXPECT_EQ(streamed(get(local.url(host))), "hello over tls") << host;
  }
  // Trusted authority, but the certificate names another host.
  EXPECT_EQ(kind_of([&] { native_transport().send(get(other.url("127.0.0.1"))); }), Kind::certificate);
}

}  // namespace
}  // namespace kestrove::common
