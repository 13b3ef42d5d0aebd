#pragma once
// The boundary between the program and its libcurl module, which holds the
// HTTP transport's every libcurl call: libcurl brings some thirty libraries
// whose symbols the loader binds in full, so the program loads them only for
// the requests its own transport leaves to libcurl (a proxy in the
// environment, an international host name, credentials in the URL). Only
// plain types cross it; no exception does.
#include <cstddef>

namespace kestrove::common::curl_module {

/// Bumped whenever anything below changes.
constexpr int VERSION = 3;
/// The module's entry function: `Library* ENTRY(int version)`, null when it
/// was built for another version.
inline constexpr const char* ENTRY = "kestrove_curl_library";

struct Header {
  const char* name;
  const char* value;
};

/// One request; strings are NUL-terminated except the body.
struct Request {
  const char* method;
  const char* url;
  const Header* headers;
  std::size_t header_count;
  const char* body;
  std::size_t body_size;
  long timeout_ms;  // whole request, send only (0: none)
  long connect_timeout_ms;
  bool follow_redirects;
  bool redirect_https_only;
  std::size_t max_body;  // send only (0: none)
  bool streaming;        // the transfer is polled through Sink::keep_going
};

/// Where the transfer's answer goes. A false return stops the transfer.
class Sink {
 public:
  /// One header line as received (a status line starts a new response).
  virtual bool header_line(const char* data, std::size_t size) noexcept = 0;
  /// Body bytes; status is the response's status code.
  virtual bool body(const char* data, std::size_t size, long status) noexcept = 0;
  /// Streaming only: asked about every 50 ms while waiting.
  virtual bool keep_going() noexcept = 0;

 protected:
  ~Sink() = default;
};

/// How a transfer ended.
enum class Failure : int {
  none = 0, resolve, connect, tls, timeout, dropped, too_large, stopped, other,
  certificate,  // the server's certificate did not verify
  protocol,     // the answer broke HTTP
  cut,          // the request went out on a kept connection that then closed
                // unanswered; it was not sent again (the server may have acted)
};

struct Result {
  Failure failure = Failure::none;
  long status = 0;
  char text[512] = {};            // libcurl's text of the failure
  char effective_url[4096] = {};  // the last URL (after redirects), cut to fit
};

class Library {
 public:
  /// Runs the request; fills result. Thread-safe.
  virtual void perform(const Request& request, Sink& sink, Result& result) noexcept = 0;

 protected:
  ~Library() = default;
};

using EntryFn = Library* (*)(int version);

}  // namespace kestrove::common::curl_module

/// Defined by the module; linked in directly by the programs that do not
/// load it (tests, the desktop program).
extern "C" kestrove::common::curl_module::Library* kestrove_curl_library(int version) __attribute__((weak));
