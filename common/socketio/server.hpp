#pragma once
// Socket.IO server (Engine.IO 4, Socket.IO 5, default namespace "/"):
// HTTP long-polling with the upgrade to WebSocket, and WebSocket opened
// directly; ping/pong and time-outs; many clients; events and
// acknowledgements both ways; emit to one client or to all.
//
// Threads: the server owns one network thread. Handlers, notifications and
// acknowledgement callbacks all run there, one at a time, and must return
// quickly. emit, broadcast and disconnect may be called from any thread:
// they are handed to the network thread without waiting.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_forms.hpp"
#include "common/socketio/ack.hpp"

namespace kestrove::socketio {

/// What the admission hook sees. It is asked on every HTTP request (the
/// handshake, each poll and post, the WebSocket upgrade) with auth null,
/// and once more at the Socket.IO connect with the client's payload.
struct Handshake {
  /// The Origin header; nullopt when the request carried none.
  std::optional<std::string> origin;
  /// The connect packet's authentication payload (an empty object when the
  /// client sent none); nullptr for HTTP-level checks.
  const Json* auth = nullptr;
  /// The peer's address.
  std::string remote_address;
  /// The Host header of the request (at the connect: of the request that
  /// opened the connection); nullopt when it carried none.
  std::optional<std::string> host;
};

struct ServerOptions {
  /// Address to listen on; port 0 lets the system choose (see port()).
  std::string host = "127.0.0.1";
  int port = 0;
  /// Request path that the server answers.
  std::string path = "/socket.io/";
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{20000};
  /// A client that joins no namespace within this time is closed.
  std::chrono::milliseconds connect_timeout{45000};
  /// Largest polling body or WebSocket message accepted from a client.
  std::size_t max_payload = 1000000;
  /// Admits (true) or refuses (false) a request or connect. Unset: admit.
  /// A refused HTTP request gets status 403 and its connection is closed; a
  /// refused connect gets a connect error "Not authorized", then the
  /// connection ends.
  std::function<bool(const Handshake&)> admit;
  /// Above 0: at most this many connections that have not joined the
  /// namespace (TCP connections not yet carrying a joined client, and
  /// Engine.IO sessions without an admitted connect) are kept. Connections
  /// are accepted while there is room; beyond it, a new one closes, without
  /// a close handshake, the oldest of the older half that has not sent a
  /// whole request yet, else the oldest once it has been kept a while (at
  /// most 160 ms, less as the listen queue grows, so that the queue is
  /// taken within 0.75 s); until then accepting waits. Polling sessions,
  /// which hold no connection between requests, are counted apart
  /// (max_unjoined_polling). 0: no limit.
  std::size_t max_unjoined = 0;
  /// Above 0: at most this many polling sessions without an admitted
  /// connect are kept; a new one beyond it ends the oldest, and while the
  /// limit is reached handshakes sent again over a kept connection are
  /// answered one per few milliseconds, oldest first (those whose
  /// connection closed meanwhile are dropped). 0: as max_unjoined.
  std::size_t max_unjoined_polling = 0;
  /// Called on the network thread when accepting a connection fails for
  /// want of descriptors or memory; the server then closes its oldest
  /// unjoined connection and waits retry before accepting again (the wait
  /// doubles while the failures go on, up to a second).
  std::function<void(const std::string& reason, std::chrono::milliseconds retry)> on_accept_error;
};

class Server {
 public:
  /// client: the Socket.IO id of the sender; data: the event's first
  /// argument (null when none).
  using EventHandler = std::function<void(const std::string& client, const Json& data, const Ack& ack)>;
  /// ok false on time-out or when the client left first.
  using AckCallback = std::function<void(bool ok, const Json& reply)>;

  explicit Server(ServerOptions options);
  /// Stops the server. Must not run on the network thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Installs the handler of an event. Thread-safe.
  void on(const std::string& event, EventHandler handler);
  /// A client joined the default namespace (after admission).
  void on_connect(std::function<void(const std::string& client, const Json& auth)> handler);
  /// A connected client left (reason in socket.io's words: "client namespace
  /// disconnect", "transport close", "ping timeout", "parse error",
  /// "transport error", "server namespace disconnect", "server shutting down").
  void on_disconnect(std::function<void(const std::string& client, const std::string& reason)> handler);

  /// Binds, listens and starts the network thread. Throws std::runtime_error
  /// when the address cannot be bound (e.g. the port is taken).
  void start();
  /// Closes every client and the listener and stops the network thread.
  /// Idempotent. Must not run on the network thread.
  void stop();
  /// True from start() until stop().
  bool running() const;
  /// The port listened on (the chosen one when 0 was asked); 0 before start.
  int port() const;

  /// Sends an event to one client; dropped when it is not connected.
  void emit(const std::string& client, std::string_view event, const Json& data);
  /// Same, asking for an acknowledgement: on_reply runs on the network
  /// thread with the reply, or ok false after the time-out (0: none) or when
  /// the client leaves first (also when it was not connected).
  void emit(const std::string& client, std::string_view event, const Json& data,
            std::chrono::milliseconds timeout, AckCallback on_reply);
  /// Sends an event to every connected client.
  void broadcast(std::string_view event, const Json& data);
  /// Disconnects a client from the server side.
  void disconnect(const std::string& client);
  /// Ids of the connected clients. Any thread.
  std::vector<std::string> clients() const;

  /// Implementation detail (public only so that the server's internal
  /// helpers may name it).
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrove::socketio
