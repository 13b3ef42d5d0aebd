#pragma once
// Socket.IO client (Engine.IO 4, Socket.IO 5, default namespace "/") over
// WebSocket or HTTP long-polling, with TLS, an authentication payload taken
// afresh at every handshake, acknowledgements with time-outs and unlimited
// reconnection with back-off.
//
// Threads: every client owns a network thread and an event thread. Handlers
// and notifications run on the event thread, one at a time, in arrival
// order; they may emit, and may even block on call() (the reply is taken on
// the network thread). Emits may come from any thread; each is one whole
// frame, so concurrent emits never interleave.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_forms.hpp"
#include "common/socketio/ack.hpp"

namespace kestrove::socketio {

enum class Transport { websocket, polling };

/// "websocket" or "polling".
const char* transport_name(Transport t);

/// The first connection attempt failed (connect() only; later failures are
/// reported through on_connect_error and retried).
class ConnectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ClientOptions {
  /// ws://, wss://, http:// or https:// address. Its path, when neither empty
  /// nor "/", is the request path; otherwise "/socket.io/". Its query is
  /// passed on with every request. TLS is checked against the system's
  /// certificates, or those of SSL_CERT_FILE / SSL_CERT_DIR when set.
  std::string url;
  /// Transports in the order tried. websocket first opens the WebSocket
  /// directly and falls back to long-polling (when listed) only if it cannot
  /// be opened; polling first starts with long-polling and upgrades to
  /// WebSocket (when listed and offered by the server).
  std::vector<Transport> transports{Transport::polling, Transport::websocket};
  /// Called on the network thread at every handshake (first connection and
  /// each reconnection); its JSON object goes with the connect packet, so a
  /// caller can present a fresh token each time. An exception counts as a
  /// failed attempt. It must not call this client. Unset: no payload.
  std::function<Json()> auth;
  /// Called on the network thread at the end of every attempt: ok with an
  /// empty message once the namespace is connected, else false with the
  /// reason on_connect_error gives; always before the next attempt asks
  /// auth. It must not call this client. Unset: nothing.
  std::function<void(bool ok, const std::string& message)> on_attempt;
  /// Reconnect after a lost link or a close by the server, without limit.
  bool reconnection = true;
  /// Back-off bounds between attempts: the delay doubles from the first
  /// bound up to the second, with the randomization factor as jitter.
  std::chrono::milliseconds reconnection_delay{1000};
  std::chrono::milliseconds reconnection_delay_max{5000};
  double randomization_factor = 0.5;
  /// Limit of one connection attempt (transport open to namespace connect).
  std::chrono::milliseconds connect_timeout{20000};
  /// Largest message or polling body accepted from the server; a larger
  /// one ends the link with an error (and a reconnection).
  std::size_t max_payload = 64 * 1024 * 1024;
};

class Client {
 public:
  /// data: the event's first argument (null when it has none).
  using EventHandler = std::function<void(const Json& data, const Ack& ack)>;
  /// ok false on time-out or when the link went down first; reply is the
  /// acknowledgement's first argument (null when none or not ok).
  using AckCallback = std::function<void(bool ok, const Json& reply)>;

  explicit Client(ClientOptions options);
  /// Disconnects and stops both threads. No handler or acknowledgement
  /// callback runs from the start of the destruction on (a blocked call()
  /// returns nullopt).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Installs the handler of an event (replacing one of the same name).
  /// Thread-safe; usually called before connect().
  void on(const std::string& event, EventHandler handler);
  /// Called after every successful connection, the first and each reconnect.
  void on_connect(std::function<void()> handler);
  /// Called when a connected link goes down (reason as the stock client
  /// names it: "io server disconnect", "transport close", "ping timeout",
  /// "transport error", "io client disconnect").
  void on_disconnect(std::function<void(const std::string& reason)> handler);
  /// Called for every failed attempt, the first included.
  void on_connect_error(std::function<void(const std::string& message)> handler);

  /// Opens the link and blocks until the namespace is connected. Throws
  /// ConnectError with the reason when this first attempt fails (no retry
  /// follows). Returns at once when already connected or connecting.
  void connect();
  /// Closes the link, stops reconnecting and blocks until done (bounded by a
  /// couple of seconds). Any thread, the event thread included (not from
  /// the auth callback). connect() may open a new link afterwards.
  void disconnect();
  /// Blocks until disconnect() was called, or the link ended for good
  /// (reconnection off, or the first connect failed).
  void wait();

  /// True while the namespace is connected (set just before the connect
  /// notification, cleared just before the disconnect one). Any thread.
  bool connected() const;
  /// The namespace socket id of the current link, "" when none.
  std::string id() const;
  /// The transport in use, nullopt when not connected.
  std::optional<Transport> transport() const;

  /// Sends an event with one argument. Returns true when it was handed to
  /// the link (connected, valid name); false otherwise. Any thread.
  bool emit(std::string_view event, const Json& data);
  /// Sends an event and asks for an acknowledgement. on_reply runs once on
  /// the event thread: with the reply, or ok false after the time-out
  /// (0: none) or when the link goes first. Returns false (and on_reply is
  /// not called) when the event could not be handed to the link.
  bool emit(std::string_view event, const Json& data, std::chrono::milliseconds timeout,
            AckCallback on_reply);
  /// Sends an event and blocks until its acknowledgement: the reply, or
  /// nullopt when not connected, on time-out (0: none) or when the link
  /// goes down first. Any thread, the event thread included.
  std::optional<Json> call(std::string_view event, const Json& data,
                           std::chrono::milliseconds timeout);

  /// Implementation detail (public only so that the client's internal
  /// helpers may name it).
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrove::socketio
