// ctest-label: account.backend
#include "kestrove_cli/account/backend.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::account {
namespace {

using namespace std::chrono_literals;
using common::Json;

testing::FakeService* g_service = nullptr;

std::string base() { return g_service->base_url(); }

void control_set(const std::string& what, const Json& options) {
  common::HttpRequest r;
  r.method = "POST";
  r.url = base() + "/__control/" + what;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = options.dump();
  ASSERT_EQ(common::default_transport().send(r).status, 200);
}

Json record() { return Json::parse(testing::read_text(auth_file())); }

std::vector<Json> whoami_requests() {
  std::vector<Json> out;
  for (const auto& r : g_service->requests())
    if (r["path"] == "/api/v1/cli/whoami") out.push_back(r);
  return out;
}

class BackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_service = new testing::FakeService(); }
  static void TearDownTestSuite() {
    delete g_service;
    g_service = nullptr;
  }
  void SetUp() override {
    ::setenv("KESTROVE_TWI_ISSUER", base().c_str(), 1);
    ::setenv("KESTROVE_API_BASE", (base() + "/").c_str(), 1);
    reload_auth_settings();
    g_service->reset();
  }
  static void sign_in() { login_password("dev@example.com", "correct horse battery"); }
};

TEST_F(BackendTest, UrlsAreBuiltOnTheConfiguredBase) {
  EXPECT_EQ(backend_url("/api/v1/cli/whoami"), base() + "/api/v1/cli/whoami");
  ::setenv("KESTROVE_API_BASE", "https://api.example.test//", 1);
  EXPECT_EQ(backend_url("/api/v1/artifacts"), "https://api.example.test/api/v1/artifacts");
}

TEST_F(BackendTest, RequestsCarryAFreshBearerToken) {
  sign_in();
  Json r = record();
  r["expires_at"] = 0;  // due: the request must carry the refreshed token
  testing::write_text(auth_file(), r.dump(2));
  const common::HttpRequest get = backend_request("GET", "/api/v1/cli/whoami");
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.url, base() + "/api/v1/cli/whoami");
  EXPECT_EQ(get.timeout, std::chrono::milliseconds(30000));
  const std::string bearer = "Bearer " + record()["access_token"].get<std::string>();
  EXPECT_NE(bearer, "Bearer " + r["access_token"].get<std::string>());
  EXPECT_EQ(get.headers.at(0), (std::pair<std::string, std::string>{"Authorization", bearer}));

  const common::HttpRequest post = backend_request("POST", "/api/v1/artifacts", Json{{"title", "Ü"}});
  EXPECT_EQ(post.body, "{\"title\":\"\\u00dc\"}");
  bool json_type = false;
  for (const auto& [k, v] : post.headers) json_type |= (k == "Content-Type" && v == "application/json");
  EXPECT_TRUE(json_type);
}

TEST_F(BackendTest, WhoamiReturnsTheAccountMappingUnchanged) {
  sign_in();
  const Json answer = backend_whoami();
  EXPECT_EQ(answer["email"], "dev@example.com");
  EXPECT_EQ(answer["tier"], "pro");
  EXPECT_EQ(answer["usage"]["month"]["calls"], 42);
  EXPECT_EQ(answer["usage"]["week"]["cost_usd"], 0.0042);
  const auto requests = whoami_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer " + record()["access_token"].get<std::string>());

  control_set("backend", {{"whoami", {{"status", 200}, {"body", {{"email", "x@y"}, {"extra", {1, 2}}}}}}});
  EXPECT_EQ(backend_whoami(), (Json{{"email", "x@y"}, {"extra", {1, 2}}}));
}

TEST_F(BackendTest, WhoamiFailuresAreTyped) {
  EXPECT_THROW(backend_whoami(), engine::NotLoggedIn);
  EXPECT_TRUE(whoami_requests().empty());

  sign_in();
  control_set("backend", {{"whoami", {{"status", 503}, {"body", {{"error", "maintenance"}}}}}});
  try {
    backend_whoami();
    FAIL() << "no error";
  } catch (const common::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(std::string(e.what()).find(record()["access_token"].get<std::string>()), std::string::npos);
  }
  control_set("backend", {{"whoami", {{"status", 200}, {"body", "<html>gateway</html>"}}}});
  EXPECT_THROW(backend_whoami(), BackendError);

  ::setenv("KESTROVE_API_BASE", "http://127.0.0.1:1", 1);
  EXPECT_THROW(backend_whoami(), common::NetworkError);
}

// A server on 127.0.0.1 that answers one request with head, then body_bytes
// bytes of filler, then closes.
class RawServer {
 public:
  RawServer(std::string head, std::size_t body_bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, head = std::move(head), body_bytes] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      bool open = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) >= 0;
      const std::string filler(1 << 16, ' ');
      for (std::size_t sent = 0; open && sent < body_bytes; sent += filler.size()) {
        const std::size_t n = std::min(filler.size(), body_bytes - sent);
        open = ::send(c, filler.data(), n, MSG_NOSIGNAL) >= 0;
      }
      ::close(c);
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(BackendTest, AnAnswerOfEndlessSizeEndsAtTheBodyLimit) {
  sign_in();
  struct Case {
    const char* name;
    std::string head;
    std::size_t filler;
    bool too_large;
  };
  const Case cases[] = {
      {"an announced length of 10 GB", "HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n\r\n{", 1 << 20, true},
      {"a body to the end of the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"a\":1}",
       BACKEND_MAX_BODY + (1 << 16), true},
      // Control: a large answer within the limit arrives whole.
      {"a large answer", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"a\":1}", 8u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.head, c.filler);
    ::setenv("KESTROVE_API_BASE", server.base().c_str(), 1);
    try {
      EXPECT_EQ(backend_whoami(), (Json{{"a", 1}}));
      EXPECT_FALSE(c.too_large);
    } catch (const common::NetworkError& e) {
      EXPECT_TRUE(c.too_large) << e.what();
      EXPECT_EQ(e.kind(), common::NetworkError::Kind::too_large);
      EXPECT_STREQ(e.what(), "response body larger than 33554432 bytes");
    }
  }
}

}  // namespace
}  // namespace kestrove::account
