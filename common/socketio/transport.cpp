#include "common/socketio/transport.hpp"

#include "common/outside_json.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "common/url.hpp"

namespace kestrove::socketio::detail {

namespace http = beast::http;

namespace {

// The error text of a refused Engine.IO request: its JSON message if any.
std::string http_refusal(unsigned status, const std::string& body) {
  std::string text = "HTTP " + std::to_string(status);
  Json j;
  if (common::parse_outside_json(body, j) && j.is_object()) {
    if (auto m = j.find("message"); m != j.end() && m->is_string()) text += ": " + m->get<std::string>();
  }
  return text;
}

}  // namespace

void TransportBase::fail(const std::string& reason, const std::string& detail) {
  if (failed_ || !on_error) return;
  failed_ = true;
  auto cb = on_error;
  cb(reason, detail);
}

// ---------------------------------------------------------------- WebSocket

WsTransport::WsTransport(net::any_io_executor ex, TlsContext* tls, const Endpoint& ep, std::string target,
                         std::size_t max_payload, ms timeout)
    : pump_(ex, tls, max_payload, timeout), resolver_(ex), ep_(ep), target_(std::move(target)), timeout_(timeout) {
  // The pump calls back only while an operation holding this object runs.
  pump_.on_packet = [this](EioPacket p) {
    if (on_packet) on_packet(std::move(p));
  };
  pump_.on_error = [this](const std::string& reason, const std::string& detail) { fail(reason, detail); };
}

void WsTransport::open(std::function<void(const std::string& error)> on_open) {
  auto self = shared_from_this();
  open_stream(self, pump_.stream(), resolver_, ep_, timeout_, [self, on_open](const std::string& err) {
    if (self->pump_.closed()) return;
    if (!err.empty()) return on_open(err);
    self->pump_.handshake(self, self->ep_.host_header, self->target_, on_open);
  });
}

void WsTransport::send(std::string p) { pump_.send(std::move(p)); }

void WsTransport::close() {
  if (pump_.closed()) return;
  resolver_.cancel();
  pump_.close();
}

void WsTransport::close_gracefully(std::function<void()> done) {
  if (pump_.closed() || !pump_.is_open()) {
    close();
    return done();
  }
  pump_.when_drained([self = shared_from_this(), done] {
    self->pump_.close_frame(std::nullopt, [self, done] {
      self->close();
      done();
    });
  });
}

// ------------------------------------------------------------------ polling

// One keep-alive HTTP connection that runs one request at a time.
class HttpChannel : public std::enable_shared_from_this<HttpChannel> {
 public:
  using Done = std::function<void(const std::string& error, unsigned status, std::string body)>;

  HttpChannel(net::any_io_executor ex, TlsContext* tls, const Endpoint& ep, std::size_t limit,
              ms connect_timeout)
      : ex_(ex), tls_(tls), resolver_(ex), ep_(ep), limit_(limit), connect_timeout_(connect_timeout) {}

  void request(http::verb verb, const std::string& target, std::string body, ms timeout, Done done) {
    req_ = {verb, target, 11};
    req_.set(http::field::host, ep_.host_header);
    req_.set(http::field::user_agent, "kestrove");
    req_.set(http::field::accept, "*/*");
    if (verb == http::verb::post) {
      req_.set(http::field::content_type, "text/plain;charset=UTF-8");
      req_.body() = std::move(body);
    }
    req_.prepare_payload();
    timeout_ = timeout;
    done_ = std::move(done);
    retried_ = false;
    parser_.reset();
    if (stream_) {
      reused_ = true;
      write();
    } else {
      reused_ = false;
      connect();
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    resolver_.cancel();
    if (stream_) {
      beast::error_code ignored;
      stream_->tcp().socket().close(ignored);
    }
    done_ = nullptr;  // it holds the transport that owns this channel
  }

 private:
  void connect() {
    stream_ = std::make_unique<AnyStream>(ex_, tls_);
    buffer_.clear();
    auto self = shared_from_this();
    open_stream(self, *stream_, resolver_, ep_, connect_timeout_, [self](const std::string& err) {
      if (self->closed_) return;
      if (!err.empty()) {
        self->stream_.reset();
        return self->finish(err, 0, {});
      }
      self->write();
    });
  }

  void write() {
    stream_->tcp().expires_after(timeout_);
    auto self = shared_from_this();
    http::async_write(*stream_, req_, [self](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->failed(ec);
      self->parser_.emplace();
      self->parser_->body_limit(self->limit_);
      http::async_read(*self->stream_, self->buffer_, *self->parser_,
                       [self](beast::error_code ec, std::size_t) {
                         if (self->closed_) return;
                         if (ec) return self->failed(ec);
                         auto res = self->parser_->release();
                         if (!res.keep_alive()) self->stream_.reset();
                         self->finish("", res.result_int(), std::move(res.body()));
                       });
    });
  }

  // A kept-alive connection may have been closed by the server while idle;
  // a request that got no byte back on it is sent once more on a new one.
  void failed(beast::error_code ec) {
    bool nothing_read = !parser_ || !parser_->got_some();
    stream_.reset();
    if (reused_ && !retried_ && nothing_read && ec != beast::error::timeout) {
      retried_ = true;
      reused_ = false;
      parser_.reset();
      return connect();
    }
    finish(describe("http", ec), 0, {});
  }

  void finish(const std::string& err, unsigned status, std::string body) {
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(err, status, std::move(body));
  }

  net::any_io_executor ex_;
  TlsContext* tls_;
  tcp::resolver resolver_;
  Endpoint ep_;
  std::size_t limit_;
  ms connect_timeout_;
  ms timeout_{0};
  std::unique_ptr<AnyStream> stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  std::optional<http::response_parser<http::string_body>> parser_;
  Done done_;
  bool reused_ = false, retried_ = false, closed_ = false;
};

PollTransport::PollTransport(net::any_io_executor ex, TlsContext* tls, const Endpoint& ep, std::size_t limit,
                             ms timeout)
    : ep_(ep), timeout_(timeout), poll_timeout_(timeout) {
  get_ = std::make_shared<HttpChannel>(ex, tls, ep, limit, timeout);
  post_ = std::make_shared<HttpChannel>(ex, tls, ep, limit, timeout);
}

void PollTransport::start() {
  polling_ = true;
  auto self = shared_from_this();
  get_->request(http::verb::get, target(), {}, timeout_,
                [self](const std::string& err, unsigned status, std::string body) {
                  self->polled(err, status, body, /*handshake=*/true);
                });
}

void PollTransport::send(std::string p) {
  if (closed_) return;
  queue_.push_back(std::move(p));
  post_next();
}

void PollTransport::pause(std::function<void()> on_paused) {
  pausing_ = true;
  on_paused_ = std::move(on_paused);
  check_paused();
}

void PollTransport::resume() {
  pausing_ = false;
  on_paused_ = nullptr;
  if (!polling_ && !closed_) poll();
  post_next();
}

void PollTransport::close() {
  if (closed_) return;
  closed_ = true;
  get_->close();
  post_->close();
  // These hold this object; a close makes them moot.
  on_paused_ = drained_ = after_drain_ = nullptr;
}

void PollTransport::close_gracefully(std::function<void()> done) {
  if (closed_ || sid_.empty()) {
    close();
    return done();
  }
  // The close packet travels alone once everything before it is out: the
  // stock server acts on a close at once but on namespace packets of the
  // same payload only later, so batching them would lose the latter.
  after_drain_ = [self = shared_from_this(), done] {
    self->drained_ = [self, done] {
      self->close();
      done();
    };
    self->send(encode_eio(EioType::close));
  };
  if (!posting_ && queue_.empty()) std::exchange(after_drain_, nullptr)();
}

std::string PollTransport::target() const {
  std::string t = ep_.path + "?";
  if (!ep_.query.empty()) t += ep_.query + "&";
  t += "EIO=4&transport=polling&t=" + random_token();
  if (!sid_.empty()) t += "&sid=" + common::url_encode(sid_);
  return t;
}

void PollTransport::poll() {
  if (closed_) return;
  if (pausing_) return check_paused();
  polling_ = true;
  auto self = shared_from_this();
  get_->request(http::verb::get, target(), {}, poll_timeout_,
                [self](const std::string& err, unsigned status, std::string body) {
                  self->polled(err, status, body, false);
                });
}

void PollTransport::polled(const std::string& err, unsigned status, const std::string& body, bool handshake) {
  polling_ = false;
  if (closed_) return;
  if (!err.empty()) return fail("transport error", err);
  if (status != 200) return fail("transport error", http_refusal(status, body));
  std::vector<EioPacket> packets;
  std::string error;
  if (!decode_payload(body, packets, &error)) return fail("parse error", error);
  if (handshake) {
    std::optional<OpenInfo> info;
    if (packets.empty() || packets[0].type != EioType::open || !(info = decode_open(packets[0].data)))
      return fail("transport error", "bad handshake from the server");
    sid_ = info->sid;
  }
  for (auto& p : packets) {
    if (on_packet) on_packet(std::move(p));
    if (closed_) return;
  }
  poll();
}

void PollTransport::post_next() {
  if (posting_ || queue_.empty() || sid_.empty() || closed_) return check_paused();
  // Batches stay under the server's payload limit (at least one packet each).
  std::vector<std::string> batch;
  std::size_t size = 0;
  while (!queue_.empty()) {
    std::size_t add = queue_.front().size() + (batch.empty() ? 0 : 1);
    if (!batch.empty() && size + add > server_max_payload_) break;
    size += add;
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  posting_ = true;
  auto self = shared_from_this();
  post_->request(http::verb::post, target(), encode_payload(batch), timeout_,
                 [self](const std::string& err, unsigned status, std::string body) {
                   self->posting_ = false;
                   if (self->closed_) return;
                   if (!err.empty()) return self->fail("transport error", err);
                   if (status != 200) return self->fail("transport error", http_refusal(status, body));
                   if (!self->queue_.empty()) return self->post_next();
                   if (self->drained_) return std::exchange(self->drained_, nullptr)();
                   if (self->after_drain_) return std::exchange(self->after_drain_, nullptr)();
                   self->check_paused();
                 });
}

void PollTransport::check_paused() {
  if (!pausing_ || polling_ || posting_ || !queue_.empty() || !on_paused_ || closed_) return;
  std::exchange(on_paused_, nullptr)();
}

}  // namespace kestrove::socketio::detail
