// ctest-label: link.code
// The Code session against the relay stand-in of tests/fake_service (a stock
// Socket.IO 4.8 server): registration, heartbeat, the durable outbox across
// dropped transports, approvals, inbound events, acknowledged peer calls,
// token renewal at the handshake and a polling-only relay.
#include "kestrove_cli/link/code_session.hpp"
#include "kestrove_cli/link/link_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/socketio/test_peer.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/engine/errors.hpp"
#include "kestrove_cli/link/peer_name.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::link {
namespace {

using namespace std::chrono_literals;
using socketio::testing::Inbox;

testing::FakeService* g_service = nullptr;

using testing_support::wait_until;

class CodeSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testing_support::relay_stand_in_installed());
    g_service = new testing::FakeService();
  }
  static void TearDownTestSuite() {
    delete g_service;
    g_service = nullptr;
  }

  void SetUp() override {
    g_service->reset();
    testing_support::sign_in_at(*g_service, env_);
    folder_ = testing::make_dir("shop-app").string();
  }

  Json relay() { return g_service->relay_log(); }
  void relay_set(const Json& options) { g_service->control_json("POST", "/__control/relay", options); }
  void emit(const std::string& event, const Json& data) { g_service->relay_emit(event, data); }
  void drop() { g_service->control_json("POST", "/__control/relay/drop", Json::object()); }

  // Inbound events logged by the relay after seq `after`.
  std::vector<Json> events(int after = 0) {
    std::vector<Json> out;
    const Json log = relay();
    for (const Json& e : log["events"])
      if (e["seq"].get<int>() > after) out.push_back(e);
    return out;
  }
  int last_seq() {
    auto all = events();
    return all.empty() ? 0 : all.back()["seq"].get<int>();
  }
  // Waits until the relay logged an event satisfying pred after seq `after`.
  std::optional<Json> wait_event(const std::function<bool(const Json&)>& pred, int after = 0,
                                 std::chrono::milliseconds timeout = 20s) {
    std::optional<Json> found;
    wait_until(
        [&] {
          for (const Json& e : events(after))
            if (pred(e)) {
              found = e;
              return true;
            }
          return false;
        },
        timeout);
    return found;
  }
  static std::function<bool(const Json&)> activity_of(const std::string& kind) {
    return [kind](const Json& e) { return e["event"] == "code.activity" && e["data"]["kind"] == kind; };
  }

  CodeSessionOptions options(const std::string& id = "0123456789ab") {
    CodeSessionOptions o;
    o.cwd = folder_;
    o.session_id = id;
    o.title = "Fix the cart";
    o.model = "kestrove-large";
    o.effort = "high";
    o.mode = "default";
    return o;
  }

  testing::ScopedEnv env_;
  std::string folder_;
};

TEST_F(CodeSessionTest, EnabledWebBaseAndSessionUrl) {
  testing::ScopedEnv env;
  EXPECT_TRUE(enabled());
  for (const char* off : {"0", " False ", "no", "OFF"}) {
    env.set("KESTROVE_CODE", off);
    EXPECT_FALSE(enabled()) << off;
  }
  env.set("KESTROVE_CODE", "1");
  EXPECT_TRUE(enabled());
  account::set_connected(false);
  EXPECT_FALSE(enabled()) << "the user disconnected this device";
  account::set_connected(true);
  account::logout();
  EXPECT_FALSE(enabled()) << "nobody signed in";

  env.set("KESTROVE_WEB_BASE", "https://web.example.test//");
  EXPECT_EQ(web_base(), "https://web.example.test");
  EXPECT_EQ(session_url("abc"), "https://web.example.test/code?session=abc");
  env.set("KESTROVE_WEB_BASE", "");
  env.set("KESTROVE_API_BASE", "https://api-qa.kestrove.ai");
  EXPECT_EQ(web_base(), QA_WEB_BASE);
  env.set("KESTROVE_API_BASE", "https://api.kestrove.ai");
  EXPECT_EQ(session_url("0123456789ab"), std::string(PRODUCTION_WEB_BASE) + "/code?session=0123456789ab");

  // Ids drawn by the session.
  CodeSessionOptions o;
  o.cwd = folder_;
  CodeSession s(o);
  EXPECT_EQ(s.session_id().size(), 12u);
  EXPECT_EQ(s.session_id().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(random_hex(32), random_hex(32));
}

TEST_F(CodeSessionTest, RegistersThenBeatsOnEveryConnection) {
  CodeSessionOptions o = options();
  o.heartbeat_interval = 300ms;
  CodeSession s(o);
  EXPECT_FALSE(s.connected());
  EXPECT_TRUE(events().empty()) << "the constructor makes no network traffic";
  s.connect();
  ASSERT_TRUE(wait_until([&] { return events().size() >= 3; }));
  std::vector<Json> ev = events();
  ASSERT_EQ(ev[0]["event"], "device.register");
  ASSERT_EQ(ev[1]["event"], "code.session.register");
  ASSERT_EQ(ev[2]["event"], "device.heartbeat");
  const account::DeviceRecord& d = s.device();
  EXPECT_EQ(ev[0]["data"], (Json{{"device_id", d.device_id}, {"name", d.name}, {"platform", d.platform}}));
  EXPECT_EQ(ev[1]["data"], (Json{{"session_id", "0123456789ab"},
                                 {"device_id", d.device_id},
                                 {"title", "Fix the cart"},
                                 {"repo", "shop-app"},
                                 {"branch", ""},
                                 {"github_connected", false},
                                 {"model", "kestrove-large"},
                                 {"effort", "high"},
                                 {"mode", "default"}}));
  EXPECT_EQ(ev[2]["data"], (Json{{"device_id", d.device_id}}));
  EXPECT_EQ(s.peer_name(), "shop-app-ab");

  // The heartbeat keeps going while connected.
  ASSERT_TRUE(wait_event([](const Json& e) { return e["event"] == "device.heartbeat"; }, ev[2]["seq"].get<int>(),
                         5s));

  // A host's later values go with the next registration, made at once on
  // the reconnection after a dropped transport: those set, and those sent
  // to the surfaces as an update.
  s.set_mode("plan");
  s.set_title("Fix the cart, take 2");
  SessionUpdate changed;
  changed.model = "kestrove-small";
  changed.effort = "low";
  s.update(changed);
  const int before = last_seq();
  drop();
  auto again = wait_event([](const Json& e) { return e["event"] == "code.session.register"; }, before);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["data"]["mode"], "plan");
  EXPECT_EQ((*again)["data"]["title"], "Fix the cart, take 2");
  EXPECT_EQ((*again)["data"]["model"], "kestrove-small");
  EXPECT_EQ((*again)["data"]["effort"], "low");
  const int second = last_seq();
  SessionUpdate tightened;
  tightened.mode = "default";
  s.update(tightened);
  drop();
  again = wait_event([](const Json& e) { return e["event"] == "code.session.register"; }, second);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["data"]["mode"], "default");
  EXPECT_EQ((*again)["data"]["model"], "kestrove-small");
  std::vector<Json> after = events(second);
  std::vector<std::string> names;
  for (const Json& e : after)
    if (e["event"] != "device.heartbeat" && e["event"] != "code.session.update") names.push_back(e["event"]);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "device.register");
  EXPECT_EQ(names[1], "code.session.register");

  s.close();
  EXPECT_FALSE(s.connected());
}

TEST_F(CodeSessionTest, DurableEventsWaitInTheOutboxAcrossADrop) {
  CodeSession s(options());
  std::atomic<int> connects{0};
  s.on_connected([&] { ++connects; });
  s.connect();
  ASSERT_TRUE(wait_until([&] { return connects == 1; }));

  // The relay refuses handshakes while the transports are dropped, so the
  // link stays down while the run goes on.
  relay_set({{"refuse", true}});
  drop();
  ASSERT_TRUE(wait_until([&] { return !s.connected(); }));
  const int before = last_seq();

  const char* durable[] = {"tool_call", "tool_result", "message", "diff", "artifact"};
  for (int n = 0; n <= 400; ++n) {
    s.activity(durable[n % 5], Json{{"n", n}});
    if (n % 50 == 0) {
      s.activity("status", Json{{"msg", "lost"}});
      s.activity("text", Json{{"text", "lost"}});
      SessionUpdate u;
      u.status = "working";
      s.update(u);
    }
  }
  EXPECT_EQ(s.outbox_size(), OUTBOX_CAPACITY);

  relay_set({{"refuse", false}});
  ASSERT_TRUE(wait_until([&] { return connects == 2; }));
  ASSERT_TRUE(wait_until([&] {
    int n = 0;
    for (const Json& e : events(before)) n += e["event"] == "code.activity";
    return n >= 400;
  }));
  std::this_thread::sleep_for(200ms);  // nothing more may follow
  std::vector<Json> after;
  for (const Json& e : events(before))
    if (e["event"] != "device.heartbeat") after.push_back(e);
  ASSERT_EQ(after.size(), 402u);
  EXPECT_EQ(after[0]["event"], "device.register");
  EXPECT_EQ(after[1]["event"], "code.session.register");
  for (int i = 0; i < 400; ++i) {
    const Json& e = after[static_cast<std::size_t>(i) + 2];
    ASSERT_EQ(e["event"], "code.activity");
    EXPECT_EQ(e["data"]["session_id"], "0123456789ab");
    EXPECT_EQ(e["data"]["payload"]["n"], i + 1) << "the oldest entry is the one dropped";
    EXPECT_EQ(e["data"]["kind"], durable[(i + 1) % 5]);
  }
  EXPECT_EQ(s.outbox_size(), 0u);

  // History goes the same way.
  relay_set({{"refuse", true}});
  drop();
  ASSERT_TRUE(wait_until([&] { return !s.connected(); }));
  s.history(Json::array({Json{{"kind", "message"}, {"payload", {{"role", "user"}, {"content", "hi"}}}}}));
  EXPECT_EQ(s.outbox_size(), 1u);
  relay_set({{"refuse", false}});
  auto h = wait_event([](const Json& e) { return e["event"] == "code.session.history"; });
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)["data"]["items"][0]["payload"]["content"], "hi");
}

TEST_F(CodeSessionTest, PayloadShapes) {
  CodeSession s(options());
  s.connect();
  ASSERT_TRUE(wait_until([&] { return events().size() >= 2 && s.linked(); }));
  const int before = last_seq();

  s.update(SessionUpdate{});
  SessionUpdate some;
  some.status = "needs_input";
  some.diff_added = 3;
  s.update(some);
  s.message("user", "hello", Json::array());
  s.message("assistant", "see file", Json::array({Json{{"name", "a.png"}}}));
  s.download_progress("tiny", 0, 0);
  s.download_progress("tiny", 1, 3, "verifying");
  s.activity("done", nullptr);

  ASSERT_TRUE(wait_until([&] { return events(before).size() >= 7; }));
  std::vector<Json> ev;
  for (const Json& e : events(before))
    if (e["event"] != "device.heartbeat") ev.push_back(e["data"]);
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(ev[0], (Json{{"session_id", "0123456789ab"}}));
  EXPECT_EQ(ev[1], (Json{{"session_id", "0123456789ab"}, {"status", "needs_input"}, {"diff_added", 3}}));
  EXPECT_EQ(ev[2]["payload"], (Json{{"role", "user"}, {"content", "hello"}}));
  EXPECT_EQ(ev[3]["payload"]["attachments"], Json::array({Json{{"name", "a.png"}}}));
  EXPECT_EQ(ev[4]["payload"],
            (Json{{"model", "tiny"}, {"done", 0}, {"total", 0}, {"pct", 0.0}, {"state", "downloading"}}));
  EXPECT_EQ(ev[5]["payload"]["pct"], 33.3);
  EXPECT_EQ(ev[5]["payload"]["state"], "verifying");
  EXPECT_EQ(ev[6], (Json{{"session_id", "0123456789ab"}, {"kind", "done"}, {"payload", Json::object()}}));
}

TEST_F(CodeSessionTest, ApprovalsAnsweredTimedOutLateAndWithAnswers) {
  CodeSession s(options());
  s.connect();
  ASSERT_TRUE(wait_until([&] { return events().size() >= 2 && s.linked(); }));

  {
    SCOPED_TRACE("answered");
    const int before = last_seq();
    auto decision = std::async(std::launch::async, [&] { return s.await_approval("run_command", "make", 20s); });
    auto req = wait_event(activity_of("approval_request"), before);
    ASSERT_TRUE(req);
    const Json& p = (*req)["data"]["payload"];
    EXPECT_EQ(p["kind"], "confirm");
    EXPECT_EQ(p["action"], "run_command");
    EXPECT_EQ(p["detail"], "make");
    EXPECT_EQ(p["notify"], true);
    EXPECT_EQ(p["summary"], "Approve: run_command");
    const std::string id = p["request_id"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(wait_event(
        [](const Json& e) { return e["event"] == "code.session.update" && e["data"]["status"] == "needs_input"; },
        before));
    // Another session's id does not matter: the request id alone selects.
    emit("code.approve", {{"session_id", "someone-else"}, {"request_id", id}, {"allow", true}});
    ASSERT_EQ(decision.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(decision.get());
    EXPECT_TRUE(wait_event(
        [](const Json& e) { return e["event"] == "code.session.update" && e["data"]["status"] == "working"; },
        before));
    EXPECT_EQ(s.approvals().size(), 0u);
  }
  {
    SCOPED_TRACE("timed out, then answered late");
    const int before = last_seq();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.await_approval("write_file", "x.txt", 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    auto req = wait_event(activity_of("approval_request"), before);
    ASSERT_TRUE(req);
    emit("code.approve", {{"request_id", (*req)["data"]["payload"]["request_id"]}, {"allow", true}});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(s.approvals().size(), 0u);
  }
  {
    SCOPED_TRACE("answers, refusals and stray answers on records of the table");
    auto with = s.approvals().insert("a1");
    auto without = s.approvals().insert("a2");
    auto texty = s.approvals().insert("a3");
    emit("code.approve", {{"request_id", "unknown"}, {"allow", true}});
    emit("code.approve", "a1");
    emit("code.approve",
         {{"request_id", "a1"}, {"allow", true}, {"answers", Json::array({Json{{"question", "Q"}, {"answers", {"B"}}}})}});
    emit("code.approve", {{"request_id", "a2"}, {"allow", false}});
    emit("code.approve", {{"request_id", "a3"}, {"allow", "false"}});
    ASSERT_TRUE(with->wait_for(10s));
    ASSERT_TRUE(without->wait_for(10s));
    ASSERT_TRUE(texty->wait_for(10s));
    EXPECT_TRUE(with->approved());
    ASSERT_TRUE(with->answers());
    EXPECT_EQ((*with->answers())[0]["answers"][0], "B");
    EXPECT_FALSE(without->approved());
    EXPECT_FALSE(without->answers());
    EXPECT_FALSE(texty->approved()) << "only JSON true approves";
    // The first answer wins.
    emit("code.approve", {{"request_id", "a2"}, {"allow", true}});
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(without->approved());
    EXPECT_EQ(s.approvals().size(), 3u);
    s.approvals().remove("a1");
    s.approvals().remove("a2");
    s.approvals().remove("a3");
  }
  {
    SCOPED_TRACE("not connected: denied at once, nothing sent");
    CodeSession offline(options("feedfeedfeed"));
    const int before = last_seq();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(offline.await_approval("run_command", "rm -rf build", 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(events(before).empty());
  }
  {
    SCOPED_TRACE("closing the session refuses a waiting approval");
    auto decision = std::async(std::launch::async, [&] { return s.await_approval("run_command", "x", 60s); });
    ASSERT_TRUE(wait_until([&] { return s.approvals().size() == 1; }));
    s.close();
    ASSERT_EQ(decision.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(decision.get());
  }
}

TEST_F(CodeSessionTest, InboundEventsOnlyForThisSession) {
  CodeSession s(options());
  Inbox inbox;
  s.on_prompt([&](const std::string& text, const Json& attachments, std::optional<std::int64_t> edit) {
    inbox.push({{"kind", "prompt"},
                {"text", text},
                {"attachments", attachments},
                {"edit", edit ? Json(*edit) : Json(nullptr)}});
  });
  s.on_stop([&] { inbox.push({{"kind", "stop"}}); });
  s.on_create_pr([&] { inbox.push({{"kind", "create_pr"}}); });
  s.on_config([&](const std::optional<std::string>& model, const std::optional<std::string>& effort,
                  const std::optional<std::string>& mode) {
    auto j = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    const bool sentinel = model && model->starts_with("sentinel");
    inbox.push({{"kind", sentinel ? "sentinel" : "config"}, {"model", j(model)}, {"effort", j(effort)}, {"mode", j(mode)}});
  });
  s.on_peer_message([&](const Json& payload) { inbox.push({{"kind", "peer"}, {"payload", payload}}); });
  s.connect();
  ASSERT_TRUE(wait_until([&] { return events().size() >= 2 && s.linked(); }));

  const std::string mine = "0123456789ab";
  const std::string peer = s.peer_name();
  const Json none = nullptr;
  struct Row {
    std::string event;
    Json data;
    Json expected;  // the callback's record, or null for none
  };
  const std::vector<Row> rows = {
      {"code.prompt", {{"text", "hi"}},
       {{"kind", "prompt"}, {"text", "hi"}, {"attachments", Json::array()}, {"edit", nullptr}}},
      {"code.prompt", {{"session_id", mine}, {"text", "again"}, {"edit_index", 2}},
       {{"kind", "prompt"}, {"text", "again"}, {"attachments", Json::array()}, {"edit", 2}}},
      {"code.prompt", {{"session_id", ""}, {"text", "x"}, {"edit_index", 1.5}},
       {{"kind", "prompt"}, {"text", "x"}, {"attachments", Json::array()}, {"edit", nullptr}}},
      {"code.prompt", {{"text", 7}, {"attachments", Json::array({Json{{"name", "a.txt"}}})}, {"edit_index", "3"}},
       {{"kind", "prompt"}, {"text", "7"}, {"attachments", Json::array({Json{{"name", "a.txt"}}})}, {"edit", nullptr}}},
      {"code.prompt", {{"attachments", Json::array({Json{{"name", "b.txt"}}})}},
       {{"kind", "prompt"}, {"text", ""}, {"attachments", Json::array({Json{{"name", "b.txt"}}})}, {"edit", nullptr}}},
      {"code.prompt", {{"session_id", "other"}, {"text", "hi"}}, none},
      {"code.prompt", {{"session_id", 5}, {"text", "hi"}}, none},
      {"code.prompt", {{"text", ""}}, none},
      {"code.prompt", {{"text", ""}, {"attachments", Json::array()}}, none},
      {"code.prompt", "just text", none},
      {"code.stop", Json::object(), {{"kind", "stop"}}},
      {"code.stop", nullptr, {{"kind", "stop"}}},
      {"code.stop", {{"session_id", mine}}, {{"kind", "stop"}}},
      {"code.stop", {{"session_id", "other"}}, none},
      {"code.create_pr", {{"session_id", ""}}, {{"kind", "create_pr"}}},
      {"code.create_pr", {{"session_id", "other"}}, none},
      {"code.config", {{"model", "m2"}, {"mode", "plan"}},
       {{"kind", "config"}, {"model", "m2"}, {"effort", nullptr}, {"mode", "plan"}}},
      {"code.config", {{"session_id", mine}, {"effort", "low"}, {"mode", "bypassPermissions"}},
       {{"kind", "config"}, {"model", nullptr}, {"effort", "low"}, {"mode", "bypassPermissions"}}},
      {"code.config", {{"effort", "low"}, {"mode", "yolo"}},
       {{"kind", "config"}, {"model", nullptr}, {"effort", "low"}, {"mode", nullptr}}},
      {"code.config", {{"session_id", "other"}, {"model", "m3"}}, none},
      {"code.config", "plan", none},
      {"peer.message", {{"to_id", mine}, {"from_id", "f1"}, {"from_name", "web-01"}, {"message", "hello"}},
       {{"kind", "peer"},
        {"payload", {{"to_id", mine}, {"from_id", "f1"}, {"from_name", "web-01"}, {"message", "hello"}}}}},
      {"peer.message", {{"to_name", peer}, {"from_id", "f1"}, {"message", "by name"}},
       {{"kind", "peer"}, {"payload", {{"to_name", peer}, {"from_id", "f1"}, {"message", "by name"}}}}},
      {"peer.message", {{"from_id", "f1"}, {"message", "unaddressed"}},
       {{"kind", "peer"}, {"payload", {{"from_id", "f1"}, {"message", "unaddressed"}}}}},
      {"peer.message", {{"to_id", "other"}, {"to_name", peer}, {"message", "x"}}, none},
      {"peer.message", {{"to_name", "cli-00"}, {"message", "x"}}, none},
      {"peer.message", "hello", none},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.event + " " + row.data.dump());
    emit(row.event, row.data);
    // Events are handled in arrival order: once the sentinel is seen, the
    // row has been handled.
    const std::string tag = "sentinel-" + std::to_string(n++);
    emit("code.config", {{"session_id", mine}, {"model", tag}});
    ASSERT_TRUE(inbox.wait_for([&](const Json& j) { return j["model"] == tag; }));
    if (row.expected.is_null()) {
      EXPECT_FALSE(inbox.wait_for([](const Json&) { return true; }, 0ms)) << "no callback expected";
    } else {
      auto got = inbox.wait_for([](const Json&) { return true; }, 0ms);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, row.expected);
    }
  }
  // An unknown mode is reported on the surfaces instead of being applied.
  auto status = wait_event(activity_of("status"));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["data"]["payload"]["msg"], "Ignored unknown permission mode: yolo");
}

TEST_F(CodeSessionTest, AcknowledgedPeerCalls) {
  CodeSession s(options());
  {
    SCOPED_TRACE("not connected");
    EXPECT_TRUE(s.list_peers(1s).empty());
    EXPECT_FALSE(s.send_peer("x", "hi", "", 1s));
  }
  s.connect();
  ASSERT_TRUE(wait_until([&] { return events().size() >= 2 && s.linked(); }));

  relay_set({{"acks",
              {{"peer.list",
                {{"answer",
                  {{"ok", true},
                   {"peers", Json::array({Json{{"id", "p1"},
                                               {"name", "api-3f"},
                                               {"repo", "team/api"},
                                               {"branch", "main"},
                                               {"kind", "cli"},
                                               {"cwd", "/src/api"}},
                                          Json{{"id", "p2"}}, "junk"})}}}}}}}});
  std::vector<PeerRow> rows = s.list_peers();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "p1");
  EXPECT_EQ(rows[0].name, "api-3f");
  EXPECT_EQ(rows[0].repo, "team/api");
  EXPECT_EQ(rows[0].branch, "main");
  EXPECT_EQ(rows[0].kind, "cli");
  EXPECT_EQ(rows[0].cwd, "/src/api");
  EXPECT_EQ(rows[1].id, "p2");
  EXPECT_EQ(rows[1].name, "");
  auto list = wait_event([](const Json& e) { return e["event"] == "peer.list"; });
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["data"], (Json{{"id", "0123456789ab"}}));
  EXPECT_TRUE((*list)["ack"].get<bool>());

  const std::vector<std::pair<std::string, Json>> empty_answers = {
      {"answered late", {{"answer", {{"ok", true}, {"peers", Json::array({Json{{"id", "p1"}}})}}}, {"delay_ms", 1500}}},
      {"ok false", {{"answer", {{"ok", false}, {"peers", Json::array({Json{{"id", "p1"}}})}}}}},
      {"not an object", {{"answer", Json::array({Json{{"id", "p1"}}})}}},
      {"ok without peers", {{"answer", {{"ok", true}}}}},
      {"never answered", {{"silent", true}}},
  };
  for (const auto& [why, rule] : empty_answers) {
    SCOPED_TRACE(why);
    relay_set({{"acks", {{"peer.list", rule}}}});
    EXPECT_TRUE(s.list_peers(400ms).empty());
  }

  relay_set({{"acks", {{"peer.message", nullptr}}}});
  EXPECT_TRUE(s.send_peer("p1", "please rebase", "api-3f"));
  auto msg = wait_event([](const Json& e) { return e["event"] == "peer.message"; });
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["data"], (Json{{"to_id", "p1"},
                                  {"to_name", "api-3f"},
                                  {"from_id", "0123456789ab"},
                                  {"from_name", "shop-app-ab"},
                                  {"message", "please rebase"}}));
  for (const Json& rule : {Json{{"answer", {{"ok", false}}}}, Json{{"answer", "ok"}}, Json{{"silent", true}},
                           Json{{"answer", {{"ok", true}}}, {"delay_ms", 1500}}}) {
    SCOPED_TRACE(rule.dump());
    relay_set({{"acks", {{"peer.message", rule}}}});
    EXPECT_FALSE(s.send_peer("p1", "x", "", 400ms));
  }
}

TEST_F(CodeSessionTest, ATokenTheRelayRefusesIsRefreshedOnceBeforeTheNextTry) {
  CodeSession s(options());
  std::atomic<int> connects{0};
  s.on_connected([&] { ++connects; });
  s.connect();
  ASSERT_TRUE(wait_until([&] { return connects == 1; }));
  const std::string first = relay()["handshakes"][0]["token"];
  auto refreshes = [] { return g_service->control_json("GET", "/__control/identity")["counts"]["refresh"].get<int>(); };
  const int refreshed_before = refreshes();

  // The relay stops taking every token issued so far, long before this
  // program's record says it expires, and drops the link: one handshake is
  // refused, the next presents a refreshed token.
  g_service->control_json("POST", "/__control/relay/expire", Json::object());
  drop();
  ASSERT_TRUE(wait_until([&] { return connects == 2; }, 30s));
  Json shakes = relay()["handshakes"];
  ASSERT_EQ(shakes.size(), 3u) << shakes.dump();
  EXPECT_EQ(shakes[1]["token"], first);
  EXPECT_FALSE(shakes[1]["accepted"].get<bool>());
  EXPECT_TRUE(shakes[2]["accepted"].get<bool>());
  const std::string second = shakes[2]["token"];
  EXPECT_NE(second, first);
  EXPECT_EQ(second, Json::parse(testing::read_text(account::auth_file()))["access_token"]);
  EXPECT_EQ(refreshes(), refreshed_before + 1);

  // A relay that refuses every token: one refresh, then the same token is
  // presented until a handshake succeeds again.
  relay_set({{"unauthorized", true}});
  drop();
  ASSERT_TRUE(wait_until(
      [&] {
        const Json all = relay()["handshakes"];
        return all.size() >= 6u;
      },
      40s));
  shakes = relay()["handshakes"];
  EXPECT_EQ(shakes[3]["token"], second);
  const std::string third = shakes[4]["token"];
  EXPECT_NE(third, second);
  for (std::size_t i = 5; i < shakes.size(); ++i) EXPECT_EQ(shakes[i]["token"], third) << i;
  EXPECT_EQ(refreshes(), refreshed_before + 2);
  relay_set({{"unauthorized", false}});
  ASSERT_TRUE(wait_until([&] { return connects == 3; }, 30s));
  EXPECT_EQ(relay()["handshakes"].back()["token"], third);
  EXPECT_EQ(refreshes(), refreshed_before + 2);
}

TEST_F(CodeSessionTest, ConnectNeedsASignedInUser) {
  account::logout();
  CodeSession s(options());
  EXPECT_THROW(s.connect(), engine::NotLoggedIn);
  EXPECT_TRUE(relay()["handshakes"].empty());
}

TEST_F(CodeSessionTest, WorksWithAPollingOnlyRelay) {
  g_service->control_json("POST", "/__control/relay/transports", {{"transports", {"polling"}}});
  CodeSession s(options());
  s.connect();
  ASSERT_TRUE(wait_until([&] { return events().size() >= 3; }));
  for (const Json& e : events()) EXPECT_EQ(e["transport"], "polling");
  s.activity("tool_call", Json{{"name", "read_file"}, {"detail", "a.txt"}});
  EXPECT_TRUE(wait_event(activity_of("tool_call")));
  relay_set({{"acks", {{"peer.list", {{"answer", {{"ok", true}, {"peers", Json::array({Json{{"id", "p"}}})}}}}}}}});
  EXPECT_EQ(s.list_peers().size(), 1u);

  // A link that was on WebSocket comes back over polling after a drop.
  g_service->control_json("POST", "/__control/relay/transports", {{"transports", {"polling", "websocket"}}});
  const int start = last_seq();
  CodeSession ws(options("bbbbbbbbbbbb"));
  ws.connect();
  auto first = wait_event([](const Json& e) { return e["event"] == "code.session.register"; }, start);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["transport"], "websocket");
  g_service->control_json("POST", "/__control/relay/transports", {{"transports", {"polling"}}});
  const int before = last_seq();
  drop();
  auto reg = wait_event(
      [](const Json& e) { return e["event"] == "code.session.register" && e["data"]["session_id"] == "bbbbbbbbbbbb"; },
      before);
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)["transport"], "polling");
}

}  // namespace
}  // namespace kestrove::link
