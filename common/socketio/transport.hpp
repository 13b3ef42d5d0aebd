#pragma once
// The client's Engine.IO transports: WebSocket and HTTP long-polling, each
// taking packets in and out. Private to the socket.io library; they live on
// the client's network thread and call back no more after close().
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/socketio/client.hpp"
#include "common/socketio/packet.hpp"
#include "common/socketio/stream.hpp"
#include "common/socketio/ws_pump.hpp"

namespace kestrove::socketio::detail {

class TransportBase {
 public:
  std::function<void(EioPacket)> on_packet;
  /// reason in the stock client's words, detail for people.
  std::function<void(const std::string& reason, const std::string& detail)> on_error;

  virtual ~TransportBase() = default;
  virtual Transport kind() const = 0;
  virtual void send(std::string eio_packet) = 0;
  virtual void close() = 0;
  /// Lets queued packets out (for polling, with a close packet), then ends.
  virtual void close_gracefully(std::function<void()> done) = 0;

 protected:
  void fail(const std::string& reason, const std::string& detail);
  bool failed_ = false;
};

class WsTransport : public TransportBase, public std::enable_shared_from_this<WsTransport> {
 public:
  WsTransport(net::any_io_executor ex, TlsContext* tls, const Endpoint& ep, std::string target,
              std::size_t max_payload, ms timeout);

  Transport kind() const override { return Transport::websocket; }
  /// Connects and handshakes; on_open gets "" or the error.
  void open(std::function<void(const std::string& error)> on_open);
  void send(std::string p) override;
  void close() override;
  void close_gracefully(std::function<void()> done) override;

 private:
  WsPump pump_;
  tcp::resolver resolver_;
  Endpoint ep_;
  std::string target_;
  ms timeout_;
};

class HttpChannel;

class PollTransport : public TransportBase, public std::enable_shared_from_this<PollTransport> {
 public:
  PollTransport(net::any_io_executor ex, TlsContext* tls, const Endpoint& ep, std::size_t limit, ms timeout);

  Transport kind() const override { return Transport::polling; }
  const std::string& sid() const { return sid_; }

  /// Long-poll limit: the server answers at least every ping interval.
  void set_limits(ms poll_timeout, std::size_t server_max_payload) {
    poll_timeout_ = poll_timeout;
    server_max_payload_ = server_max_payload;
  }

  /// Sends the opening request.
  void start();
  void send(std::string p) override;
  /// Stops polling and posting once what is in flight is done, then calls on_paused.
  void pause(std::function<void()> on_paused);
  void resume();
  void close() override;
  void close_gracefully(std::function<void()> done) override;

 private:
  std::string target() const;
  void poll();
  void polled(const std::string& err, unsigned status, const std::string& body, bool handshake);
  void post_next();
  void check_paused();

  Endpoint ep_;
  ms timeout_, poll_timeout_;
  std::size_t server_max_payload_ = 1000000;
  std::shared_ptr<HttpChannel> get_, post_;
  std::string sid_;
  std::deque<std::string> queue_;
  std::function<void()> on_paused_, drained_, after_drain_;
  bool polling_ = false, posting_ = false, pausing_ = false, closed_ = false;
};

}  // namespace kestrove::socketio::detail
