#include "common/socketio/tls_stream.hpp"

#include <array>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "common/module.hpp"
#include "common/socketio/tls_module.hpp"

namespace kestrove::socketio {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace tm = tls_module;

namespace {

class TlsCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int v) const override {
    switch (static_cast<TlsError>(v)) {
      case TlsError::protocol:
        return "TLS protocol error";
      case TlsError::certificate:
        return "certificate verify failed";
      case TlsError::not_connected:
        return "no TLS session (no handshake yet)";
    }
    return "TLS error";
  }
};

beast::error_code make_error(TlsError e) { return {static_cast<int>(e), tls_category()}; }

// The module linked into this program (tests, the desktop program), else
// the one beside it.
tm::Library& library() {
  static std::mutex mu;
  static tm::Library* lib = nullptr;
  std::lock_guard lock(mu);
  if (lib) return *lib;
  tm::EntryFn entry = &kestrove_tls_library;
  if (!entry) {
    try {
      entry = reinterpret_cast<tm::EntryFn>(common::module_symbol("tls", tm::ENTRY));
    } catch (const common::ModuleError& e) {
      throw std::runtime_error(std::string("TLS is not available: ") + e.what());
    }
  }
  lib = entry(tm::VERSION);
  if (!lib) throw std::runtime_error("TLS is not available: the TLS module is of another version");
  return *lib;
}

}  // namespace

const boost::system::error_category& tls_category() {
  static const TlsCategory category;
  return category;
}

TlsContext::TlsContext() {
  tm::Error error;
  ctx_ = library().client_context(error);
  if (!ctx_) throw std::runtime_error(error.text);
}

TlsContext::~TlsContext() { ctx_->destroy(); }

// The operations outstanding on a stream, driven by one loop: each runs its
// TLS step; output the steps leave is sent by one TCP write at a time, and
// input a step asks for comes from one TCP read at a time, after which every
// waiting step runs again.
struct TlsStream::Core : std::enable_shared_from_this<TlsStream::Core> {
  enum class Kind { handshake, shutdown, read, write };
  enum class State {
    step,   // run the TLS step when the loop comes round
    flush,  // finished: complete once its output has been sent
  };
  struct Op {
    bool active = false;
    Kind kind = Kind::read;
    State state = State::step;
    net::mutable_buffer rb;
    net::const_buffer wb;
    std::size_t n = 0;
    // Optional and emplaced: the handler type's move assignment recurses
    // without end in this Boost version; its move constructor is sound.
    std::optional<Handler0> h0;
    std::optional<Handler1> h1;
  };

  Core(net::any_io_executor ex, TlsContext& c) : tcp(std::move(ex)), ctx(&c) {}
  ~Core() {
    if (session) session->destroy();
  }

  void start(Op& op) {
    op.active = true;
    op.state = State::step;
    op.n = 0;
    advance();
  }

  // Completions always go through the executor, never from inside the call
  // that started the operation.
  void complete(Op& op, beast::error_code ec) {
    op.active = false;
    if (op.kind == Kind::read || op.kind == Kind::write) {
      Handler1 h(std::move(*op.h1));
      op.h1.reset();
      net::post(tcp.get_executor(), beast::bind_front_handler(std::move(h), ec, ec ? 0 : op.n));
    } else {
      Handler0 h(std::move(*op.h0));
      op.h0.reset();
      net::post(tcp.get_executor(), beast::bind_front_handler(std::move(h), ec));
    }
  }

  void advance() {
    if (busy) {
      again = true;
      return;
    }
    busy = true;
    do {
      again = false;
      wants_input = false;
      for (Op* op : {&control, &writer, &reader})
        if (op->active) step(*op);
      send();
      receive();
    } while (again);
    busy = false;
  }

  void step(Op& op) {
    if (failed) return complete(op, failed);
    if (!session) return complete(op, make_error(TlsError::not_connected));
    if (op.state == State::flush) {
      if (!writing && session->pending_output() == 0) complete(op, {});
      return;
    }
    tm::Want w = tm::Want::failed;
    switch (op.kind) {
      case Kind::handshake:
        w = session->handshake();
        break;
      case Kind::shutdown:
        w = session->shutdown();
        break;
      case Kind::read:
        w = session->read(op.rb.data(), op.rb.size(), op.n);
        break;
      case Kind::write:
        w = session->write(op.wb.data(), op.wb.size(), op.n);
        break;
    }
    switch (w) {
      case tm::Want::done:
        if (op.kind == Kind::read) return complete(op, {});
        op.state = State::flush;
        again = true;
        return;
      case tm::Want::output:
        // Run again once the write in flight (started below) completes.
        if (!writing && session->pending_output() == 0) {
          failed = make_error(TlsError::protocol);
          complete(op, failed);
        }
        return;
      case tm::Want::input:
        wants_input = true;
        return;
      case tm::Want::eof:
        return complete(op, net::error::eof);
      case tm::Want::failed:
        failed = make_error(session->failure() == tm::Failure::certificate ? TlsError::certificate
                                                                            : TlsError::protocol);
        return complete(op, failed);
    }
  }

  void send() {
    if (writing || failed || !session) return;
    const std::size_t pending = session->pending_output();
    if (!pending) return;
    out.resize(pending);
    out.resize(session->take_output(out.data(), out.size()));
    if (out.empty()) return;
    writing = true;
    net::async_write(tcp, net::buffer(out), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing = false;
      if (ec && !self->failed) self->failed = ec;
      self->advance();
    });
  }

  void receive() {
    if (!wants_input || reading || failed) return;
    reading = true;
    tcp.async_read_some(net::buffer(in), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->reading = false;
      if (ec) {
        if (!self->failed) self->failed = ec;
      } else {
        self->session->put_input(self->in.data(), n);
      }
      self->advance();
    });
  }

  beast::tcp_stream tcp;
  TlsContext* ctx;
  tm::Session* session = nullptr;
  Op control, reader, writer;
  bool reading = false, writing = false, wants_input = false;
  bool busy = false, again = false;
  beast::error_code failed;
  std::array<char, 16 * 1024> in{};
  std::string out;
};

TlsStream::TlsStream(executor_type ex, TlsContext& ctx) : core_(std::make_shared<Core>(std::move(ex), ctx)) {}

TlsStream::~TlsStream() {
  beast::error_code ignored;
  core_->tcp.socket().close(ignored);
}

TlsStream::executor_type TlsStream::get_executor() { return core_->tcp.get_executor(); }

beast::tcp_stream& TlsStream::next_layer() { return core_->tcp; }

void TlsStream::start_handshake(std::string host, Handler0 h) {
  Core& c = *core_;
  c.control.kind = Core::Kind::handshake;
  c.control.h0.emplace(std::move(h));
  if (!c.session) {
    tm::Error error;
    c.session = c.ctx->native().open(host.c_str(), error);
    if (!c.session) {
      c.control.active = true;
      return c.complete(c.control, make_error(TlsError::protocol));
    }
  }
  c.start(c.control);
}

void TlsStream::start_shutdown(Handler0 h) {
  Core& c = *core_;
  c.control.kind = Core::Kind::shutdown;
  c.control.h0.emplace(std::move(h));
  c.start(c.control);
}

void TlsStream::start_teardown(beast::role_type, Handler0 h) {
  // The closing alert, then the connection closed: after a WebSocket
  // closing handshake nothing more is read from the peer.
  std::shared_ptr<Core> core = core_;
  start_shutdown(Handler0([core, h = std::move(h)](beast::error_code) mutable {
    beast::error_code ignored;
    core->tcp.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    core->tcp.socket().close(ignored);
    std::move(h)(beast::error_code{});
  }));
}

void TlsStream::start_read(net::mutable_buffer b, Handler1 h) {
  Core& c = *core_;
  c.reader.kind = Core::Kind::read;
  c.reader.rb = b;
  c.reader.h1.emplace(std::move(h));
  c.start(c.reader);
}

void TlsStream::start_write(net::const_buffer b, Handler1 h) {
  Core& c = *core_;
  c.writer.kind = Core::Kind::write;
  c.writer.wb = b;
  c.writer.h1.emplace(std::move(h));
  c.start(c.writer);
}

}  // namespace kestrove::socketio
