// Our client against the stock npm socket.io server (tests/peers).
#include "common/socketio/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include "common/module.hpp"
#include "common/socketio/test_peer.hpp"
#include "common/socketio/tls_module.hpp"
#include "tests/support/scoped_env.hpp"

namespace kestrove::socketio {
namespace {

using namespace std::chrono_literals;
using testing::Inbox;
using testing::NodePeer;

class NpmServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::peers_installed()) << "run `npm ci` in tests/peers (scripts/install-deps does)";
  }

  void start_server(Json options = Json::object()) {
    server_ = std::make_unique<NodePeer>("sio_server.js", options);
    port_ = server_->wait_type("listening")["port"].get<int>();
  }

  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

  // Wires every notification of a client into the inbox.
  static void record(Client& c, Inbox& inbox) {
    c.on_connect([&] { inbox.push({{"kind", "connect"}}); });
    c.on_disconnect([&](const std::string& r) { inbox.push({{"kind", "disconnect"}, {"reason", r}}); });
    c.on_connect_error([&](const std::string& m) { inbox.push({{"kind", "connect_error"}, {"message", m}}); });
  }

  std::unique_ptr<NodePeer> server_;
  int port_ = 0;
};

// A payload that exercises escaping, non-ASCII text, nesting and numbers.
Json sample_payload() {
  return {{"text", "héllo \"wörld\" \\ ✓ 𝄞\n\t"},
          {"list", {1, 2.5, -3, true, nullptr, Json::object()}},
          {"nested", {{"a", {{"b", {{"c", "deep"}}}}}}},
          {"big", std::string(150000, 'z')}};
}

struct TransportCase {
  const char* name;
  std::vector<Transport> client;
  Json server;  // transports the npm server allows
  Transport final_transport;
  bool upgrades;
};

TEST_F(NpmServerTest, ConnectsWithAuthAndExchangesEventsAndAcksOnEveryTransportSetting) {
  const Json both = {"polling", "websocket"};
  const std::vector<TransportCase> cases = {
      {"websocket only", {Transport::websocket}, both, Transport::websocket, false},
      {"polling then upgrade", {Transport::polling, Transport::websocket}, both, Transport::websocket, true},
      {"polling only", {Transport::polling}, both, Transport::polling, false},
      {"websocket first, falls back to polling", {Transport::websocket, Transport::polling},
       Json::array({"polling"}), Transport::polling, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    start_server({{"transports", tc.server}});
    ClientOptions o;
    o.url = url();
    o.transports = tc.client;
    o.auth = [] { return Json{{"token", "secret-1"}, {"userId", "u1"}}; };
    Inbox inbox;
    Client client(o);
    record(client, inbox);
    client.on("echo", [&](const Json& data, const Ack&) { inbox.push({{"kind", "echo"}, {"data", data}}); });
    client.on("question", [&](const Json& data, const Ack& ack) {
      EXPECT_TRUE(ack.requested());
      ack(Json{{"answer", data}});
    });

    client.connect();
    EXPECT_TRUE(client.connected());
    EXPECT_FALSE(client.id().empty());
    auto conn = server_->wait_type("connection");
    EXPECT_EQ(conn["auth"], (Json{{"token", "secret-1"}, {"userId", "u1"}}));
    EXPECT_EQ(conn["id"], client.id());
    ASSERT_TRUE(inbox.wait_kind("connect"));
    if (tc.upgrades) {
      EXPECT_EQ(server_->wait_type("upgrade")["transport"], "websocket");
      for (int i = 0; i < 200 && client.transport() != Transport::websocket; ++i)
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(client.transport(), tc.final_transport);

    // Client to server with an acknowledgement, and the server's echo event.
    Json payload = sample_payload();
    auto reply = client.call("echo", payload, 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json{{"echo", payload}}));
    auto echo = inbox.wait_kind("echo");
    ASSERT_TRUE(echo);
    EXPECT_EQ((*echo)["data"], payload);

    // Server to client with an acknowledgement answered by our handler.
    EXPECT_TRUE(client.emit("ask.client", Json{{"q", 7}}));
    auto answered = server_->wait_type("client_ack");
    EXPECT_TRUE(answered["error"].is_null());
    EXPECT_EQ(answered["reply"], (Json{{"answer", {{"q", 7}}}}));

    client.disconnect();
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(server_->wait_type("disconnect")["reason"], "client namespace disconnect");
    auto d = inbox.wait_kind("disconnect");
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["reason"], "io client disconnect");
    server_.reset();
  }
}

TEST_F(NpmServerTest, EightThreadsEmittingAtOnceLoseAndCorruptNothing) {
  auto burst_text = [](int t, int n) {
    return std::string(static_cast<std::size_t>(n % 40), 'x') + "é✓\"\\" + std::to_string(t) + ":" +
           std::to_string(n);
  };
  for (auto transport : {Transport::websocket, Transport::polling}) {
    SCOPED_TRACE(transport_name(transport));
    start_server();
    ClientOptions o;
    o.url = url();
    o.transports = {transport};
    Client client(o);
    client.connect();
    constexpr int threads = 8, per_thread = 300;
    std::atomic<int> refused{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (int n = 0; n < per_thread; ++n)
          if (!client.emit("burst", Json{{"t", t}, {"n", n}, {"s", burst_text(t, n)}})) ++refused;
      });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(refused, 0);
    auto summary = client.call("burst.done", nullptr, 20s);
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["count"], threads * per_thread);
    EXPECT_EQ((*summary)["errors"], Json::array());
    server_.reset();
  }
}

TEST_F(NpmServerTest, HandlersRunOneAtATimeInArrivalOrderAndMayBlockOnCalls) {
  start_server();
  ClientOptions o;
  o.url = url();
  o.transports = {Transport::websocket};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> order;  // touched by the event thread only
  Inbox inbox;
  Client client(o);
  client.on("spray", [&](const Json& data, const Ack&) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    order.push_back(data["i"].get<int>());
    if (order.size() % 50 == 0) std::this_thread::sleep_for(2ms);
    inside.fetch_sub(1);
    if (order.size() == 300) inbox.push({{"kind", "sprayed"}});
  });
  // A handler that waits for an acknowledgement on the event thread itself.
  client.on("question", [&](const Json&, const Ack& ack) {
    auto r = client.call("from.handler", 1, 10s);
    inbox.push({{"kind", "nested"}, {"reply", r ? *r : Json("none")}});
    ack(true);
  });
  client.connect();
  client.emit("spray", Json{{"count", 300}});
  ASSERT_TRUE(inbox.wait_kind("sprayed"));
  EXPECT_FALSE(overlapped);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);

  client.emit("ask.client", "x");
  auto nested = inbox.wait_kind("nested");
  ASSERT_TRUE(nested);
  EXPECT_EQ((*nested)["reply"], (Json{{"unknown", "from.handler"}}));
}

TEST_F(NpmServerTest, AcknowledgementsTimeOutOrFailWhenTheLinkGoes) {
  start_server();
  ClientOptions o;
  o.url = url();
  o.transports = {Transport::websocket};
  o.reconnection_delay = 5000ms;  // keep the link down for the checks below
  o.reconnection_delay_max = 5000ms;
  Inbox inbox;
  Client client(o);
  record(client, inbox);
  client.connect();

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.call("no.ack", 1, 300ms));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 5s);

  // A pending acknowledgement fails as soon as the link drops, not at its time-out.
  ASSERT_TRUE(client.emit("no.ack", 2, 60s, [&](bool ok, const Json& r) {
    inbox.push({{"kind", "ack"}, {"ok", ok}, {"reply", r}});
  }));
  client.emit("drop", nullptr);
  auto ack = inbox.wait_kind("ack", 5s);
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["ok"], false);
  ASSERT_TRUE(inbox.wait_kind("disconnect"));

  // While down, emits are refused and calls fail at once.
  EXPECT_FALSE(client.connected());
  EXPECT_FALSE(client.emit("echo", 1));
  EXPECT_FALSE(client.emit("echo", 1, 1s, [](bool, const Json&) {}));
  EXPECT_FALSE(client.call("echo", 1, 10s));
  // Reserved names are never sent.
  EXPECT_FALSE(client.emit("connect", 1));
}

TEST_F(NpmServerTest, ReconnectsAfterTheServerDropsTheLinkPresentingAFreshAuthPayload) {
  struct DropCase {
    const char* name;
    Transport transport;
    const char* command;  // sent to the server, or "restart" to replace it
    std::vector<std::string> reasons;
  };
  const std::vector<DropCase> cases = {
      {"server disconnect", Transport::websocket, "drop", {"io server disconnect"}},
      {"engine close", Transport::websocket, "drop.transport", {"transport close"}},
      {"abrupt close", Transport::websocket, "kill.transport", {"transport close", "transport error"}},
      {"engine close over polling", Transport::polling, "drop.transport", {"transport close"}},
      {"server restart", Transport::websocket, "restart", {"transport close", "transport error"}},
  };
  for (const auto& dc : cases) {
    SCOPED_TRACE(dc.name);
    start_server();
    ClientOptions o;
    o.url = url();
    o.transports = {dc.transport};
    o.reconnection_delay = 100ms;
    o.reconnection_delay_max = 400ms;
    std::atomic<int> handshakes{0};
    o.auth = [&] { return Json{{"token", "t" + std::to_string(++handshakes)}}; };
    Inbox inbox;
    Client client(o);
    record(client, inbox);
    client.connect();
    ASSERT_TRUE(inbox.wait_kind("connect"));
    EXPECT_EQ(server_->wait_type("connection")["auth"]["token"], "t1");

    if (std::string(dc.command) == "restart") {
      server_->stop();
      server_ = std::make_unique<NodePeer>("sio_server.js", Json{{"port", port_}});
      server_->wait_type("listening");
    } else {
      client.emit(dc.command, nullptr);
    }
    auto d = inbox.wait_kind("disconnect");
    ASSERT_TRUE(d);
    EXPECT_NE(std::find(dc.reasons.begin(), dc.reasons.end(), (*d)["reason"].get<std::string>()),
              dc.reasons.end())
        << (*d)["reason"];
    ASSERT_TRUE(inbox.wait_kind("connect"));
    auto again = server_->wait_for([](const Json& j) {
      return j.value("type", "") == "connection" && j["auth"]["token"] != "t1";
    });
    EXPECT_EQ(again["auth"]["token"], "t" + std::to_string(handshakes.load()));
    EXPECT_GE(handshakes.load(), 2);
    auto reply = client.call("echo", "after", 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json{{"echo", "after"}}));
    EXPECT_EQ(inbox.count("disconnect"), 0u);
    server_.reset();
  }
}

int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

TEST_F(NpmServerTest, AFailedFirstAttemptIsReportedAndNotRetried) {
  {
    SCOPED_TRACE("nobody listening");
    ClientOptions o;
    o.url = "http://127.0.0.1:" + std::to_string(unused_port());
    o.transports = {Transport::websocket};
    Inbox inbox;
    Client client(o);
    record(client, inbox);
    try {
      client.connect();
      FAIL() << "connect should fail";
    } catch (const ConnectError& e) {
      EXPECT_NE(std::string(e.what()).find("connect"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(inbox.wait_kind("connect_error"));
    client.wait();  // ended for good: returns at once
  }
  {
    SCOPED_TRACE("refused by the server");
    start_server({{"rejectToken", "bad"}});
    for (auto transport : {Transport::websocket, Transport::polling}) {
      ClientOptions o;
      o.url = url();
      o.transports = {transport};
      o.reconnection_delay = 50ms;
      o.auth = [] { return Json{{"token", "bad"}}; };
      Client client(o);
      EXPECT_THROW(
          try { client.connect(); } catch (const ConnectError& e) {
            EXPECT_STREQ(e.what(), "token refused");
            throw;
          },
          ConnectError);
      server_->wait_type("handshake");
      std::this_thread::sleep_for(400ms);
      EXPECT_TRUE(server_->pending("handshake").empty()) << "the client retried";
      EXPECT_FALSE(client.connected());
    }
  }
  {
    SCOPED_TRACE("bad addresses");
    for (const char* bad : {"ftp://127.0.0.1/", "not a url", ""}) {
      ClientOptions o;
      o.url = bad;
      Client client(o);
      EXPECT_THROW(client.connect(), ConnectError) << bad;
    }
  }
}

// An HTTP proxy on 127.0.0.1 that opens CONNECT tunnels to 127.0.0.1 (or
// refuses them with 403), keeping the request line of each.
class TunnelProxy {
 public:
  explicit TunnelProxy(bool refuse = false) : refuse_(refuse) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_fd_, 16), 0);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        fds_.push_back(c);
        tunnels_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~TunnelProxy() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    accepter_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : tunnels_) t.join();
    ::close(listen_fd_);
    for (int fd : fds_) ::close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve(int client) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &ch, 1) == 1) head += ch;
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      requests_.push_back(line);
    }
    const std::string prefix = "CONNECT 127.0.0.1:";
    if (refuse_ || !line.starts_with(prefix)) {
      const std::string no = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(client, no.data(), no.size());
      return;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
      std::lock_guard lock(mu_);
      fds_.push_back(server);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size()))));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string yes = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(client, yes.data(), yes.size());
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[16384];
    for (;;) {
      if (::poll(p, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!p[i].revents) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) {
          ::shutdown(client, SHUT_RDWR);
          ::shutdown(server, SHUT_RDWR);
          return;
        }
      }
    }
  }

  bool refuse_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> tunnels_;
  std::vector<std::string> requests_;
};

// Behind a proxy named in the environment every connection of the link is
// a CONNECT tunnel through it, on both transports; no_proxy still reaches
// the server directly (the control: the proxy then sees nothing), and a
// tunnel the proxy refuses is a failed attempt that says so.
TEST_F(NpmServerTest, ConnectsThroughTheEnvironmentsProxyWithConnect) {
  start_server();
  const std::string target = "CONNECT 127.0.0.1:" + std::to_string(port_) + " HTTP/1.1";
  kestrove::testing::ScopedEnv env;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.set(name, nullptr);
  for (auto transport : {Transport::websocket, Transport::polling}) {
    SCOPED_TRACE(transport == Transport::websocket ? "websocket" : "polling");
    TunnelProxy proxy;
    env.set("http_proxy", proxy.url().c_str());
    ClientOptions o;
    o.url = url();
    o.transports = {transport};
    Client client(o);
    client.connect();
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.call("echo", Json{{"x", 1}}, 10s));
    client.disconnect();
    const auto seen = proxy.requests();
    ASSERT_FALSE(seen.empty());
    for (const auto& line : seen) EXPECT_EQ(line, target);

    env.set("no_proxy", "127.0.0.1");
    Client direct(o);
    direct.connect();
    EXPECT_TRUE(direct.connected());
    direct.disconnect();
    EXPECT_EQ(proxy.requests().size(), seen.size());
    env.set("no_proxy", nullptr);
  }
  {
    TunnelProxy refusing(true);
    env.set("http_proxy", refusing.url().c_str());
    ClientOptions o;
    o.url = url();
    o.transports = {Transport::websocket};
    o.reconnection = false;
    Client client(o);
    try {
      client.connect();
      FAIL() << "connect should fail";
    } catch (const ConnectError& e) {
      EXPECT_NE(std::string(e.what()).find("the tunnel was refused (HTTP/1.1 403 Forbidden)"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(refusing.requests(), std::vector<std::string>{target});
  }
}

TEST_F(NpmServerTest, UsesTheAddressPathAsTheRequestPath) {
  start_server({{"path", "/relay/io"}});
  for (const char* path : {"/relay/io", "/relay/io/"}) {
    ClientOptions o;
    o.url = url() + path;
    o.transports = {Transport::polling, Transport::websocket};
    Client client(o);
    client.connect();
    EXPECT_TRUE(client.call("echo", path, 10s));
  }
  // Without a path the default one is used, which this server does not answer.
  ClientOptions o;
  o.url = url() + "/";
  o.transports = {Transport::polling};
  o.connect_timeout = 1500ms;  // the npm server leaves other paths unanswered
  Client client(o);
  EXPECT_THROW(client.connect(), ConnectError);
}

TEST_F(NpmServerTest, AMisbehavingServerEndsOnlyItsLinkAndTheClientComesBack) {
  struct Case {
    const char* mode;
    std::vector<std::string> reasons;  // empty: the link stays up
  };
  const std::vector<Case> cases = {
      {"malformed", {"parse error"}},
      {"oversized", {"transport error"}},
      {"abrupt", {"transport close", "transport error"}},
      {"silent", {"ping timeout"}},
      {"binary-event", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    NodePeer server("raw_server.js", {{"modes", {c.mode, "good"}}, {"size", 100000}});
    int port = server.wait_type("listening")["port"];
    ClientOptions o;
    o.url = "ws://127.0.0.1:" + std::to_string(port);
    o.transports = {Transport::websocket};
    o.max_payload = 50000;
    o.reconnection_delay = 50ms;
    o.reconnection_delay_max = 100ms;
    Inbox inbox;
    Client client(o);
    record(client, inbox);
    client.on("hello", [&](const Json& d, const Ack&) { inbox.push({{"kind", "hello"}, {"n", d["n"]}}); });
    client.on("bin", [&](const Json&, const Ack&) { inbox.push({{"kind", "bin"}}); });
    client.connect();
    if (c.reasons.empty()) {
      auto hello = inbox.wait_kind("hello");
      ASSERT_TRUE(hello);
      EXPECT_EQ((*hello)["n"], 1);
      EXPECT_EQ(inbox.count("bin"), 0u);
      EXPECT_EQ(inbox.count("disconnect"), 0u);
      continue;
    }
    auto d = inbox.wait_kind("disconnect");
    ASSERT_TRUE(d);
    EXPECT_NE(std::find(c.reasons.begin(), c.reasons.end(), (*d)["reason"].get<std::string>()), c.reasons.end())
        << (*d)["reason"];
    auto hello = inbox.wait_kind("hello");
    ASSERT_TRUE(hello) << "no reconnection";
    EXPECT_EQ((*hello)["n"], 2);
  }
  // A broken handshake on the first attempt is reported to the caller.
  NodePeer server("raw_server.js", {{"modes", {"bad-open"}}});
  ClientOptions o;
  o.url = "ws://127.0.0.1:" + std::to_string(server.wait_type("listening")["port"].get<int>());
  o.transports = {Transport::websocket};
  Client client(o);
  EXPECT_THROW(client.connect(), ConnectError);
}

// ------------------------------------------------------------------- TLS

using kestrove::testing::ScopedEnv;

TEST_F(NpmServerTest, TlsIsCheckedAgainstTheTrustedAuthorities) {
  // A test-only authority and two certificates it issued (see the README there).
  std::string d = (kestrove::testing::source_dir() / "tests" / "fixtures" / "socketio").string();
  start_server({{"tls", {{"key", d + "/local.key"}, {"cert", d + "/local.crt"}}}});
  {
    ScopedEnv trust("SSL_CERT_FILE", d + "/ca.crt");
    for (const auto& [address, transports] :
         std::vector<std::pair<std::string, std::vector<Transport>>>{
             {"wss://localhost:" + std::to_string(port_), {Transport::websocket}},
             {"https://127.0.0.1:" + std::to_string(port_), {Transport::polling, Transport::websocket}}}) {
      SCOPED_TRACE(address);
      ClientOptions o;
      o.url = address;
      o.transports = transports;
      o.auth = [] { return Json{{"token", "over-tls"}}; };
      Client client(o);
      client.connect();
      auto reply = client.call("echo", "secure", 10s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(*reply, (Json{{"echo", "secure"}}));
    }
  }
  {
    SCOPED_TRACE("authority not trusted");
    ScopedEnv trust("SSL_CERT_FILE", d + "/other.crt");  // trusts no authority of ours
    ClientOptions o;
    o.url = "wss://localhost:" + std::to_string(port_);
    o.transports = {Transport::websocket};
    Client client(o);
    try {
      client.connect();
      FAIL() << "an untrusted certificate was accepted";
    } catch (const ConnectError& e) {
      EXPECT_NE(std::string(e.what()).find("TLS"), std::string::npos) << e.what();
    }
  }
  server_.reset();
  start_server({{"tls", {{"key", d + "/other.key"}, {"cert", d + "/other.crt"}}}});
  {
    SCOPED_TRACE("certificate for another host");
    ScopedEnv trust("SSL_CERT_FILE", d + "/ca.crt");
    ClientOptions o;
    o.url = "https://127.0.0.1:" + std::to_string(port_);
    o.transports = {Transport::polling};
    Client client(o);
    EXPECT_THROW(client.connect(), ConnectError);
  }
}


// The module the kestrove program opens (the tests above link the same code
// in): a handshake over a plain socket, driven through the module's own
// interface, and the same refused when the authority is not trusted.
namespace tm = tls_module;

// Drives a handshake with the server at port to its end.
tm::Want handshake_over_socket(tm::Session& s, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return tm::Want::failed;
  }
  tm::Want w;
  char buf[16384];
  for (;;) {
    w = s.handshake();
    while (std::size_t n = s.take_output(buf, sizeof buf)) {
      if (::send(fd, buf, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) w = tm::Want::failed;
    }
    if (w == tm::Want::output) continue;
    if (w != tm::Want::input) break;
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) {
      w = tm::Want::eof;
      break;
    }
    s.put_input(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return w;
}

TEST_F(NpmServerTest, TheProgramsTlsModuleHandshakesAndChecksTheAuthority) {
  auto entry = reinterpret_cast<tm::EntryFn>(common::module_file_symbol(KESTROVE_TLS_MODULE, tm::ENTRY));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry(tm::VERSION + 1), nullptr) << "a module of another version must refuse";
  tm::Library* lib = entry(tm::VERSION);
  ASSERT_NE(lib, nullptr);
  std::string d = (kestrove::testing::source_dir() / "tests" / "fixtures" / "socketio").string();
  start_server({{"tls", {{"key", d + "/local.key"}, {"cert", d + "/local.crt"}}}});
  struct Case {
    const char* trust;
    const char* host;
    tm::Want want;
    tm::Failure failure;
  };
  for (const Case& c : {Case{"/ca.crt", "localhost", tm::Want::done, tm::Failure::none},
                        Case{"/ca.crt", "127.0.0.1", tm::Want::done, tm::Failure::none},
                        Case{"/other.crt", "localhost", tm::Want::failed, tm::Failure::certificate},
                        Case{"/ca.crt", "elsewhere.test", tm::Want::failed, tm::Failure::certificate}}) {
    SCOPED_TRACE(std::string(c.trust) + " " + c.host);
    ScopedEnv trust("SSL_CERT_FILE", d + c.trust);
    tm::Error error;
    tm::Context* ctx = lib->client_context(error);
    ASSERT_NE(ctx, nullptr) << error.text;
    tm::Session* s = ctx->open(c.host, error);
    ASSERT_NE(s, nullptr) << error.text;
    EXPECT_EQ(handshake_over_socket(*s, port_), c.want);
    EXPECT_EQ(s->failure(), c.failure);
    s->destroy();
    ctx->destroy();
  }
}

}  // namespace
}  // namespace kestrove::socketio
