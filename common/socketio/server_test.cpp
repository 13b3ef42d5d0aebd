// Our server against the stock npm socket.io-client (tests/peers), against
// misbehaving raw peers, and against our own client.
#include "common/socketio/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/socketio/client.hpp"
#include "common/socketio/test_peer.hpp"

namespace kestrove::socketio {
namespace {

using namespace std::chrono_literals;
using testing::Inbox;
using testing::NodePeer;

// Records what the server sees and answers "echo" like a small app would.
struct Recorder {
  Inbox inbox;
  std::atomic<int> http_checks{0};

  void attach(Server& s) {
    s.on_connect([this](const std::string& id, const Json& auth) {
      inbox.push({{"kind", "connect"}, {"id", id}, {"auth", auth}});
    });
    s.on_disconnect([this](const std::string& id, const std::string& reason) {
      inbox.push({{"kind", "disconnect"}, {"id", id}, {"reason", reason}});
    });
    s.on("echo", [this, &s](const std::string& id, const Json& data, const Ack& ack) {
      inbox.push({{"kind", "echo"}, {"id", id}, {"data", data}});
      ack(Json{{"got", data}});
      s.emit(id, "echo.back", data);
    });
  }
};

std::unique_ptr<NodePeer> npm_client(int port, Json options = Json::object()) {
  options["url"] = "http://127.0.0.1:" + std::to_string(port);
  return std::make_unique<NodePeer>("sio_client.js", options);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::peers_installed()) << "run `npm ci` in tests/peers (scripts/install-deps does)";
  }
};

TEST_F(ServerTest, NpmClientExchangesEventsAndAcksOnDefaultTransportsAndWebSocketOnly) {
  for (Json transports : {Json(nullptr), Json::array({"websocket"})}) {
    SCOPED_TRACE(transports.dump());
    Recorder rec;
    Server server({});
    rec.attach(server);
    server.start();
    ASSERT_GT(server.port(), 0);

    Json opts = {{"auth", {{"token", "abc"}}}};
    if (!transports.is_null()) opts["transports"] = transports;
    auto client = npm_client(server.port(), opts);
    auto connected = client->wait_type("connect");
    auto seen = rec.inbox.wait_kind("connect");
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["auth"], (Json{{"token", "abc"}}));
    std::string id = (*seen)["id"];
    EXPECT_EQ(connected["id"], id);
    EXPECT_EQ(server.clients(), std::vector<std::string>{id});
    if (transports.is_null()) {
      // The stock client starts with polling and upgrades.
      EXPECT_EQ(client->wait_type("upgrade")["transport"], "websocket");
    } else {
      EXPECT_EQ(connected["transport"], "websocket");
    }

    // Client to server, acknowledged, and the server's event back.
    Json payload = {{"text", "ünï \"cøde\" ✓"}, {"n", {1, 2, 3}}, {"big", std::string(50000, 'q')}};
    client->send({{"op", "emit"}, {"event", "echo"}, {"data", payload}, {"ack", true}});
    auto ack = client->wait_type("ack");
    EXPECT_TRUE(ack["error"].is_null());
    EXPECT_EQ(ack["reply"], (Json{{"got", payload}}));
    auto back = client->wait_for([](const Json& j) { return j.value("event", "") == "echo.back"; });
    EXPECT_EQ(back["args"], Json::array({payload}));

    // Server to client, acknowledged (from another thread).
    Inbox replies;
    std::thread([&] {
      server.emit(id, "question", Json{{"q", 1}}, 5s, [&](bool ok, const Json& reply) {
        replies.push({{"kind", "reply"}, {"ok", ok}, {"reply", reply}});
      });
    }).join();
    auto reply = replies.wait_kind("reply");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], true);
    EXPECT_EQ((*reply)["reply"], (Json{{"client_echo", {{"q", 1}}}}));

    client->send({{"op", "disconnect"}});
    auto gone = rec.inbox.wait_kind("disconnect");
    ASSERT_TRUE(gone);
    EXPECT_EQ((*gone)["reason"], "client namespace disconnect");
    EXPECT_TRUE(server.clients().empty());
  }
}

TEST_F(ServerTest, BroadcastReachesEveryClientAndEmitOnlyItsTarget) {
  Recorder rec;
  Server server({});
  rec.attach(server);
  server.start();
  std::vector<std::unique_ptr<NodePeer>> clients;
  std::vector<std::string> ids;
  for (Json t : {Json::array({"polling"}), Json::array({"websocket"}), Json::array({"polling", "websocket"})}) {
    clients.push_back(npm_client(server.port(), {{"transports", t}}));
    ids.push_back(clients.back()->wait_type("connect")["id"]);
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rec.inbox.wait_kind("connect"));

  server.emit(ids[0], "private", "only you");
  server.broadcast("news", Json{{"headline", "all of you"}});
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    auto news = clients[i]->wait_for([](const Json& j) { return j.value("event", "") == "news"; });
    EXPECT_EQ(news["args"][0]["headline"], "all of you");
    bool got_private = false;
    for (auto& e : clients[i]->pending("event")) got_private |= e["event"] == "private";
    EXPECT_EQ(got_private, i == 0);
  }
}

TEST_F(ServerTest, AdmissionHookRefusesByOriginOnEveryRequestAndByAuthAtConnect) {
  std::atomic<int> http_checks{0};
  ServerOptions o;
  o.admit = [&](const Handshake& h) {
    if (!h.auth) ++http_checks;
    if (h.origin && *h.origin != "app://desktop") return false;
    if (h.auth && h.auth->value("token", "") == "bad") return false;
    return true;
  };
  Recorder rec;
  Server server(o);
  rec.attach(server);
  server.start();

  struct Case {
    const char* name;
    Json transports;
    std::optional<std::string> origin;
    std::string token;
    const char* expect;  // "connect" or the connect_error message
  };
  const std::vector<Case> cases = {
      {"foreign origin, default transports", nullptr, "http://evil.example", "", "xhr poll error"},
      {"foreign origin, websocket only", Json::array({"websocket"}), "http://evil.example", "", "websocket error"},
      {"allowed origin", nullptr, "app://desktop", "", "connect"},
      {"no origin (a local program)", Json::array({"websocket"}), std::nullopt, "", "connect"},
      {"refused auth payload", Json::array({"websocket"}), std::nullopt, "bad", "Not authorized"},
  };
  std::vector<std::unique_ptr<NodePeer>> clients;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json opts = {{"auth", {{"token", c.token}}}};
    if (!c.transports.is_null()) opts["transports"] = c.transports;
    if (c.origin) opts["extraHeaders"] = {{"Origin", *c.origin}};
    clients.push_back(npm_client(server.port(), opts));
    auto& client = clients.back();
    auto first = client->wait_for([](const Json& j) {
      return j.value("type", "") == "connect" || j.value("type", "") == "connect_error";
    });
    if (std::string(c.expect) == "connect") {
      EXPECT_EQ(first["type"], "connect");
      ASSERT_TRUE(rec.inbox.wait_kind("connect"));
    } else {
      EXPECT_EQ(first["type"], "connect_error");
      EXPECT_EQ(first["message"], c.expect);
    }
  }
  EXPECT_EQ(server.clients().size(), 2u);

  // Polling: the hook sees the handshake and every later poll and post.
  int before = http_checks;
  auto client = npm_client(server.port(), {{"transports", {"polling"}}});
  client->wait_type("connect");
  client->send({{"op", "emit"}, {"event", "echo"}, {"data", 1}, {"ack", true}});
  client->wait_type("ack");
  EXPECT_GE(http_checks - before, 4);
}

// ------------------------------------------------------------ raw peers

// A blocking loopback TCP peer that speaks HTTP/1.1 and WebSocket frames by
// hand, so it can send what a well-behaved client never would.
class RawPeer {
 public:
  explicit RawPeer(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawPeer() { close(fd_); }

  void write_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may have closed on us
      off += static_cast<std::size_t>(n);
    }
  }

  /// Reads until the end of the headers; "" when the connection ended.
  std::string read_head() {
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return "";
    auto end = buf_.find("\r\n\r\n") + 4;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end);
    return head;
  }

  struct HttpReply {
    int status = 0;
    std::string body;
  };

  HttpReply request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& extra_headers = "") {
    write_all(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
              "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
    HttpReply r;
    std::string head = read_head();
    if (head.empty()) return r;
    r.status = std::stoi(head.substr(9, 3));
    std::size_t len = 0;
    auto cl = head.find("Content-Length: ");
    if (cl == std::string::npos) cl = head.find("content-length: ");
    if (cl != std::string::npos) len = std::stoul(head.substr(cl + 16));
    while (buf_.size() < len)
      if (!fill()) break;
    r.body = buf_.substr(0, len);
    buf_.erase(0, std::min(len, buf_.size()));
    return r;
  }

  /// Opens a WebSocket on the Engine.IO path; returns the status line.
  std::string upgrade(const std::string& query) {
    write_all("GET /socket.io/?" + query +
              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head = read_head();
    return head.substr(0, head.find("\r\n"));
  }

  /// Sends a masked text frame (mask key zero, so the payload is as given).
  void send_frame(const std::string& payload, uint8_t opcode = 1) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    std::size_t n = payload.size();
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    f += std::string(4, '\0');
    write_all(f + payload);
  }

  /// The next text frame's payload; nullopt when a close frame or the end
  /// of the connection came instead.
  std::optional<std::string> read_frame() {
    for (;;) {
      while (buf_.size() < 2)
        if (!fill()) return std::nullopt;
      uint8_t op = static_cast<uint8_t>(buf_[0]) & 0x0f;
      std::size_t len = static_cast<uint8_t>(buf_[1]) & 0x7f, hdr = 2;
      if (len == 126) {
        while (buf_.size() < 4)
          if (!fill()) return std::nullopt;
        len = (static_cast<uint8_t>(buf_[2]) << 8) | static_cast<uint8_t>(buf_[3]);
        hdr = 4;
      } else if (len == 127) {
        while (buf_.size() < 10)
          if (!fill()) return std::nullopt;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<uint8_t>(buf_[static_cast<std::size_t>(i)]);
        hdr = 10;
      }
      while (buf_.size() < hdr + len)
        if (!fill()) return std::nullopt;
      std::string payload = buf_.substr(hdr, len);
      buf_.erase(0, hdr + len);
      if (op == 8) return std::nullopt;
      if (op == 1) return payload;
    }
  }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

std::string sid_of(const std::string& open_packet) {
  return Json::parse(open_packet.substr(1))["sid"].get<std::string>();
}

// Joins the default namespace over raw polling; returns the engine sid.
std::string raw_polling_join(int port) {
  RawPeer p(port);
  auto open = p.request("GET", "/socket.io/?EIO=4&transport=polling");
  EXPECT_EQ(open.status, 200);
  std::string sid = sid_of(open.body);
  EXPECT_EQ(p.request("POST", "/socket.io/?EIO=4&transport=polling&sid=" + sid, "40").body, "ok");
  auto joined = p.request("GET", "/socket.io/?EIO=4&transport=polling&sid=" + sid);
  EXPECT_EQ(joined.body.substr(0, 2), "40");
  return sid;
}

TEST_F(ServerTest, MalformedOversizedAndAbruptPeersLoseOnlyTheirOwnConnection) {
  ServerOptions o;
  o.max_payload = 4096;
  Recorder rec;
  Server server(o);
  rec.attach(server);
  server.start();
  int port = server.port();
  const std::string poll = "/socket.io/?EIO=4&transport=polling";

  struct PollCase {
    const char* name;
    std::string body;
    int status;
    const char* reason;
  };
  const std::vector<PollCase> poll_cases = {
      {"bad Engine.IO type", "9hello", 400, "parse error"},
      // Socket.IO faults are found after the body was taken ("ok").
      {"bad Socket.IO packet", "42[\"echo\",", 200, "parse error"},
      {"event without a name", "42[1.5]", 200, "parse error"},
      {"reserved event name", "42[\"disconnect\"]", 200, "parse error"},
      {"JSON nested too deep", "42[\"echo\"," + std::string(2000, '[') + std::string(2000, ']') + "]", 200,
       "parse error"},
      {"oversized body", "42[\"echo\",\"" + std::string(5000, 'x') + "\"]", 413, "transport error"},
  };
  for (const auto& c : poll_cases) {
    SCOPED_TRACE(c.name);
    std::string sid = raw_polling_join(port);
    ASSERT_TRUE(rec.inbox.wait_kind("connect"));
    RawPeer p(port);
    EXPECT_EQ(p.request("POST", poll + "&sid=" + sid, c.body).status, c.status);
    auto d = rec.inbox.wait_kind("disconnect");
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["reason"], c.reason);
    RawPeer again(port);
    EXPECT_EQ(again.request("GET", poll + "&sid=" + sid).status, 400) << "the session outlived the fault";
  }

  struct WsCase {
    const char* name;
    std::string frame;  // empty: close the socket abruptly
    const char* reason;
  };
  const std::vector<WsCase> ws_cases = {
      {"bad Socket.IO packet", "42{not json", "parse error"},
      {"bad Engine.IO type", "x", "parse error"},
      {"oversized message", "42[\"echo\",\"" + std::string(5000, 'y') + "\"]", "transport error"},
      {"abrupt disconnect", "", "transport close"},
  };
  for (const auto& c : ws_cases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_unique<RawPeer>(port);
    ASSERT_EQ(p->upgrade("EIO=4&transport=websocket"), "HTTP/1.1 101 Switching Protocols");
    auto open = p->read_frame();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->substr(0, 1), "0");
    p->send_frame("40");
    auto joined = p->read_frame();
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->substr(0, 2), "40");
    ASSERT_TRUE(rec.inbox.wait_kind("connect"));
    if (c.frame.empty()) {
      p.reset();
    } else {
      p->send_frame(c.frame);
      EXPECT_FALSE(p->read_frame()) << "the server kept the connection";
    }
    auto d = rec.inbox.wait_kind("disconnect");
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["reason"], c.reason);
  }

  struct RefusalCase {
    const char* name;
    std::string target;
    int status;
  };
  const std::vector<RefusalCase> refusals = {
      {"unknown session", poll + "&sid=nope", 400},
      {"old protocol", "/socket.io/?EIO=3&transport=polling", 400},
      {"unknown transport", "/socket.io/?EIO=4&transport=carrier-pigeon", 400},
      {"other path", "/elsewhere/?EIO=4&transport=polling", 404},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    RawPeer p(port);
    EXPECT_EQ(p.request("GET", r.target).status, r.status);
  }

  // The server still serves a well-behaved client.
  auto client = npm_client(port);
  client->wait_type("connect");
  client->send({{"op", "emit"}, {"event", "echo"}, {"data", "still here"}, {"ack", true}});
  EXPECT_EQ(client->wait_type("ack")["reply"], (Json{{"got", "still here"}}));
}

TEST_F(ServerTest, SilentClientsEndWithAPingTimeoutAndLateJoinersAreClosed) {
  ServerOptions o;
  o.ping_interval = 150ms;
  o.ping_timeout = 150ms;
  o.connect_timeout = 300ms;
  Recorder rec;
  Server server(o);
  rec.attach(server);
  server.start();
  std::string sid = raw_polling_join(server.port());
  ASSERT_TRUE(rec.inbox.wait_kind("connect"));
  auto d = rec.inbox.wait_kind("disconnect", 5s);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["reason"], "ping timeout");

  // A client that opens the engine but never joins the namespace is closed.
  RawPeer p(server.port());
  auto open = p.request("GET", "/socket.io/?EIO=4&transport=polling");
  std::string never = sid_of(open.body);
  std::this_thread::sleep_for(800ms);
  RawPeer q(server.port());
  EXPECT_EQ(q.request("GET", "/socket.io/?EIO=4&transport=polling&sid=" + never).status, 400);
}

TEST_F(ServerTest, OurClientAgainstOurServerWithSendsFromManyThreads) {
  for (auto transports : std::vector<std::vector<Transport>>{{Transport::websocket},
                                                             {Transport::polling, Transport::websocket},
                                                             {Transport::polling}}) {
    SCOPED_TRACE(transport_name(transports.front()));
    ServerOptions so;
    so.ping_interval = 200ms;  // pings interleave with the traffic below
    so.ping_timeout = 2000ms;
    Server server(so);
    std::atomic<int> received{0};
    std::mutex seen_mu;
    std::map<int, int> next_per_thread;
    std::atomic<int> out_of_order{0};
    Inbox server_inbox;
    server.on_connect([&](const std::string& id, const Json& auth) {
      server_inbox.push({{"kind", "connect"}, {"id", id}, {"auth", auth}});
    });
    server.on_disconnect([&](const std::string& id, const std::string& reason) {
      server_inbox.push({{"kind", "disconnect"}, {"id", id}, {"reason", reason}});
    });
    server.on("count", [&](const std::string&, const Json& d, const Ack&) {
      std::lock_guard lk(seen_mu);
      int t = d["t"], n = d["n"];
      if (next_per_thread[t] != n) ++out_of_order;
      next_per_thread[t] = n + 1;
      ++received;
    });
    server.on("sum", [](const std::string&, const Json& d, const Ack& ack) { ack(d[0].get<int>() + d[1].get<int>()); });
    server.start();

    ClientOptions co;
    co.url = "ws://127.0.0.1:" + std::to_string(server.port());
    co.transports = transports;
    co.auth = [] { return Json{{"token", "ours"}}; };
    co.reconnection_delay = 100ms;
    co.reconnection_delay_max = 200ms;
    Inbox client_inbox;
    std::atomic<int> pushes{0};
    Client client(co);
    client.on("push", [&](const Json&, const Ack&) { ++pushes; });
    client.on("ask", [](const Json& d, const Ack& ack) { ack(Json{{"twice", d.get<int>() * 2}}); });
    client.on_disconnect([&](const std::string& r) { client_inbox.push({{"kind", "disconnect"}, {"reason", r}}); });
    client.on_connect([&] { client_inbox.push({{"kind", "connect"}}); });
    client.connect();
    auto c = server_inbox.wait_kind("connect");
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)["auth"]["token"], "ours");
    std::string id = (*c)["id"];

    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) {
      pool.emplace_back([&, t] {
        for (int n = 0; n < 200; ++n) client.emit("count", Json{{"t", t}, {"n", n}});
      });
      pool.emplace_back([&] {
        for (int n = 0; n < 100; ++n) server.broadcast("push", n);
      });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(client.call("sum", Json::array({20, 22}), 10s), Json(42));
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         (received < 800 || pushes < 400) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(received, 800);
    EXPECT_EQ(pushes, 400);
    EXPECT_EQ(out_of_order, 0);

    Inbox replies;
    server.emit(id, "ask", 21, 5s, [&](bool ok, const Json& r) { replies.push({{"kind", "r"}, {"ok", ok}, {"r", r}}); });
    auto r = replies.wait_kind("r");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["r"], (Json{{"twice", 42}}));

    // The server drops the client; it comes back by itself.
    ASSERT_TRUE(client_inbox.wait_kind("connect"));
    server.disconnect(id);
    auto d = client_inbox.wait_kind("disconnect");
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)["reason"], "io server disconnect");
    auto sd = server_inbox.wait_kind("disconnect");
    ASSERT_TRUE(sd);
    EXPECT_EQ((*sd)["reason"], "server namespace disconnect");
    ASSERT_TRUE(client_inbox.wait_kind("connect"));
    ASSERT_TRUE(server_inbox.wait_kind("connect"));

    // Stopping the server with a client connected ends its link cleanly.
    server.stop();
    EXPECT_FALSE(server.running());
    ASSERT_TRUE(client_inbox.wait_kind("disconnect"));
    server.emit(id, "ignored", 1);  // after stop: dropped
  }
}

// A connected TCP socket to 127.0.0.1:port, or -1.
int tcp_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

TEST_F(ServerTest, OutOfDescriptorsTheAcceptsBackOffAndResumeOnceThereAreSome) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::time_point> failures;
  ServerOptions o;
  o.on_accept_error = [&](const std::string&, std::chrono::milliseconds) {
    std::lock_guard lk(mu);
    failures.push_back(std::chrono::steady_clock::now());
    cv.notify_all();
  };
  Server s(o);
  s.start();

  // The descriptor table filled up to a lowered limit; the connection made
  // before is then pending, and every accept fails.
  int used = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++used;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(used + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  int pending = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(pending, 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(pending)) >= 0;) filler.push_back(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(s.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool linked = ::connect(pending, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;

  bool waited = false;
  std::chrono::steady_clock::duration spread{};
  {
    std::unique_lock lk(mu);
    waited = cv.wait_for(lk, 60s, [&] { return failures.size() >= 5; });
    if (waited) spread = failures[4] - failures[0];
  }
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(linked);
  ASSERT_TRUE(waited) << "accepting never failed";
  // Waits of 10, 20, 40 and 80 ms at least between the failures: no spin.
  EXPECT_GE(spread, 150ms);

  // With descriptors back, the pending connection is served.
  const std::string get = "GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(pending, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  char buf[64] = {};
  timeval tv{30, 0};
  ::setsockopt(pending, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const ssize_t n = ::recv(pending, buf, sizeof buf - 1, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
  ::close(pending);
}

TEST_F(ServerTest, UnjoinedConnectionsAreBoundedOldestFirst) {
  ServerOptions o;
  o.max_unjoined = 4;
  o.admit = [](const Handshake& h) { return !h.auth || h.auth->value("token", "") == "ours"; };
  Server s(o);
  Recorder rec;
  rec.attach(s);
  s.start();
  auto joined = npm_client(s.port(), {{"auth", {{"token", "ours"}}}, {"transports", {"websocket"}}});
  ASSERT_EQ(joined->wait_type("connect").value("type", ""), "connect");

  std::vector<int> idle;
  for (int i = 0; i < 7; ++i) {
    idle.push_back(tcp_to(s.port()));
    ASSERT_GE(idle.back(), 0);
  }
  // The three oldest are closed; reading them ends.
  for (int i = 0; i < 3; ++i) {
    timeval tv{30, 0};
    ::setsockopt(idle[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    EXPECT_EQ(::recv(idle[i], &c, 1, 0), 0) << i;
  }
  // The four newest stay open, and the joined client was never counted.
  for (int i = 3; i < 7; ++i) {
    char c;
    EXPECT_EQ(::recv(idle[i], &c, 1, MSG_DONTWAIT), -1) << i;
    EXPECT_EQ(errno, EAGAIN) << i;
  }
  joined->send({{"op", "emit"}, {"event", "echo"}, {"data", "still here"}});
  EXPECT_TRUE(rec.inbox.wait_kind("echo"));
  for (int fd : idle) ::close(fd);
}

// Everything a connection sends until the server closes it (or 10 s pass).
std::string read_to_end(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

// Connections the server turns away or pushes out hold no descriptor: a
// refused request is answered and closed, and an unjoined WebSocket pushed
// out by newer ones ends without a close handshake to wait for.
TEST_F(ServerTest, RefusedAndPushedOutConnectionsEndAtOnce) {
  ServerOptions o;
  o.max_unjoined = 2;
  o.admit = [](const Handshake& h) { return !h.origin || *h.origin != "http://evil.example"; };
  Server s(o);
  s.start();

  const int refused = tcp_to(s.port());
  const std::string get =
      "GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n\r\n";
  ASSERT_EQ(::send(refused, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(read_to_end(refused).starts_with("HTTP/1.1 403")) << "answered, then closed";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  ::close(refused);

  const std::string upgrade =
      "GET /socket.io/?EIO=4&transport=websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  auto open_ws = [&] {
    const int fd = tcp_to(s.port());
    EXPECT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), static_cast<ssize_t>(upgrade.size()));
    // The answer and the open packet.
    std::string got;
    char buf[4096];
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (got.find("\"sid\"") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
    return fd;
  };
  const int oldest = open_ws();
  const int second = open_ws();
  const int third = open_ws();  // over the limit: the oldest goes
  const auto pushed = std::chrono::steady_clock::now();
  // No close frame (0x88) comes first: the socket simply ends.
  EXPECT_EQ(read_to_end(oldest), "");
  EXPECT_LT(std::chrono::steady_clock::now() - pushed, std::chrono::seconds(5));
  char c;
  EXPECT_EQ(::recv(second, &c, 1, MSG_DONTWAIT), -1);
  for (int fd : {oldest, second, third}) ::close(fd);
}

TEST_F(ServerTest, StartFailsWhenThePortIsTaken) {
  Server first({});
  first.start();
  ServerOptions o;
  o.port = first.port();
  Server second(o);
  EXPECT_THROW(second.start(), std::runtime_error);
  EXPECT_FALSE(second.running());
}

}  // namespace
}  // namespace kestrove::socketio
