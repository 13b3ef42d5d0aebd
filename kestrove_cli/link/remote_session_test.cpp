// ctest-label: link.remote
// Remote control's runner link against the relay stand-in, and the UI that
// streams a run to it.
#include "kestrove_cli/link/remote_session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/link/link_test_support.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/service_suite.hpp"
#include "tests/support/qr_read.hpp"
#include "tests/support/recording_ui.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Json;
using testing_support::wait_until;

// ---- links and codes ------------------------------------------------------------

TEST(RemoteLinks, WebBaseAndQrCode) {
  testing::ScopedEnv env;
  env.set("KESTROVE_WEB_BASE", nullptr);
  env.set("KESTROVE_API_BASE", "https://api.qa.kestrove.ai");
  EXPECT_EQ(remote_session_url("0123456789ab"), "https://kestrove.ai/remote/0123456789ab")
      << "no QA rule for remote links";
  env.set("KESTROVE_WEB_BASE", "http://127.0.0.1:8080//");
  EXPECT_EQ(remote_session_url("ab"), "http://127.0.0.1:8080/remote/ab");

  const std::string url = remote_session_url("0123456789ab");
  const std::string qr = ascii_qr(url);
  ASSERT_FALSE(qr.empty());
  ASSERT_TRUE(testing::qr_reader_available());
  EXPECT_EQ(testing::read_qr_text(qr), url);
}

// ---- the UI ----------------------------------------------------------------------

class RecordingStream : public RunnerStream {
 public:
  std::string name() const override { return "box-7e"; }
  void emit_activity(const std::string& kind, const Json& payload) override {
    std::lock_guard lk(mu_);
    sent.push_back(Json{{"kind", kind}, {"payload", payload}});
  }
  bool await_approval(const std::string& text, std::chrono::milliseconds) override {
    std::lock_guard lk(mu_);
    asked.push_back(text);
    return answer;
  }
  std::mutex mu_;
  std::vector<Json> sent;
  std::vector<std::string> asked;
  bool answer = true;
};

TEST(RemoteUITest, EveryOperationReachesTheConsoleAndTheStream) {
  testing::RecordingUI base;
  RecordingStream stream;
  RemoteUI ui(base, stream);
  const std::string folder = testing::make_dir("not-a-repo").string();
  ui.start("kimi-k3", "fireworks", folder, "acceptEdits");
  ui.agent_text("hel");
  ui.agent_text_end();
  ui.tool_call("run_command", "make");
  ui.tool_result("ok", 3, false, std::string("ok\na\nb\nc"));
  ui.status("working", "dim");
  ui.warning("careful");
  ui.todos(Json::array({{{"content", "x"}, {"status", "pending"}}}));
  ui.finish(false, std::string("stopped"));
  ui.finish();

  const std::vector<Json> want = {
      {{"kind", "start"},
       {"payload",
        {{"model", "kimi-k3"}, {"provider", "fireworks"}, {"cwd", folder}, {"mode", "acceptEdits"},
         {"name", "box-7e"}, {"branch", ""}}}},
      {{"kind", "text"}, {"payload", {{"text", "hel"}}}},
      {{"kind", "text_end"}, {"payload", Json::object()}},
      {{"kind", "tool_call"}, {"payload", {{"name", "run_command"}, {"detail", "make"}}}},
      {{"kind", "tool_result"}, {"payload", {{"summary", "ok"}, {"extra_lines", 3}, {"is_error", false}}}},
      {{"kind", "status"}, {"payload", {{"msg", "working"}}}},
      {{"kind", "status"}, {"payload", {{"msg", "careful"}}}},
      {{"kind", "todos"}, {"payload", {{"items", Json::array({{{"content", "x"}, {"status", "pending"}}})}}}},
      {{"kind", "finish"}, {"payload", {{"ok", false}, {"note", "stopped"}}}},
      {{"kind", "finish"}, {"payload", {{"ok", true}, {"note", nullptr}}}},
  };
  EXPECT_EQ(stream.sent, want);
  EXPECT_EQ(base.names(), (std::vector<std::string>{"start", "agent_text", "agent_text_end", "tool_call",
                                                    "tool_result", "status", "status", "todos", "finish", "finish"}));
  EXPECT_EQ(base.named("tool_result")[0]["full"], "ok\na\nb\nc");
}

TEST(RemoteUITest, ApprovalsAreAskedOnTheSurfacesOnly) {
  testing::RecordingUI base;
  base.set_default_confirm(true);  // the console would say yes: it must not be asked
  RecordingStream stream;
  RemoteUI ui(base, stream);

  EXPECT_TRUE(ui.confirm("run_command", "rm -rf build"));
  stream.answer = false;
  // 5000 code points, each two bytes: only the first 2000 go out.
  std::string diff;
  for (int i = 0; i < 5000; ++i) diff += "é";
  EXPECT_FALSE(ui.confirm_diff("src/main.cpp", diff));

  EXPECT_EQ(base.count("confirm") + base.count("confirm_diff"), 0u);
  EXPECT_EQ(stream.asked, (std::vector<std::string>{"run_command: rm -rf build", "apply change to src/main.cpp"}));
  ASSERT_EQ(stream.sent.size(), 2u);
  EXPECT_EQ(stream.sent[0], (Json{{"kind", "permission_needed"},
                                  {"payload", {{"action", "run_command"}, {"detail", "rm -rf build"}}}}));
  EXPECT_EQ(stream.sent[1]["payload"]["title"], "src/main.cpp");
  EXPECT_EQ(common::cp_count(stream.sent[1]["payload"]["diff"].get<std::string>()), 2000u);
  EXPECT_EQ(base.named("status"),
            (std::vector<engine::Json>{
                {{"msg", "awaiting approval on your devices: run_command — rm -rf build"}, {"style", "yellow"}},
                {{"msg", "awaiting approval on your devices: change to src/main.cpp"}, {"style", "yellow"}}}));
}

// ---- against the relay ------------------------------------------------------------

class RemoteRelay : public testing::ServiceSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::relay_stand_in_installed());
    ServiceSuite::SetUp();
    testing_support::sign_in_at(*service_, env_);
  }

  void emit(const std::string& event, const Json& data) { service_->relay_emit(event, data); }
  std::vector<Json> sent(const std::string& name) { return service_->relay_events(name); }

  testing::ScopedEnv env_;
};

TEST_F(RemoteRelay, RegistersAndStreamsAsARunner) {
  RemoteSession s({"laptop"});
  EXPECT_EQ(s.runner_id().size(), 12u);
  EXPECT_EQ(s.runner_id().find_first_not_of("0123456789abcdef"), std::string::npos);
  s.emit_activity("text", {{"text", "dropped while offline"}});
  EXPECT_FALSE(s.await_approval("make", 5s)) << "denied at once when not connected";
  s.connect();
  ASSERT_TRUE(wait_until([&] { return sent("runner.register").size() == 1; }));
  EXPECT_EQ(sent("runner.register")[0], (Json{{"runner_id", s.runner_id()},
                                              {"name", "laptop"},
                                              {"platform", "linux"},
                                              {"repo", ""},
                                              {"cwd", ""},
                                              {"branch", ""}}));
  s.set_peer_identity("web-3f", "web", "/src/web", "main");
  ASSERT_TRUE(wait_until([&] { return sent("runner.register").size() == 2; }));
  EXPECT_EQ(sent("runner.register")[1]["name"], "web-3f");
  EXPECT_EQ(sent("runner.register")[1]["branch"], "main");

  s.emit_activity("tool_result", {{"summary", "ok"}, {"extra_lines", 0}, {"is_error", false}});
  ASSERT_TRUE(wait_until([&] { return sent("runner.stream").size() == 1; }));
  EXPECT_EQ(sent("runner.stream")[0], (Json{{"runner_id", s.runner_id()},
                                            {"kind", "tool_result"},
                                            {"summary", "ok"},
                                            {"extra_lines", 0},
                                            {"is_error", false}}));

  // After a drop the runner registers again by itself.
  service_->control_json("POST", "/__control/relay/drop", Json::object());
  EXPECT_TRUE(wait_until([&] { return sent("runner.register").size() == 3; }));
  EXPECT_EQ(sent("runner.register")[2]["name"], "web-3f");

  // The relay ends every token issued so far while the stored record still
  // calls it valid: the refused handshake makes the next one present a
  // refreshed token.
  const std::string first = service_->control_json("GET", "/__control/relay")["handshakes"].back()["token"];
  service_->control_json("POST", "/__control/relay/expire", Json::object());
  service_->control_json("POST", "/__control/relay/drop", Json::object());
  ASSERT_TRUE(wait_until([&] { return sent("runner.register").size() == 4; }, 30s));
  const Json last = service_->control_json("GET", "/__control/relay")["handshakes"].back();
  EXPECT_TRUE(last["accepted"].get<bool>());
  EXPECT_NE(last["token"], first);
  EXPECT_EQ(last["token"], Json::parse(testing::read_text(account::auth_file()))["access_token"]);
}

TEST_F(RemoteRelay, PromptsAndStopsAddressedToThisRunner) {
  RemoteSession s({"laptop"});
  std::mutex mu;
  std::vector<std::string> prompts;
  int stops = 0;
  s.on_prompt([&](const std::string& p) {
    std::lock_guard lk(mu);
    prompts.push_back(p);
  });
  s.on_stop([&] {
    std::lock_guard lk(mu);
    ++stops;
  });
  s.connect();
  ASSERT_TRUE(wait_until([&] { return s.connected(); }));
  emit("runner.prompt", {{"runner_id", "ffffffffffff"}, {"prompt", "not for me"}});
  emit("runner.prompt", {{"prompt", ""}});
  emit("runner.prompt", "just text");
  emit("runner.prompt", {{"prompt", "for everyone"}});
  emit("runner.prompt", {{"runner_id", s.runner_id()}, {"prompt", "for me"}});
  emit("stream_stopped", {{"runner_id", "ffffffffffff"}});
  emit("stream_stopped", {{"runner_id", s.runner_id()}});
  emit("stream_stopped", nullptr);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(mu);
    return prompts.size() == 2 && stops == 2;
  }));
  std::this_thread::sleep_for(200ms);
  std::lock_guard lk(mu);
  EXPECT_EQ(prompts, (std::vector<std::string>{"for everyone", "for me"}));
  EXPECT_EQ(stops, 2);
}

TEST_F(RemoteRelay, ApprovalsWaitForTheirOwnAnswer) {
  RemoteSession s({"laptop"});
  s.connect();
  ASSERT_TRUE(wait_until([&] { return s.connected(); }));
  // request index -> the answer the surface sends back
  const std::vector<Json> answers = {true, false, "true", 1};
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto decision = std::async(std::launch::async, [&] { return s.await_approval("run_command: make", 20s); });
    ASSERT_TRUE(wait_until([&] { return sent("runner.approval_request").size() == i + 1; }));
    const Json req = sent("runner.approval_request")[i];
    EXPECT_EQ(req["runner_id"], s.runner_id());
    EXPECT_EQ(req["kind"], "command");
    EXPECT_EQ(req["code"], "run_command: make");
    EXPECT_EQ(req["task_id"].get<std::string>().size(), 32u);
    emit("runner.approve", {{"task_id", "00000000000000000000000000000000"}, {"approved", true}});
    emit("runner.approve", {{"task_id", req["task_id"]}, {"approved", answers[i]}});
    EXPECT_EQ(decision.get(), answers[i] == Json(true)) << answers[i].dump();
  }
  // A time-out denies, and a late answer finds nothing.
  EXPECT_FALSE(s.await_approval("run_command: slow", 300ms));
  EXPECT_EQ(s.pending_approvals(), 0u);
  emit("runner.approve", {{"task_id", sent("runner.approval_request").back()["task_id"]}, {"approved", true}});
  // Closing refuses what still waits.
  auto waiting = std::async(std::launch::async, [&] { return s.await_approval("run_command: late", 20s); });
  ASSERT_TRUE(wait_until([&] { return s.pending_approvals() == 1; }));
  s.close();
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

TEST_F(RemoteRelay, ThePeerDirectoryUsesTheRunnerId) {
  RemoteSession s({"laptop"});
  std::mutex mu;
  std::vector<Json> inbound;
  s.on_peer_message([&](const Json& p) {
    std::lock_guard lk(mu);
    inbound.push_back(p);
  });
  s.connect();
  ASSERT_TRUE(wait_until([&] { return s.connected(); }));
  service_->control_json(
      "POST", "/__control/relay",
      {{"acks", {{"peer.list", {{"answer", {{"ok", true}, {"peers", Json::array({{{"id", "p1"}, {"repo", "api"}}})}}}}}}}});
  const auto rows = s.list_peers(5s);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "p1");
  EXPECT_EQ(sent("peer.list")[0], (Json{{"id", s.runner_id()}}));
  EXPECT_TRUE(s.send_peer("p1", "hello", "", 5s));
  EXPECT_EQ(sent("peer.message")[0], (Json{{"to_id", "p1"},
                                           {"to_name", ""},
                                           {"from_id", s.runner_id()},
                                           {"from_name", "laptop"},
                                           {"message", "hello"}}));
  emit("peer.message", {{"to_id", "someone-else"}, {"message", "no"}});
  emit("peer.message", {{"to_name", "laptop"}, {"message", "by name"}});
  emit("peer.message", {{"to_id", s.runner_id()}, {"message", "by id"}});
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(mu);
    return inbound.size() == 2;
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(inbound[0]["message"], "by name");
  EXPECT_EQ(inbound[1]["message"], "by id");
}

}  // namespace
}  // namespace kestrove::link
