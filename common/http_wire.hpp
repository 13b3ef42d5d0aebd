#pragma once
// HTTP/1.1 on the wire, for the program's own transport (http_native.cpp):
// the request's bytes and an incremental reader of the response. Kept apart
// from the sockets so every way a response can be cut into pieces is
// testable without a server.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.hpp"
#include "common/url.hpp"

namespace kestrove::common::wire {

/// A URL the own transport can reach directly: http or https, a plain host
/// name or IP address, no user information, only printable ASCII. Anything
/// else (international names, credentials in the URL) goes to libcurl.
struct Target {
  bool tls = false;
  std::string host;  // lower case; IPv6 without brackets
  int port = 0;
  std::string target;  // path and query, "/" at least
  /// Host header value: host, bracketed when IPv6, ":port" when not the default.
  std::string authority() const;
  /// scheme://authority, the key of reusable connections.
  std::string origin() const;
};
std::optional<Target> parse_target(const std::string& url);

/// The request head and body as sent: the caller's headers as given, Host
/// and Accept added unless given, Content-Length whenever there is a body or
/// the method is not GET/HEAD, and a content type for an untyped body.
std::string request_bytes(const std::string& method, const Target& target, const Headers& headers,
                          const std::string& body);

/// The server's answer broke the protocol.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Takes one Content-Length value (trimmed) of a response's head into seen,
/// what the head said before: throws ProtocolError for a value that is not
/// a plain decimal number, or one that differs from an earlier one. Both
/// transports judge the length by this rule, so neither reads a body whose
/// length the answer states two ways.
void add_content_length(std::string_view value, std::optional<unsigned long long>& seen);

/// Reads one response from bytes as they arrive. Interim 1xx answers are
/// skipped; the body is framed by chunked encoding, Content-Length, or the
/// end of the connection; header names are lower-cased.
class ResponseReader {
 public:
  /// head_request: the request was HEAD (no body follows whatever the headers say).
  explicit ResponseReader(bool head_request) : head_request_(head_request) {}

  /// Consumes bytes; body bytes go to on_body (which may throw). Bytes after
  /// the end of the response are left unread; returns how many were used.
  /// Throws ProtocolError.
  template <class OnBody>
  std::size_t feed(std::string_view data, OnBody&& on_body) {
    std::size_t used = 0;
    while (used < data.size() && state_ != State::done) {
      std::string_view body;
      used += step(data.substr(used), body);
      if (!body.empty()) on_body(body);
    }
    return used;
  }
  /// The connection ended. Returns true when that completes the response
  /// (a body read to the end of the connection); false when it was cut.
  bool finish();

  bool head_done() const { return head_done_; }
  bool done() const { return state_ == State::done; }
  /// Nothing of the response has arrived yet.
  bool nothing_yet() const { return !any_byte_; }
  long status() const { return status_; }
  const Headers& headers() const { return headers_; }
  /// The connection may carry another request once this response is done.
  bool reusable() const { return keep_alive_ && state_ == State::done; }
  /// How long the server said it keeps the connection open while idle
  /// (`Keep-Alive: timeout=N`, in seconds); -1 when it did not say.
  long keep_alive_timeout() const { return keep_alive_timeout_; }

 private:
  enum class State { status_line, header_line, body_length, chunk_size, chunk_data, chunk_end, trailer, until_close, done };
  std::size_t step(std::string_view data, std::string_view& body);
  // A whole line (without its CR LF) from data, buffered across calls; false
  // while incomplete.
  bool take_line(std::string_view data, std::size_t& used, std::string& line);
  void on_status_line(const std::string& line);
  void on_header_line(const std::string& line);
  void start_body();

  bool head_request_;
  State state_ = State::status_line;
  std::string line_;
  std::size_t head_bytes_ = 0;
  bool any_byte_ = false;
  bool head_done_ = false;
  long status_ = 0;
  bool http10_ = false;
  bool keep_alive_ = true;
  long keep_alive_timeout_ = -1;
  Headers headers_;
  std::optional<unsigned long long> content_length_;
  bool chunked_ = false;
  bool transfer_encoded_ = false;  // a Transfer-Encoding line came
  unsigned long long left_ = 0;
};

}  // namespace kestrove::common::wire

namespace kestrove::common::wire {

/// scheme://host[:port]/path of a URL: no user information and no query,
/// which may carry secrets, so it can go into error messages.
std::string describe_url(const std::string& url);
/// Throws std::invalid_argument for a URL that is not http(s) or a header
/// holding a line break (which would smuggle extra header lines in).
void check_request(const HttpRequest& request);
/// Whether a header carries a credential: Authorization, Cookie,
/// Proxy-Authorization, X-Api-Key, or one the caller named in extra (any case).
bool is_credential_header(const std::string& name, const std::vector<std::string>& extra);

/// One request of a chain of redirects.
struct Hop {
  std::string url;
  std::string method;
  std::string body;
  Headers headers;
};
/// Turns hop into the request that follows its answer of status with
/// location, for request (the caller's original): a 303, and a 301 or 302
/// after a POST, become a GET without body; credential headers stay with the
/// origin they were given for, and so does a body (a redirect that would
/// carry one to another origin is refused). Throws NetworkError{other} for a
/// hop that may not be taken (not http(s), plain http where https_only asks).
void next_hop(const HttpRequest& request, Hop& hop, long status, const std::string& location);

/// Throws the HttpStatusError of a status of 400 or more; its text names the
/// status, the described URL and the start of the body.
[[noreturn]] void throw_status(long status, std::string body, const std::string& url);

}  // namespace kestrove::common::wire
