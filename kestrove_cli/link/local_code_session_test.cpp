// ctest-label: link.local
// The loopback Code host against the stock npm socket.io-client 4.8 (the
// page) over both transports: the token and origin admission, the greeting,
// the history kept for late clients, inbound events and approvals, and the
// port and token files.
#include "kestrove_cli/link/local_code_session.hpp"
#include "kestrove_cli/link/link_test_support.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/desktop_origin.hpp"
#include "common/socketio/test_peer.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::link {
namespace {

using namespace std::chrono_literals;
using socketio::testing::Inbox;
using socketio::testing::NodePeer;
using testing_support::wait_until;

const std::string PAGE_ORIGIN(common::DESKTOP_PAGE_ORIGIN);

class LocalHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(socketio::testing::peers_installed()) << "run `npm ci` in tests/peers (scripts/install-deps does)";
    folder_ = testing::make_dir("garden").string();
  }

  LocalCodeSessionOptions options(int port = 0) {
    LocalCodeSessionOptions o;
    o.cwd = folder_;
    o.title = "garden";
    o.model = "qwen2.5-7b";
    o.mode = "auto";
    o.port = port;
    return o;
  }

  // A page: the npm client with the token and the desktop page's origin
  // unless told otherwise.
  std::unique_ptr<NodePeer> page(const LocalCodeSession& host, Json extra = Json::object()) {
    Json opts{{"url", "http://127.0.0.1:" + std::to_string(host.port())},
              {"auth", {{"token", read_host_token().value_or("")}}},
              {"extraHeaders", {{"Origin", PAGE_ORIGIN}}}};
    for (auto& [k, v] : extra.items()) opts[k] = v;
    return std::make_unique<NodePeer>("sio_client.js", opts);
  }

  static Json first_outcome(NodePeer& p) {
    return p.wait_for([](const Json& j) {
      const std::string t = j.value("type", "");
      return t == "connect" || t == "connect_error" || t == "disconnect";
    });
  }
  static Json event(NodePeer& p, const std::string& name) {
    return p.wait_for([&](const Json& j) { return j.value("type", "") == "event" && j["event"] == name; })["args"][0];
  }
  static Json activity(NodePeer& p, const std::string& kind) {
    return p.wait_for([&](const Json& j) {
      return j.value("type", "") == "event" && j["event"] == "code.activity" && j["args"][0]["kind"] == kind;
    })["args"][0];
  }

  std::string folder_;
};

TEST_F(LocalHostTest, ChosenPortIsAnnouncedAndWithdrawnAndTheTokenFileIsPrivate) {
  const auto port_file = port_file_path();
  const auto token_file = token_file_path();
  {
    LocalCodeSession host(options());
    host.connect();
    ASSERT_GT(host.port(), 0);
    // Exactly the decimal port: no sign, no blank, no line end.
    EXPECT_EQ(testing::read_text(port_file), std::to_string(host.port()));

    struct stat st {};
    ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto token = read_host_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);

    // The port is the one the listener holds: something answers there.
    httplib::Client c("127.0.0.1", host.port());
    auto r = c.Get("/socket.io/?EIO=4&transport=polling");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    host.close();
    EXPECT_FALSE(std::filesystem::exists(port_file));
    EXPECT_FALSE(std::filesystem::exists(token_file));
    EXPECT_FALSE(host.running());
  }

  // A host on a fixed port neither writes nor removes the port file, and
  // uses (and leaves) the token another host wrote.
  testing::write_text(port_file, "4321");
  {
    LocalCodeSession chooser(options());
    chooser.connect();
    const int taken = chooser.port();
    chooser.close();  // frees the port and removes the files again
    testing::write_text(port_file, "4321");
    const std::string again = ensure_host_token();
    LocalCodeSession fixed(options(taken));
    fixed.connect();
    EXPECT_EQ(fixed.port(), taken);
    EXPECT_EQ(testing::read_text(port_file), "4321");
    auto p = page(fixed);
    EXPECT_EQ(first_outcome(*p)["type"], "connect");
    fixed.close();
    EXPECT_EQ(testing::read_text(port_file), "4321");
    EXPECT_EQ(read_host_token(), again);
  }
}

TEST_F(LocalHostTest, TokenFileIsSharedByRacingHostsAndReplacedWhenNotPrivate) {
  std::vector<std::future<std::string>> all;
  for (int i = 0; i < 8; ++i) all.push_back(std::async(std::launch::async, [] { return ensure_host_token(); }));
  std::set<std::string> seen;
  for (auto& f : all) seen.insert(f.get());
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(read_host_token(), *seen.begin());

  // A file others can read is no secret: it is not used, and a new one
  // takes its place.
  ASSERT_EQ(::chmod(token_file_path().c_str(), 0644), 0);
  EXPECT_FALSE(read_host_token());
  const std::string fresh = ensure_host_token();
  EXPECT_NE(fresh, *seen.begin());
  EXPECT_EQ(read_host_token(), fresh);

  testing::write_text(token_file_path(), "not a token");
  ::chmod(token_file_path().c_str(), 0600);
  EXPECT_FALSE(read_host_token());
  EXPECT_EQ(ensure_host_token().size(), 64u);
}

TEST_F(LocalHostTest, PagesWithTheTokenAreGreetedOverBothTransports) {
  LocalCodeSession host(options());
  host.connect();
  for (Json transports : {Json(nullptr), Json::array({"websocket"})}) {
    SCOPED_TRACE(transports.dump());
    Json extra = Json::object();
    if (!transports.is_null()) extra["transports"] = transports;
    auto p = page(host, extra);
    EXPECT_EQ(first_outcome(*p)["type"], "connect");
    const Json hello = event(*p, "code.session.update");
    EXPECT_EQ(hello["session_id"], host.session_id());
    EXPECT_EQ(hello["session_id"].get<std::string>().size(), 12u);
    EXPECT_EQ(hello["title"], "garden");
    EXPECT_EQ(hello["status"], "working");
    EXPECT_EQ(hello["model"], "qwen2.5-7b");
    EXPECT_EQ(hello["mode"], "auto");
    EXPECT_EQ(hello["offline"], true);
    EXPECT_EQ(hello["repo"], "garden");
    EXPECT_EQ(hello["branch"], "");
    if (transports.is_null()) {
      EXPECT_EQ(p->wait_type("upgrade")["transport"], "websocket");
    }
    // Empty history: no history event follows the greeting.
    host.activity("text", Json{{"text", "hi"}});
    EXPECT_EQ(activity(*p, "text")["payload"]["text"], "hi");
    EXPECT_TRUE(p->pending("event").empty()) << p->pending("event").front().dump();
  }
}

TEST_F(LocalHostTest, ClientsWithoutTheTokenOrFromAForeignOriginAreRefused) {
  LocalCodeSession host(options());
  host.connect();
  struct Case {
    const char* name;
    Json auth;
    std::optional<std::string> origin;
    Json transports;
    const char* expect;  // "connect" or the connect_error message
  };
  const std::vector<Case> cases = {
      {"no token", Json::object(), PAGE_ORIGIN, nullptr, "Not authorized"},
      {"wrong token", Json{{"token", std::string(64, 'a')}}, PAGE_ORIGIN, nullptr, "Not authorized"},
      {"token of another type", Json{{"token", 7}}, PAGE_ORIGIN, Json::array({"websocket"}), "Not authorized"},
      {"foreign origin, polling", Json(), "http://evil.example", nullptr, "xhr poll error"},
      {"foreign origin, websocket", Json(), "http://evil.example", Json::array({"websocket"}), "websocket error"},
      {"no origin (a local program)", Json(), std::nullopt, Json::array({"websocket"}), "connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json extra{{"extraHeaders", Json::object()}};
    if (c.origin) extra["extraHeaders"]["Origin"] = *c.origin;
    if (!c.auth.is_null()) extra["auth"] = c.auth;
    if (!c.transports.is_null()) extra["transports"] = c.transports;
    auto p = page(host, extra);
    const Json first = first_outcome(*p);
    if (std::string(c.expect) == "connect") {
      EXPECT_EQ(first["type"], "connect");
      EXPECT_EQ(event(*p, "code.session.update")["offline"], true);
    } else {
      EXPECT_EQ(first["type"], "connect_error");
      EXPECT_EQ(first["message"], c.expect);
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(p->pending("event").empty()) << "a refused client heard something";
    }
  }

  // By hand: an admitted polling session whose later poll or post comes
  // from a foreign page is refused; the session's own page goes on.
  httplib::Client c("127.0.0.1", host.port());
  httplib::Headers page_headers{{"Origin", PAGE_ORIGIN}};
  auto open = c.Get("/socket.io/?EIO=4&transport=polling", page_headers);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->status, 200);
  const std::string sid = Json::parse(open->body.substr(1))["sid"];
  const std::string q = "/socket.io/?EIO=4&transport=polling&sid=" + sid;
  httplib::Headers foreign{{"Origin", "http://evil.example"}};
  auto stolen_post = c.Post(q, foreign, "40{\"token\":\"" + *read_host_token() + "\"}", "text/plain");
  ASSERT_TRUE(stolen_post);
  EXPECT_EQ(stolen_post->status, 403);
  auto post = c.Post(q, page_headers, "40{\"token\":\"" + *read_host_token() + "\"}", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  auto stolen_poll = c.Get(q, foreign);
  ASSERT_TRUE(stolen_poll);
  EXPECT_EQ(stolen_poll->status, 403);
  auto poll = c.Get(q, page_headers);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->status, 200);
  EXPECT_NE(poll->body.find("40{\"sid\""), std::string::npos) << poll->body;
  EXPECT_NE(poll->body.find("\"offline\":true"), std::string::npos) << poll->body;
}

TEST(LoopbackHost, OnlyNamesOfThisMachinesLoopback) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},          {"127.0.0.1:8123", true},    {"127.1.2.3:80", true},
      {"localhost", true},          {"LocalHost:9000", true},    {"[::1]:8123", true},
      {"[::1]", true},              {"evil.example", false},     {"evil.example:8123", false},
      {"127.0.0.1.evil.example", false}, {"localhost.evil.example", false}, {"128.0.0.1", false},
      {"127.0.0.256", false},       {"127.0.0", false},          {"[::2]:80", false},
      {"127.0.0.1:", false},        {"127.0.0.1:80x", false},    {"", false},
      {"[::1]x", false},            {"0.0.0.0", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(is_loopback_host(host), ok) << host;
}

TEST_F(LocalHostTest, RequestsNamingAnotherHostAreRefused) {
  LocalCodeSession host(options());
  host.connect();
  const std::string port = std::to_string(host.port());
  httplib::Client c("127.0.0.1", host.port());
  const std::vector<std::pair<std::string, int>> cases = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200}, {"[::1]:" + port, 200},
      {"rebind.evil.example:" + port, 403}, {"127.0.0.1.nip.example:" + port, 403}};
  for (const auto& [name, status] : cases) {
    auto r = c.Get("/socket.io/?EIO=4&transport=polling", {{"Host", name}, {"Origin", PAGE_ORIGIN}});
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, status) << name;
  }
  // Two Host headers, the first of them loopback: malformed, whatever the
  // order.
  for (const std::string& hosts : {"Host: 127.0.0.1:" + port + "\r\nHost: rebind.evil.example:" + port,
                                  "Host: rebind.evil.example:" + port + "\r\nHost: 127.0.0.1:" + port,
                                  "Host: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port}) {
    SCOPED_TRACE(hosts);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(host.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string get = "GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\n" + hosts + "\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[32] = {};
    ASSERT_GT(::recv(fd, buf, sizeof buf - 1, 0), 12);
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 400");
    ::close(fd);
  }
}

// The status line's first 12 bytes ("HTTP/1.1 200") of a polling handshake
// sent by hand with the given header lines (a client library would merge
// or refuse repeated headers).
std::string raw_handshake_status(int port, const std::string& headers) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "no connection";
  }
  const std::string get = "GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\n" + headers + "\r\n\r\n";
  std::string status;
  if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size())) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[32] = {};
    const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    if (n >= 12) status.assign(buf, 12);
  }
  ::close(fd);
  return status;
}

TEST_F(LocalHostTest, RequestsNamingTwoOriginsAreRefused) {
  LocalCodeSession host(options());
  host.connect();
  const std::string h = "Host: 127.0.0.1:" + std::to_string(host.port()) + "\r\n";
  const std::string app = std::string("Origin: ") + PAGE_ORIGIN;
  const std::string evil = "Origin: http://evil.example";
  struct Case {
    std::string headers;
    const char* status;
  };
  for (const Case& c : {Case{h + app, "HTTP/1.1 200"},    // the control: the page alone is let in
                        Case{h + evil, "HTTP/1.1 403"},   // and a foreign page alone is not
                        Case{h + app + "\r\n" + evil, "HTTP/1.1 400"},
                        Case{h + evil + "\r\n" + app, "HTTP/1.1 400"},
                        Case{h + app + "\r\n" + app, "HTTP/1.1 400"}}) {
    SCOPED_TRACE(c.headers);
    EXPECT_EQ(raw_handshake_status(host.port(), c.headers), c.status);
  }
}

TEST_F(LocalHostTest, ConnectionsWithoutTheTokenAreBoundedOldestFirst) {
  LocalCodeSession host(options());
  host.connect();
  // The page holds one WebSocket that presented the token. A polling page
  // opens a fresh connection per request, and one whose request is still
  // on its way when the flood starts is as unknown as the flood and oldest.
  const Json ws{{"transports", {"websocket"}}};
  auto p = page(host, ws);
  ASSERT_EQ(first_outcome(*p)["type"], "connect");
  event(*p, "code.session.update");

  // Idle connections that never present the token: beyond 32 the oldest go.
  constexpr int N = static_cast<int>(LOCAL_MAX_UNJOINED) + 8;
  std::vector<int> idle;
  for (int i = 0; i < N; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(host.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  std::size_t closed = 0;
  for (int i = 0; i < 8; ++i) {
    timeval tv{30, 0};
    ::setsockopt(idle[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    if (::recv(idle[i], &c, 1, 0) == 0) ++closed;
  }
  EXPECT_EQ(closed, 8u);
  // The newest stay.
  for (int i = 8; i < N; ++i) {
    char c;
    EXPECT_EQ(::recv(idle[i], &c, 1, MSG_DONTWAIT), -1) << i;
  }
  // The page that presented the token is untouched, and a new one gets in.
  host.activity("status", Json{{"msg", "still here"}});
  EXPECT_EQ(activity(*p, "status")["payload"]["msg"], "still here");
  auto late = page(host, ws);
  EXPECT_EQ(first_outcome(*late)["type"], "connect");
  for (int fd : idle) ::close(fd);
}

// A tokenless polling handshake on a fresh or a kept-alive connection, as
// a page's <img> tags or a script send them; returns the socket (or -1) once
// the answer has come (or did not).
int tokenless_handshake(int port, int fd = -1) {
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  const std::string get = "GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\nConnection: keep-alive\r\n\r\n";
  if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  char buf[2048];
  while (got.find("pingTimeout") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return fd;
}

// Sessions that never present the token, opened without pause for as long
// as the page tries: some over a fresh connection each (kept open after),
// some again and again over one kept-alive connection.
class TokenlessFlood {
 public:
  explicit TokenlessFlood(int port) {
    for (int t = 0; t < 4; ++t)
      threads_.emplace_back([this, port, kept_alive = t % 2 == 0] {
        std::deque<int> open;
        int fd = -1;
        while (!stop_) {
          if (kept_alive) {
            fd = tokenless_handshake(port, fd);
          } else if (const int f = tokenless_handshake(port); f >= 0) {
            open.push_back(f);
            if (open.size() > 16) {
              ::close(open.front());
              open.pop_front();
            }
          }
          ++sent_;
        }
        if (fd >= 0) ::close(fd);
        for (int f : open) ::close(f);
      });
  }
  ~TokenlessFlood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  long sent() const { return sent_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::vector<std::thread> threads_;
};

TEST_F(LocalHostTest, APageWithTheTokenGetsInDuringATokenlessHandshakeFlood) {
  LocalCodeSession host(options());
  host.connect();
  // The room for tokenless sessions filled first, as 32 <img> tags do.
  std::vector<int> filled;
  for (std::size_t i = 0; i < LOCAL_MAX_UNJOINED; ++i) filled.push_back(tokenless_handshake(host.port()));
  for (int fd : filled) ASSERT_GE(fd, 0);

  TokenlessFlood flood(host.port());
  for (Json transports : {Json(nullptr), Json::array({"websocket"})}) {
    SCOPED_TRACE(transports.dump());
    for (int attempt = 0; attempt < 3; ++attempt) {
      Json extra = Json::object();
      if (!transports.is_null()) extra["transports"] = transports;
      auto p = page(host, extra);
      const Json first = first_outcome(*p);
      ASSERT_EQ(first["type"], "connect") << first.dump() << " after " << flood.sent() << " tokenless sessions";
      EXPECT_EQ(event(*p, "code.session.update")["offline"], true);
    }
  }
  EXPECT_GT(flood.sent(), 0);
  for (int fd : filled) ::close(fd);
}

TEST_F(LocalHostTest, ATokenlessSessionIsClosedWithinSeconds) {
  LocalCodeSession host(options());
  host.connect();
  httplib::Client c("127.0.0.1", host.port());
  c.set_read_timeout(60, 0);
  auto open = c.Get("/socket.io/?EIO=4&transport=polling");
  ASSERT_TRUE(open);
  const std::string sid = Json::parse(open->body.substr(1))["sid"];
  // Its poll waits until the session ends: well before the 45 s a joining
  // client is given elsewhere.
  const auto asked = std::chrono::steady_clock::now();
  auto poll = c.Get("/socket.io/?EIO=4&transport=polling&sid=" + sid);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
  auto again = c.Get("/socket.io/?EIO=4&transport=polling&sid=" + sid);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
}

TEST_F(LocalHostTest, AllowedOriginsComeFromTheUsersSettings) {
  EXPECT_EQ(allowed_page_origins(), std::vector<std::string>{PAGE_ORIGIN});
  const auto settings = testing::home() / ".kestrove" / "settings.json";
  for (const char* bad : {R"({"code_host_origins": []})", R"({"code_host_origins": ["a", 1]})",
                          R"({"code_host_origins": "http://localhost:5173"})", "{broken"}) {
    testing::write_text(settings, bad);
    EXPECT_EQ(allowed_page_origins(), std::vector<std::string>{PAGE_ORIGIN}) << bad;
  }
  // A project cannot widen the list.
  testing::write_text(std::filesystem::path(folder_) / ".kestrove" / "settings.json",
                      R"({"code_host_origins": ["http://evil.example"]})");
  testing::write_text(settings, R"({"code_host_origins": ["http://localhost:5173"]})");
  EXPECT_EQ(allowed_page_origins(), std::vector<std::string>{"http://localhost:5173"});

  LocalCodeSession host(options());
  host.connect();
  for (const auto& [origin, admitted] : std::vector<std::pair<std::string, bool>>{
           {"http://localhost:5173", true}, {PAGE_ORIGIN, false}, {"http://evil.example", false}}) {
    SCOPED_TRACE(origin);
    auto p = page(host, {{"extraHeaders", {{"Origin", origin}}}, {"transports", {"websocket"}}});
    EXPECT_EQ(first_outcome(*p)["type"], admitted ? "connect" : "connect_error");
  }
}

TEST_F(LocalHostTest, LateClientsReceiveTheKeptHistory) {
  LocalCodeSession host(options());
  host.connect();
  SessionUpdate needs;
  needs.status = "needs_input";
  host.update(needs);
  host.message("user", "plant tomatoes", Json::array());
  host.activity("tool_call", Json{{"name", "read_file"}, {"detail", "beds.txt"}});
  host.activity("tool_result", Json{{"summary", "3 lines"}, {"extra_lines", 0}, {"is_error", false}});
  // Never kept.
  for (const char* kind : {"text", "status", "done", "approval_request", "download_progress"})
    host.activity(kind, Json::object());
  SessionUpdate blank;
  blank.status = "";
  host.update(blank);  // an empty status keeps the current one

  auto p = page(host);
  const Json hello = event(*p, "code.session.update");
  EXPECT_EQ(hello["status"], "needs_input");
  const Json hist = event(*p, "code.session.history");
  EXPECT_EQ(hist["session_id"], host.session_id());
  ASSERT_EQ(hist["items"].size(), 3u);
  EXPECT_EQ(hist["items"][0], (Json{{"kind", "message"}, {"payload", {{"role", "user"}, {"content", "plant tomatoes"}}}}));
  EXPECT_EQ(hist["items"][1]["kind"], "tool_call");
  EXPECT_EQ(hist["items"][2]["kind"], "tool_result");

  // history() replaces what was kept; a later client gets exactly those
  // items plus what was kept since.
  const Json items = Json::array({Json{{"kind", "message"}, {"payload", {{"role", "assistant"}, {"content", "done"}}}}});
  host.history(items);
  EXPECT_EQ(event(*p, "code.session.history")["items"], items);
  host.message("user", "and basil", Json::array({Json{{"name", "a.png"}}}));
  auto late = page(host);
  const Json later = event(*late, "code.session.history")["items"];
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0], items[0]);
  EXPECT_EQ(later[1]["payload"]["attachments"][0]["name"], "a.png");

  // The 2001st kept entry drops the oldest.
  for (int i = 0; i < 2001; ++i) host.activity("tool_call", Json{{"name", "n" + std::to_string(i)}});
  const Json kept = host.history_snapshot();
  ASSERT_EQ(kept.size(), LOCAL_HISTORY_LIMIT);
  EXPECT_EQ(kept.front()["payload"]["name"], "n1");
  EXPECT_EQ(kept.back()["payload"]["name"], "n2000");
}

TEST_F(LocalHostTest, InboundEventsReachTheHostWhateverSessionTheyName) {
  LocalCodeSession host(options());
  Inbox inbox;
  host.on_prompt([&](const std::string& text, const Json& att, std::optional<std::int64_t> edit) {
    inbox.push({{"kind", "prompt"}, {"text", text}, {"att", att}, {"edit", edit ? Json(*edit) : Json()}});
  });
  host.on_stop([&] { inbox.push({{"kind", "stop"}}); });
  host.on_create_pr([&] { inbox.push({{"kind", "pr"}}); });
  host.on_config([&](const std::optional<std::string>& model, const std::optional<std::string>& effort,
                     const std::optional<std::string>& mode) {
    inbox.push({{"kind", "config"}, {"model", model ? Json(*model) : Json()},
                {"effort", effort ? Json(*effort) : Json()}, {"mode", mode ? Json(*mode) : Json()}});
  });
  std::atomic<int> connected{0};
  host.on_connected([&] { ++connected; });
  host.connect();
  auto p = page(host);
  event(*p, "code.session.update");
  EXPECT_TRUE(wait_until([&] { return connected == 1; }));
  auto emit = [&](const std::string& name, const Json& data) {
    p->send({{"op", "emit"}, {"event", name}, {"data", data}});
  };

  emit("code.prompt", {{"session_id", "someone-else"}, {"text", "weed the beds"}, {"edit_index", 2}});
  auto got = inbox.wait_kind("prompt");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["text"], "weed the beds");
  EXPECT_EQ((*got)["edit"], 2);
  emit("code.prompt", {{"text", ""}});  // nothing to do: not passed on
  emit("code.prompt", {{"attachments", Json::array({{{"name", "x"}}})}, {"edit_index", "3"}});
  got = inbox.wait_kind("prompt");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["text"], "");
  EXPECT_TRUE((*got)["edit"].is_null());

  emit("code.stop", {{"session_id", "other"}});
  EXPECT_TRUE(inbox.wait_kind("stop"));
  emit("code.create_pr", nullptr);
  EXPECT_TRUE(inbox.wait_kind("pr"));
  emit("code.config", {{"model", "qwen2.5-3b"}, {"effort", "high"}, {"mode", "plan"}});
  got = inbox.wait_kind("config");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["model"], "qwen2.5-3b");
  EXPECT_EQ((*got)["mode"], "plan");
  // A mode outside the five is dropped with a notice; the rest still applies.
  emit("code.config", {{"model", "qwen2.5-3b"}, {"mode", "yolo"}});
  got = inbox.wait_kind("config");
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)["mode"].is_null());
  EXPECT_EQ(activity(*p, "status")["payload"]["msg"], "Ignored unknown permission mode: yolo");
  EXPECT_EQ(inbox.count("prompt"), 0u);
}

TEST_F(LocalHostTest, ApprovalsAreAnsweredByThePageAndDeniedWhenNotServing) {
  LocalCodeSession idle(options());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(idle.await_approval("run_command", "ls"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  LocalCodeSession host(options());
  host.connect();
  auto p = page(host);
  event(*p, "code.session.update");
  for (const Json& allow : {Json(true), Json("true"), Json(false)}) {
    SCOPED_TRACE(allow.dump());
    auto answer = std::async(std::launch::async, [&] { return host.await_approval("run_command", "make test", 20s); });
    const Json req = activity(*p, "approval_request")["payload"];
    EXPECT_EQ(req["kind"], "confirm");
    EXPECT_EQ(req["summary"], "Approve: run_command");
    EXPECT_EQ(event(*p, "code.session.update")["status"], "needs_input");
    p->send({{"op", "emit"}, {"event", "code.approve"},
             {"data", {{"request_id", "unknown"}, {"allow", true}}}});
    p->send({{"op", "emit"}, {"event", "code.approve"},
             {"data", {{"request_id", req["request_id"]}, {"allow", allow}}}});
    EXPECT_EQ(answer.get(), allow == Json(true));
    EXPECT_EQ(event(*p, "code.session.update")["status"], "working");
  }
  // Closing the host releases a waiting worker as refused.
  auto waiting = std::async(std::launch::async, [&] { return host.await_approval("write_file", "a.txt", 60s); });
  activity(*p, "approval_request");
  host.close();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  // Sends after close are dropped quietly.
  host.activity("message", Json::object());
}

TEST_F(LocalHostTest, ATakenFixedPortFailsToStart) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  LocalCodeSession host(options(ntohs(a.sin_port)));
  try {
    host.connect();
    ADD_FAILURE() << "started on a taken port";
  } catch (const LocalHostError& e) {
    EXPECT_STREQ(e.what(), "local code host did not start in time");
  }
  EXPECT_FALSE(host.running());
  EXPECT_FALSE(std::filesystem::exists(port_file_path()));
  ::close(fd);
}

}  // namespace
}  // namespace kestrove::link
