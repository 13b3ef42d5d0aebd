#pragma once
// One WebSocket carrying Engine.IO packets as frames: the read loop, the
// ordered write queue and the drain before a close frame. The client's
// WebSocket transport and the server's WebSocket connection both run on it.
// Private to the socket.io library; every call on the network thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/socketio/packet.hpp"

namespace kestrove::socketio {
class TlsContext;
}

namespace kestrove::socketio::detail {

class AnyStream;

/// A member of its owner, which lives in a shared_ptr: every operation in
/// flight holds the owner (given to handshake or accept), so the owner and
/// this pump outlive their handlers, and callbacks may use the owner's this.
class WsPump {
 public:
  /// Each packet read (binary frames as binary packets). Not called once closed.
  std::function<void(EioPacket)> on_packet;
  /// A failed read or write, in Engine.IO's words ("transport close",
  /// "transport error", "parse error"), with a detail for people. Closing is
  /// left to the owner. Not called once closed.
  std::function<void(const std::string& reason, const std::string& detail)> on_error;

  /// A client WebSocket, to connect through stream() (with TLS when tls is
  /// given) and then handshake().
  WsPump(boost::asio::any_io_executor ex, TlsContext* tls, std::size_t max_payload,
         std::chrono::milliseconds handshake_timeout);
  /// A server WebSocket on a connection already accepted; see accept().
  WsPump(boost::beast::tcp_stream&& connected, std::size_t max_payload,
         std::chrono::milliseconds handshake_timeout);
  ~WsPump();
  WsPump(const WsPump&) = delete;
  WsPump& operator=(const WsPump&) = delete;

  AnyStream& stream();
  bool is_open() const;
  bool closed() const;

  /// Client side: the opening handshake on the connected stream(); done gets
  /// "" (then reading starts and queued packets go out) or the error.
  void handshake(std::shared_ptr<void> owner, const std::string& host_header, const std::string& target,
                 std::function<void(const std::string& error)> done);
  /// Server side: answers the upgrade request; done gets "" (then reading
  /// starts and queued packets go out) or the error.
  void accept(std::shared_ptr<void> owner,
              const boost::beast::http::request<boost::beast::http::string_body>& upgrade,
              std::function<void(const std::string& error)> done);

  /// Queues one text frame; frames go out one at a time, in order, once open.
  void send(std::string text);
  /// Runs then once nothing is queued or being written (at once when idle).
  void when_drained(std::function<void()> then);
  /// Sends a normal close frame and waits for the answer, for at most limit
  /// when given; then done runs whatever the outcome.
  void close_frame(std::optional<std::chrono::milliseconds> limit, std::function<void()> done);
  /// Closes the socket (after shutting it down when shutdown is set); reads
  /// and writes in flight end without calling back.
  void close(bool shutdown = false);

 private:
  struct State;
  void start(std::shared_ptr<void> owner);
  void read_next(std::shared_ptr<void> owner);
  void write_next(std::shared_ptr<void> owner);

  std::unique_ptr<State> s_;
};

}  // namespace kestrove::socketio::detail
