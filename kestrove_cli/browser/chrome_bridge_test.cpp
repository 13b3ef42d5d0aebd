// The frame codec and the bridge socket: limits, matching replies by
// number, the newest host winning, time-outs and late replies.
// ctest-label: browser.bridge
#include "kestrove_cli/browser/chrome_bridge.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "kestrove_cli/browser/browser_test_support.hpp"
#include "kestrove_cli/browser/browser_tools.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeExtension;
using testing::ok_reply;

std::string header(std::uint32_t n) {
  std::string h(4, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return h;
}

// Feeds bytes through a pipe (from a thread, for large frames), then reads
// one frame and what is left behind it.
struct Fed {
  std::optional<Json> value;
  std::string rest;
};
Fed feed(const std::string& bytes) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t w = ::write(p[1], bytes.data() + done, bytes.size() - done);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    ::close(p[1]);
  });
  Fed f;
  f.value = read_native(p[0]);
  char buf[4096];
  for (ssize_t r; (r = ::read(p[0], buf, sizeof buf)) > 0;) f.rest.append(buf, static_cast<std::size_t>(r));
  writer.join();
  ::close(p[0]);
  return f;
}

TEST(NativeFrame, EncodesCompactAsciiWithByteLength) {
  const std::string frame = encode_native(Json{{"text", "caf\u00e9"}, {"n", 1}});
  const std::string body = "{\"text\":\"caf\\u00e9\",\"n\":1}";
  EXPECT_EQ(frame, header(static_cast<std::uint32_t>(body.size())) + body);
  EXPECT_EQ(encode_native(Json{{"event", "bridge_unavailable"}}).size(), 34u);
}

TEST(NativeFrame, ReadsValuesAndRefusesBadFrames) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Json> value;
    std::string rest;  // bytes the reader must leave unread
  };
  const std::string big(MAX_NATIVE_FRAME - 2, 'a');
  const std::vector<Case> cases = {
      {"object", header(7) + "{\"a\":1}", Json{{"a", 1}}, ""},
      {"list", header(5) + "[1,2]", Json::array({1, 2}), ""},
      {"number", header(2) + "42", Json(42), ""},
      {"only one frame read", header(2) + "{}" + header(2) + "[]", Json::object(), header(2) + "[]"},
      {"zero length", header(0) + "{}", std::nullopt, "{}"},
      {"one past the limit", header(MAX_NATIVE_FRAME + 1) + "{}", std::nullopt, "{}"},
      {"empty input", "", std::nullopt, ""},
      {"one header byte", "\x02", std::nullopt, ""},
      {"three header bytes", std::string("\x02\0\0", 3), std::nullopt, ""},
      {"body cut short", header(10) + "{\"a\"", std::nullopt, ""},
      {"not JSON", header(3) + "{x}", std::nullopt, ""},
      {"not UTF-8", header(3) + "\"\xff\"", std::nullopt, ""},
      {"largest frame", header(MAX_NATIVE_FRAME) + "\"" + big + "\"", Json(big), ""},
  };
  for (const auto& c : cases) {
    Fed f = feed(c.bytes);
    EXPECT_EQ(f.value, c.value) << c.name;
    EXPECT_EQ(f.rest, c.rest) << c.name;
  }
}

// ---- the bridge ------------------------------------------------------------------

class Bridge : public ::testing::Test {
 protected:
  fs::path sock_ = kestrove::testing::home() / ".kestrove" / "chrome.sock";
  ChromeBridge bridge_{sock_};
};

TEST_F(Bridge, StartsOverAStaleFileWithAPrivateSocket) {
  kestrove::testing::write_text(sock_, "left behind");
  bridge_.start();
  struct stat st{};
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::stat(sock_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(bridge_.connected());
  bridge_.close();
  EXPECT_FALSE(fs::exists(sock_));
}

// A directory where the socket goes is left alone, and the start that
// cannot bind says so; once it is gone, the same start succeeds.
TEST_F(Bridge, ADirectoryInTheSocketsPlaceIsNamedAsTheCause) {
  fs::create_directories(sock_ / "inside");
  ChromeControl control([&] { return std::make_shared<ChromeBridge>(sock_); });
  EXPECT_FALSE(control.start(0.05));
  EXPECT_EQ(control.start_error(),
            "bind " + sock_.string() + " (a directory is in its place): " + std::strerror(EEXIST));
  EXPECT_TRUE(fs::is_directory(sock_ / "inside"));
  fs::remove_all(sock_);
  EXPECT_FALSE(control.start(0.05)) << "no extension is connected";
  EXPECT_EQ(control.start_error(), "");
  struct stat st{};
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(Bridge, NumbersCallsAndMatchesRepliesById) {
  bridge_.start();
  try {
    bridge_.call("status");
    FAIL() << "no connection";
  } catch (const ChromeBridgeError& e) {
    EXPECT_EQ(std::string(e.what()), NOT_CONNECTED_TEXT);
  }
  // Replies that are not for anybody come first and are ignored.
  FakeExtension ext(sock_, [](const Json& req) -> std::optional<Json> {
    if (req["tool"] == "slow") return std::nullopt;
    return ok_reply({{"echo", req["args"]}});
  });
  ASSERT_TRUE(bridge_.wait_connected(5));
  testing::send_text(ext.fd(), "[1, 2]\n\n   \n{\"id\": \"1\", \"ok\": true}\nnot json\n");
  Json r = bridge_.call("status", Json{{"x", "\u00e9"}});
  EXPECT_EQ(r, (Json{{"id", 1}, {"ok", true}, {"result", {{"echo", {{"x", "\u00e9"}}}}}}));
  auto t0 = std::chrono::steady_clock::now();
  try {
    bridge_.call("slow", Json::object(), 1.5);
    FAIL() << "no reply";
  } catch (const ChromeBridgeError& e) {
    EXPECT_EQ(std::string(e.what()), "Chrome tool 'slow' timed out after 1s");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  // The late reply to call 2 reaches nobody; call 3 gets its own.
  testing::send_text(ext.fd(), "{\"id\": 2, \"ok\": true, \"result\": {\"late\": true}}\n");
  Json third = bridge_.call("read_page");
  EXPECT_EQ(third["id"], 3);
  EXPECT_EQ(third["result"], (Json{{"echo", Json::object()}}));
  auto reqs = ext.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0], (Json{{"id", 1}, {"tool", "status"}, {"args", {{"x", "\u00e9"}}}}));
  EXPECT_EQ(reqs[2]["args"], Json::object());
}

TEST_F(Bridge, ExtensionFailureIsAReplyNotAnError) {
  bridge_.start();
  FakeExtension ext(sock_, [](const Json&) -> std::optional<Json> { return Json{{"ok", false}, {"error", "no tab"}}; });
  ASSERT_TRUE(bridge_.wait_connected(5));
  EXPECT_EQ(bridge_.call("click"), (Json{{"id", 1}, {"ok", false}, {"error", "no tab"}}));
}

TEST_F(Bridge, NewestHostWinsAndAnOldOneLeavingChangesNothing) {
  bridge_.start();
  FakeExtension first(sock_, [](const Json&) { return std::optional<Json>(ok_reply({{"host", 1}})); });
  ASSERT_TRUE(bridge_.wait_connected(5));
  EXPECT_EQ(bridge_.call("status")["result"]["host"], 1);
  FakeExtension second(sock_, [](const Json&) { return std::optional<Json>(ok_reply({{"host", 2}})); });
  ASSERT_TRUE(eventually([&] { return bridge_.call("status")["result"]["host"] == 2; }));
  first.disconnect();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(bridge_.connected());
  EXPECT_EQ(bridge_.call("status")["result"]["host"], 2);

  second.disconnect();
  ASSERT_TRUE(eventually([&] { return !bridge_.connected(); }));
  EXPECT_FALSE(bridge_.wait_connected(0.2));
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    FakeExtension third(sock_, [](const Json&) { return std::optional<Json>(ok_reply()); });
    std::this_thread::sleep_for(500ms);
  });
  EXPECT_TRUE(bridge_.wait_connected(5));
  later.join();
}

TEST_F(Bridge, CallWaitsItsFullTimeOutWhenTheHostGoesAway) {
  bridge_.start();
  FakeExtension ext(sock_, [](const Json&) -> std::optional<Json> { return std::nullopt; });
  ASSERT_TRUE(bridge_.wait_connected(5));
  std::thread drop([&] {
    std::this_thread::sleep_for(200ms);
    ext.disconnect();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(bridge_.call("status", Json::object(), 1.0), ChromeBridgeError);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1000ms);
  drop.join();
}

TEST_F(Bridge, OtherUsersCannotConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  bridge_.start();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = testing::connect_unix(sock_);
    if (fd >= 0) ::sleep(1);
    ::_exit(fd >= 0 ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(bridge_.connected());
}

}  // namespace
}  // namespace kestrove::browser
