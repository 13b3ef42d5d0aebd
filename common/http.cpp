#include "common/http.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/curl_module.hpp"
#include "common/http_wire.hpp"
#include "common/module.hpp"
#include "common/text.hpp"

namespace kestrove::common {
namespace {

using Clock = std::chrono::steady_clock;

// Error bodies of a stream are kept up to this size when the request sets no
// max_body; the rest is read and dropped.
constexpr std::size_t ERROR_BODY_KEEP = 1 << 20;

// The libcurl module: the copy linked into this program (tests, the desktop
// program), else the one installed beside it.
curl_module::Library& curl_library() {
  static std::mutex mu;
  static curl_module::Library* lib = nullptr;
  std::lock_guard lock(mu);
  if (lib) return *lib;
  curl_module::EntryFn entry = &kestrove_curl_library;
  if (!entry) {
    // A ModuleError is not a network failure: nothing to retry, the
    // installation lacks a part.
    entry = reinterpret_cast<curl_module::EntryFn>(module_symbol("curl", curl_module::ENTRY));
  }
  lib = entry(curl_module::VERSION);
  if (!lib) throw ModuleError("the curl module is of another version than the program");
  return *lib;
}

enum class Abort { none, too_large, cancelled, callback, idle_timeout, protocol };

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether libcurl may follow the redirects of request itself: only when
// nothing in it must stay with its origin (libcurl keeps Authorization and
// Cookie from other hosts, but not the other credential headers or a body).
bool curl_may_follow(const HttpRequest& request) {
  if (!request.follow_redirects) return false;
  if (!request.body.empty()) return false;
  return std::none_of(request.headers.begin(), request.headers.end(), [&](const auto& h) {
    return wire::is_credential_header(h.first, request.secret_headers);
  });
}

constexpr int MAX_REDIRECTS = 10;

// What the module hands back, kept the way the transport's callers need it.
// Exceptions must not cross into the module: they are kept and rethrown
// once it has returned.
class CurlSink final : public curl_module::Sink {
 public:
  CurlSink(const HttpRequest& request, bool streaming, const std::function<void(std::string_view)>* on_chunk,
           const std::function<bool()>* should_cancel)
      : request_(request), streaming_(streaming), on_chunk_(on_chunk), should_cancel_(should_cancel) {}

  bool header_line(const char* data, std::size_t size) noexcept override {
    last_activity_ = Clock::now();
    try {
      std::string_view line = trim_view(std::string_view(data, size));
      if (line.starts_with("HTTP/")) {
        head_seen_ = true;
        head_open_ = true;
        const std::size_t space = line.find(' ');
        interim_ = space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
        // A new response begins (after a redirect or an interim 1xx): keep
        // only the headers of the final one.
        headers.clear();
        content_length_.reset();
      } else if (line.empty()) {
        // The blank line ends a head; an interim answer's only announces
        // the final one.
        if (!interim_) head_open_ = false;
      } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        std::string name = to_lower(trim_view(line.substr(0, colon)));
        std::string value(trim_view(line.substr(colon + 1)));
        // libcurl takes the last of several lengths; the own transport
        // refuses such an answer, and so does this one.
        if (name == "content-length" && head_open_) wire::add_content_length(value, content_length_);
        headers.emplace_back(std::move(name), std::move(value));
      }
      return true;
    } catch (const wire::ProtocolError& e) {
      protocol_error_ = e.what();
      return stop(Abort::protocol);
    } catch (...) {
      return fail();
    }
  }

  bool body(const char* data, std::size_t len, long status) noexcept override {
    last_activity_ = Clock::now();
    const std::size_t max_body = request_.max_body;
    try {
      if (!streaming_) {
        if (max_body && body_.size() + len > max_body) return stop(Abort::too_large);
        body_.append(data, len);
        return true;
      }
      if (status >= 400 || (hold_redirects && is_redirect(status))) {
        // Read the whole error body so the caller sees the server's reason;
        // a redirect followed here is not the answer.
        const std::size_t keep = max_body ? max_body : ERROR_BODY_KEEP;
        if (body_.size() < keep) body_.append(data, std::min(len, keep - body_.size()));
        return true;
      }
      head_seen(status);
      streamed_ += len;
      if (max_body && streamed_ > max_body) return stop(Abort::too_large);
      if (cancel_requested()) return abort_ == Abort::none ? stop(Abort::cancelled) : false;
      (*on_chunk_)(std::string_view(data, len));
      return true;
    } catch (...) {
      return fail();
    }
  }

  bool keep_going() noexcept override {
    if (cancel_requested()) return abort_ == Abort::none ? stop(Abort::cancelled) : false;
    if (request_.idle_timeout.count() > 0 && Clock::now() - last_activity_ >= request_.idle_timeout)
      return stop(Abort::idle_timeout);
    return true;
  }

  // Throws what stopped the transfer, or the module's failure.
  [[noreturn]] void throw_failure(const curl_module::Result& r) {
    using K = NetworkError::Kind;
    switch (abort_) {
      case Abort::callback:
        std::rethrow_exception(error_);
      case Abort::cancelled:
        throw NetworkError(K::cancelled, "request cancelled");
      case Abort::too_large:
        throw NetworkError(K::too_large, "response body larger than " + std::to_string(request_.max_body) + " bytes");
      case Abort::idle_timeout:
        throw NetworkError(K::timeout, "timed out: no data received for " +
                                           std::to_string(request_.idle_timeout.count()) + " ms");
      case Abort::protocol:
        throw NetworkError(K::protocol, "bad answer from the server: " + protocol_error_);
      case Abort::none:
        break;
    }
    using F = curl_module::Failure;
    K kind = K::other;
    switch (r.failure) {
      case F::resolve: kind = K::resolve; break;
      case F::connect: kind = K::connect; break;
      case F::tls: kind = K::tls; break;
      case F::timeout: kind = K::timeout; break;
      case F::dropped: kind = K::dropped; break;
      case F::too_large: kind = K::too_large; break;
      case F::stopped: kind = K::cancelled; break;
      case F::certificate: kind = K::certificate; break;
      case F::protocol: kind = K::protocol; break;
      case F::cut: kind = K::cut; break;
      case F::none:
      case F::other: kind = K::other; break;
    }
    std::string detail = r.text;
    if (kind == K::dropped || kind == K::cut) detail = "connection dropped: " + detail;
    if (kind == K::protocol) detail = "bad answer from the server: " + detail;
    // Lost once an answer had begun: the answer was cut.
    if (kind == K::dropped && head_seen_) kind = K::cut;
    if (kind == K::too_large && request_.max_body)
      detail = "response body larger than " + std::to_string(request_.max_body) + " bytes";
    throw NetworkError(kind, detail);
  }

  // Hands the head of a streamed answer to the caller, once.
  void head_seen(long status) {
    if (head_told_ || !streaming_ || status >= 400 || (hold_redirects && is_redirect(status))) return;
    head_told_ = true;
    if (request_.on_head) request_.on_head(status, headers);
  }

  bool aborted() const { return abort_ != Abort::none; }
  /// Throws NetworkError{cut} when an answer's head began and never ended:
  /// libcurl takes a head cut off after its status line for a whole answer
  /// without a body.
  void check_head_whole() const {
    if (head_open_)
      throw NetworkError(NetworkError::Kind::cut, "connection dropped: the answer was cut off inside its head");
  }
  Headers headers;
  bool hold_redirects = false;  // redirects are followed by the transport, not libcurl
  std::string body_;

 private:
  bool cancel_requested() {
    if (!should_cancel_ || !*should_cancel_) return false;
    try {
      return (*should_cancel_)();
    } catch (...) {
      error_ = std::current_exception();
      abort_ = Abort::callback;
      return true;
    }
  }
  bool stop(Abort why) {
    abort_ = why;
    return false;
  }
  bool fail() {
    error_ = std::current_exception();
    abort_ = Abort::callback;
    return false;
  }

  const HttpRequest& request_;
  bool streaming_;
  const std::function<void(std::string_view)>* on_chunk_;
  const std::function<bool()>* should_cancel_;
  std::size_t streamed_ = 0;
  bool head_told_ = false;
  bool head_seen_ = false;  // a status line came
  bool head_open_ = false;  // a status line came, and the blank line after its head did not
  bool interim_ = false;    // the last status line was of an interim 1xx answer
  std::optional<unsigned long long> content_length_;  // of the current head
  std::string protocol_error_;
  Abort abort_ = Abort::none;
  std::exception_ptr error_;
  Clock::time_point last_activity_ = Clock::now();
};

class CurlTransport final : public HttpTransport {
 public:
  HttpResponse send(const HttpRequest& request) override {
    if (!request.follow_redirects || curl_may_follow(request)) return send_once(request);
    HttpResponse response;
    follow(request, [&](const HttpRequest& hop) {
      response = send_once(hop);
      return std::pair<long, std::string>(response.status, response.header("location"));
    });
    return response;
  }

  void stream(const HttpRequest& request, const std::function<void(std::string_view)>& on_chunk,
              const std::function<bool()>& should_cancel) override {
    if (!request.follow_redirects || curl_may_follow(request)) {
      stream_once(request, on_chunk, should_cancel);
      return;
    }
    follow(request, [&](const HttpRequest& hop) {
      std::string location;
      const long status = stream_once(hop, on_chunk, should_cancel, &location);
      return std::pair<long, std::string>(status, std::move(location));
    });
  }

 private:
  // Follows redirects hop by hop in our own code, so that what may not
  // leave an origin (credentials, a body) is dropped or refused at each hop;
  // once sends one hop and answers its status and Location.
  void follow(const HttpRequest& request,
              const std::function<std::pair<long, std::string>(const HttpRequest&)>& once) {
    HttpRequest hop_request = request;
    hop_request.follow_redirects = false;
    wire::Hop hop{request.url, request.method, request.body, request.headers};
    for (int hops = 0;; ++hops) {
      hop_request.url = hop.url;
      hop_request.method = hop.method;
      hop_request.body = hop.body;
      hop_request.headers = hop.headers;
      const auto [status, location] = once(hop_request);
      if (!is_redirect(status) || location.empty()) return;
      if (hops >= MAX_REDIRECTS) throw NetworkError(NetworkError::Kind::other, "too many redirects (more than 10)");
      wire::next_hop(request, hop, status, location);
    }
  }

  static HttpResponse send_once(const HttpRequest& request) {
    CurlSink sink(request, false, nullptr, nullptr);
    curl_module::Result r;
    run(request, false, sink, r);
    if (r.failure != curl_module::Failure::none || sink.aborted()) sink.throw_failure(r);
    sink.check_head_whole();
    HttpResponse response;
    response.status = r.status;
    response.headers = std::move(sink.headers);
    response.body = std::move(sink.body_);
    return response;
  }

  // location (when given): the transport follows redirects itself, and a
  // redirect's location lands there instead of its body reaching on_chunk.
  static long stream_once(const HttpRequest& request, const std::function<void(std::string_view)>& on_chunk,
                          const std::function<bool()>& should_cancel, std::string* location = nullptr) {
    CurlSink sink(request, true, &on_chunk, &should_cancel);
    sink.hold_redirects = location != nullptr;
    curl_module::Result r;
    run(request, true, sink, r);
    if (sink.aborted()) sink.throw_failure(r);
    sink.check_head_whole();
    // A cut error body still reports the status: it is what the caller acts on.
    if (r.status >= 400) wire::throw_status(r.status, std::move(sink.body_), r.effective_url);
    if (r.failure != curl_module::Failure::none) sink.throw_failure(r);
    if (location && is_redirect(r.status)) {
      for (const auto& [name, value] : sink.headers)
        if (name == "location") *location = value;
      return r.status;
    }
    if (r.status > 0) sink.head_seen(r.status);  // an answer without a body
    return r.status;
  }

  static void run(const HttpRequest& request, bool streaming, CurlSink& sink, curl_module::Result& r) {
    wire::check_request(request);
    std::vector<curl_module::Header> headers;
    headers.reserve(request.headers.size());
    for (const auto& [name, value] : request.headers) headers.push_back({name.c_str(), value.c_str()});
    curl_module::Request req{};
    req.method = request.method.c_str();
    req.url = request.url.c_str();
    req.headers = headers.data();
    req.header_count = headers.size();
    req.body = request.body.data();
    req.body_size = request.body.size();
    req.timeout_ms = static_cast<long>(request.timeout.count());
    req.connect_timeout_ms = static_cast<long>(request.connect_timeout.count());
    req.follow_redirects = request.follow_redirects;
    req.redirect_https_only = request.redirect_https_only;
    req.max_body = request.max_body;
    req.streaming = streaming;
    curl_library().perform(req, sink, r);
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
    const std::size_t piece = (end == std::string_view::npos ? chunk.size() : end) - pos;
    if (buffer_.size() + piece > max_line_) too_long();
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

void SseParser::too_long() {
  buffer_.clear();
  current_.data.clear();
  const std::string size = max_line_ >= (1u << 20) ? std::to_string(max_line_ >> 20) + " MiB"
                                                  : std::to_string(max_line_) + " bytes";
  throw NetworkError(NetworkError::Kind::too_large, "an event of the answer stream is larger than " + size);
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
    if (current_.data.size() + value.size() + 1 > max_line_) too_long();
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
