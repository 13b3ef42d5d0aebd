#include "common/socketio/client.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "common/socketio/packet.hpp"
#include "common/socketio/transport.hpp"
#include "common/url.hpp"

namespace kestrove::socketio {

const char* transport_name(Transport t) { return t == Transport::websocket ? "websocket" : "polling"; }

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using ms = std::chrono::milliseconds;
using detail::Endpoint;
using detail::parse_endpoint;
using detail::PollTransport;
using detail::TransportBase;
using detail::WsTransport;

enum class Phase { idle, opening, connecting, connected, waiting, closed };

}  // namespace

// ---------------------------------------------------------------------- Impl

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  // The network context comes first so that it outlives every socket.
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};

  ClientOptions opts;
  Endpoint ep;
  std::string address_error;
  std::mutex tls_mu;
  std::unique_ptr<TlsContext> tls_ctx;  // set once, before the first attempt

  std::thread io_thread, ev_thread;
  std::atomic<bool> stopped{false};
  // Set by the destructor: no user callback runs from then on.
  std::atomic<bool> silent{false};

  // Event thread queue.
  std::mutex ev_mu;
  std::condition_variable ev_cv;
  std::deque<std::function<void()>> ev_queue;
  bool ev_stop = false;
  std::thread::id ev_thread_id;

  // Handlers, read on the event thread.
  std::mutex h_mu;
  std::map<std::string, EventHandler, std::less<>> handlers;
  std::function<void()> connect_handler;
  std::function<void(const std::string&)> disconnect_handler, connect_error_handler;

  // Shared with emitting threads.
  struct Outgoing {
    std::string text;  // Socket.IO packet text
    std::uint64_t ack_id = 0;
    bool wants_ack = false;
    AckCallback on_reply;
    bool direct = false;  // reply on the network thread (call())
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  mutable std::mutex mu;
  std::condition_variable closed_cv;
  bool ns_connected = false;
  std::uint64_t link_no = 0;
  std::string sid;
  std::optional<Transport> kind;
  std::deque<Outgoing> out;
  bool flush_posted = false;
  std::uint64_t next_ack = 0;
  bool closed_for_good = false;

  // Network thread only.
  struct PendingAck {
    AckCallback on_reply;
    bool direct = false;
    std::unique_ptr<net::steady_timer> timer;
  };
  Phase phase = Phase::idle;
  std::uint64_t gen = 0;
  std::shared_ptr<TransportBase> transport;
  std::shared_ptr<WsTransport> probe;
  bool upgrade_paused = false;
  std::vector<std::string> held;
  OpenInfo open_info;
  net::steady_timer attempt_timer{io}, ping_timer{io}, reconnect_timer{io};
  int attempts = 0;
  Json auth;
  std::function<void(const std::string&)> first_done;
  std::map<std::uint64_t, PendingAck> acks;
  std::size_t skip_binary = 0;
  std::mt19937 rng{std::random_device{}()};

  explicit Impl(ClientOptions o) : opts(std::move(o)) {
    parse_endpoint(opts.url, ep, address_error);
    if (opts.transports.empty()) opts.transports = {Transport::polling, Transport::websocket};
  }

  // The TLS context, made at the first connect: loading the trusted
  // authorities takes a while and memory, and a client made at start may
  // never connect. Trusts SSL_CERT_FILE / SSL_CERT_DIR when set; without TLS
  // (its module missing) connect() reports why.
  void ensure_tls() {
    if (!ep.tls) return;
    std::lock_guard lk(tls_mu);
    if (tls_ctx) return;
    try {
      tls_ctx = std::make_unique<TlsContext>();
    } catch (const std::exception& e) {
      throw ConnectError(e.what());
    }
  }

  void start_threads() {
    auto self = shared_from_this();
    io_thread = std::thread([self] { self->io.run(); });
    ev_thread = std::thread([self] { self->event_loop(); });
    ev_thread_id = ev_thread.get_id();
  }

  // ------------------------------------------------------------ event thread

  void event_loop() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lk(ev_mu);
        ev_cv.wait(lk, [&] { return ev_stop || !ev_queue.empty(); });
        if (ev_queue.empty()) return;
        f = std::move(ev_queue.front());
        ev_queue.pop_front();
      }
      if (silent) continue;
      try {
        f();
      } catch (...) {
        // A throwing handler must not end the client's event thread.
      }
    }
  }

  void post_event(std::function<void()> f) {
    {
      std::lock_guard lk(ev_mu);
      ev_queue.push_back(std::move(f));
    }
    ev_cv.notify_one();
  }

  void notify_connect() {
    post_event([self = shared_from_this()] {
      std::function<void()> h;
      {
        std::lock_guard lk(self->h_mu);
        h = self->connect_handler;
      }
      if (h) h();
    });
  }
  void notify_disconnect(const std::string& reason) {
    post_event([self = shared_from_this(), reason] {
      std::function<void(const std::string&)> h;
      {
        std::lock_guard lk(self->h_mu);
        h = self->disconnect_handler;
      }
      if (h) h(reason);
    });
  }
  void notify_connect_error(const std::string& message) {
    post_event([self = shared_from_this(), message] {
      std::function<void(const std::string&)> h;
      {
        std::lock_guard lk(self->h_mu);
        h = self->connect_error_handler;
      }
      if (h) h(message);
    });
  }

  // ---------------------------------------------------------- any thread

  bool enqueue(std::string_view event, const Json& data, bool wants_ack, AckCallback on_reply,
               bool direct, ms timeout) {
    if (is_reserved_event(event)) return false;
    // Encode outside the lock; the ack id is spliced in after the type digit.
    std::string args = dump_wire(Json::array({std::string(event), data}));
    Outgoing o;
    o.wants_ack = wants_ack;
    o.on_reply = std::move(on_reply);
    o.direct = direct;
    if (wants_ack && timeout.count() > 0) o.deadline = std::chrono::steady_clock::now() + timeout;
    std::lock_guard lk(mu);
    if (!ns_connected) return false;
    if (wants_ack) o.ack_id = next_ack++;
    o.text = wants_ack ? "2" + std::to_string(o.ack_id) + args : "2" + args;
    out.push_back(std::move(o));
    schedule_flush_locked();
    return true;
  }

  void send_ack(std::uint64_t link, std::uint64_t id, const Json& reply) {
    std::string text = encode_ack(id, reply);
    std::lock_guard lk(mu);
    if (!ns_connected || link != link_no) return;
    Outgoing o;
    o.text = std::move(text);
    out.push_back(std::move(o));
    schedule_flush_locked();
  }

  void schedule_flush_locked() {
    if (flush_posted) return;
    flush_posted = true;
    net::post(io, [w = weak_from_this()] {
      if (auto self = w.lock()) self->flush_out();
    });
  }

  // ------------------------------------------------------- network thread

  void flush_out() {
    std::deque<Outgoing> items;
    {
      std::lock_guard lk(mu);
      flush_posted = false;
      items.swap(out);
    }
    for (auto& o : items) {
      if (o.wants_ack) register_ack(o);
      send_now(encode_eio(EioType::message, o.text));
    }
  }

  void register_ack(Outgoing& o) {
    PendingAck p;
    p.on_reply = std::move(o.on_reply);
    p.direct = o.direct;
    if (o.deadline) {
      p.timer = std::make_unique<net::steady_timer>(io, *o.deadline);
      p.timer->async_wait([w = weak_from_this(), id = o.ack_id](beast::error_code ec) {
        auto self = w.lock();
        if (!self) return;
        if (ec) return;
        auto it = self->acks.find(id);
        if (it == self->acks.end()) return;
        PendingAck pa = std::move(it->second);
        self->acks.erase(it);
        self->deliver_ack(std::move(pa), false, Json());
      });
    }
    acks.emplace(o.ack_id, std::move(p));
  }

  void deliver_ack(PendingAck pa, bool ok, Json reply) {
    if (pa.timer) pa.timer->cancel();
    if (!pa.on_reply) return;
    if (pa.direct) {
      try {
        pa.on_reply(ok, reply);
      } catch (...) {
      }
      return;
    }
    post_event([cb = std::move(pa.on_reply), ok, reply = std::move(reply)] { cb(ok, reply); });
  }

  void send_now(std::string eio) {
    if (upgrade_paused)
      held.push_back(std::move(eio));
    else if (transport)
      transport->send(std::move(eio));
  }

  template <class T>
  void wire(const std::shared_ptr<T>& t) {
    std::weak_ptr<Impl> w = weak_from_this();
    TransportBase* raw = t.get();
    t->on_packet = [w, raw](EioPacket p) {
      if (auto s = w.lock()) s->on_packet(raw, std::move(p));
    };
    t->on_error = [w, raw](const std::string& reason, const std::string& detail) {
      if (auto s = w.lock()) s->on_transport_error(raw, reason, detail);
    };
  }

  std::string target(Transport t, const std::string& with_sid) const {
    std::string s = ep.path + "?";
    if (!ep.query.empty()) s += ep.query + "&";
    s += std::string("EIO=4&transport=") + transport_name(t);
    if (!with_sid.empty()) s += "&sid=" + common::url_encode(with_sid);
    return s;
  }

  void begin_connect(std::shared_ptr<std::promise<std::string>> prom) {
    if (phase == Phase::connected || phase == Phase::opening || phase == Phase::connecting ||
        phase == Phase::waiting) {
      prom->set_value("");
      return;
    }
    {
      std::lock_guard lk(mu);
      closed_for_good = false;
    }
    first_done = [prom](const std::string& e) { prom->set_value(e); };
    attempts = 0;
    start_attempt();
  }

  void start_attempt() {
    ++gen;
    phase = Phase::opening;
    held.clear();
    upgrade_paused = false;
    skip_binary = 0;
    auth = Json();
    if (opts.auth) {
      try {
        auth = opts.auth();
      } catch (const std::exception& e) {
        return attempt_failed(std::string("authentication payload: ") + e.what());
      } catch (...) {
        return attempt_failed("authentication payload: unknown error");
      }
      if (!auth.is_null() && !auth.is_object())
        return attempt_failed("authentication payload is not a JSON object");
    }
    attempt_timer.expires_after(opts.connect_timeout);
    attempt_timer.async_wait([w = weak_from_this(), g = gen](beast::error_code ec) {
      auto self = w.lock();
      if (!self) return;
      if (ec || g != self->gen) return;
      if (self->phase == Phase::opening || self->phase == Phase::connecting)
        self->attempt_failed("timeout");
    });
    open_transport(0);
  }

  void open_transport(std::size_t index) {
    Transport t = opts.transports[index];
    if (t == Transport::websocket) {
      auto ws = std::make_shared<WsTransport>(io.get_executor(), tls_ctx.get(), ep,
                                              target(t, ""), opts.max_payload, opts.connect_timeout);
      wire(ws);
      transport = ws;
      ws->open([w = weak_from_this(), raw = ws.get(), index](const std::string& err) {
        auto self = w.lock();
        if (!self) return;
        if (raw != self->transport.get() || err.empty()) return;
        // The WebSocket could not be opened: fall back to polling if listed.
        for (std::size_t i = index + 1; i < self->opts.transports.size(); ++i) {
          if (self->opts.transports[i] == Transport::polling) {
            self->transport->close();
            self->transport.reset();
            return self->open_transport(i);
          }
        }
        self->attempt_failed(err);
      });
    } else {
      auto poll = std::make_shared<PollTransport>(io.get_executor(), tls_ctx.get(), ep,
                                                  opts.max_payload, opts.connect_timeout);
      wire(poll);
      transport = poll;
      poll->start();
    }
  }

  void reset_ping_timer() {
    ping_timer.expires_after(ms(open_info.ping_interval_ms + open_info.ping_timeout_ms));
    ping_timer.async_wait([w = weak_from_this(), g = gen](beast::error_code ec) {
      auto self = w.lock();
      if (!self) return;
      if (ec || g != self->gen) return;
      self->link_lost("ping timeout", "no ping from the server in time");
    });
  }

  void on_packet(TransportBase* from, EioPacket p) {
    if (probe && from == probe.get()) return on_probe_packet(p);
    if (!transport || from != transport.get()) return;
    if (phase != Phase::opening) reset_ping_timer();
    switch (p.type) {
      case EioType::open: {
        if (phase != Phase::opening) return link_lost("transport error", "unexpected open packet");
        auto info = decode_open(p.data);
        if (!info) return link_lost("transport error", "bad handshake from the server");
        open_info = *info;
        if (auto* poll = dynamic_cast<PollTransport*>(transport.get()))
          poll->set_limits(ms(open_info.ping_interval_ms + open_info.ping_timeout_ms + 5000),
                           open_info.max_payload);
        phase = Phase::connecting;
        reset_ping_timer();
        send_now(encode_eio(EioType::message, auth.is_object() ? "0" + dump_wire(auth) : "0"));
        maybe_probe();
        return;
      }
      case EioType::close:
        return link_lost("transport close", "closed by the server");
      case EioType::ping:
        return send_now(encode_eio(EioType::pong, p.data));
      case EioType::message:
        if (p.binary) {
          if (skip_binary) --skip_binary;
          return;
        }
        return on_message(p.data);
      default:
        return;
    }
  }

  void on_message(const std::string& text) {
    if (phase != Phase::connecting && phase != Phase::connected) return;
    std::string error;
    auto sp = decode_sio(text, &error);
    if (!sp) return link_lost("parse error", error);
    if (sp->nsp != "/") return;
    switch (sp->type) {
      case SioType::connect: {
        if (phase != Phase::connecting) return;
        std::string id;
        if (sp->has_data)
          if (auto it = sp->data.find("sid"); it != sp->data.end() && it->is_string()) id = *it;
        return connected(id);
      }
      case SioType::connect_error: {
        if (phase != Phase::connecting) return;
        std::string msg = "connection refused by the server";
        if (sp->data.is_string()) {
          msg = sp->data.get<std::string>();
        } else if (auto it = sp->data.find("message"); it != sp->data.end() && it->is_string()) {
          msg = it->get<std::string>();
        }
        return attempt_failed(msg);
      }
      case SioType::disconnect:
        if (phase == Phase::connected) link_lost("io server disconnect", "closed by the server");
        return;
      case SioType::event: {
        if (phase != Phase::connected) return;
        std::string name = sp->data[0].get<std::string>();
        Json data = sp->data.size() > 1 ? std::move(sp->data[1]) : Json();
        Ack ack;
        if (sp->id) {
          std::uint64_t link;
          {
            std::lock_guard lk(mu);
            link = link_no;
          }
          std::weak_ptr<Impl> w = weak_from_this();
          ack = Ack([w, link, id = *sp->id](const Json& reply) {
            if (auto s = w.lock()) s->send_ack(link, id, reply);
          });
        }
        post_event([self = shared_from_this(), name = std::move(name), data = std::move(data), ack] {
          EventHandler h;
          {
            std::lock_guard lk(self->h_mu);
            auto it = self->handlers.find(name);
            if (it != self->handlers.end()) h = it->second;
          }
          if (h) h(data, ack);
        });
        return;
      }
      case SioType::ack: {
        auto it = acks.find(*sp->id);
        if (it == acks.end()) return;
        PendingAck pa = std::move(it->second);
        acks.erase(it);
        Json reply = sp->data.empty() ? Json() : std::move(sp->data[0]);
        return deliver_ack(std::move(pa), true, std::move(reply));
      }
      case SioType::binary_event:
      case SioType::binary_ack:
        // Binary attachments are not used by this program: skip the event
        // and the frames that carry its attachments.
        skip_binary += sp->attachments;
        return;
    }
  }

  void connected(const std::string& id) {
    phase = Phase::connected;
    attempt_timer.cancel();
    attempts = 0;
    {
      std::lock_guard lk(mu);
      ns_connected = true;
      sid = id;
      ++link_no;
      kind = transport->kind();
    }
    report_attempt(true, "");
    notify_connect();
    if (first_done) std::exchange(first_done, nullptr)("");
  }

  void report_attempt(bool ok, const std::string& message) {
    if (!opts.on_attempt) return;
    try {
      opts.on_attempt(ok, message);
    } catch (...) {
    }
  }

  void maybe_probe() {
    if (transport->kind() != Transport::polling) return;
    if (std::find(opts.transports.begin(), opts.transports.end(), Transport::websocket) ==
        opts.transports.end())
      return;
    if (std::find(open_info.upgrades.begin(), open_info.upgrades.end(), "websocket") ==
        open_info.upgrades.end())
      return;
    auto* poll = static_cast<PollTransport*>(transport.get());
    auto ws = std::make_shared<WsTransport>(io.get_executor(), tls_ctx.get(), ep,
                                            target(Transport::websocket, poll->sid()),
                                            opts.max_payload, opts.connect_timeout);
    wire(ws);
    probe = ws;
    ws->open([w = weak_from_this(), raw = ws.get()](const std::string& err) {
      auto self = w.lock();
      if (!self) return;
      if (!self->probe || raw != self->probe.get()) return;
      if (!err.empty()) return self->drop_probe();
      self->probe->send(encode_eio(EioType::ping, "probe"));
    });
  }

  void on_probe_packet(const EioPacket& p) {
    if (upgrade_paused) return;
    if (p.type != EioType::pong || p.data != "probe") return drop_probe();
    auto* poll = dynamic_cast<PollTransport*>(transport.get());
    if (!poll) return drop_probe();
    upgrade_paused = true;
    poll->pause([w = weak_from_this(), g = gen] {
      auto self = w.lock();
      if (!self) return;
      if (g != self->gen || !self->probe) return;
      // Polling is drained: finish the upgrade and switch.
      self->probe->send(encode_eio(EioType::upgrade));
      self->transport->close();
      self->transport = std::move(self->probe);
      self->probe.reset();
      {
        std::lock_guard lk(self->mu);
        self->kind = Transport::websocket;
      }
      self->upgrade_paused = false;
      for (auto& h : self->held) self->transport->send(std::move(h));
      self->held.clear();
    });
  }

  void drop_probe() {
    if (!probe) return;
    probe->close();
    probe.reset();
    if (upgrade_paused) {
      upgrade_paused = false;
      if (auto* poll = dynamic_cast<PollTransport*>(transport.get())) {
        for (auto& h : held) poll->send(std::move(h));
        held.clear();
        poll->resume();
      }
    }
  }

  void on_transport_error(TransportBase* from, const std::string& reason, const std::string& detail) {
    if (probe && from == probe.get()) return drop_probe();
    if (!transport || from != transport.get()) return;
    if (phase == Phase::opening || phase == Phase::connecting) return attempt_failed(detail);
    link_lost(reason, detail);
  }

  // Closes the current link's transports and timers; stale callbacks of
  // the old link are told apart by the generation number.
  void teardown_link() {
    ++gen;
    attempt_timer.cancel();
    ping_timer.cancel();
    if (transport) transport->close();
    if (probe) probe->close();
    transport.reset();
    probe.reset();
    upgrade_paused = false;
    held.clear();
  }

  // Ends the namespace connection: pending and queued acknowledgements
  // fail at once rather than waiting for their time-outs.
  void clear_connection_state() {
    std::deque<Outgoing> dropped;
    {
      std::lock_guard lk(mu);
      ns_connected = false;
      sid.clear();
      kind.reset();
      dropped.swap(out);
    }
    for (auto& o : dropped) {
      if (!o.wants_ack) continue;
      PendingAck pa;
      pa.on_reply = std::move(o.on_reply);
      pa.direct = o.direct;
      deliver_ack(std::move(pa), false, Json());
    }
    auto pending = std::move(acks);
    acks.clear();
    for (auto& [id, pa] : pending) deliver_ack(std::move(pa), false, Json());
  }

  void link_lost(const std::string& reason, const std::string& detail) {
    if (phase == Phase::opening || phase == Phase::connecting) return attempt_failed(detail);
    if (phase != Phase::connected) return;
    teardown_link();
    clear_connection_state();
    notify_disconnect(reason);
    reconnect_or_end();
  }

  void attempt_failed(const std::string& message) {
    teardown_link();
    report_attempt(false, message);
    notify_connect_error(message);
    if (first_done) {
      phase = Phase::idle;
      mark_closed();
      std::exchange(first_done, nullptr)(message);
      return;
    }
    reconnect_or_end();
  }

  void reconnect_or_end() {
    if (!opts.reconnection) {
      phase = Phase::closed;
      return mark_closed();
    }
    phase = Phase::waiting;
    reconnect_timer.expires_after(backoff());
    reconnect_timer.async_wait([w = weak_from_this()](beast::error_code ec) {
      auto self = w.lock();
      if (!self) return;
      if (ec || self->phase != Phase::waiting) return;
      self->start_attempt();
    });
  }

  ms backoff() {
    double base = std::max<double>(1, static_cast<double>(opts.reconnection_delay.count()));
    double top = std::max<double>(base, static_cast<double>(opts.reconnection_delay_max.count()));
    double delay = base * std::pow(2.0, std::min(attempts, 30));
    ++attempts;
    if (opts.randomization_factor > 0) {
      std::uniform_real_distribution<double> u(0.0, 1.0);
      double deviation = std::floor(u(rng) * opts.randomization_factor * delay);
      delay = u(rng) < 0.5 ? delay - deviation : delay + deviation;
    }
    return ms(static_cast<long long>(std::clamp(delay, base, top)));
  }

  void mark_closed() {
    {
      std::lock_guard lk(mu);
      closed_for_good = true;
    }
    closed_cv.notify_all();
  }

  void do_disconnect(std::function<void()> done) {
    bool was_connected = phase == Phase::connected;
    auto t = transport;
    if (t && was_connected && !upgrade_paused) t->send(encode_eio(EioType::message, "1"));
    if (t) transport.reset();  // keep it out of teardown_link: it closes gracefully below
    teardown_link();
    reconnect_timer.cancel();
    phase = Phase::closed;
    clear_connection_state();
    if (was_connected) notify_disconnect("io client disconnect");
    if (first_done) std::exchange(first_done, nullptr)("disconnected");
    mark_closed();
    if (!t) return done();
    // Bounded: a peer that never lets the close through does not hold us.
    auto once = std::make_shared<std::function<void()>>(std::move(done));
    auto timer = std::make_shared<net::steady_timer>(io, ms(2000));
    auto finish = [once, timer, t] {
      timer->cancel();
      t->close();
      if (*once) std::exchange(*once, nullptr)();
    };
    timer->async_wait([finish](beast::error_code ec) {
      if (!ec) finish();
    });
    t->close_gracefully(finish);
  }
};

// ------------------------------------------------------------------ Client

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->start_threads();
}

Client::~Client() {
  impl_->silent = true;
  {
    std::lock_guard lk(impl_->h_mu);
    impl_->handlers.clear();
    impl_->connect_handler = nullptr;
    impl_->disconnect_handler = nullptr;
    impl_->connect_error_handler = nullptr;
  }
  disconnect();
  impl_->stopped = true;
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->io_thread.joinable()) impl_->io_thread.join();
  {
    std::lock_guard lk(impl_->ev_mu);
    impl_->ev_stop = true;
  }
  impl_->ev_cv.notify_all();
  if (std::this_thread::get_id() == impl_->ev_thread_id)
    impl_->ev_thread.detach();  // destroyed from its own handler: let it finish
  else if (impl_->ev_thread.joinable())
    impl_->ev_thread.join();
}

void Client::on(const std::string& event, EventHandler handler) {
  std::lock_guard lk(impl_->h_mu);
  impl_->handlers[event] = std::move(handler);
}

void Client::on_connect(std::function<void()> handler) {
  std::lock_guard lk(impl_->h_mu);
  impl_->connect_handler = std::move(handler);
}

void Client::on_disconnect(std::function<void(const std::string&)> handler) {
  std::lock_guard lk(impl_->h_mu);
  impl_->disconnect_handler = std::move(handler);
}

void Client::on_connect_error(std::function<void(const std::string&)> handler) {
  std::lock_guard lk(impl_->h_mu);
  impl_->connect_error_handler = std::move(handler);
}

void Client::connect() {
  if (!impl_->address_error.empty()) throw ConnectError(impl_->address_error);
  if (impl_->stopped) throw ConnectError("client stopped");
  impl_->ensure_tls();
  auto prom = std::make_shared<std::promise<std::string>>();
  auto fut = prom->get_future();
  net::post(impl_->io, [self = impl_, prom] { self->begin_connect(prom); });
  std::string err = fut.get();
  if (!err.empty()) throw ConnectError(err);
}

void Client::disconnect() {
  if (impl_->stopped) return;
  auto prom = std::make_shared<std::promise<void>>();
  auto fut = prom->get_future();
  net::post(impl_->io, [self = impl_, prom] { self->do_disconnect([prom] { prom->set_value(); }); });
  fut.wait();
}

void Client::wait() {
  std::unique_lock lk(impl_->mu);
  impl_->closed_cv.wait(lk, [&] { return impl_->closed_for_good; });
}

bool Client::connected() const {
  std::lock_guard lk(impl_->mu);
  return impl_->ns_connected;
}

std::string Client::id() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sid;
}

std::optional<Transport> Client::transport() const {
  std::lock_guard lk(impl_->mu);
  return impl_->kind;
}

bool Client::emit(std::string_view event, const Json& data) {
  return impl_->enqueue(event, data, false, nullptr, false, ms(0));
}

bool Client::emit(std::string_view event, const Json& data, ms timeout, AckCallback on_reply) {
  return impl_->enqueue(event, data, true, std::move(on_reply), false, timeout);
}

std::optional<Json> Client::call(std::string_view event, const Json& data, ms timeout) {
  auto prom = std::make_shared<std::promise<std::optional<Json>>>();
  auto fut = prom->get_future();
  bool queued = impl_->enqueue(
      event, data, true,
      [prom](bool ok, const Json& reply) {
        prom->set_value(ok ? std::optional<Json>(reply) : std::nullopt);
      },
      /*direct=*/true, timeout);
  if (!queued) return std::nullopt;
  return fut.get();
}

}  // namespace kestrove::socketio
