#include "common/socketio/ws_pump.hpp"

#include <deque>
#include <utility>

#include <boost/beast/websocket.hpp>

#include "common/socketio/stream.hpp"

namespace kestrove::socketio::detail {

namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// Names this program in the opening handshake, whichever side it is on.
struct Signature {
  void operator()(websocket::request_type& r) const { r.set(http::field::user_agent, "kestrove"); }
  void operator()(websocket::response_type& r) const { r.set(http::field::server, "kestrove"); }
};

}  // namespace

struct WsPump::State {
  State(AnyStream&& stream, std::size_t max_payload, ms handshake_timeout, bool server_side)
      : ws(std::move(stream)), server(server_side) {
    websocket::stream_base::timeout to{};
    to.handshake_timeout = handshake_timeout;
    // Engine.IO runs its own pings; an idle WebSocket is no fault here.
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws.set_option(to);
    ws.read_message_max(max_payload);
    ws.set_option(websocket::stream_base::decorator(Signature{}));
  }

  websocket::stream<AnyStream> ws;
  websocket::response_type response;
  beast::flat_buffer buffer;
  std::deque<std::string> queue;
  std::function<void()> drained;
  std::weak_ptr<void> owner;
  bool server;
  bool open = false, writing = false, closed = false;
};

WsPump::WsPump(net::any_io_executor ex, TlsContext* tls, std::size_t max_payload, ms handshake_timeout)
    : s_(std::make_unique<State>(AnyStream(ex, tls), max_payload, handshake_timeout, false)) {}

WsPump::WsPump(beast::tcp_stream&& connected, std::size_t max_payload, ms handshake_timeout)
    : s_(std::make_unique<State>(AnyStream(std::move(connected)), max_payload, handshake_timeout, true)) {}

WsPump::~WsPump() = default;

AnyStream& WsPump::stream() { return s_->ws.next_layer(); }
bool WsPump::is_open() const { return s_->open; }
bool WsPump::closed() const { return s_->closed; }

void WsPump::handshake(std::shared_ptr<void> owner, const std::string& host_header, const std::string& target,
                       std::function<void(const std::string& error)> done) {
  s_->owner = owner;
  s_->ws.next_layer().tcp().expires_never();
  s_->ws.async_handshake(s_->response, host_header, target,
                         [this, owner, done = std::move(done)](beast::error_code ec) {
                           if (s_->closed) return;
                           if (ec) {
                             std::string err = describe("websocket handshake", ec);
                             const unsigned status = s_->response.result_int();
                             if (status != 0 && status != 101)
                               err = "websocket handshake: HTTP " + std::to_string(status);
                             return done(err);
                           }
                           s_->open = true;
                           done("");
                           start(owner);
                         });
}

void WsPump::accept(std::shared_ptr<void> owner, const http::request<http::string_body>& upgrade,
                    std::function<void(const std::string& error)> done) {
  s_->owner = owner;
  s_->ws.async_accept(upgrade, [this, owner, done = std::move(done)](beast::error_code ec) {
    if (s_->closed) return;
    if (ec) return done(describe("websocket accept", ec));
    s_->open = true;
    done("");
    start(owner);
  });
}

void WsPump::start(std::shared_ptr<void> owner) {
  if (s_->closed) return;
  read_next(owner);
  if (!s_->queue.empty() && !s_->writing) write_next(owner);
}

void WsPump::send(std::string text) {
  if (s_->closed) return;
  s_->queue.push_back(std::move(text));
  if (s_->open && !s_->writing) write_next(s_->owner.lock());
}

void WsPump::when_drained(std::function<void()> then) {
  s_->drained = std::move(then);
  if (!s_->writing && s_->queue.empty()) std::exchange(s_->drained, nullptr)();
}

void WsPump::close_frame(std::optional<ms> limit, std::function<void()> done) {
  if (limit) s_->ws.next_layer().tcp().expires_after(*limit);
  s_->ws.async_close(websocket::close_code::normal,
                     [owner = s_->owner.lock(), done = std::move(done)](beast::error_code) { done(); });
}

void WsPump::close(bool shutdown) {
  if (s_->closed) return;
  s_->closed = true;
  beast::error_code ignored;
  auto& socket = s_->ws.next_layer().tcp().socket();
  if (shutdown) socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  s_->drained = nullptr;  // it may hold the owner
}

void WsPump::read_next(std::shared_ptr<void> owner) {
  s_->ws.async_read(s_->buffer, [this, owner](beast::error_code ec, std::size_t) {
    State& s = *s_;
    if (s.closed) return;
    if (ec) {
      // A server takes a reset connection as the client leaving.
      const bool clean = ec == websocket::error::closed || ec == net::error::eof ||
                         (s.server && ec == net::error::connection_reset);
      if (on_error) on_error(clean ? "transport close" : "transport error", describe("websocket", ec));
      return;
    }
    std::string text = beast::buffers_to_string(s.buffer.data());
    s.buffer.consume(s.buffer.size());
    EioPacket p;
    if (s.ws.got_text()) {
      std::string error;
      auto d = decode_eio(text, &error);
      if (!d) {
        if (on_error) on_error("parse error", error);
        return;
      }
      p = std::move(*d);
    } else {
      p.binary = true;
      p.data = std::move(text);
    }
    if (on_packet) on_packet(std::move(p));
    if (!s.closed) read_next(owner);
  });
}

void WsPump::write_next(std::shared_ptr<void> owner) {
  s_->writing = true;
  s_->ws.text(true);
  s_->ws.async_write(net::buffer(s_->queue.front()), [this, owner](beast::error_code ec, std::size_t) {
    State& s = *s_;
    s.writing = false;
    if (s.closed) return;
    if (ec) {
      if (on_error) on_error("transport error", describe("websocket write", ec));
      return;
    }
    s.queue.pop_front();
    if (!s.queue.empty())
      write_next(owner);
    else if (s.drained)
      std::exchange(s.drained, nullptr)();
  });
}

}  // namespace kestrove::socketio::detail
