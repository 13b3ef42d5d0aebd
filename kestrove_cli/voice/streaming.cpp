// The streaming run, on Boost.Asio coroutines: one io_context per run on
// thread "kst-stt"; the sender and the receiver are two coroutines on it,
// and the microphone's thread only posts blocks to it.
#include "kestrove_cli/voice/streaming.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "common/socketio/tls_stream.hpp"
#include "common/url.hpp"
#include "kestrove_cli/engine/auth_services.hpp"
#include "kestrove_cli/voice/capture.hpp"
#include "kestrove_cli/voice/stt.hpp"

namespace kestrove::voice {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

namespace {

constexpr std::string_view STOP_MESSAGE = R"({"type": "stop"})";

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto addr = net::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

std::string describe(const char* stage, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout || ec == net::error::timed_out) return std::string("timed out during ") + stage;
  return std::string(stage) + " failed: " + ec.message();
}

[[noreturn]] void fail(const char* stage, const boost::system::error_code& ec) {
  throw std::runtime_error(describe(stage, ec));
}

}  // namespace

struct StreamingTranscriber::Run : std::enable_shared_from_this<Run> {
  Run(TranscriptCallback t, ErrorCallback e, int rate, StreamServices s, StartedCallback st)
      : on_transcript(std::move(t)), on_error(std::move(e)), on_started(std::move(st)), samplerate(rate),
        svc(std::move(s)) {}

  TranscriptCallback on_transcript;
  ErrorCallback on_error;
  StartedCallback on_started;
  int samplerate;
  StreamServices svc;
  net::io_context ioc{1};

  // ---- the loop's own state ----
  std::deque<std::string> queue;
  bool stop_set = false;       // the stop event
  bool accepting = true;       // audio still goes out (false once the sender ended)
  bool sender_done = false, receiver_done = false;
  bool reported = false;
  std::unique_ptr<InputStream> mic;
  net::steady_timer stop_wait{ioc}, wake{ioc}, done_wait{ioc};

  // ---- shared with the calling threads ----
  std::atomic<bool> stop_asked{false};
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false, finished = false;
  std::mutex thread_mu;
  std::thread thread;
  bool started = false;

  void set_ready() {
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  }
  void report(const std::string& message) {
    if (reported) return;
    reported = true;
    set_ready();  // before the callback: a caller may still wait in start()
    if (!on_error) return;
    try {
      on_error(message);
    } catch (...) {
    }
  }
  void deliver(const std::string& text, bool is_final) {
    if (!on_transcript) return;
    try {
      on_transcript(text, is_final);
    } catch (...) {
    }
  }
  void request_stop() {
    stop_set = true;
    stop_wait.cancel();
    wake.cancel();
  }
  void close_mic() {
    if (!mic) return;
    try {
      mic->close();
    } catch (...) {
    }
    mic.reset();
  }
  // Waits until flag is set (the timer is cancelled by whoever sets it), or
  // limit passes.
  awaitable<void> wait_for(net::steady_timer& t, const bool& flag, std::optional<std::chrono::milliseconds> limit) {
    if (flag) co_return;
    if (limit) t.expires_after(*limit);
    else t.expires_at(net::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await t.async_wait(net::redirect_error(use_awaitable, ec));
  }

  template <class WS>
  awaitable<void> sender(WS& ws) {
    try {
      while (!stop_set) {
        if (queue.empty()) {
          bool never = false;
          co_await wait_for(wake, never, svc.limits.sender_wake);
          continue;
        }
        std::string block = std::move(queue.front());
        queue.pop_front();
        ws.binary(true);
        co_await ws.async_write(net::buffer(block), use_awaitable);
      }
    } catch (...) {
      // A lost connection ends the sending without a report.
    }
    accepting = false;
    queue.clear();
    boost::system::error_code ec;
    ws.text(true);
    co_await ws.async_write(net::buffer(STOP_MESSAGE.data(), STOP_MESSAGE.size()),
                            net::redirect_error(use_awaitable, ec));
  }

  template <class WS>
  awaitable<void> receiver(WS& ws) {
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      boost::system::error_code ec;
      co_await ws.async_read(buf, net::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      if (!ws.got_text()) continue;
      common::Json msg;
      if (!common::try_parse(beast::buffers_to_string(buf.data()), msg)) continue;
      if (!msg.is_object()) co_return;
      const auto type_it = msg.find("type");
      const std::string type = type_it != msg.end() && type_it->is_string() ? type_it->get<std::string>() : "";
      if (type == "transcript") {
        auto str = [&](const char* key) {
          auto it = msg.find(key);
          return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        std::string text = str("transcript");
        if (text.empty()) text = str("text");
        const auto fin = msg.find("is_final");
        const bool is_final = fin != msg.end() && fin->is_boolean() && fin->get<bool>();
        if (is_final || !strip(text).empty()) deliver(text, is_final);
      } else if (type == "done") {
        co_return;
      } else if (type == "error") {
        auto it = msg.find("error");
        std::string text = it != msg.end() && it->is_string() ? it->get<std::string>() : "";
        if (on_error) {
          try {
            on_error(text.empty() ? "stt error" : text);
          } catch (...) {
          }
        }
      }
    }
  }

  // Connected: microphone, ready, sender and receiver, then the stop and
  // the drain. Returns once nothing refers to ws any more.
  template <class WS>
  awaitable<void> stream(WS& ws) {
    std::exception_ptr failure;
    try {
      // Raw pointers: the microphone closes before the run ends, and a
      // handler still queued on the loop dies with the loop, inside the run.
      Run* self = this;
      auto capture = svc.capture ? svc.capture : capture_source();
      mic = capture->open(samplerate, STREAM_BLOCK_FRAMES, [self](const std::int16_t* s, std::size_t frames) {
        std::string bytes(reinterpret_cast<const char*>(s), frames * 2);
        net::post(self->ioc, [self, b = std::move(bytes)]() mutable {
          if (!self->accepting) return;
          self->queue.push_back(std::move(b));
          self->wake.cancel();
        });
      });
      mic->start();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      close_mic();
      beast::get_lowest_layer(ws).close();
      std::rethrow_exception(failure);
    }
    set_ready();
    if (on_started) {
      try {
        on_started();
      } catch (...) {
      }
    }

    auto ex = co_await net::this_coro::executor;
    auto self = shared_from_this();
    net::co_spawn(ex, sender(ws), [self](std::exception_ptr) {
      self->sender_done = true;
      self->accepting = false;
      self->done_wait.cancel();
    });
    net::co_spawn(ex, receiver(ws), [self](std::exception_ptr) {
      self->receiver_done = true;
      self->done_wait.cancel();
    });

    co_await wait_for(stop_wait, stop_set, std::nullopt);
    close_mic();
    wake.cancel();  // the sender notices the stop and sends the stop message

    // The last pieces: the receiver ends on "done" or when the server closes.
    const auto drain_end = std::chrono::steady_clock::now() + svc.limits.drain;
    while (!receiver_done && std::chrono::steady_clock::now() < drain_end) {
      co_await wait_for(done_wait, receiver_done,
                        std::chrono::duration_cast<std::chrono::milliseconds>(drain_end - std::chrono::steady_clock::now()));
    }
    while (!sender_done && std::chrono::steady_clock::now() < drain_end) {
      co_await wait_for(done_wait, sender_done,
                        std::chrono::duration_cast<std::chrono::milliseconds>(drain_end - std::chrono::steady_clock::now()));
    }
    if (sender_done && ws.is_open()) {
      websocket::stream_base::timeout to{};
      to.handshake_timeout = svc.limits.close;
      to.idle_timeout = websocket::stream_base::none();
      to.keep_alive_pings = false;
      ws.set_option(to);
      boost::system::error_code ec;
      co_await ws.async_close(websocket::close_code::normal, net::redirect_error(use_awaitable, ec));
    }
    // Whatever still runs (a cancelled receiver, a stuck write) ends with
    // the socket; both refer to ws, so wait for them.
    if (!sender_done || !receiver_done) beast::get_lowest_layer(ws).close();
    while (!sender_done || !receiver_done) {
      bool both = false;
      co_await wait_for(done_wait, both, std::chrono::milliseconds(100));
    }
  }

  awaitable<void> main() {
    const std::string token = svc.access_token ? svc.access_token() : engine::auth_services().get_access_token();
    const std::string address = svc.url ? svc.url() : stt_stream_url();
    const auto url = common::Url::parse(address);
    if (!url || (url->scheme != "ws" && url->scheme != "wss") || url->host.empty())
      throw std::runtime_error("Bad speech-to-text stream address: " + address);
    // The token rides in the address: never in the clear beyond this machine.
    if (url->scheme == "ws" && !is_loopback_host(url->host))
      throw std::runtime_error("Refusing to stream over unencrypted ws:// to " + url->host +
                               "; the API base must use https://");
    const std::string target = (url->path.empty() ? "/" : url->path) + "?token=" + common::url_encode(token) +
                               "&sample_rate=" + std::to_string(samplerate);
    const int port = url->effective_port();
    const bool v6 = url->host.find(':') != std::string::npos;
    std::string host_header = v6 ? "[" + url->host + "]" : url->host;
    if (url->port) host_header += ":" + std::to_string(url->port);
    if (stop_asked) co_return;  // stopped while the token was fetched

    auto ex = co_await net::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + svc.limits.open;
    auto left = [&] {
      return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         deadline - std::chrono::steady_clock::now()));
    };
    tcp::resolver resolver(ex);
    net::steady_timer resolve_timer(ex);
    resolve_timer.expires_after(left());
    using namespace net::experimental::awaitable_operators;
    boost::system::error_code rec, tec;
    auto res = co_await (resolver.async_resolve(url->host, std::to_string(port), net::redirect_error(use_awaitable, rec)) ||
                         resolve_timer.async_wait(net::redirect_error(use_awaitable, tec)));
    if (res.index() == 1) throw std::runtime_error("timed out during opening handshake");
    if (rec) fail("resolving the speech-to-text host", rec);
    const auto endpoints = std::get<0>(res);

    auto handshake = [&](auto& ws) -> awaitable<void> {
      beast::get_lowest_layer(ws).expires_never();
      websocket::stream_base::timeout to{};
      to.handshake_timeout = left();
      to.idle_timeout = websocket::stream_base::none();
      to.keep_alive_pings = false;
      ws.set_option(to);
      ws.read_message_max(0);  // no limit on incoming messages
      websocket::response_type response;
      boost::system::error_code ec;
      co_await ws.async_handshake(response, host_header, target, net::redirect_error(use_awaitable, ec));
      if (ec == websocket::error::upgrade_declined)
        throw std::runtime_error("server rejected WebSocket connection: HTTP " + std::to_string(response.result_int()));
      if (ec) fail("opening handshake", ec);
    };

    if (url->scheme == "wss") {
      // Trusts the system's authorities (or SSL_CERT_FILE / SSL_CERT_DIR);
      // the certificate must name the host.
      socketio::TlsContext tls;
      websocket::stream<socketio::TlsStream> ws(ex, tls);
      beast::get_lowest_layer(ws).expires_after(left());
      boost::system::error_code ec;
      co_await beast::get_lowest_layer(ws).async_connect(endpoints, net::redirect_error(use_awaitable, ec));
      if (ec) fail("connecting to the speech-to-text service", ec);
      co_await ws.next_layer().async_handshake(url->host, net::redirect_error(use_awaitable, ec));
      if (ec) fail("TLS handshake", ec);
      co_await handshake(ws);
      co_await stream(ws);
    } else {
      websocket::stream<beast::tcp_stream> ws(ex);
      beast::get_lowest_layer(ws).expires_after(left());
      boost::system::error_code ec;
      co_await beast::get_lowest_layer(ws).async_connect(endpoints, net::redirect_error(use_awaitable, ec));
      if (ec) fail("connecting to the speech-to-text service", ec);
      co_await handshake(ws);
      co_await stream(ws);
    }
  }

  void thread_main() {
    ::pthread_setname_np(::pthread_self(), "kst-stt");
    auto self = shared_from_this();
    net::co_spawn(ioc, main(), [self](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        self->report(x.what());
      } catch (...) {
        self->report("stt error");
      }
    });
    try {
      ioc.run();
    } catch (const std::exception& x) {
      report(x.what());
    } catch (...) {
      report("stt error");
    }
    close_mic();
    set_ready();
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  }
};

StreamingTranscriber::StreamingTranscriber(TranscriptCallback on_transcript, ErrorCallback on_error, int samplerate,
                                           StreamServices services, StartedCallback on_started)
    : run_(std::make_shared<Run>(std::move(on_transcript), std::move(on_error), samplerate, std::move(services),
                                 std::move(on_started))) {}

StreamingTranscriber::~StreamingTranscriber() {
  std::lock_guard tl(run_->thread_mu);
  if (!run_->started) return;
  auto r = run_;
  r->stop_asked = true;
  net::post(r->ioc, [p = r.get()] { p->request_stop(); });
  if (r->thread.joinable()) {
    bool done;
    {
      std::lock_guard lock(r->mu);
      done = r->finished;
    }
    if (done && r->thread.get_id() != std::this_thread::get_id()) r->thread.join();
    else r->thread.detach();  // it owns its share of the run and ends by itself
  }
}

void StreamingTranscriber::start() {
  auto r = run_;
  {
    std::lock_guard tl(r->thread_mu);
    if (r->started) return;
    r->started = true;
    r->thread = std::thread([r] { r->thread_main(); });
  }
  std::unique_lock lock(r->mu);
  r->cv.wait_for(lock, r->svc.limits.start_wait, [&] { return r->ready; });
}

void StreamingTranscriber::stop() {
  auto r = run_;
  {
    std::lock_guard tl(r->thread_mu);
    if (!r->started) return;
  }
  r->stop_asked = true;
  net::post(r->ioc, [p = r.get()] { p->request_stop(); });
  std::lock_guard tl(r->thread_mu);
  if (!r->thread.joinable() || r->thread.get_id() == std::this_thread::get_id()) return;
  bool done;
  {
    std::unique_lock lock(r->mu);
    done = r->cv.wait_for(lock, r->svc.limits.join, [&] { return r->finished; });
  }
  if (done) r->thread.join();
}

}  // namespace kestrove::voice
