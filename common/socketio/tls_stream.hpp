#pragma once
// A TLS client stream over a Beast TCP stream, for Beast's WebSocket and
// HTTP code, whose encryption is done by the TLS module (see
// tls_module.hpp), loaded on first use. Used by the socket.io client and the
// speech-to-text stream.
//
// Threads: a stream and its context's connections belong to the thread that
// runs their executor; every operation is started and completes there. One
// read and one write may be outstanding at once (as Beast needs), plus a
// handshake or a shutdown.
#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace kestrove::socketio {

namespace tls_module {
class Context;
}

/// Failures of the TLS layer, in the "tls" error category.
enum class TlsError { protocol = 1, certificate = 2, not_connected = 3 };
const boost::system::error_category& tls_category();

/// Trusted authorities for client connections: the system's, or those of
/// SSL_CERT_FILE / SSL_CERT_DIR when set at creation. Shared by the streams
/// made with it, and outlives them. Thread-safe.
class TlsContext {
 public:
  /// Loads the TLS module if need be. Throws std::runtime_error with the
  /// failure's text.
  TlsContext();
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  tls_module::Context& native() { return *ctx_; }

 private:
  tls_module::Context* ctx_;
};

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::beast::tcp_stream;

  /// ctx outlives the stream.
  TlsStream(executor_type ex, TlsContext& ctx);
  /// Closes the TCP connection; operations still outstanding complete with
  /// an error.
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor();
  boost::beast::tcp_stream& next_layer();

  /// Handshakes as a client of host (a name or an IP address, which the
  /// certificate must name) over the connected TCP stream. Signature
  /// void(error_code).
  template <class Token>
  auto async_handshake(std::string host, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code)>(
        [this](auto handler, std::string h) { start_handshake(std::move(h), Handler0(std::move(handler))); },
        token, std::move(host));
  }
  /// Sends the closing alert. Signature void(error_code).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code)>(
        [this](auto handler) { start_shutdown(Handler0(std::move(handler))); }, token);
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      if (boost::asio::mutable_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) { start_read(b, Handler1(std::move(handler))); },
        token, first);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    boost::asio::const_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      if (boost::asio::const_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer b) { start_write(b, Handler1(std::move(handler))); },
        token, first);
  }

  friend void beast_close_socket(TlsStream& s) { s.next_layer().close(); }
  /// WebSocket closing: the closing alert, then the TCP teardown.
  friend void teardown(boost::beast::role_type role, TlsStream& s, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer().socket(), ec);
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, TlsStream& s, Handler&& handler) {
    s.start_teardown(role, Handler0(std::forward<Handler>(handler)));
  }

  struct Core;

 private:
  using Handler0 = boost::asio::any_completion_handler<void(boost::beast::error_code)>;
  using Handler1 = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
  void start_handshake(std::string host, Handler0 h);
  void start_shutdown(Handler0 h);
  void start_teardown(boost::beast::role_type role, Handler0 h);
  void start_read(boost::asio::mutable_buffer b, Handler1 h);
  void start_write(boost::asio::const_buffer b, Handler1 h);

  std::shared_ptr<Core> core_;
};

}  // namespace kestrove::socketio
