#pragma once
// HTTP client with typed errors, so callers classify failures by
// type, never by matching message text.
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrove::common {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// One request. Only http and https URLs are accepted. Header values are
/// sent as given and never appear in error messages (they carry tokens).
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  /// Whole-request limit of send() (0: none). stream() ignores it: a long
  /// answer may stream for minutes; idle_timeout bounds the silences instead.
  std::chrono::milliseconds timeout{60000};
  std::chrono::milliseconds connect_timeout{15000};
  /// Streaming only: no byte for this long ends the stream with a
  /// network error of kind timeout (0: none).
  std::chrono::milliseconds idle_timeout{0};
  /// 3xx answers are followed (http and https only, at most 10) when set,
  /// else returned as they are.
  bool follow_redirects = false;
  /// Redirects are followed to https addresses only (a download that must
  /// not leave TLS on the way).
  bool redirect_https_only = false;
  /// Largest body kept by send(), or streamed by stream() (0: no limit);
  /// more ends the request with NetworkError kind too_large.
  std::size_t max_body = 0;
  /// Names of further headers that carry secrets. These, Authorization,
  /// Cookie, Proxy-Authorization and X-Api-Key are sent only to the origin
  /// of url: a redirect to another origin goes without them.
  std::vector<std::string> secret_headers;
  /// stream() only: called once with the status and headers (names in lower
  /// case) of an answer below 400, before its first body byte, so a caller
  /// can tell which kind of answer it is reading. May throw; the transfer
  /// then ends with that exception.
  std::function<void(long status, const Headers& headers)> on_head;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // names in lower case
  std::string body;
  /// First value of a header (name in any case), "" when absent.
  std::string header(const std::string& name) const;
};

/// The request never got a complete answer. resolve/connect/tls: no
/// connection was made (tls: the TLS handshake failed for another reason
/// than the certificate); certificate: the server's certificate did not
/// verify; timeout: a time-out (whole request, connect or stream idle) ran
/// out; dropped: the connection was lost before any byte of an answer; cut:
/// the server had the request and the connection ended before the answer
/// did: the answer had begun (inside its head, its body or its framing), or
/// a kept connection closed after the request went out on it (a request
/// that may have changed something is then not sent again);
/// protocol: the answer broke HTTP (its framing, lengths or chunk sizes);
/// too_large: the body passed max_body; cancelled: should_cancel said so;
/// other: anything else (too many redirects, a redirect to another scheme).
class NetworkError : public std::runtime_error {
 public:
  enum class Kind { resolve, connect, tls, timeout, dropped, too_large, cancelled, other, cut, protocol, certificate };
  NetworkError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

/// The server answered with a status of 400 or more.
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(long status, std::string body, std::string message)
      : std::runtime_error(std::move(message)), status_(status), body_(std::move(body)) {}
  long status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  long status_;
  std::string body_;
};

/// Longest line of an event stream, and largest event: far above any real
/// answer, so that an endless line cannot take all memory.
inline constexpr std::size_t MAX_SSE_LINE = 32u << 20;

/// One server-sent event.
struct SseEvent {
  std::string event;  // "" when the stream gave no event name
  std::string data;   // data lines joined with "\n"
  std::string id;
};

/// Incremental SSE parser: feed bytes as they arrive, get whole events.
/// Lines end in LF, CRLF or CR (also when split between chunks); "data"
/// lines are joined with LF; one blank after the colon is dropped; lines
/// starting with ":" are comments; an event without data lines is not
/// delivered; the id persists to later events. A line or an event's data
/// longer than the bound (MAX_SSE_LINE) throws NetworkError{too_large}. One instance per
/// stream, not thread-safe.
class SseParser {
 public:
  /// max_line: the bound on a line and on an event's data.
  explicit SseParser(std::size_t max_line = MAX_SSE_LINE) : max_line_(max_line) {}
  /// Feeds a chunk; calls on_event for every event completed by it.
  void feed(std::string_view chunk, const std::function<void(const SseEvent&)>& on_event);
  /// Ends the stream; a last event without its blank line is delivered.
  void finish(const std::function<void(const SseEvent&)>& on_event);

 private:
  std::size_t max_line_;
  std::string buffer_;
  SseEvent current_;
  bool has_data_ = false;
  bool skip_lf_ = false;       // the last chunk ended in CR: a leading LF belongs to it
  bool bom_checked_ = false;   // a leading byte order mark has been dealt with
  std::string bom_pending_;    // first bytes held back until the mark can be decided
  void scan(std::string_view chunk, const std::function<void(const SseEvent&)>& on_event);
  void line(std::string_view line, const std::function<void(const SseEvent&)>& on_event);
  [[noreturn]] void too_long();
};

/// Transport seam: the real ones are below; tests may substitute fakes.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  /// Sends a request and returns the whole response of any status.
  /// Throws NetworkError; std::invalid_argument for a URL that is not
  /// http(s) or a header holding a line break. Thread-safe.
  virtual HttpResponse send(const HttpRequest& request) = 0;
  /// Streams the body: on_chunk gets bytes as they arrive. should_cancel is
  /// checked between chunks; when it returns true the transfer stops and
  /// NetworkError{cancelled} is thrown. A status of 400 or more reads the
  /// whole body and throws HttpStatusError. A connection lost before any
  /// byte of the answer throws NetworkError{dropped}, one lost after its
  /// first byte NetworkError{cut}; idle_timeout without a byte throws
  /// NetworkError{timeout}. should_cancel is also polled about every 50 ms
  /// while the server is silent. An exception from on_chunk or
  /// should_cancel ends the transfer and is rethrown unchanged. Thread-safe.
  virtual void stream(const HttpRequest& request,
                      const std::function<void(std::string_view)>& on_chunk,
                      const std::function<bool()>& should_cancel) = 0;
};

/// The process-wide transport: the program's own (below) for http and
/// https URLs it can reach directly, libcurl for the rest and whenever a
/// proxy is set in the environment (http_proxy, https_proxy, all_proxy in
/// either case). Certificates are always verified (SSL_CERT_FILE /
/// SSL_CERT_DIR honoured).
HttpTransport& default_transport();

/// The program's own HTTP/1.1 transport: plain sockets, TLS through the TLS
/// module; open connections are kept for later requests to the same origin.
/// It reaches a URL with a plain host name or IP address and no user
/// information; https needs the TLS module.
HttpTransport& native_transport();
/// Whether native_transport() can reach url.
bool native_transport_reaches(const std::string& url);

/// The libcurl transport (proxies, international host names, credentials in
/// the URL).
HttpTransport& curl_transport();

/// send() and throw HttpStatusError when the status is 400 or more.
HttpResponse http_send_checked(const HttpRequest& request, HttpTransport& t = default_transport());

/// Streams server-sent events of a request (see HttpTransport::stream); a
/// last event without its blank line is delivered when the stream ends.
void http_stream_sse(const HttpRequest& request, const std::function<void(const SseEvent&)>& on_event,
                     const std::function<bool()>& should_cancel,
                     HttpTransport& t = default_transport());

}  // namespace kestrove::common
