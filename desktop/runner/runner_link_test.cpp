// ctest-label: desktop.runner.link
// The runner's link against a relay on the stock npm socket.io server
// (tests/peers/runner_relay.js, WebSocket only, checking the handshake).
#include "desktop/runner/runner_link.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/socketio/test_peer.hpp"
#include "desktop/runner/approval.hpp"
#include "desktop/runner/link.hpp"
#include "desktop/runner/runner_state.hpp"
#include "desktop/runner/task_frame.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop::runner {
namespace {

using namespace std::chrono_literals;
using common::Json;
using socketio::testing::Inbox;
using socketio::testing::NodePeer;
using kestrove::testing::home;

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(socketio::testing::peers_installed()) << "run `npm ci` in tests/peers (scripts/install-deps does)";
    state_ = std::make_shared<RunnerState>();
    events_ = [this](const std::string& event, const Json& payload) {
      inbox_.push({{"kind", event}, {"payload", payload}});
    };
  }
  void TearDown() override {
    if (state_) runner_disconnect(state_, nullptr);
  }

  void start_relay(Json extra = Json::object()) {
    Json o = {{"port", port_}, {"token", "tok-1"}, {"userId", "u-1"}};
    o.update(extra);
    relay_ = std::make_unique<NodePeer>("runner_relay.js", o);
    port_ = relay_->wait_type("listening")["port"].get<int>();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  Answer connect(const std::string& token = "tok-1", std::optional<std::string> name = "Desk A") {
    return runner_connect(state_, events_, {url(), token, "u-1", std::move(name)});
  }

  // The next event of that name the relay reports.
  Json relay_event(const std::string& name) {
    return relay_->wait_for([&](const Json& j) { return j.value("type", "") == "event" && j.value("event", "") == name; });
  }
  std::optional<Json> status() { return inbox_.wait_kind("runner-status"); }

  std::shared_ptr<Link> current_link() {
    return client_link(state_->client.with([](const auto& c) { return c; }));
  }

  std::shared_ptr<RunnerState> state_;
  AppEvents events_;
  Inbox inbox_;
  std::unique_ptr<NodePeer> relay_;
  int port_ = 0;
};

TEST_F(RelayTest, RegistersReplaysUnacknowledgedResultsAfterARelayRestart) {
  kestrove::testing::write_text(home() / ".kestrove/machine_id", "  runner-42 \n");
  start_relay();
  const Answer a = connect();
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, "runner-42");
  EXPECT_EQ(kestrove::testing::read_text(home() / ".kestrove/machine_id"), "  runner-42 \n");
  const Json hs = relay_->wait_type("handshake");
  EXPECT_EQ(hs["auth"], (Json{{"token", "tok-1"}, {"userId", "u-1"}}));
  EXPECT_EQ(relay_->wait_type("connection")["transport"], "websocket");
  const Json reg = {{"name", "Desk A"}, {"platform", "macos"}, {"runner_id", "runner-42"}};
  EXPECT_EQ(relay_event("runner.register")["data"], reg);
  EXPECT_EQ(relay_event("runner.register")["data"], reg);  // from the connect handler too
  // Two reports of the link up: the connect itself and the link's handler.
  EXPECT_EQ(status()->at("payload"), (Json{{"connected", true}, {"runner_id", "runner-42"}}));
  EXPECT_EQ(status()->at("payload"), (Json{{"connected", true}, {"runner_id", "runner-42"}}));
  EXPECT_TRUE(runner_status(*state_));

  // Three results go out; the relay acknowledges one (and sends two
  // acknowledgements that match nothing).
  auto link = current_link();
  for (const char* id : {"r1", "r2", "r3"}) send_result(*state_, link.get(), error_result(id, std::string("e-") + id));
  for (const char* id : {"r1", "r2", "r3"}) {
    const Json e = relay_event("runner.result");
    EXPECT_EQ(e["data"]["task_id"], id);
    EXPECT_EQ(e["decoded"], std::string("{\"error\":\"e-") + id +
                                "\",\"exit_code\":null,\"files\":[],\"stderr\":\"\",\"stdout\":\"\",\"task_id\":\"" + id + "\"}");
  }
  for (const Json& ack : {Json{{"task_id", "r2"}}, Json{{"task_id", 1}}, Json{{"task_id", "zz"}}})
    relay_->send({{"op", "emit"}, {"event", "runner.result_ack"}, {"data", ack}});
  for (int i = 0; i < 500 && state_->results.with([](auto& c) { return c.size(); }) != 2; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(state_->results.with([](auto& c) { return c.size(); }), 2u);

  // The relay dies: the page hears the link is down.
  relay_->stop();
  EXPECT_EQ(status()->at("payload"), (Json{{"connected", false}}));
  EXPECT_FALSE(runner_status(*state_));
  // Back on the same port: the runner registers again and resends what was
  // not acknowledged.
  start_relay();
  EXPECT_EQ(relay_->wait_type("handshake", 40s)["auth"], (Json{{"token", "tok-1"}, {"userId", "u-1"}}));
  EXPECT_EQ(relay_event("runner.register")["data"], reg);
  std::set<std::string> replayed;
  for (int i = 0; i < 2; ++i) replayed.insert(relay_event("runner.result")["data"]["task_id"].get<std::string>());
  EXPECT_EQ(replayed, (std::set<std::string>{"r1", "r3"}));
  EXPECT_EQ(status()->at("payload"), (Json{{"connected", true}, {"runner_id", "runner-42"}}));
  EXPECT_TRUE(runner_status(*state_));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(relay_->pending("event").empty()) << relay_->pending("event").front().dump();

  const std::string log = kestrove::testing::read_text(home() / ".kestrove/agent-audit.log");
  EXPECT_NE(log.find("{\"detail\":\"registered\",\"event\":\"socket.connect\",\"task_id\":\"runner-42\"}\n"), std::string::npos);
  EXPECT_NE(log.find("{\"detail\":\"disconnected; reconnecting\",\"event\":\"socket.close\",\"task_id\":\"-\"}\n"),
            std::string::npos);

  // Disconnecting tells the page and does not come back.
  EXPECT_EQ(runner_disconnect(state_, events_).value, nullptr);
  EXPECT_FALSE(runner_status(*state_));
  relay_->wait_type("disconnect");
  EXPECT_THROW(relay_->wait_type("handshake", 3500ms), std::runtime_error);
}

TEST_F(RelayTest, RefusedConnectLeavesNoLinkAndAStableId) {
  start_relay();
  ASSERT_TRUE(connect().ok);
  const std::string id = kestrove::testing::read_text(home() / ".kestrove/machine_id");
  EXPECT_TRUE(id.starts_with("runner-")) << id;
  EXPECT_EQ(id.find_first_of(" \n"), std::string::npos);
  ASSERT_TRUE(runner_set_mode(*state_, "free").ok);
  send_result(*state_, nullptr, error_result("kept", "x"));
  // A second connect replaces the link; the relay refuses the token.
  const Answer bad = connect("wrong");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.error.starts_with("could not connect to Kestrove: ")) << bad.error;
  EXPECT_FALSE(runner_status(*state_));
  EXPECT_FALSE(state_->client.with([](const auto& c) { return c != nullptr; }));
  relay_->wait_type("refused");
  EXPECT_EQ(runner_get_mode(*state_).value, "free");
  EXPECT_TRUE(state_->results.with([](auto& c) { return c.contains("kept"); }));
  // Mode and cached results outlive the failure; the id stays the same.
  const Answer again = connect("tok-1", "My machine");
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value, id);
  // Connecting while up: the old link closes first, and the page hears only
  // of the new one.
  std::this_thread::sleep_for(300ms);
  while (inbox_.wait_kind("runner-status", 0ms)) {
  }
  const auto old_id = relay_->wait_type("connection")["id"];
  ASSERT_TRUE(connect().ok);
  EXPECT_EQ(relay_->wait_type("disconnect")["id"], old_id);
  EXPECT_TRUE(relay_->wait_type("connection")["id"] != old_id);
  std::this_thread::sleep_for(300ms);
  std::vector<Json> seen;
  while (auto s = inbox_.wait_kind("runner-status", 0ms)) seen.push_back(s->at("payload"));
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) EXPECT_EQ(s, (Json{{"connected", true}, {"runner_id", id}}));
  EXPECT_TRUE(runner_status(*state_));
}

TEST_F(RelayTest, ApprovalAnsweredByTheRelay) {
  start_relay({{"approve", true}});
  ASSERT_TRUE(connect().ok);
  ASSERT_TRUE(runner_set_mode(*state_, "approve").ok);
  auto link = current_link();
  // The gate waits on a task of its own; the answer comes through the link.
  auto allowed = std::async(std::launch::async, [&] {
    return check_approval(*link, *state_, GatedOp::run_command,
                          Json{{"task_id", "t9"}, {"command", "make"}, {"network", true}});
  });
  EXPECT_EQ(allowed.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(allowed.get());
  EXPECT_EQ(relay_event("runner.approval_request")["data"],
            (Json{{"code", "make"}, {"kind", "command-network"}, {"task_id", "t9"}}));
}

TEST(RunnerIdentity, NameAndIdRules) {
  kestrove::testing::ScopedEnv env;
  // A hostname on PATH that prints a name ending in ".local".
  const auto bin = kestrove::testing::make_dir("bin");
  auto fake_hostname = [&](const std::string& script) {
    kestrove::testing::write_text(bin / "hostname", "#!/bin/sh\n" + script + "\n");
    std::filesystem::permissions(bin / "hostname", std::filesystem::perms::owner_all);
  };
  env.set("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  env.set("COMPUTERNAME", nullptr);
  fake_hostname("printf 'studio.local\\n'");
  EXPECT_EQ(runner_name(std::string("My machine")), "studio");
  EXPECT_EQ(runner_name(std::string(" \t")), "studio");
  EXPECT_EQ(runner_name(std::nullopt), "studio");
  EXPECT_EQ(runner_name(std::string(" My machine")), " My machine");
  EXPECT_EQ(runner_name(std::string("Desk ")), "Desk ");
  fake_hostname("printf '.local\\n'");
  EXPECT_EQ(runner_name(std::nullopt), "My machine");
  env.set("COMPUTERNAME", "BOX");
  EXPECT_EQ(runner_name(std::nullopt), "BOX");
  fake_hostname("exit 1");
  EXPECT_EQ(runner_name(std::nullopt), "BOX");

  // A blank id file is replaced; the new id is bare.
  kestrove::testing::write_text(home() / ".kestrove/machine_id", " \n");
  const std::string id = runner_id_from_machine_file();
  EXPECT_TRUE(id.starts_with("runner-"));
  EXPECT_GE(id.size(), std::string("runner-").size() + 19);
  EXPECT_EQ(kestrove::testing::read_text(home() / ".kestrove/machine_id"), id);
  EXPECT_EQ(runner_id_from_machine_file(), id);
}

TEST(RunnerIdentity, RelayAddressMustKeepTheTokenPrivate) {
  const std::pair<const char*, bool> cases[] = {
      {"https://relay.example.com", true}, {"wss://relay.example.com/x", true},
      {"http://127.0.0.1:9", true},        {"ws://localhost:9", true},
      {"http://127.3.4.5", true},          {"http://[::1]:80", true},
      {"http://relay.example.com", false}, {"ws://10.0.0.1:80", false},
      {"http://127.0.0.1.example.com", false}, {"http://localhost.example.com", false},
      {"ftp://relay.example.com", false},  {"relay.example.com", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(!relay_address_problem(url), ok) << url;

  auto state = std::make_shared<RunnerState>();
  const Answer a = runner_connect(state, nullptr, {"http://relay.example.com", "tok", "u", std::nullopt});
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.error.starts_with("could not connect to Kestrove: the relay address must use https")) << a.error;
  // Refused before anything was made: no machine id, no link.
  EXPECT_FALSE(std::filesystem::exists(home() / ".kestrove/machine_id"));
  EXPECT_FALSE(runner_status(*state));
}

TEST(RunnerLink, DisconnectWithoutALinkStillReportsDown) {
  auto state = std::make_shared<RunnerState>();
  Inbox inbox;
  const Answer a = runner_disconnect(state, [&](const std::string& e, const Json& p) {
    inbox.push({{"kind", e}, {"payload", p}});
  });
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, nullptr);
  EXPECT_EQ(inbox.wait_kind("runner-status", 1s)->at("payload"), (Json{{"connected", false}}));
}

}  // namespace
}  // namespace kestrove::desktop::runner
