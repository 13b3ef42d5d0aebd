// The native host: its unavailable frame from the real program, and the
// relay between the browser's frames and the bridge socket's lines.
// ctest-label: browser.bridge
#include "kestrove_cli/browser/chrome_host.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "common/process.hpp"
#include "kestrove_cli/browser/browser_test_support.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HostProgram, WithoutABridgeWritesOneUnavailableFrame) {
  for (const char* first : {"chrome-extension://hfpnakkngdncnppchhpeokmcikfnhllp/", "__chrome_host__"}) {
    common::ProcessOptions opt;
    opt.argv = {KESTROVE_PROGRAM, first};
    opt.env_add = {{"HOME", kestrove::testing::home().string()}};
    opt.timeout = 20s;
    auto r = common::run_process(opt);
    EXPECT_EQ(r.exit_code, 0) << first;
    EXPECT_EQ(r.out, bridge_unavailable_frame()) << first;
    EXPECT_EQ(r.out.size(), 34u);
    EXPECT_EQ(r.out.substr(0, 4), std::string("\x1e\0\0\0", 4));
    EXPECT_EQ(r.err, "");
    // Host mode writes nothing into the user's folder.
    EXPECT_FALSE(fs::exists(kestrove::testing::home() / ".kestrove")) << first;
  }
}

// A listening socket standing in for the agent's bridge, and the host's
// standard input and output as pipes.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sock_.parent_path());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listen_fd_, 1), 0);
    ASSERT_EQ(::pipe(in_), 0);
    ASSERT_EQ(::pipe(out_), 0);
  }
  void TearDown() override {
    for (int fd : {listen_fd_, conn_, in_[0], in_[1], out_[0], out_[1]})
      if (fd >= 0) ::close(fd);
  }
  std::future<int> run() {
    return std::async(std::launch::async, [this] { return relay_host(sock_, in_[0], out_[1]); });
  }
  void browser_sends(const std::string& bytes) { ASSERT_TRUE(write_all(in_[1], bytes)); }

  fs::path sock_ = kestrove::testing::home() / ".kestrove" / "chrome.sock";
  int listen_fd_ = -1, conn_ = -1;
  int in_[2]{-1, -1}, out_[2]{-1, -1};
};

TEST_F(Relay, CarriesFramesAndLinesBothWays) {
  auto host = run();
  conn_ = ::accept(listen_fd_, nullptr, nullptr);
  ASSERT_GE(conn_, 0);
  // Agent to browser: a line ended by CR LF, a blank line, a broken line.
  testing::send_text(conn_, "{\"id\": 1, \"tool\": \"status\", \"args\": {}}\r\n\n  \nnope\n[\"caf\\u00e9\"]\n");
  EXPECT_EQ(read_native(out_[0]), (Json{{"id", 1}, {"tool", "status"}, {"args", Json::object()}}));
  EXPECT_EQ(read_native(out_[0]), Json::array({"caf\u00e9"}));
  // Browser to agent: a frame becomes one spaced, ASCII line.
  browser_sends(encode_native(Json{{"id", 1}, {"ok", true}, {"result", {{"url", "https://x.test/\u00e9"}}}}));
  std::string buf;
  EXPECT_EQ(testing::read_line(conn_, buf),
            std::string("{\"id\": 1, \"ok\": true, \"result\": {\"url\": \"https://x.test/\\u00e9\"}}"));
  // A frame of length 0 ends the relay.
  browser_sends(std::string(4, '\0'));
  ASSERT_EQ(host.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(host.get(), 0);
}

TEST_F(Relay, EndsWhenTheBrowserClosesItsSide) {
  auto host = run();
  conn_ = ::accept(listen_fd_, nullptr, nullptr);
  ::close(in_[1]);
  in_[1] = -1;
  ASSERT_EQ(host.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(host.get(), 0);
  std::string buf;
  EXPECT_EQ(testing::read_line(conn_, buf), std::nullopt);  // the socket was shut down
}

TEST_F(Relay, EndsAtOnceWhenTheAgentGoesAwayWhileTheBrowserIsSilent) {
  auto host = run();
  conn_ = ::accept(listen_fd_, nullptr, nullptr);
  ASSERT_GE(conn_, 0);
  ::close(conn_);
  conn_ = -1;
  ASSERT_EQ(host.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(host.get(), 0);
}

TEST_F(Relay, ASocketOfAnotherUserIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the socket to another user";
  ASSERT_EQ(::chown(sock_.c_str(), 65534, 65534), 0);
  auto host = run();
  ASSERT_EQ(host.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(host.get(), 0);
  EXPECT_EQ(read_native(out_[0]), (Json{{"event", "bridge_unavailable"}}));
}

TEST_F(Relay, ANonSocketIsNotConnected) {
  ::close(listen_fd_);
  listen_fd_ = -1;
  fs::remove(sock_);
  kestrove::testing::write_text(sock_, "");
  auto host = run();
  ASSERT_EQ(host.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(read_native(out_[0]), (Json{{"event", "bridge_unavailable"}}));
}

}  // namespace
}  // namespace kestrove::browser
