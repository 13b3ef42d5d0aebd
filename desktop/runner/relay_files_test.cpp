// ctest-label: desktop.runner.files
// File and search events arriving from a relay on the stock npm socket.io
// server, answered on the same link.
#include <gtest/gtest.h>

#include "common/socketio/test_peer.hpp"
#include "desktop/runner/runner_link.hpp"
#include "desktop/runner/runner_state.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop::runner {
namespace {

using common::Json;
using socketio::testing::NodePeer;

TEST(RelayFiles, EventsAreAnsweredOnTheLink) {
  ASSERT_TRUE(socketio::testing::peers_installed()) << "run `npm ci` in tests/peers (scripts/install-deps does)";
  NodePeer relay("runner_relay.js", Json{{"port", 0}, {"token", "t"}, {"userId", "u"}, {"approve", true}});
  const int port = relay.wait_type("listening")["port"].get<int>();
  auto state = std::make_shared<RunnerState>();
  const auto project = kestrove::testing::make_dir("proj");
  ASSERT_TRUE(runner_set_root(*state, project.string()).ok);
  ASSERT_TRUE(runner_connect(state, nullptr, {"http://127.0.0.1:" + std::to_string(port), "t", "u", "R"}).ok);
  auto next = [&](const std::string& event) {
    return relay.wait_for([&](const Json& j) { return j.value("type", "") == "event" && j.value("event", "") == event; });
  };
  auto emit = [&](const std::string& event, const Json& data) {
    relay.send({{"op", "emit"}, {"event", event}, {"data", data}});
  };
  // In "approve" mode the write waits for the relay's answer on this very
  // link, so it must not hold up the link's other events.
  emit("runner.write_file", {{"task_id", "w"}, {"path", "n/a.txt"}, {"content", "hi\n"}});
  EXPECT_EQ(next("runner.approval_request")["data"]["kind"], "file");
  EXPECT_EQ(next("runner.result")["decoded"],
            R"({"exit_code":0,"files":[],"stderr":"","stdout":"Wrote 3 bytes to n/a.txt","task_id":"w"})");
  emit("runner.read_file", {{"task_id", "r"}, {"path", "n/a.txt"}});
  EXPECT_EQ(next("runner.result")["decoded"],
            R"({"exit_code":0,"files":[],"stderr":"","stdout":"     1\thi\n","task_id":"r"})");
  emit("runner.fs.read_bytes", {{"task_id", "b"}, {"path", "n/a.txt"}});
  EXPECT_EQ(next("runner.result")["data"], (Json{{"bytes_b64", "aGkK"}, {"size", 3}, {"task_id", "b"}}));
  emit("runner.browse", {{"req_id", "q"}, {"path", project.string()}});
  EXPECT_EQ(next("runner.browse_result")["data"]["entries"], Json::parse(R"([{"is_dir":true,"name":"n"}])"));
  runner_disconnect(state, nullptr);
}

}  // namespace
}  // namespace kestrove::desktop::runner
