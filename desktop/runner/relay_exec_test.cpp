// ctest-label: desktop.runner.exec
// Commands arriving from a relay on the stock npm socket.io server: approved
// on the same link, output streamed, killed by runner.kill.
#include <gtest/gtest.h>

#include "common/socketio/test_peer.hpp"
#include "desktop/runner/runner_link.hpp"
#include "desktop/runner/runner_state.hpp"
#include "desktop/runner/strict_base64.hpp"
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

TEST(RelayExec, ATerminalThroughTheLink) {
  ASSERT_TRUE(socketio::testing::peers_installed()) << "run `npm ci` in tests/peers (scripts/install-deps does)";
  ::setenv("SHELL", "/bin/sh", 1);
  NodePeer relay("runner_relay.js", Json{{"port", 0}, {"token", "t"}, {"userId", "u"}});
  const int port = relay.wait_type("listening")["port"].get<int>();
  auto state = std::make_shared<RunnerState>();
  ASSERT_TRUE(runner_set_mode(*state, "free").ok);
  ASSERT_TRUE(runner_connect(state, nullptr, {"http://127.0.0.1:" + std::to_string(port), "t", "u", "R"}).ok);
  auto emit = [&](const std::string& event, const Json& data) {
    relay.send({{"op", "emit"}, {"event", event}, {"data", data}});
  };
  auto bytes = [](const Json& line) {
    return std::get<std::string>(b64_decode_strict(line["data"]["data"].get<std::string>()));
  };
  emit("runner.term.open", {{"term_id", "x"}, {"cols", 90}, {"rows", 30}});
  emit("runner.term.input", {{"term_id", "x"}, {"data", b64_encode("stty size; echo $((6*7))\n")}});
  std::string seen;
  while (seen.find("42\r\n") == std::string::npos) {
    const auto line = relay.wait_for([](const Json& j) { return j.value("event", "") == "runner.term.output"; });
    EXPECT_EQ(line["data"]["term_id"], "x");
    seen += bytes(line);
  }
  EXPECT_NE(seen.find("30 90\r\n"), std::string::npos) << seen;
  emit("runner.term.attach", {{"term_id", "x"}});
  const auto replay = relay.wait_for([](const Json& j) { return j.value("event", "") == "runner.term.replay"; });
  EXPECT_NE(bytes(replay).find("42\r\n"), std::string::npos);
  emit("runner.term.input", {{"term_id", "x"}, {"data", b64_encode("exit\n")}});
  EXPECT_EQ(relay.wait_for([](const Json& j) { return j.value("event", "") == "runner.term.exit"; })["data"],
            (Json{{"term_id", "x"}}));
  emit("runner.term.close", {{"term_id", "x"}});
  emit("runner.term.attach", {{"term_id", "x"}});
  EXPECT_EQ(relay.wait_for([](const Json& j) { return j.value("event", "") == "runner.term.exit"; })["data"],
            (Json{{"reason", "gone"}, {"term_id", "x"}}));
  runner_disconnect(state, nullptr);
}

}  // namespace
}  // namespace kestrove::desktop::runner
