#pragma once
// The boundary between the program and its TLS module, which holds every
// call into OpenSSL's TLS library: loading libssl and libcrypto (and binding
// their thousands of symbols) at every start would cost each run more than
// everything else it does before its first request. The module keeps a
// client connection's TLS state over memory buffers; the caller moves the
// encrypted bytes to and from the network. Only plain types cross it; no
// exception does.
#include <cstddef>

namespace kestrove::socketio::tls_module {

/// Bumped whenever anything below changes.
constexpr int VERSION = 1;
/// The module's entry function: `Library* ENTRY(int version)`, null when it
/// was built for another version.
inline constexpr const char* ENTRY = "kestrove_tls_library";

/// Why a step failed.
enum class Failure : int {
  none = 0,
  protocol = 1,     // a TLS protocol error or an unusable answer
  certificate = 2,  // the peer's certificate was not trusted or not for the host
};

/// A failure's text, filled by a call that returns null.
struct Error {
  char text[512] = {};
};

/// What a step needs before it can go on.
enum class Want : int {
  done = 0,   // finished (encrypted output may still be waiting to be sent)
  output,     // send the waiting output, then run the step again
  input,      // receive more encrypted input, then run the step again
  eof,        // the peer ended the TLS session
  failed,     // see failure()
};

/// One client connection. Not thread-safe: one thread drives it.
class Session {
 public:
  virtual Want handshake() noexcept = 0;
  /// Decrypts up to size bytes into data; got is set when done.
  virtual Want read(void* data, std::size_t size, std::size_t& got) noexcept = 0;
  /// Encrypts up to size bytes of data; put is set when done. After output
  /// or input, run again with the same data.
  virtual Want write(const void* data, std::size_t size, std::size_t& put) noexcept = 0;
  /// Sends the closing alert (without waiting for the peer's).
  virtual Want shutdown() noexcept = 0;
  /// Encrypted bytes waiting to be sent.
  virtual std::size_t pending_output() noexcept = 0;
  /// Moves up to cap waiting bytes into out; returns how many.
  virtual std::size_t take_output(void* out, std::size_t cap) noexcept = 0;
  /// Hands over encrypted bytes received from the peer.
  virtual void put_input(const void* data, std::size_t size) noexcept = 0;
  virtual Failure failure() noexcept = 0;
  virtual void destroy() noexcept = 0;

 protected:
  ~Session() = default;
};

/// Trusted authorities and settings for client connections.
class Context {
 public:
  /// A connection to host (a name or an IP address): its certificate must
  /// chain to a trusted authority and name host. Null on failure.
  virtual Session* open(const char* host, Error& error) noexcept = 0;
  virtual void destroy() noexcept = 0;

 protected:
  ~Context() = default;
};

class Library {
 public:
  /// A client context trusting the system's authorities, or those of
  /// SSL_CERT_FILE / SSL_CERT_DIR when set. Null on failure.
  virtual Context* client_context(Error& error) noexcept = 0;

 protected:
  ~Library() = default;
};

using EntryFn = Library* (*)(int version);

}  // namespace kestrove::socketio::tls_module

/// Defined by the module; linked in directly by the programs that do not
/// load it (tests, the desktop program).
extern "C" kestrove::socketio::tls_module::Library* kestrove_tls_library(int version) __attribute__((weak));
