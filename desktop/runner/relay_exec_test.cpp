// ctest-label: desktop.runner.exec
// Commands arriving from a relay on the stock npm socket.io server: approved
// on the same link, output streamed, killed by runner.kill.
#include <gtest/gtest.h>

#include "common/socketio/test_peer.hpp"
#include "desktop/runner/runner_link.hpp"
#include "desktop/runner/runner_state.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop::runner {
namespace {

using common::Json;
using socketio::testing::NodePeer;

TEST(RelayExec, CommandsStreamAndAreKilledThroughTheLink) {
  ASSERT_TRUE(socketio::testing::peers_installed()) << "run `npm ci` in tests/peers (scripts/install-deps does)";
  NodePeer relay("runner_relay.js", Json{{"port", 0}, {"token", "t"}, {"userId", "u"}, {"approve", true}});
  const int port = relay.wait_type("listening")["port"].get<int>();
  auto state = std::make_shared<RunnerState>();
  const auto project = kestrove::testing::make_dir("proj");
  ASSERT_TRUE(runner_set_root(*state, project.string()).ok);
  ASSERT_TRUE(runner_connect(state, nullptr, {"http://127.0.0.1:" + std::to_string(port), "t", "u", "R"}).ok);
  auto next = [&](const std::string& event, const std::string& kind = "") {
    return relay.wait_for([&](const Json& j) {
      return j.value("type", "") == "event" && j.value("event", "") == event &&
             (kind.empty() || (j["data"].is_object() && j["data"].value("kind", "") == kind));
    });
  };
  auto emit = [&](const std::string& event, const Json& data) {
    relay.send({{"op", "emit"}, {"event", event}, {"data", data}});
  };

  emit("runner.run_command", {{"task_id", "a"}, {"command", "echo hi; exit 3"}});
  EXPECT_EQ(next("runner.approval_request")["data"]["kind"], "command");
  EXPECT_EQ(next("runner.progress", "output")["data"],
            (Json{{"b64", "aGkK"}, {"kind", "output"}, {"stream", "stdout"}, {"task_id", "a"}}));
  EXPECT_EQ(next("runner.result")["decoded"],
            R"({"exit_code":3,"files":[],"stderr":"","stdout":"hi\n","task_id":"a"})");

  emit("runner.run_command", {{"task_id", "k"}, {"command", "echo go; sleep 100"}});
  EXPECT_EQ(next("runner.progress", "output")["data"]["task_id"], "k");
  emit("runner.kill", {{"task_id", "k"}});
  EXPECT_EQ(next("runner.result")["decoded"],
            R"({"exit_code":null,"files":[],"stderr":"","stdout":"go\n","task_id":"k"})");
  EXPECT_TRUE(state->running.with([](auto& m) { return m.empty(); }));
  runner_disconnect(state, nullptr);
}

}  // namespace
}  // namespace kestrove::desktop::runner
