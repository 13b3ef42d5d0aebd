#include "desktop/shell/auth_proxy.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/desktop_origin.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "desktop/config/app_config.hpp"
#include "desktop/framework/log.hpp"
#include "desktop/shell/lib.hpp"

namespace kestrove::desktop {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Clock = std::chrono::steady_clock;

// Bodies are held whole in memory, in both directions; these bound them.
constexpr std::uint64_t MAX_REQUEST_BODY = 256u << 20;
constexpr std::size_t MAX_UPSTREAM_BODY = 256u << 20;
constexpr std::uint32_t MAX_REQUEST_HEADER = 64u << 10;
// Open page connections at once; more are closed at once.
constexpr int MAX_CONNECTIONS = 64;
// A page connection that sends nothing this long is closed.
constexpr auto READ_TIMEOUT = std::chrono::seconds(60);
constexpr const char* TEXT_PLAIN = "text/plain; charset=UTF-8";

void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// ---- the upstream client --------------------------------------------------

// One libcurl handle for the life of the proxy: its cookie store keeps the
// service's cookies, and its connections are reused.
class Upstream {
 public:
  struct Result {
    bool ok = false;
    std::string error;
    long status = 0;
    std::string content_type;
    std::string body;
  };

  Upstream(std::string origin, std::chrono::milliseconds header_timeout, std::chrono::milliseconds body_timeout)
      : origin_(std::move(origin)), header_timeout_(header_timeout), body_timeout_(body_timeout) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    h_ = curl_easy_init();
    if (!h_) throw std::runtime_error("cannot create an HTTP handle");
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_COOKIEFILE, "");  // cookies in memory only
    curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(h_, CURLOPT_CAINFO, f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(h_, CURLOPT_CAPATH, d);
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, this);
  }
  ~Upstream() {
    if (h_) curl_easy_cleanup(h_);
  }
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  // method: GET, POST, PUT, DELETE or PATCH.
  Result send(const std::string& method, const std::string& target, const std::optional<std::string>& content_type,
              const std::string& body) {
    const std::string url = origin_ + target;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, nullptr);
    if (method == "POST") {
      curl_easy_setopt(h_, CURLOPT_POST, 1L);
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
    } else {
      if (!body.empty()) {
        curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
      }
      // A named method (GET with a body included) stays what it is.
      if (method != "GET" || !body.empty()) curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // Exactly these headers of our own; the client's POST default type and
    // its 100-continue wait are taken out.
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("origin: " + origin_).c_str());
    headers = curl_slist_append(headers, ("referer: " + origin_ + "/").c_str());
    headers = curl_slist_append(headers, content_type ? ("content-type: " + *content_type).c_str() : "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);

    started_ = Clock::now();
    headers_done_.reset();
    timed_out_ = false;
    too_big_ = false;
    content_type_.reset();
    body_.clear();
    errbuf_[0] = 0;
    const CURLcode rc = curl_easy_perform(h_);
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    Result r;
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OK || (headers_done_ && status >= 200)) {
      // Past the headers, a body that fails or times out is an empty body.
      r.ok = true;
      r.status = status;
      if (rc == CURLE_OK) r.body = std::move(body_);
      if (content_type_) r.content_type = *content_type_;
      return r;
    }
    if (timed_out_)
      r.error = "no answer within " + std::to_string(header_timeout_.count()) + " ms";
    else
      r.error = errbuf_[0] ? errbuf_ : curl_easy_strerror(rc);
    return r;
  }

 private:
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* u = static_cast<Upstream*>(self);
    const auto now = Clock::now();
    const bool late = u->headers_done_ ? now - *u->headers_done_ > u->body_timeout_
                                       : now - u->started_ > u->header_timeout_;
    if (late) u->timed_out_ = true;
    return late ? 1 : 0;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto* u = static_cast<Upstream*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      u->content_type_.reset();  // a new answer (after a redirect or a 100)
      u->headers_done_.reset();
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(u->h_, CURLINFO_RESPONSE_CODE, &status);
      // Interim and redirecting answers are not the answer's headers yet.
      if (status >= 200 && !(status >= 300 && status < 400)) u->headers_done_ = Clock::now();
    } else if (line.size() > 13 && strncasecmp(line.data(), "content-type:", 13) == 0) {
      std::string_view v = line.substr(13);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
      bool visible = true;
      for (char c : v)
        if (!((c >= 0x20 && c < 0x7f) || c == '\t')) visible = false;
      if (visible) u->content_type_ = std::string(v);
    }
    return size * n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
    auto* u = static_cast<Upstream*>(self);
    if (!u->headers_done_) u->headers_done_ = Clock::now();  // a 3xx without a place to go
    if (u->body_.size() + size * n > MAX_UPSTREAM_BODY) {
      u->too_big_ = true;
      return 0;
    }
    u->body_.append(data, size * n);
    return size * n;
  }

  CURL* h_ = nullptr;
  std::string origin_;
  std::chrono::milliseconds header_timeout_, body_timeout_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  Clock::time_point started_;
  std::optional<Clock::time_point> headers_done_;
  bool timed_out_ = false;
  bool too_big_ = false;
  std::optional<std::string> content_type_;
  std::string body_;
};

// ---- requests in order ---------------------------------------------------------

struct Job {
  Request request;
  std::function<void(Response)> reply;
};

class JobQueue {
 public:
  void push(Job job) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  std::optional<Job> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
    if (jobs_.empty()) return std::nullopt;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      jobs_.clear();
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool closed_ = false;
};

void add_cors_headers(Response& res, const std::string& origin) {
  res.set(http::field::access_control_allow_origin, origin.empty() ? "*" : origin);
  res.set(http::field::access_control_allow_methods, "GET, POST, PUT, DELETE, PATCH, OPTIONS");
  res.set(http::field::access_control_allow_headers, "content-type, authorization, " + std::string(PROXY_KEY_HEADER));
  res.set(http::field::vary, "Origin");
  if (!origin.empty()) res.set(http::field::access_control_allow_credentials, "true");
}

Response answer_one(const Request& req, const ProxyOptions& o, Upstream* upstream) {
  Response res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  const std::string target(req.target());
  const auto origin_it = req.find(http::field::origin);
  const std::string origin = origin_it == req.end() ? "" : std::string(origin_it->value());
  if (!origin.empty() && !origin_allowed(origin, o.allowed_origins)) {
    res.result(http::status::forbidden);
    return res;
  }
  if (req.method() == http::verb::options) {
    res.result(http::status::no_content);
    add_cors_headers(res, origin);
    return res;
  }
  if (target.size() < 5 || !(target.starts_with("/api/") || target.starts_with("/auth/"))) {
    res.result(http::status::not_found);
    res.set(http::field::content_type, TEXT_PLAIN);
    res.body() = "not found";
    return res;
  }
  // Only the pages we injected carry the key: another local program or a
  // page we did not inject cannot ride the user's session.
  const auto key = req.find(PROXY_KEY_HEADER);
  if (o.secret.empty() || key == req.end() || !constant_time_equal(key->value(), o.secret)) {
    res.result(http::status::forbidden);
    add_cors_headers(res, origin);
    return res;
  }
  std::optional<std::string> content_type;
  if (const auto ct = req.find(http::field::content_type); ct != req.end()) content_type = std::string(ct->value());
  std::string method = "GET";
  switch (req.method()) {
    case http::verb::post: method = "POST"; break;
    case http::verb::put: method = "PUT"; break;
    case http::verb::delete_: method = "DELETE"; break;
    case http::verb::patch: method = "PATCH"; break;
    default: break;
  }
  Upstream::Result up;
  if (upstream) {
    up = upstream->send(method, target, content_type, req.body());
  } else {
    up.error = "no upstream client";
  }
  if (!up.ok) {
    res.result(http::status::bad_gateway);
    res.set(http::field::content_type, TEXT_PLAIN);
    res.body() = "auth_proxy upstream error: " + up.error;
    add_cors_headers(res, origin);
    return res;
  }
  res.result(static_cast<unsigned>(up.status));
  res.body() = std::move(up.body);
  if (!up.content_type.empty()) res.set(http::field::content_type, up.content_type);
  add_cors_headers(res, origin);
  return res;
}

}  // namespace

// ---- the server ---------------------------------------------------------------------

struct AuthProxy::Impl {
  ProxyOptions options;
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::unique_ptr<Upstream> upstream;
  JobQueue jobs;
  std::atomic<int> connections{0};
  std::vector<std::thread> io_threads;
  std::thread proxy_thread;

  void accept();
  void serve() {
    while (auto job = jobs.pop()) {
      Response res = answer_one(job->request, options, upstream.get());
      job->reply(std::move(res));
    }
  }
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, AuthProxy::Impl& server) : stream_(std::move(socket)), server_(server) {
    ++server_.connections;
  }
  ~Session() { --server_.connections; }
  void start() { read(); }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(MAX_REQUEST_BODY);
    parser_->header_limit(MAX_REQUEST_HEADER);
    stream_.expires_after(READ_TIMEOUT);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }
  void on_header(beast::error_code ec) {
    if (ec) return close();
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_, parser_->get().version());
      http::async_write(stream_, *go_on, [self = shared_from_this(), go_on](beast::error_code e, std::size_t) {
        if (e) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }
  void read_body() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_request(ec); });
  }
  void on_request(beast::error_code ec) {
    if (ec) return close();
    stream_.expires_never();  // the answer may wait behind other requests
    head_ = parser_->get().method() == http::verb::head;
    auto self = shared_from_this();
    server_.jobs.push(Job{parser_->release(), [self](Response res) {
                            auto held = std::make_shared<Response>(std::move(res));
                            net::post(self->stream_.get_executor(), [self, held] { self->write(held); });
                          }});
  }
  void write(const std::shared_ptr<Response>& res) {
    if (head_) {
      // The answer to HEAD tells the length of a body it does not carry.
      const auto length = res->body().size();
      res->body().clear();
      res->content_length(length);
    } else if (res->result() == http::status::no_content) {
      res->content_length(boost::none);
    } else {
      res->prepare_payload();
    }
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec || !res->keep_alive()) return self->close();
      self->read();
    });
  }
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool head_ = false;
  AuthProxy::Impl& server_;
};

}  // namespace

void AuthProxy::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      close_on_exec(socket.native_handle());
      if (connections.load() >= MAX_CONNECTIONS) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Session>(std::move(socket), *this)->start();
      }
    }
    accept();
  });
}

AuthProxy::AuthProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AuthProxy::~AuthProxy() {
  impl_->jobs.close();
  impl_->io.stop();
  for (auto& t : impl_->io_threads) t.join();
  if (impl_->proxy_thread.joinable()) impl_->proxy_thread.join();
}

std::uint16_t AuthProxy::port() const { return impl_->port; }

std::unique_ptr<AuthProxy> AuthProxy::start(ProxyOptions options, Failure* failure) {
  auto fail = [&](Failure::Stage stage, std::string text, std::uint16_t port) -> std::unique_ptr<AuthProxy> {
    if (failure) *failure = Failure{stage, std::move(text), port};
    return nullptr;
  };
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  beast::error_code ec;
  const tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) close_on_exec(impl->acceptor.native_handle());
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(Failure::Stage::bind, ec.message(), 0);
  const auto local = impl->acceptor.local_endpoint(ec);
  if (ec || local.port() == 0) return fail(Failure::Stage::port, "could not resolve port", 0);
  impl->port = local.port();
  try {
    impl->upstream = std::make_unique<Upstream>(impl->options.upstream_origin, impl->options.header_timeout,
                                                impl->options.body_timeout);
  } catch (const std::exception& e) {
    return fail(Failure::Stage::client, e.what(), impl->port);
  }
  Impl* raw = impl.get();
  raw->accept();
  // Two threads read and write the page connections; one forwards.
  for (int i = 0; i < 2; ++i) raw->io_threads.emplace_back([raw] { raw->io.run(); });
  raw->proxy_thread = std::thread([raw] { raw->serve(); });
  return std::unique_ptr<AuthProxy>(new AuthProxy(std::move(impl)));
}

bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed) {
  for (const auto& entry : allowed) {
    if (entry == origin) return true;
    constexpr std::string_view wild = "https://*.";
    if (entry.starts_with(wild) && origin.starts_with("https://")) {
      const std::string_view domain = std::string_view(entry).substr(wild.size());
      const std::string_view host = origin.substr(8);
      if (host.size() > domain.size() + 1 && host.ends_with(domain) &&
          host[host.size() - domain.size() - 1] == '.')
        return true;
    }
  }
  return false;
}

std::vector<std::string> default_allowed_origins() {
  const auto& c = config::built_in_constants();
  std::vector<std::string> out = {std::string(common::DESKTOP_PAGE_ORIGIN)};
  for (const std::string& address : {c.web_origin, c.dev_url})
    if (const auto u = common::Url::parse(address); u && u->scheme == "https") out.push_back(u->origin());
  return out;
}

std::string upstream_origin() {
  const char* env = std::getenv("KESTROVE_API_ORIGIN");
  if (env && common::is_valid_utf8(env)) return env;
  return config::built_in_constants().web_origin;
}

namespace {

std::mutex program_proxy_mu;
std::atomic<int> program_port{-1};
std::string program_secret;

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return "";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

void start_auth_proxy() {
  std::lock_guard lock(program_proxy_mu);
  if (program_port.load() >= 0) return;
  ProxyOptions o;
  o.upstream_origin = upstream_origin();
  o.allowed_origins = default_allowed_origins();
  o.secret = random_hex(32);
  AuthProxy::Failure failure;
  const std::string secret = o.secret;
  std::unique_ptr<AuthProxy> proxy;
  try {
    proxy = AuthProxy::start(std::move(o), &failure);
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::fflush(stderr);
    std::_Exit(START_FAILURE_EXIT);
  }
  const std::string_view target = AUTH_PROXY_LOG_TARGET;
  if (!proxy) {
    switch (failure.stage) {
      case AuthProxy::Failure::Stage::bind:
        framework::log_warn(target, "auth_proxy: bind failed: " + failure.text);
        break;
      case AuthProxy::Failure::Stage::port:
        framework::log_warn(target, "auth_proxy: could not resolve port");
        break;
      case AuthProxy::Failure::Stage::client:
        // The pages still learn the address; their requests then fail to connect.
        program_secret = secret;
        program_port = failure.port;
        framework::log_warn(target, "auth_proxy: client build failed: " + failure.text);
        break;
    }
    return;
  }
  program_secret = secret;
  program_port = proxy->port();
  framework::log_info(target, "auth_proxy: 127.0.0.1:" + std::to_string(proxy->port()) + " \u2192 " + upstream_origin());
  proxy.release();  // serves for the life of the process
}

std::optional<std::uint16_t> auth_proxy_port() {
  const int p = program_port.load();
  if (p < 0) return std::nullopt;
  return static_cast<std::uint16_t>(p);
}

std::string auth_proxy_secret() {
  std::lock_guard lock(program_proxy_mu);
  return program_secret;
}

}  // namespace kestrove::desktop
