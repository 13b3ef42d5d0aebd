#include "common/socketio/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>

#include "common/socketio/packet.hpp"
#include "common/socketio/unjoined_room.hpp"
#include "common/socketio/ws_pump.hpp"
#include "common/url.hpp"

namespace kestrove::socketio {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using ms = std::chrono::milliseconds;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Session and socket ids act as credentials for their connection, so they
// come from the system's secure random source.
std::string random_id() {
  unsigned char bytes[12];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

// The error bodies Engine.IO servers answer with.
enum class EioError { unknown_transport = 0, unknown_sid = 1, bad_request = 3, forbidden = 4, unsupported_version = 5 };

const char* error_message(EioError e) {
  switch (e) {
    case EioError::unknown_transport: return "Transport unknown";
    case EioError::unknown_sid: return "Session ID unknown";
    case EioError::bad_request: return "Bad request";
    case EioError::forbidden: return "Forbidden";
    case EioError::unsupported_version: return "Unsupported protocol version";
  }
  return "Bad request";
}

class WsConn;
class HttpConn;
class EngineSession;

using detail::Unjoined;
using detail::UnjoinedRoom;

constexpr std::chrono::milliseconds FIRST_ACCEPT_RETRY{10};
// A held-off accept looks again at least this often (room may be made
// sooner by a client joining or leaving).
constexpr std::chrono::milliseconds ACCEPT_RECHECK{10};
constexpr std::chrono::milliseconds LAST_ACCEPT_RETRY{1000};
// While the room for polling sessions is full, new ones open one per pause.
constexpr std::chrono::milliseconds FULL_OPEN_PAUSE{5};

}  // namespace

// ------------------------------------------------------------------- Impl

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  // The network context comes first so that it outlives every socket.
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  ServerOptions opts;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::thread::id thread_id;
  std::atomic<bool> is_running{false};
  std::atomic<bool> started{false};
  std::atomic<int> bound_port{0};

  // Network thread only: the unjoined, and the wait before the next accept.
  // Two rooms of unjoined: what holds a descriptor
  // (connections, WebSocket sessions, and polling sessions while they
  // probe an upgrade), and polling sessions, which hold none between
  // requests. Apart, a flood of one cannot push the other out: a page's
  // fresh polling session waits out a flood of connections in the listen
  // queue, and a page's connection a flood of handshakes.
  UnjoinedRoom conn_room, polling_room;
  net::steady_timer accept_retry{io};
  std::chrono::milliseconds accept_delay{0};
  // Polling handshakes waiting for room, oldest first, each on its own live
  // connection, and the timer that opens them one per pause.
  struct WaitingOpen {
    std::shared_ptr<HttpConn> conn;
    Request req;
    std::optional<std::string> origin, host;
  };
  std::deque<WaitingOpen> waiting_opens;
  net::steady_timer open_timer{io};
  bool open_timer_armed = false;

  std::mutex h_mu;
  std::map<std::string, EventHandler, std::less<>> handlers;
  std::function<void(const std::string&, const Json&)> connect_handler;
  std::function<void(const std::string&, const std::string&)> disconnect_handler;

  // Network thread only.
  std::map<std::string, std::shared_ptr<EngineSession>> sessions;  // by engine sid
  std::map<std::string, std::shared_ptr<EngineSession>> sockets;   // by socket id
  bool shutting_down = false;

  mutable std::mutex ids_mu;
  std::set<std::string> ids;

  explicit Impl(ServerOptions o)
      : opts(std::move(o)),
        conn_room(opts.max_unjoined),
        polling_room(opts.max_unjoined_polling ? opts.max_unjoined_polling : opts.max_unjoined) {
    if (opts.path.empty() || opts.path.back() != '/') opts.path += '/';
    if (opts.path.front() != '/') opts.path.insert(opts.path.begin(), '/');
  }

  bool admit(const std::optional<std::string>& origin, const Json* auth, const std::string& remote,
             const std::optional<std::string>& host) {
    if (!opts.admit) return true;
    Handshake h;
    h.origin = origin;
    h.auth = auth;
    h.remote_address = remote;
    h.host = host;
    try {
      return opts.admit(h);
    } catch (...) {
      return false;  // a failing hook refuses rather than admits
    }
  }

  void do_accept();
  void accept_failed(const beast::error_code& ec);
  /// How long to hold off the next accept (see UnjoinedRoom::accept_hold):
  /// the newer connections wait in the kernel's queue meanwhile.
  std::chrono::steady_clock::duration accept_hold();
  void on_request(const std::shared_ptr<HttpConn>& conn, Request req);
  /// Answers a polling handshake with a new session.
  void open_polling(const std::shared_ptr<HttpConn>& conn, const Request& req,
                    const std::optional<std::string>& origin, const std::optional<std::string>& host);
  /// Opens the oldest waiting polling handshake, then pauses before the next.
  void open_waiting();
  void on_oversized(const std::shared_ptr<HttpConn>& conn, const Request& header);
  void shutdown();

  // Handlers run on the network thread; a throwing one must not end it.
  void call_event(const std::string& client, const std::string& name, const Json& data, const Ack& ack) {
    EventHandler h;
    {
      std::lock_guard lk(h_mu);
      auto it = handlers.find(name);
      if (it != handlers.end()) h = it->second;
    }
    if (!h) return;
    try {
      h(client, data, ack);
    } catch (...) {
    }
  }
  void call_connect(const std::string& client, const Json& auth) {
    decltype(connect_handler) h;
    {
      std::lock_guard lk(h_mu);
      h = connect_handler;
    }
    if (!h) return;
    try {
      h(client, auth);
    } catch (...) {
    }
  }
  void call_disconnect(const std::string& client, const std::string& reason) {
    decltype(disconnect_handler) h;
    {
      std::lock_guard lk(h_mu);
      h = disconnect_handler;
    }
    if (!h) return;
    try {
      h(client, reason);
    } catch (...) {
    }
  }
};

namespace {

std::optional<std::string> origin_of(const Request& req) {
  auto it = req.find(http::field::origin);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

Response make_response(const Request& req, http::status status, std::string body,
                       const char* content_type, const std::optional<std::string>& cors_origin) {
  Response res{status, req.version()};
  res.set(http::field::server, "kestrove");
  res.set(http::field::content_type, content_type);
  if (cors_origin) {
    res.set(http::field::access_control_allow_origin, *cors_origin);
    res.set(http::field::access_control_allow_credentials, "true");
    res.set(http::field::vary, "Origin");
  }
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response error_response(const Request& req, http::status status, EioError e,
                        const std::optional<std::string>& cors_origin) {
  Json j = {{"code", static_cast<int>(e)}, {"message", error_message(e)}};
  return make_response(req, status, dump_wire(j), "application/json", cors_origin);
}

// One HTTP connection: reads requests one after another; a long-poll GET
// parks it until the session has something to send.
class HttpConn : public Unjoined, public std::enable_shared_from_this<HttpConn> {
 public:
  bool settled() const override { return done_ || joined_; }
  void drop() override { close(); }
  bool made_request() const override { return requests_ > 0; }
  /// Requests read whole so far, the current one included.
  unsigned requests() const { return requests_; }
  bool holding_poll() const override { return parked_ && !done_; }
  /// It carried a request of a joined client.
  void mark_joined() { joined_ = true; }
  bool closed() const { return done_; }

  HttpConn(tcp::socket socket, Server::Impl& srv) : stream_(std::move(socket)), srv_(srv) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string();
  }

  const std::string& remote() const { return remote_; }
  beast::tcp_stream& stream() { return stream_; }

  void read_next() {
    parser_.emplace();
    parser_->body_limit(srv_.opts.max_payload);
    parser_->header_limit(16 * 1024);
    // An idle keep-alive connection is dropped after a ping period.
    stream_.expires_after(srv_.opts.ping_interval + srv_.opts.ping_timeout);
    auto self = shared_from_this();
    http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
      if (self->done_) return;
      if (ec == http::error::body_limit) return self->srv_.on_oversized(self, self->parser_->get());
      if (ec) return self->close();
      ++self->requests_;
      self->srv_.on_request(self, self->parser_->release());
    });
  }

  /// Holds the connection open, unread, for a long-poll answer.
  void park() {
    parked_ = true;
    stream_.expires_never();
  }

  void respond(Response res, bool close_after = false) {
    if (done_) return;
    parked_ = false;
    auto r = std::make_shared<Response>(std::move(res));
    if (close_after) r->keep_alive(false);
    stream_.expires_after(srv_.opts.ping_timeout + srv_.opts.ping_interval);
    auto self = shared_from_this();
    http::async_write(stream_, *r, [self, r](beast::error_code ec, std::size_t) {
      if (self->done_) return;
      if (ec || r->need_eof()) return self->close();
      self->read_next();
    });
  }

  void close() {
    if (done_) return;
    done_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  /// Gives the socket to a WebSocket; this object does nothing more.
  beast::tcp_stream release() {
    done_ = true;
    stream_.expires_never();
    return std::move(stream_);
  }

 private:
  beast::tcp_stream stream_;
  Server::Impl& srv_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool done_ = false;
  bool joined_ = false;
  unsigned requests_ = 0;
  bool parked_ = false;
};

// A server-side WebSocket carrying Engine.IO packets as text frames.
class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  std::function<void(WsConn*, EioPacket)> on_packet;
  std::function<void(WsConn*, const std::string& reason)> on_closed;

  WsConn(beast::tcp_stream&& stream, std::size_t max_payload)
      : pump_(std::move(stream), max_payload, std::chrono::seconds(30)) {
    // The pump calls back only while an operation holding this object runs.
    pump_.on_packet = [this](EioPacket p) {
      if (on_packet) on_packet(this, std::move(p));
    };
    pump_.on_error = [this](const std::string& reason, const std::string&) { fail(reason); };
  }

  void accept(const Request& req, std::function<void(bool)> done) {
    auto self = shared_from_this();
    pump_.accept(self, req, [self, done](const std::string& error) {
      if (!error.empty()) {
        self->fail("transport error");
        return done(false);
      }
      done(true);
    });
  }

  void send(std::string text) {
    if (closing_) return;
    pump_.send(std::move(text));
  }

  /// Lets queued frames out, then closes the WebSocket.
  void close_after_drain() {
    if (pump_.closed() || closing_) return;
    closing_ = true;
    pump_.when_drained([self = shared_from_this()] {
      self->pump_.close_frame(std::chrono::seconds(2), [self] { self->close(); });
    });
  }

  void close() { pump_.close(/*shutdown=*/true); }
  bool closed() const { return pump_.closed(); }

  /// Lets queued frames out, then closes the socket without a close
  /// handshake: a refused client gets its answer and no descriptor waits on it.
  void close_when_drained() {
    if (pump_.closed() || closing_) return;
    closing_ = true;
    pump_.when_drained([self = shared_from_this()] { self->close(); });
  }

 private:
  void fail(const std::string& reason) {
    if (pump_.closed()) return;
    close();
    if (on_closed) std::exchange(on_closed, nullptr)(this, reason);
  }

  detail::WsPump pump_;
  bool closing_ = false;
};

// One Engine.IO connection and the Socket.IO socket it carries.
class EngineSession : public Unjoined, public std::enable_shared_from_this<EngineSession> {
 public:
  EngineSession(Server::Impl& srv, std::optional<std::string> origin, std::string remote,
                std::optional<std::string> host)
      : srv_(srv), sid_(random_id()), origin_(std::move(origin)), remote_(std::move(remote)),
        host_(std::move(host)), ping_timer_(srv.io), connect_timer_(srv.io) {}

  bool settled() const override { return joined_ || closed_; }
  void drop() override { abort(); }
  bool joined() const { return joined_; }
  /// A WebSocket session, or a polling one that has polled or posted since
  /// its handshake (one that never does is a flood's, not a page's).
  bool made_request() const override { return ws_ || followed_up_; }

  const std::string& sid() const { return sid_; }
  const std::string& socket_id() const { return socket_id_; }
  bool polling() const { return !ws_; }
  bool upgrading() const { return probe_ != nullptr; }
  bool closed() const { return closed_; }

  std::string open_packet(bool offer_upgrade) const {
    OpenInfo info;
    info.sid = sid_;
    if (offer_upgrade) info.upgrades = {"websocket"};
    info.ping_interval_ms = static_cast<int>(srv_.opts.ping_interval.count());
    info.ping_timeout_ms = static_cast<int>(srv_.opts.ping_timeout.count());
    info.max_payload = srv_.opts.max_payload;
    return encode_eio(EioType::open, encode_open(info));
  }

  void begin() {
    schedule_ping();
    auto self = shared_from_this();
    connect_timer_.expires_after(srv_.opts.connect_timeout);
    connect_timer_.async_wait([self](beast::error_code ec) {
      if (!ec && !self->joined_) self->abort();
    });
  }

  void attach_ws(std::shared_ptr<WsConn> ws) {
    ws_ = std::move(ws);
    wire(ws_);
  }

  // ------------------------------------------------------------ polling

  /// A long-poll GET: answered at once when packets wait, else parked.
  void poll(const std::shared_ptr<HttpConn>& conn, const Request& req) {
    followed_up_ = true;
    if (parked_) {
      // Two concurrent polls break the protocol: end the session.
      conn->respond(error_response(req, http::status::bad_request, EioError::bad_request, cors()));
      close("transport error");
      return;
    }
    parked_ = conn;
    parked_version_ = req.version();
    parked_keep_alive_ = req.keep_alive();
    conn->park();
    flush_poll();
  }

  /// A POST of packets from the client.
  void post(const std::shared_ptr<HttpConn>& conn, const Request& req) {
    followed_up_ = true;
    std::vector<EioPacket> packets;
    if (!decode_payload(req.body(), packets)) {
      conn->respond(error_response(req, http::status::bad_request, EioError::bad_request, cors()), true);
      close("parse error");
      return;
    }
    conn->respond(make_response(req, http::status::ok, "ok", "text/html", cors()));
    auto self = shared_from_this();
    for (auto& p : packets) {
      if (closed_) break;
      on_packet(std::move(p));
    }
  }

  // ---------------------------------------------------------- upgrade

  /// Starts an upgrade over ws, which came over the connection `over`.
  void begin_upgrade(std::shared_ptr<WsConn> ws, const Unjoined* over);

  /// Ends the upgrade under way, if any; polling goes on.
  void drop_probe() {
    if (!probe_) return;
    auto probe = std::move(probe_);
    probe_.reset();
    probed_ = false;
    probe->close();
  }

  // ------------------------------------------------------------ sending

  void send(std::string eio) {
    if (closed_) return;
    if (ws_) return ws_->send(std::move(eio));
    poll_queue_.push_back(std::move(eio));
    flush_poll();
  }

  void emit(std::string_view event, const Json& data) {
    send(encode_eio(EioType::message, encode_event(event, data)));
  }

  void emit_with_ack(std::string_view event, const Json& data, ms timeout, Server::AckCallback cb) {
    if (closed_ || !joined_) {
      if (cb) cb(false, Json());
      return;
    }
    std::uint64_t id = next_ack_++;
    Pending p;
    p.cb = std::move(cb);
    if (timeout.count() > 0) {
      p.timer = std::make_unique<net::steady_timer>(srv_.io, timeout);
      p.timer->async_wait([self = shared_from_this(), id](beast::error_code ec) {
        if (ec) return;
        auto it = self->acks_.find(id);
        if (it == self->acks_.end()) return;
        auto cb = std::move(it->second.cb);
        self->acks_.erase(it);
        if (cb) cb(false, Json());
      });
    }
    acks_.emplace(id, std::move(p));
    send(encode_eio(EioType::message, encode_event(event, data, id)));
  }

  /// The server drops the client: a namespace disconnect, then the engine
  /// closes once that packet is out.
  void server_disconnect() {
    if (closed_) return;
    send(encode_eio(EioType::message, "1"));
    leave("server namespace disconnect");
    close_after_flush();
  }

  /// Ends a session that never joined at once: its sockets are closed
  /// without a close handshake or a last answer, so a flood of them cannot
  /// hold descriptors the page needs.
  void abort() {
    if (closed_) return;
    hard_close_ = true;
    if (parked_) std::exchange(parked_, nullptr)->close();
    close("transport close");
  }

  void close(const std::string& reason) {
    if (closed_) return;
    closed_ = true;
    ping_timer_.cancel();
    connect_timer_.cancel();
    if (parked_) {
      // The waiting poll learns of the close at once.
      poll_queue_.push_back(encode_eio(EioType::close));
      answer_parked(encode_payload(poll_queue_));
      poll_queue_.clear();
    }
    if (ws_ && hard_close_) ws_->close();
    else if (ws_ && refused_) ws_->close_when_drained();
    else if (ws_) ws_->close_after_drain();
    if (probe_) probe_->close();
    auto self = shared_from_this();
    srv_.sessions.erase(sid_);
    leave(reason);
  }

 private:
  struct Pending {
    Server::AckCallback cb;
    std::unique_ptr<net::steady_timer> timer;
  };

  std::optional<std::string> cors() const { return origin_; }

  void wire(const std::shared_ptr<WsConn>& ws) {
    std::weak_ptr<EngineSession> w = weak_from_this();
    ws->on_packet = [w](WsConn* from, EioPacket p) {
      if (auto s = w.lock()) s->on_ws_packet(from, std::move(p));
    };
    ws->on_closed = [w](WsConn* from, const std::string& reason) {
      if (auto s = w.lock()) s->on_ws_closed(from, reason);
    };
  }

  void on_ws_packet(WsConn* from, EioPacket p) {
    if (closed_) return;
    if (probe_ && from == probe_.get()) return on_probe_packet(std::move(p));
    if (from == ws_.get()) on_packet(std::move(p));
  }


  void on_ws_closed(WsConn* from, const std::string& reason) {
    if (probe_ && from == probe_.get()) {
      probe_.reset();  // a failed upgrade leaves polling in place
      probed_ = false;
      return;
    }
    if (from == ws_.get()) close(reason);
  }

  void on_probe_packet(EioPacket p) {
    if (p.type == EioType::ping && p.data == "probe") {
      probe_->send(encode_eio(EioType::pong, "probe"));
      // From now on polls are answered at once, so that the client can
      // pause polling whichever poll is in flight.
      probed_ = true;
      flush_poll();
      return;
    }
    if (p.type == EioType::upgrade) {
      ws_ = std::move(probe_);
      probe_.reset();
      probed_ = false;
      if (parked_) answer_parked(encode_eio(EioType::noop));
      for (auto& q : poll_queue_) ws_->send(std::move(q));
      poll_queue_.clear();
      return;
    }
    auto bad = std::move(probe_);
    probed_ = false;
    bad->close();
  }

  void flush_poll() {
    if (parked_ && poll_queue_.empty() && probe_ && probed_) return answer_parked(encode_eio(EioType::noop));
    if (!parked_ || poll_queue_.empty()) return;
    std::string body = encode_payload(poll_queue_);
    poll_queue_.clear();
    answer_parked(std::move(body));
    if (closing_after_flush_) close("server namespace disconnect");
  }

  void answer_parked(std::string body) {
    auto conn = std::move(parked_);
    parked_.reset();
    Request fake;
    fake.version(parked_version_);
    fake.keep_alive(parked_keep_alive_);
    conn->respond(make_response(fake, http::status::ok, std::move(body), "text/plain; charset=UTF-8", cors()));
  }

  void close_after_flush() {
    if (ws_) {
      if (!refused_) ws_->close_after_drain();
      close("server namespace disconnect");
      return;
    }
    closing_after_flush_ = true;
    flush_poll();
  }

  void schedule_ping() {
    auto self = shared_from_this();
    ping_timer_.expires_after(srv_.opts.ping_interval);
    ping_timer_.async_wait([self](beast::error_code ec) {
      if (ec || self->closed_) return;
      self->awaiting_pong_ = true;
      self->send(encode_eio(EioType::ping));
      self->ping_timer_.expires_after(self->srv_.opts.ping_timeout);
      self->ping_timer_.async_wait([self](beast::error_code ec) {
        if (ec || self->closed_ || !self->awaiting_pong_) return;
        self->close("ping timeout");
      });
    });
  }

  void on_packet(EioPacket p) {
    switch (p.type) {
      case EioType::close:
        return close("transport close");
      case EioType::ping:
        return send(encode_eio(EioType::pong, p.data));
      case EioType::pong:
        if (awaiting_pong_) {
          awaiting_pong_ = false;
          schedule_ping();
        }
        return;
      case EioType::message:
        if (p.binary) {
          if (skip_binary_) --skip_binary_;
          return;
        }
        return on_message(p.data);
      case EioType::open:
      case EioType::upgrade:
      case EioType::noop:
        return;
    }
  }

  void on_message(const std::string& text) {
    auto sp = decode_sio(text);
    if (!sp) return close("parse error");
    if (sp->nsp != "/") {
      if (sp->type == SioType::connect) {
        SioPacket err;
        err.type = SioType::connect_error;
        err.nsp = sp->nsp;
        err.has_data = true;
        err.data = {{"message", "Invalid namespace"}};
        send(encode_eio(EioType::message, encode_sio(err)));
      }
      return;
    }
    switch (sp->type) {
      case SioType::connect:
        return join(sp->has_data ? sp->data : Json::object());
      case SioType::disconnect:
        return leave("client namespace disconnect");
      case SioType::event: {
        if (!joined_) return;
        std::string name = sp->data[0].get<std::string>();
        Json data = sp->data.size() > 1 ? std::move(sp->data[1]) : Json();
        Ack ack;
        if (sp->id) {
          std::weak_ptr<EngineSession> w = weak_from_this();
          std::uint64_t id = *sp->id;
          std::uint64_t join_no = join_no_;
          auto impl = srv_.shared_from_this();
          ack = Ack([w, impl, id, join_no](const Json& reply) {
            std::string text = encode_eio(EioType::message, encode_ack(id, reply));
            net::post(impl->io, [w, join_no, text = std::move(text)]() mutable {
              auto s = w.lock();
              if (s && s->joined_ && s->join_no_ == join_no) s->send(std::move(text));
            });
          });
        }
        srv_.call_event(socket_id_, name, data, ack);
        return;
      }
      case SioType::ack: {
        auto it = acks_.find(*sp->id);
        if (it == acks_.end()) return;
        auto cb = std::move(it->second.cb);
        if (it->second.timer) it->second.timer->cancel();
        acks_.erase(it);
        if (cb) cb(true, sp->data.empty() ? Json() : sp->data[0]);
        return;
      }
      case SioType::binary_event:
      case SioType::binary_ack:
        skip_binary_ += sp->attachments;
        return;
      case SioType::connect_error:
        return;
    }
  }

  void join(const Json& auth) {
    if (joined_) return;
    if (!srv_.admit(origin_, &auth, remote_, host_)) {
      SioPacket err;
      err.type = SioType::connect_error;
      err.has_data = true;
      err.data = {{"message", "Not authorized"}};
      send(encode_eio(EioType::message, encode_sio(err)));
      // Refused: the answer goes out, then the connection ends (the
      // client gives up on this engine after a refusal anyway).
      refused_ = true;
      close_after_flush();
      return;
    }
    joined_ = true;
    if (parked_) parked_->mark_joined();
    ++join_no_;
    connect_timer_.cancel();
    socket_id_ = random_id();
    srv_.sockets[socket_id_] = shared_from_this();
    {
      std::lock_guard lk(srv_.ids_mu);
      srv_.ids.insert(socket_id_);
    }
    send(encode_eio(EioType::message, "0" + dump_wire(Json{{"sid", socket_id_}})));
    srv_.call_connect(socket_id_, auth);
  }

  void leave(const std::string& reason) {
    if (!joined_) return;
    joined_ = false;
    srv_.sockets.erase(socket_id_);
    {
      std::lock_guard lk(srv_.ids_mu);
      srv_.ids.erase(socket_id_);
    }
    auto pending = std::move(acks_);
    acks_.clear();
    for (auto& [id, p] : pending) {
      if (p.timer) p.timer->cancel();
      if (p.cb) p.cb(false, Json());
    }
    srv_.call_disconnect(socket_id_, reason);
  }

  Server::Impl& srv_;
  std::string sid_;
  std::optional<std::string> origin_;
  std::string remote_;
  std::optional<std::string> host_;
  net::steady_timer ping_timer_, connect_timer_;
  bool awaiting_pong_ = false;
  bool closed_ = false;
  bool hard_close_ = false;  // closed without a handshake or a last answer
  bool refused_ = false;     // its connect was refused
  bool closing_after_flush_ = false;

  std::shared_ptr<HttpConn> parked_;
  unsigned parked_version_ = 11;
  bool parked_keep_alive_ = true;
  std::vector<std::string> poll_queue_;
  std::shared_ptr<WsConn> ws_, probe_;
  bool probed_ = false;  // the probe's ping was answered
  std::shared_ptr<Unjoined> probe_hold_;  // the probe, as counted with the connections

  bool followed_up_ = false;
  bool joined_ = false;
  std::uint64_t join_no_ = 0;
  std::string socket_id_;
  std::uint64_t next_ack_ = 0;
  std::map<std::uint64_t, Pending> acks_;
  std::size_t skip_binary_ = 0;
};

void EngineSession::begin_upgrade(std::shared_ptr<WsConn> ws, const Unjoined* over) {
  probe_ = std::move(ws);
  wire(probe_);
  if (joined_) return;
  // Counted with the connections while its WebSocket holds a descriptor;
  // made room for, only the probe goes and the session goes on polling.
  std::weak_ptr<EngineSession> w = weak_from_this();
  probe_hold_ = std::make_shared<detail::UnjoinedBy>(
      [w] {
        auto s = w.lock();
        return !s || s->joined() || s->closed() || (s->polling() && !s->upgrading());
      },
      [w] {
        if (auto s = w.lock()) s->upgrading() ? s->drop_probe() : s->abort();  // upgraded: no other way left
      });
  srv_.conn_room.hand_on(over, probe_hold_);
}

struct Query {
  std::string eio, transport, sid;
};

Query parse_request_query(std::string_view target) {
  Query q;
  auto qpos = target.find('?');
  if (qpos == std::string_view::npos) return q;
  for (auto& [k, v] : common::parse_query(target.substr(qpos + 1))) {
    if (k == "EIO") q.eio = v;
    else if (k == "transport") q.transport = v;
    else if (k == "sid") q.sid = v;
  }
  return q;
}

}  // namespace

// ---------------------------------------------------------------- routing

void Server::Impl::do_accept() {
  // Handlers kept inside the context hold the server weakly: the context is
  // the server's own member, and a strong hold would keep both alive.
  if (const auto hold = accept_hold(); hold.count() > 0) {
    accept_retry.expires_after(hold);
    accept_retry.async_wait([w = weak_from_this()](beast::error_code ec) {
      auto self = w.lock();
      if (!ec && self && !self->shutting_down && self->acceptor.is_open()) self->do_accept();
    });
    return;
  }
  acceptor.async_accept([w = weak_from_this()](beast::error_code ec, tcp::socket socket) {
    auto self = w.lock();
    if (!self || self->shutting_down) return;
    if (ec) return self->accept_failed(ec);
    self->accept_delay = std::chrono::milliseconds(0);
    auto conn = std::make_shared<HttpConn>(std::move(socket), *self);
    self->conn_room.track(conn);
    conn->read_next();
    if (!self->acceptor.is_open()) return;
    // Through the queue, so that the reads of connections already accepted
    // get their turn between accepts.
    net::post(self->io, [w] {
      auto again = w.lock();
      if (again && !again->shutting_down && again->acceptor.is_open()) again->do_accept();
    });
  });
}

std::chrono::steady_clock::duration Server::Impl::accept_hold() {
  if (!conn_room.full()) return {};
  std::size_t queued = 0;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0)
    queued = info.tcpi_unacked;  // for a listening socket: connections waiting to be accepted
  return std::min<std::chrono::steady_clock::duration>(conn_room.accept_hold(queued), ACCEPT_RECHECK);
}

void Server::Impl::accept_failed(const beast::error_code& ec) {
  if (!acceptor.is_open()) return;
  const int e = ec.category() == boost::system::system_category() ? ec.value() : 0;
  const bool starved = e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
  if (!starved) return do_accept();  // the next connection may well succeed
  // Accepting again at once would fail again at once, round and round: make
  // room, and wait a while (longer while it goes on).
  conn_room.drop_oldest();
  accept_delay = accept_delay.count() == 0 ? FIRST_ACCEPT_RETRY : std::min(accept_delay * 2, LAST_ACCEPT_RETRY);
  if (opts.on_accept_error) {
    try {
      opts.on_accept_error(ec.message(), accept_delay);
    } catch (...) {
    }
  }
  accept_retry.expires_after(accept_delay);
  accept_retry.async_wait([w = weak_from_this()](beast::error_code wait_ec) {
    auto self = w.lock();
    if (wait_ec || !self || self->shutting_down || !self->acceptor.is_open()) return;
    self->do_accept();
  });
}

void Server::Impl::on_oversized(const std::shared_ptr<HttpConn>& conn, const Request& header) {
  Query q = parse_request_query(header.target());
  if (!q.sid.empty()) {
    auto it = sessions.find(q.sid);
    if (it != sessions.end()) it->second->close("transport error");
  }
  Response res{http::status::payload_too_large, header.version()};
  res.set(http::field::content_type, "text/plain");
  res.body() = "payload too large";
  res.prepare_payload();
  conn->respond(std::move(res), /*close_after=*/true);
}

void Server::Impl::on_request(const std::shared_ptr<HttpConn>& conn, Request req) {
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view base = opts.path;
  if (path != base && path != base.substr(0, base.size() - 1)) {
    auto res = make_response(req, http::status::not_found, "Not Found", "text/plain", std::nullopt);
    return conn->respond(std::move(res));
  }
  // A request naming two hosts or two origins is malformed: which one the
  // admission looks at must not be a guess.
  if (req.count(http::field::host) > 1 || req.count(http::field::origin) > 1) {
    auto res = make_response(req, http::status::bad_request, "Bad Request", "text/plain", std::nullopt);
    return conn->respond(std::move(res), /*close_after=*/true);
  }
  auto origin = origin_of(req);
  std::optional<std::string> host;
  if (auto h = req.find(http::field::host); h != req.end()) host = std::string(h->value());
  if (!admit(origin, nullptr, conn->remote(), host))
    return conn->respond(error_response(req, http::status::forbidden, EioError::forbidden, std::nullopt),
                         /*close_after=*/true);
  if (req.method() == http::verb::options) {
    auto res = make_response(req, http::status::no_content, "", "text/plain", origin);
    res.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
    if (auto h = req.find(http::field::access_control_request_headers); h != req.end())
      res.set(http::field::access_control_allow_headers, h->value());
    return conn->respond(std::move(res));
  }
  Query q = parse_request_query(target);
  if (q.eio != "4")
    return conn->respond(error_response(req, http::status::bad_request, EioError::unsupported_version, origin));
  if (q.transport != "polling" && q.transport != "websocket")
    return conn->respond(error_response(req, http::status::bad_request, EioError::unknown_transport, origin));

  std::shared_ptr<EngineSession> session;
  if (!q.sid.empty()) {
    auto it = sessions.find(q.sid);
    if (it == sessions.end())
      return conn->respond(error_response(req, http::status::bad_request, EioError::unknown_sid, origin));
    session = it->second;
  }

  if (websocket::is_upgrade(req)) {
    if (q.transport != "websocket" || (session && (!session->polling() || session->upgrading())))
      return conn->respond(error_response(req, http::status::bad_request, EioError::bad_request, origin));
    auto ws = std::make_shared<WsConn>(conn->release(), opts.max_payload);
    std::string remote = conn->remote();
    if (session) {
      session->begin_upgrade(ws, conn.get());
      ws->accept(req, [](bool) {});
      return;
    }
    // Counted in the place of the connection until its session takes it.
    std::weak_ptr<WsConn> wws = ws;
    auto hold = std::make_shared<detail::UnjoinedBy>([wws] { return wws.expired() || wws.lock()->closed(); },
                                                     [wws] { if (auto w = wws.lock()) w->close(); });
    conn_room.hand_on(conn.get(), hold);
    ws->accept(req, [w = weak_from_this(), ws, hold, origin, remote, host](bool ok) {
      auto self = w.lock();
      if (!ok || !self || self->shutting_down) return;
      auto s = std::make_shared<EngineSession>(*self, origin, remote, host);
      self->conn_room.hand_on(hold.get(), s);
      self->sessions[s->sid()] = s;
      s->attach_ws(ws);
      ws->send(s->open_packet(false));
      s->begin();
    });
    return;
  }

  if (q.transport != "polling")
    return conn->respond(error_response(req, http::status::bad_request, EioError::bad_request, origin));
  if (!session) {
    if (req.method() != http::verb::get)
      return conn->respond(error_response(req, http::status::bad_request, EioError::bad_request, origin));
    // While their room is full, handshakes sent again over a kept connection
    // open one per pause (else they would push out a page's fresh session
    // before its token arrives); on a new connection, as a page's, at once:
    // new connections are paced as they are accepted.
    if (conn->requests() > 1 && (polling_room.full() || !waiting_opens.empty())) {
      std::erase_if(waiting_opens, [](const WaitingOpen& o) { return o.conn->closed(); });
      waiting_opens.push_back({conn, std::move(req), origin, host});
      if (!open_timer_armed) open_waiting();
      return;
    }
    return open_polling(conn, req, origin, host);
  }
  if (!session->polling())
    return conn->respond(error_response(req, http::status::bad_request, EioError::bad_request, origin));
  if (req.method() == http::verb::get) {
    if (session->joined()) conn->mark_joined();
    return session->poll(conn, req);
  }
  if (req.method() == http::verb::post) {
    session->post(conn, req);
    // The post may have carried the connect that joined it.
    if (session->joined()) conn->mark_joined();
    return;
  }
  conn->respond(error_response(req, http::status::bad_request, EioError::bad_request, origin));
}

void Server::Impl::open_polling(const std::shared_ptr<HttpConn>& conn, const Request& req,
                                const std::optional<std::string>& origin, const std::optional<std::string>& host) {
  auto s = std::make_shared<EngineSession>(*this, origin, conn->remote(), host);
  polling_room.track(s);
  sessions[s->sid()] = s;
  conn->respond(make_response(req, http::status::ok, s->open_packet(true), "text/plain; charset=UTF-8", origin));
  s->begin();
}

void Server::Impl::open_waiting() {
  open_timer_armed = false;
  bool opened = false;
  while (!waiting_opens.empty()) {
    if (waiting_opens.front().conn->closed()) {
      waiting_opens.pop_front();
      continue;
    }
    if (opened && polling_room.full()) break;
    WaitingOpen o = std::move(waiting_opens.front());
    waiting_opens.pop_front();
    open_polling(o.conn, o.req, o.origin, o.host);
    opened = true;
  }
  // The pause follows every open into a full room, even with none waiting:
  // the next handshake then waits for it too.
  if (waiting_opens.empty() && !(opened && polling_room.full())) return;
  open_timer_armed = true;
  open_timer.expires_after(FULL_OPEN_PAUSE);
  open_timer.async_wait([w = weak_from_this()](beast::error_code ec) {
    auto self = w.lock();
    if (ec || !self || self->shutting_down) return;
    self->open_waiting();
  });
}

void Server::Impl::shutdown() {
  if (shutting_down) return;
  shutting_down = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  open_timer.cancel();
  waiting_opens.clear();
  auto all = sessions;
  for (auto& [sid, s] : all) s->close("server shutting down");
}

// ------------------------------------------------------------------ Server

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() { stop(); }

void Server::on(const std::string& event, EventHandler handler) {
  std::lock_guard lk(impl_->h_mu);
  impl_->handlers[event] = std::move(handler);
}

void Server::on_connect(std::function<void(const std::string&, const Json&)> handler) {
  std::lock_guard lk(impl_->h_mu);
  impl_->connect_handler = std::move(handler);
}

void Server::on_disconnect(std::function<void(const std::string&, const std::string&)> handler) {
  std::lock_guard lk(impl_->h_mu);
  impl_->disconnect_handler = std::move(handler);
}

void Server::start() {
  if (impl_->started.exchange(true)) throw std::runtime_error("socket.io server already started");
  auto& I = *impl_;
  try {
    tcp::endpoint ep{net::ip::make_address(I.opts.host), static_cast<unsigned short>(I.opts.port)};
    I.acceptor.open(ep.protocol());
    I.acceptor.set_option(net::socket_base::reuse_address(true));
    I.acceptor.bind(ep);
    I.acceptor.listen();
    I.bound_port = I.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    beast::error_code ignored;
    I.acceptor.close(ignored);
    throw std::runtime_error("cannot listen on " + I.opts.host + ":" + std::to_string(I.opts.port) +
                             ": " + e.what());
  }
  I.do_accept();
  I.is_running = true;
  auto self = impl_;
  I.thread = std::thread([self] { self->io.run(); });
  I.thread_id = I.thread.get_id();
}

void Server::stop() {
  auto& I = *impl_;
  if (I.is_running.exchange(false)) {
    net::post(I.io, [w = std::weak_ptr<Impl>(impl_)] {
      if (auto self = w.lock()) {
        self->shutdown();
        self->io.stop();
      }
    });
  }
  // Called from a handler, the thread cannot join itself; the destructor will.
  if (std::this_thread::get_id() != I.thread_id && I.thread.joinable()) I.thread.join();
}

bool Server::running() const { return impl_->is_running; }

int Server::port() const { return impl_->bound_port; }

void Server::emit(const std::string& client, std::string_view event, const Json& data) {
  if (!impl_->is_running) return;
  std::string text = encode_eio(EioType::message, encode_event(event, data));
  net::post(impl_->io, [w = std::weak_ptr<Impl>(impl_), client, text = std::move(text)]() mutable {
    auto self = w.lock();
    if (!self) return;
    auto it = self->sockets.find(client);
    if (it != self->sockets.end()) it->second->send(std::move(text));
  });
}

void Server::emit(const std::string& client, std::string_view event, const Json& data, ms timeout,
                  AckCallback on_reply) {
  if (!impl_->is_running) return;
  net::post(impl_->io, [w = std::weak_ptr<Impl>(impl_), client, event = std::string(event), data, timeout,
                        cb = std::move(on_reply)]() mutable {
    auto self = w.lock();
    if (!self) return;
    auto it = self->sockets.find(client);
    if (it == self->sockets.end()) {
      if (cb) cb(false, Json());
      return;
    }
    it->second->emit_with_ack(event, data, timeout, std::move(cb));
  });
}

void Server::broadcast(std::string_view event, const Json& data) {
  if (!impl_->is_running) return;
  std::string text = encode_eio(EioType::message, encode_event(event, data));
  net::post(impl_->io, [w = std::weak_ptr<Impl>(impl_), text = std::move(text)] {
    auto self = w.lock();
    if (!self) return;
    std::vector<std::shared_ptr<EngineSession>> all;
    for (auto& [id, s] : self->sockets) all.push_back(s);
    for (auto& s : all) s->send(text);
  });
}

void Server::disconnect(const std::string& client) {
  if (!impl_->is_running) return;
  net::post(impl_->io, [w = std::weak_ptr<Impl>(impl_), client] {
    auto self = w.lock();
    if (!self) return;
    auto it = self->sockets.find(client);
    if (it != self->sockets.end()) it->second->server_disconnect();
  });
}

std::vector<std::string> Server::clients() const {
  std::lock_guard lk(impl_->ids_mu);
  return {impl_->ids.begin(), impl_->ids.end()};
}

}  // namespace kestrove::socketio
