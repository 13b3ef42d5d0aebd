// ctest-label: desktop.runner.link
// The task runner as the page sees it, in a real window: the runner_
// commands through the command bridge, and runner-status while the relay
// (the stock npm socket.io server) goes away and comes back.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "common/socketio/test_peer.hpp"
#include "desktop/testing/x_session.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using socketio::testing::NodePeer;

class PageReports {
 public:
  PageReports() {
    auto record = [this](const char* path, bool status) {
      server_.Post(path, [this, status](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Access-Control-Allow-Origin", "*");
        std::lock_guard lock(mu_);
        if (status)
          statuses_.push_back(json::parse(req.body));
        else
          report_ = json::parse(req.body);
        cv_.notify_all();
      });
    };
    record("/status", true);
    record("/report", false);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageReports() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::optional<json> report(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !report_.is_null(); });
    return report_.is_null() ? std::nullopt : std::optional<json>(report_);
  }
  /// The page's status report number index (from 0), waiting for it.
  std::optional<json> status(std::size_t index, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return statuses_.size() > index; });
    return statuses_.size() > index ? std::optional<json>(statuses_[index]) : std::nullopt;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  json report_;
  std::vector<json> statuses_;
};

TEST(RunnerWindow, PageConnectsSeesTheLinkGoDownAndComeBack) {
  ASSERT_TRUE(socketio::testing::peers_installed()) << "run `npm ci` in tests/peers (scripts/install-deps does)";
  const json relay_opts = {{"port", 0}, {"token", "tok-1"}, {"userId", "u-1"}};
  auto relay = std::make_unique<NodePeer>("runner_relay.js", relay_opts);
  const int relay_port = relay->wait_type("listening")["port"].get<int>();
  PageReports page;

  common::ProcessOptions o;
  o.argv = {(kestrove::testing::binary_dir() / "desktop/kestrove-desktop-runner-driver").string(),
            std::to_string(relay_port), std::to_string(page.port())};
  o.env_add = testing::XSession::get().env();
  o.env_add["HOME"] = kestrove::testing::home().string();
  common::Child::Pipes pipes;
  std::string error;
  auto driver = common::Child::spawn(o, pipes, &error);
  ASSERT_TRUE(driver) << error;

  const auto r = page.report(90s);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["before"], (json{{"ok", false}}));
  EXPECT_TRUE((*r)["insecure"]["err"].get<std::string>().starts_with(
      "could not connect to Kestrove: the relay address must use https"));
  EXPECT_EQ((*r)["missing"]["err"],
            "invalid args `userId` for command `runner_connect`: command runner_connect missing required key userId");
  const std::string id = kestrove::testing::read_text(kestrove::testing::home() / ".kestrove/machine_id");
  EXPECT_EQ((*r)["connect"], (json{{"ok", id}}));
  EXPECT_EQ((*r)["after"], (json{{"ok", true}}));
  EXPECT_EQ((*r)["mode"], (json{{"ok", "auto"}}));
  EXPECT_EQ((*r)["badMode"], (json{{"err", "invalid mode"}}));
  EXPECT_EQ((*r)["getMode"], (json{{"ok", "auto"}}));
  EXPECT_EQ((*r)["badRoot"], (json{{"err", "Not a directory"}}));
  EXPECT_EQ((*r)["root"], (json{{"ok", ""}}));
  EXPECT_EQ((*r)["approve"], (json{{"ok", nullptr}}));
  EXPECT_EQ(relay->wait_type("handshake")["auth"], (json{{"token", "tok-1"}, {"userId", "u-1"}}));

  // Up (the connect and the link's handler each say so), down, up again.
  const json up = {{"connected", true}, {"runner_id", id}};
  EXPECT_EQ(page.status(0, 30s), up);
  EXPECT_EQ(page.status(1, 30s), up);
  relay->stop();
  EXPECT_EQ(page.status(2, 30s), (json{{"connected", false}}));
  relay = std::make_unique<NodePeer>("runner_relay.js", json{{"port", relay_port}, {"token", "tok-1"}, {"userId", "u-1"}});
  EXPECT_EQ(page.status(3, 60s), up);
  EXPECT_EQ(relay->wait_type("event")["event"], "runner.register");

  driver->kill_group(SIGKILL);
  driver->wait();
}

}  // namespace
}  // namespace kestrove::desktop
