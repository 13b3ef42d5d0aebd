#include "common/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "common/http_wire.hpp"
#include "common/text.hpp"

namespace kestrove::common {
namespace {

using Clock = std::chrono::steady_clock;

// Error bodies of a stream are kept up to this size when the request sets no
// max_body; the rest is read and dropped.
constexpr std::size_t ERROR_BODY_KEEP = 1 << 20;
// How often a stream wakes up to look at the cancel flag and the idle clock.
constexpr int STREAM_POLL_MS = 50;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Connections, name look-ups and TLS sessions shared by every handle of the
// process: a turn after the first reuses the open connection to the model's
// server instead of connecting (and shaking hands) again. Made on first use
// and kept until the process ends, so no handle can outlive it.
class ConnectionShare {
 public:
  static CURLSH* get() {
    static ConnectionShare* share = new ConnectionShare();
    return share->sh_;
  }

 private:
  ConnectionShare() {
    sh_ = curl_share_init();
    if (!sh_) return;
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &ConnectionShare::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
      curl_share_setopt(sh_, CURLSHOPT_SHARE, d);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ConnectionShare*>(self)->mu_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ConnectionShare*>(self)->mu_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    const auto i = static_cast<std::size_t>(data);
    return i < kLocks ? i : 0;
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* sh_ = nullptr;
  std::mutex mu_[kLocks];
};

// Only http and https are spoken; anything else is the caller's mistake,
// not a network failure, so it must not be retried as one.
void check_url(const std::string& url) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  std::string s = scheme ? to_lower(scheme) : "";
  curl_free(scheme);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) throw std::invalid_argument(std::string("invalid URL: ") + curl_url_strerror(rc));
  if (s != "http" && s != "https") throw std::invalid_argument("unsupported URL scheme: " + s);
}

void check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    // A line break would smuggle extra header lines into the request.
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      throw std::invalid_argument("invalid HTTP header");
  }
}

enum class Abort { none, too_large, cancelled, callback, idle_timeout };

struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* easy = nullptr;
  bool streaming = false;
  const std::function<void(std::string_view)>* on_chunk = nullptr;
  const std::function<bool()>* should_cancel = nullptr;

  Headers headers;
  std::string body;  // whole body (send) or the error body (stream)
  std::size_t streamed = 0;
  bool status_known = false;
  bool error_status = false;

  Abort abort = Abort::none;
  std::exception_ptr callback_error;
  Clock::time_point last_activity = Clock::now();
  char errbuf[CURL_ERROR_SIZE] = {};

  bool cancel_requested() {
    if (!should_cancel || !*should_cancel) return false;
    try {
      return (*should_cancel)();
    } catch (...) {
      callback_error = std::current_exception();
      abort = Abort::callback;
      return true;
    }
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_activity = Clock::now();
  std::string_view line = trim_view(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 1xx): keep only
    // the headers of the final one.
    t->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    t->headers.emplace_back(to_lower(trim_view(line.substr(0, colon))), std::string(trim_view(line.substr(colon + 1))));
  }
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const std::size_t max_body = t->request->max_body;
  t->last_activity = Clock::now();

  if (!t->streaming) {
    if (max_body && t->body.size() + len > max_body) {
      t->abort = Abort::too_large;
      return 0;
    }
    t->body.append(data, len);
    return len;
  }

  if (!t->status_known) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->status_known = true;
    t->error_status = status >= 400;
  }
  if (t->error_status) {
    // Read the whole error body so the caller sees the server's reason.
    const std::size_t keep = max_body ? max_body : ERROR_BODY_KEEP;
    if (t->body.size() < keep) t->body.append(data, std::min(len, keep - t->body.size()));
    return len;
  }

  t->streamed += len;
  if (max_body && t->streamed > max_body) {
    t->abort = Abort::too_large;
    return 0;
  }
  if (t->cancel_requested()) {
    if (t->abort == Abort::none) t->abort = Abort::cancelled;
    return 0;
  }
  try {
    (*t->on_chunk)(std::string_view(data, len));
  } catch (...) {
    // Exceptions must not cross libcurl's C frames; rethrown after cleanup.
    t->callback_error = std::current_exception();
    t->abort = Abort::callback;
    return 0;
  }
  return len;
}

NetworkError::Kind kind_of(CURLcode rc) {
  using K = NetworkError::Kind;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return K::resolve;
    case CURLE_COULDNT_CONNECT:
      return K::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return K::tls;
    case CURLE_OPERATION_TIMEDOUT:
      return K::timeout;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return K::dropped;
    case CURLE_FILESIZE_EXCEEDED:
      return K::too_large;
    case CURLE_ABORTED_BY_CALLBACK:
      return K::cancelled;
    default:
      return K::other;
  }
}

[[noreturn]] void throw_failure(CURLcode rc, Transfer& t) {
  using K = NetworkError::Kind;
  switch (t.abort) {
    case Abort::callback:
      std::rethrow_exception(t.callback_error);
    case Abort::cancelled:
      throw NetworkError(K::cancelled, "request cancelled");
    case Abort::too_large:
      throw NetworkError(K::too_large,
                         "response body larger than " + std::to_string(t.request->max_body) + " bytes");
    case Abort::idle_timeout:
      throw NetworkError(K::timeout, "timed out: no data received for " +
                                         std::to_string(t.request->idle_timeout.count()) + " ms");
    case Abort::none:
      break;
  }
  const K kind = kind_of(rc);
  std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
  if (kind == K::dropped) detail = "connection dropped: " + detail;
  if (kind == K::too_large && t.request->max_body)
    detail = "response body larger than " + std::to_string(t.request->max_body) + " bytes";
  throw NetworkError(kind, detail);
}

// One easy handle, set up for one request. Owns the header list.
class Easy {
 public:
  Easy(const HttpRequest& request, Transfer& t) {
    check_url(request.url);
    check_headers(request.headers);
    global_init();
    h_ = curl_easy_init();
    if (!h_) throw NetworkError(NetworkError::Kind::other, "cannot create an HTTP handle");
    t.request = &request;
    t.easy = h_;

    curl_easy_setopt(h_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);  // signals are not thread-safe
    if (CURLSH* share = ConnectionShare::get()) curl_easy_setopt(h_, CURLOPT_SHARE, share);
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h_, CURLOPT_REDIR_PROTOCOLS_STR, request.redirect_https_only ? "https" : "http,https");
    curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (!t.streaming && request.timeout.count() > 0)
      curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (!t.streaming && request.max_body)
      curl_easy_setopt(h_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));

    // Certificates are always verified; SSL_CERT_FILE / SSL_CERT_DIR point
    // at another trust store the way they do for other TLS programs.
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(h_, CURLOPT_CAINFO, f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(h_, CURLOPT_CAPATH, d);

    const std::string method = request.method.empty() ? "GET" : request.method;
    if (method == "GET" && request.body.empty()) {
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      if (method != "POST") curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool has_type = false;
    for (const auto& [name, value] : request.headers) {
      if (to_lower(name) == "content-type") has_type = true;
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    // No "Expect: 100-continue" round trip, and no form content type
    // guessed for a body the caller did not type.
    headers_ = curl_slist_append(headers_, "Expect:");
    if (!has_type && !request.body.empty())
      headers_ = curl_slist_append(headers_, "Content-Type: application/octet-stream");
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);

    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &t);
  }
  ~Easy() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(h_);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  CURL* get() const { return h_; }

 private:
  CURL* h_ = nullptr;
  curl_slist* headers_ = nullptr;
};

// Runs a stream on a multi handle of its own so that the cancel flag and the
// idle clock are looked at every STREAM_POLL_MS even while no byte arrives.
CURLcode run_stream(CURL* easy, Transfer& t) {
  CURLM* multi = curl_multi_init();
  if (!multi) throw NetworkError(NetworkError::Kind::other, "cannot create an HTTP handle");
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  const auto idle = t.request->idle_timeout;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || t.abort != Abort::none) break;
    if (t.cancel_requested()) {
      if (t.abort == Abort::none) t.abort = Abort::cancelled;
      break;
    }
    if (idle.count() > 0 && Clock::now() - t.last_activity >= idle) {
      t.abort = Abort::idle_timeout;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, STREAM_POLL_MS, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return result;
}

class CurlTransport final : public HttpTransport {
 public:
  HttpResponse send(const HttpRequest& request) override {
    Transfer t;
    Easy easy(request, t);
    CURLcode rc = curl_easy_perform(easy.get());
    if (rc != CURLE_OK || t.abort != Abort::none) throw_failure(rc, t);
    HttpResponse response;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
    response.headers = std::move(t.headers);
    response.body = std::move(t.body);
    return response;
  }

  void stream(const HttpRequest& request, const std::function<void(std::string_view)>& on_chunk,
              const std::function<bool()>& should_cancel) override {
    Transfer t;
    t.streaming = true;
    t.on_chunk = &on_chunk;
    t.should_cancel = &should_cancel;
    Easy easy(request, t);
    CURLcode rc = run_stream(easy.get(), t);
    if (t.abort != Abort::none) throw_failure(rc, t);
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
      // A cut error body still reports the status: it is what the caller acts on.
      char* effective = nullptr;
      curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
      wire::throw_status(status, std::move(t.body), effective ? effective : request.url);
    }
    if (rc != CURLE_OK) throw_failure(rc, t);
  }
};

}  // namespace

std::string HttpResponse::header(const std::string& name) const {
  const std::string wanted = to_lower(name);
  for (const auto& [key, value] : headers) {
    if (to_lower(key) == wanted) return value;
  }
  return "";
}

HttpTransport& curl_transport() {
  static CurlTransport transport;
  return transport;
}

namespace {

// A proxy named in the environment: libcurl reads these (and no_proxy)
// itself, so such requests go through it and proxy users lose nothing.
bool proxy_configured() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

// The program's own transport where it reaches, libcurl for the rest.
class ChoosingTransport final : public HttpTransport {
 public:
  HttpResponse send(const HttpRequest& request) override { return pick(request).send(request); }
  void stream(const HttpRequest& request, const std::function<void(std::string_view)>& on_chunk,
              const std::function<bool()>& should_cancel) override {
    pick(request).stream(request, on_chunk, should_cancel);
  }

 private:
  static HttpTransport& pick(const HttpRequest& request) {
    wire::check_request(request);
    if (proxy_configured() || !native_transport_reaches(request.url)) return curl_transport();
    return native_transport();
  }
};

}  // namespace

HttpTransport& default_transport() {
  static ChoosingTransport transport;
  return transport;
}

HttpResponse http_send_checked(const HttpRequest& request, HttpTransport& t) {
  HttpResponse response = t.send(request);
  if (response.status >= 400) wire::throw_status(response.status, std::move(response.body), request.url);
  return response;
}

void http_stream_sse(const HttpRequest& request, const std::function<void(const SseEvent&)>& on_event,
                     const std::function<bool()>& should_cancel, HttpTransport& t) {
  SseParser parser;
  t.stream(
      request, [&](std::string_view chunk) { parser.feed(chunk, on_event); }, should_cancel);
  parser.finish(on_event);
}

// ---------------------------------------------------------------------------
// SseParser: the event-stream format. Lines end in "\n", "\r\n" or "\r"; a CR
// at the very end of a chunk may be followed by the LF of the same line break
// in the next chunk, hence skip_lf_.

void SseParser::feed(std::string_view chunk, const std::function<void(const SseEvent&)>& on_event) {
  if (!bom_checked_) {
    // A UTF-8 byte order mark may open the stream; it may itself arrive split.
    static constexpr std::string_view bom = "\xEF\xBB\xBF";
    bom_pending_.append(chunk);
    if (bom_pending_.size() < bom.size() && bom.starts_with(bom_pending_)) return;
    bom_checked_ = true;
    std::string pending = std::move(bom_pending_);
    bom_pending_.clear();
    std::string_view rest = pending;
    if (rest.starts_with(bom)) rest.remove_prefix(bom.size());
    scan(rest, on_event);
    return;
  }
  scan(chunk, on_event);
}

void SseParser::scan(std::string_view chunk, const std::function<void(const SseEvent&)>& on_event) {
  std::size_t pos = 0;
  if (skip_lf_ && !chunk.empty()) {
    if (chunk[0] == '\n') pos = 1;
    skip_lf_ = false;
  }
  while (pos < chunk.size()) {
    const std::size_t end = chunk.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      buffer_.append(chunk.substr(pos));
      return;
    }
    buffer_.append(chunk.substr(pos, end - pos));
    std::string text = std::move(buffer_);
    buffer_.clear();
    line(text, on_event);
    pos = end + 1;
    if (chunk[end] == '\r') {
      if (pos < chunk.size()) {
        if (chunk[pos] == '\n') ++pos;
      } else {
        skip_lf_ = true;
      }
    }
  }
}

void SseParser::finish(const std::function<void(const SseEvent&)>& on_event) {
  if (!bom_checked_) {
    bom_checked_ = true;
    std::string pending = std::move(bom_pending_);
    bom_pending_.clear();
    scan(pending, on_event);
  }
  if (!buffer_.empty()) {
    std::string text = std::move(buffer_);
    buffer_.clear();
    line(text, on_event);
  }
  line("", on_event);
  skip_lf_ = false;
}

void SseParser::line(std::string_view text, const std::function<void(const SseEvent&)>& on_event) {
  if (text.empty()) {
    if (has_data_) {
      SseEvent event = current_;
      if (!event.data.empty() && event.data.back() == '\n') event.data.pop_back();
      on_event(event);
    }
    // The last event id outlives the event; name and data do not.
    current_.event.clear();
    current_.data.clear();
    has_data_ = false;
    return;
  }
  if (text.front() == ':') return;  // comment
  std::string_view field = text;
  std::string_view value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    current_.data.append(value);
    current_.data.push_back('\n');
    has_data_ = true;
  } else if (field == "event") {
    current_.event = std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) current_.id = std::string(value);
  }
  // "retry" and unknown fields are ignored: reconnecting is the caller's business.
}

}  // namespace kestrove::common
