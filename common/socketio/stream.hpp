#pragma once
// The connection layer under the socket.io client and server: the parsed
// server address, one TCP stream type with or without TLS, and opening it.
// Private to the socket.io library. Everything here runs on the network
// thread of its client or server.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "common/socketio/tls_stream.hpp"

namespace kestrove::socketio::detail {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using ms = std::chrono::milliseconds;

// ------------------------------------------------------------------ address

struct Endpoint {
  std::string host;         // without brackets
  std::string port;         // decimal
  bool tls = false;
  std::string host_header;  // host[:port] as sent in Host
  std::string path;         // request path, ending in "/"
  std::string query;        // the address's own query ("" when none)
};

/// Fills ep from a ws/wss/http/https address; false with error set otherwise.
bool parse_endpoint(const std::string& url, Endpoint& ep, std::string& error);

/// An HTTP proxy that tunnels connections (CONNECT).
struct Proxy {
  std::string host, port;
  std::string authorization;  // Proxy-Authorization value, "" for none
};

/// The proxy the environment names for ep, as for the program's other
/// requests: no_proxy / NO_PROXY first, then https_proxy / HTTPS_PROXY for
/// TLS or http_proxy without, then all_proxy / ALL_PROXY. nullopt for a
/// direct connection, or with error set for a proxy that cannot be used
/// (malformed, or not http://).
std::optional<Proxy> proxy_for(const Endpoint& ep, std::string& error);

/// Eight random base-36 digits (the polling cache breaker).
std::string random_token();

/// "<stage>: <what went wrong>", with time-outs and size limits in plain words.
std::string describe(const char* stage, const beast::error_code& ec);

// ----------------------------------------------------------------- streams

// A move-only, type-erased read/write completion handler. The handlers of
// this library carry no executor or allocator of their own, so keeping the
// associated executor is all the erasure needs to preserve.
class IoHandler {
 public:
  using executor_type = net::any_io_executor;

  template <class Handler>
  IoHandler(Handler&& h, net::any_io_executor fallback)
      : ex_(net::get_associated_executor(h, fallback)),
        impl_(std::make_unique<Model<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}

  executor_type get_executor() const noexcept { return ex_; }
  void operator()(beast::error_code ec, std::size_t n) {
    auto impl = std::move(impl_);
    impl->call(ec, n);
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call(beast::error_code ec, std::size_t n) = 0;
  };
  template <class H>
  struct Model final : Concept {
    explicit Model(H&& h) : handler(std::move(h)) {}
    explicit Model(const H& h) : handler(h) {}
    void call(beast::error_code ec, std::size_t n) override { std::move(handler)(ec, n); }
    H handler;
  };
  net::any_io_executor ex_;
  std::unique_ptr<Concept> impl_;
};

// A TCP stream with or without TLS behind one type, so the WebSocket and
// HTTP code is compiled once for both kinds of address and both roles.
class AnyStream {
 public:
  using executor_type = net::any_io_executor;
  using tls_type = TlsStream;

  /// A stream to connect, with TLS when tls is given.
  AnyStream(net::any_io_executor ex, TlsContext* tls) {
    if (tls)
      tls_ = std::make_unique<tls_type>(ex, *tls);
    else
      tcp_ = std::make_unique<beast::tcp_stream>(ex);
  }
  /// A connection already made (one a server accepted).
  explicit AnyStream(beast::tcp_stream&& connected)
      : tcp_(std::make_unique<beast::tcp_stream>(std::move(connected))) {}

  executor_type get_executor() { return tcp().get_executor(); }
  beast::tcp_stream& tcp() { return tls_ ? tls_->next_layer() : *tcp_; }
  tls_type* tls() { return tls_.get(); }

  // The layers below see one handler type and one buffer type whatever the
  // caller, which keeps the TLS and TCP operations instantiated once each
  // (a large share of the compile time otherwise). Reading into the first
  // buffer only, and writing a copy of a bounded prefix, are both allowed
  // results of a *_some operation.
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    net::mutable_buffer first;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      if (net::mutable_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    read_some(first, IoHandler(std::forward<Handler>(handler), get_executor()));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    write_copy_.resize(std::min<std::size_t>(net::buffer_size(buffers), 64 * 1024));
    net::buffer_copy(net::buffer(write_copy_), buffers);
    write_some(IoHandler(std::forward<Handler>(handler), get_executor()));
  }

  void read_some(net::mutable_buffer b, IoHandler h);
  void write_some(IoHandler h);

  friend void beast_close_socket(AnyStream& s) { s.tcp().close(); }

  template <class Handler>
  friend void async_teardown(beast::role_type role, AnyStream& s, Handler&& handler) {
    using beast::websocket::async_teardown;
    if (s.tls_)
      async_teardown(role, *s.tls_, std::forward<Handler>(handler));
    else
      async_teardown(role, *s.tcp_, std::forward<Handler>(handler));
  }
  friend void teardown(beast::role_type role, AnyStream& s, beast::error_code& ec) {
    using beast::websocket::teardown;
    if (s.tls_)
      teardown(role, *s.tls_, ec);
    else
      teardown(role, *s.tcp_, ec);
  }

 private:
  std::unique_ptr<beast::tcp_stream> tcp_;
  std::unique_ptr<tls_type> tls_;
  std::string write_copy_;
};

/// Resolves, connects and (for TLS) handshakes with certificate and host
/// name checks; done gets "" or the error. The owner keeps the stream and
/// resolver alive (self).
void open_stream(std::shared_ptr<void> self, AnyStream& s, tcp::resolver& resolver, const Endpoint& ep,
                 ms timeout, std::function<void(const std::string& error)> done);

}  // namespace kestrove::socketio::detail
