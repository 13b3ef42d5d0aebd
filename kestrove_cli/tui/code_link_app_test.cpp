// ctest-label: tui.link
// The running full-screen application with its Code link attached to the
// relay stand-in of tests/fake_service: a run's events in order, the
// conversation backfilled with its cuts when the link comes up, prompts,
// edits and configuration sent by a surface while a run is active, a prompt
// made only of attachments, and an approval answered from the surface.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/engine/local_models.hpp"
#include "kestrove_cli/link/code_session.hpp"
#include "kestrove_cli/link/link_test_support.hpp"
#include "kestrove_cli/termkit/pilot.hpp"
#include "kestrove_cli/tools/agent_wiring.hpp"
#include "kestrove_cli/tui/kestrove_app.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/service_suite.hpp"
#include "tests/support/scripted_adapter.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tui {
namespace {

using namespace std::chrono_literals;
using engine::Json;
using link::testing_support::wait_until;
using testing::ScriptedAdapter;
using testing::ScriptedTurn;

// A turn that holds the run until the test opens the gate.
struct Gate {
  std::promise<void> open_p;
  std::shared_future<void> opened = open_p.get_future().share();
  std::atomic<bool> entered{false};
  void open() { open_p.set_value(); }
  ScriptedTurn turn(const std::string& text) {
    ScriptedTurn t = ScriptedTurn::text(text);
    t.before = [this] {
      entered = true;
      opened.wait();
    };
    return t;
  }
};

class CodeLinkApp : public testing::ServiceSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(link::testing_support::relay_stand_in_installed());
    ServiceSuite::SetUpTestSuite();
  }

  void SetUp() override {
    ServiceSuite::SetUp();
    link::testing_support::sign_in_at(*service_, env_);
    folder_ = testing::make_dir("shop-app").string();
  }
  void TearDown() override {
    pilot_.reset();
    app_.reset();
  }

  template <class F>
  auto ui(F&& f) {
    return pilot_->ui(std::forward<F>(f));
  }

  // Starts the application; seed is the conversation the agent starts with.
  void start(std::vector<Json> seed = {}, std::string mode = "default") {
    engine::ConfigOptions o;
    o.model = model_;
    o.cwd = folder_;
    o.permission_mode = mode;
    TuiServices s;
    s.build_agent = [this, seed](engine::SharedConfig& c, engine::AgentUI& ui) -> std::unique_ptr<engine::Agent> {
      auto a = std::make_unique<ScriptedAdapter>();
      if (!seed.empty()) a->restore_messages(seed);
      for (auto& t : script_) a->push(std::move(t));
      script_.clear();
      a->push(ScriptedTurn::text("ok"));
      a->set_repeat_last(true);
      adapter_ = a.get();
      if (with_tools_) return std::make_unique<engine::Agent>(c, ui, std::move(a), tools::agent_deps().services);
      return std::make_unique<engine::Agent>(c, ui, std::move(a));
    };
    s.dialog_grace = 0ms;
    app_ = std::make_unique<KestroveApp>(engine::Config(o), std::move(s));
    pilot_ = std::make_unique<termkit::Pilot>(*app_, 110, 34);
    sid_ = ui([&] { return app_->code() ? app_->code()->session_id() : std::string(); });
    ASSERT_FALSE(sid_.empty()) << "signed in: the link attaches at start";
    EXPECT_EQ(sid_, ui([&] { return app_->agent()->session_id(); })) << "the link uses the local session's id";
    ASSERT_TRUE(wait_event([&](const Json& e) {
      return e["event"] == "code.session.register" && e["data"]["session_id"] == sid_;
    }));
    ASSERT_TRUE(wait_until([&] { return ui([&] { return app_->code()->connected(); }); }));
  }

  bool busy() {
    return ui([&] { return app_->busy(); });
  }
  std::string wait_screen(const std::string& text) {
    std::string s;
    wait_until([&] {
      s = pilot_->screen();
      return s.find(text) != std::string::npos;
    });
    return s;
  }

  // The relay's side.
  void emit(const std::string& event, Json data) {
    data["session_id"] = sid_;
    service_->relay_emit(event, data);
  }
  // This session's updates and activities logged by the relay, after seq.
  std::vector<Json> mine(int after = 0) {
    std::vector<Json> out;
    const Json log = service_->relay_log();
    for (const Json& e : log["events"]) {
      if (e["seq"].get<int>() <= after) continue;
      const Json& d = e["data"];
      if (!d.is_object() || d.value("session_id", Json()) != Json(sid_)) continue;
      if (e["event"] == "code.session.update" || e["event"] == "code.activity" || e["event"] == "code.session.history")
        out.push_back(e);
    }
    return out;
  }
  int last_seq() {
    const Json all = service_->relay_log()["events"];
    return all.empty() ? 0 : all.back()["seq"].get<int>();
  }
  bool wait_event(const std::function<bool(const Json&)>& pred, int after = 0, Json* found = nullptr) {
    return wait_until([&] {
      const Json log = service_->relay_log();
      for (const Json& e : log["events"])
        if (e["seq"].get<int>() > after && pred(e)) {
          if (found) *found = e;
          return true;
        }
      return false;
    });
  }
  static bool is_activity(const Json& e, const std::string& kind) {
    return e["event"] == "code.activity" && e["data"]["kind"] == kind;
  }
  // The user messages of the agent's conversation.
  std::vector<std::string> user_texts() {
    std::vector<std::string> out;
    for (const Json& m : adapter_->dump_messages())
      if (m.value("role", "") == "user" && m["content"].is_string()) out.push_back(m["content"]);
    return out;
  }

  testing::ScopedEnv env_;
  std::string folder_;
  std::string sid_;
  std::vector<ScriptedTurn> script_;
  bool with_tools_ = false;  // the built-in tools (commands run for real)
  std::string model_ = "kimi-k3";
  ScriptedAdapter* adapter_ = nullptr;
  std::unique_ptr<KestroveApp> app_;
  std::unique_ptr<termkit::Pilot> pilot_;
};

// One line per mirrored event, enough to tell the order apart.
std::string signature(const Json& e) {
  const Json& d = e["data"];
  if (e["event"] == "code.session.update") {
    std::string s = "update";
    for (const auto& [k, v] : d.items())
      if (k != "session_id") s += " " + k + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
    return s;
  }
  if (e["event"] == "code.session.history") return "history";
  const std::string kind = d["kind"];
  const Json& p = d["payload"];
  if (kind == "message") return "message " + p["role"].get<std::string>() + ": " + p["content"].get<std::string>();
  if (kind == "text") return "text " + p["seq"].dump() + ": " + p["text"].get<std::string>();
  if (kind == "tool_call") return "tool_call " + p["name"].get<std::string>();
  if (kind == "done") return "done " + p.dump();
  return kind;
}

TEST_F(CodeLinkApp, ARunsEventsReachTheRelayInOrder) {
  testing::write_text(std::filesystem::path(folder_) / "README.md", "# shop\n");
  script_.push_back(ScriptedTurn::calls({engine::ToolCall{"c1", "read_file", Json{{"path", "README.md"}}}}, "Looking."));
  script_.push_back(ScriptedTurn::text("All good."));
  start();
  const int from = last_seq();
  emit("code.prompt", Json{{"text", "  fix the cart  "}});
  ASSERT_TRUE(wait_event([](const Json& e) { return is_activity(e, "done") && e["data"]["payload"].empty(); }, from));
  wait_screen("All good.");

  std::vector<std::string> got;
  for (const Json& e : mine(from))
    if (!is_activity(e, "status")) got.push_back(signature(e));
  const std::vector<std::string> want = {
      "update status=working",
      "message user: fix the cart",
      "update title=fix the cart",
      "text 0: Looking.",
      "message assistant: Looking.",
      "tool_call read_file",
      "tool_result",
      "text 1: All good.",
      "message assistant: All good.",
      R"(done {"ok":true,"note":null})",
      "update diff_added=0 diff_removed=0",
      "update status=completed",
      "update diff_added=0 diff_removed=0",
      "update status=completed",
      "done {}",
  };
  EXPECT_EQ(got, want);
  // The surface saw the prompt's run on the screen as well.
  const std::string screen = pilot_->screen();
  EXPECT_NE(screen.find("fix the cart"), std::string::npos) << screen;
}

TEST_F(CodeLinkApp, ChangesInTheWorkingTreeSendTheDiffAndAskForReview) {
  // A repository with one committed file that the run changes.
  const std::filesystem::path dir = folder_;
  testing::write_text(dir / "cart.txt", "one\n");
  ASSERT_EQ(std::system(("cd " + testing::shell_quote(folder_) +
                         " && git init -q && git -c user.email=t@t -c user.name=t add . && "
                         "git -c user.email=t@t -c user.name=t commit -qm init")
                            .c_str()),
            0);
  ScriptedTurn t = ScriptedTurn::text("Changed it.");
  t.before = [dir] { testing::write_text(dir / "cart.txt", "one\ntwo\n"); };
  script_.push_back(std::move(t));
  start();
  const int from = last_seq();
  emit("code.prompt", Json{{"text", "add two"}});
  ASSERT_TRUE(wait_event([](const Json& e) { return is_activity(e, "done") && e["data"]["payload"].empty(); }, from));
  std::vector<std::string> tail;
  Json diff;
  for (const Json& e : mine(from)) {
    if (is_activity(e, "diff")) diff = e["data"]["payload"];
    const std::string s = signature(e);
    if (s.starts_with("update diff") || s.starts_with("update status") || s.starts_with("done") || s == "diff")
      tail.push_back(s);
  }
  const std::vector<std::string> want = {
      "update status=working",
      R"(done {"ok":true,"note":null})",
      "update diff_added=1 diff_removed=0",
      "update status=ready_for_review",
      "update diff_added=1 diff_removed=0",
      "diff",
      "update status=ready_for_review",
      "done {}",
  };
  EXPECT_EQ(tail, want);
  ASSERT_TRUE(diff.is_object());
  EXPECT_NE(diff["patch"].get<std::string>().find("+two"), std::string::npos) << diff.dump();
  EXPECT_EQ(diff["added"], 1);
  EXPECT_EQ(diff["removed"], 0);
}

TEST_F(CodeLinkApp, TheConversationIsBackfilledWithItsCutsWhenTheLinkComesUp) {
  const std::string long_user = "  restore   the\nbasket " + std::string(9000, 'u');
  const std::string args = R"({"path": ")" + std::string(120, 'p') + R"("})";
  start({Json{{"role", "user"}, {"content", long_user}},
         Json{{"role", "assistant"},
              {"content", std::string(20000, 'a')},
              {"tool_calls", Json::array({Json{{"id", "c1"},
                                               {"type", "function"},
                                               {"function", {{"name", "read_file"}, {"arguments", args}}}}})}},
         Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", std::string(500, 'r')}}});
  Json history;
  ASSERT_TRUE(wait_event([&](const Json& e) { return e["event"] == "code.session.history"; }, 0, &history));
  const Json& items = history["data"]["items"];
  ASSERT_EQ(items.size(), 4u) << items.dump().substr(0, 400);
  EXPECT_EQ(items[0]["payload"]["content"].get<std::string>().size(), 8000u);
  EXPECT_TRUE(items[0]["payload"]["content"].get<std::string>().starts_with("restore   the\nbasket"));
  EXPECT_EQ(items[1]["payload"]["content"].get<std::string>().size(), 16000u);
  EXPECT_EQ(items[2]["payload"], (Json{{"name", "read_file"}, {"detail", args.substr(0, 80)}}));
  EXPECT_EQ(items[3]["payload"]["summary"].get<std::string>().size(), 200u);
  Json title;
  ASSERT_TRUE(wait_event([&](const Json& e) { return e["event"] == "code.session.update" && e["data"].contains("title"); },
                         0, &title));
  EXPECT_EQ(title["data"]["title"], ("restore the basket " + std::string(9000, 'u')).substr(0, 60));

  // A title is sent once: the first run does not send another.
  const int from = last_seq();
  emit("code.prompt", Json{{"text", "next"}});
  ASSERT_TRUE(wait_event([](const Json& e) { return is_activity(e, "done") && e["data"]["payload"].empty(); }, from));
  for (const Json& e : mine(from)) EXPECT_FALSE(e["data"].contains("title")) << e.dump();
}

TEST_F(CodeLinkApp, PromptsAndEditsFromTheSurfaceWaitForTheRunningTurn) {
  Gate gate;
  script_.push_back(gate.turn("first answer"));
  start({Json{{"role", "user"}, {"content", "one"}}, Json{{"role", "assistant"}, {"content", "a"}}});
  emit("code.prompt", Json{{"text", "first"}});
  ASSERT_TRUE(wait_until([&] { return gate.entered.load(); }));
  ASSERT_TRUE(busy());

  emit("code.prompt", Json{{"text", "second"}});
  emit("code.prompt", Json{{"text", "one, edited"}, {"edit_index", 0}});
  ASSERT_TRUE(wait_until([&] { return ui([&] { return app_->queued(); }) == 2u; }));
  std::string s = wait_screen("⏳ queued: second (+1 more)");
  EXPECT_NE(s.find("⏳ queued: second (+1 more)"), std::string::npos) << s;
  // Nothing is rewound under the running turn.
  EXPECT_EQ(user_texts(), (std::vector<std::string>{"one", "first"}));

  const int from = last_seq();
  gate.open();
  ASSERT_TRUE(wait_until([&] { return !busy() && ui([&] { return app_->queued(); }) == 0u; }));
  // "second" ran, then the edit dropped turn 0 and everything after it.
  EXPECT_EQ(user_texts(), (std::vector<std::string>{"one, edited"}));
  Json history;
  ASSERT_TRUE(wait_event([](const Json& e) { return e["event"] == "code.session.history"; }, from, &history));
  ASSERT_FALSE(history["data"]["items"].empty());
  EXPECT_EQ(history["data"]["items"][0]["payload"]["content"], "one, edited");
}

TEST_F(CodeLinkApp, ConfigurationWhileBusyAppliesTheLaterChangeWhenTheRunEnds) {
  Gate gate;
  script_.push_back(gate.turn("slow"));
  start({}, "auto");
  const std::string effort0 = ui([&] { return app_->config().snapshot().effort; });
  emit("code.prompt", Json{{"text", "work"}});
  ASSERT_TRUE(wait_until([&] { return gate.entered.load(); }));
  const int from = last_seq();
  emit("code.config", Json{{"mode", "plan"}, {"effort", effort0 == "low" ? "high" : "low"}});
  emit("code.config", Json{{"mode", "acceptEdits"}});
  // Both arrived, and neither applies while the run is active.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ui([&] { return app_->config().snapshot().permission_mode; }), "auto");
  gate.open();
  ASSERT_TRUE(wait_until([&] { return ui([&] { return app_->config().snapshot().permission_mode; }) == "acceptEdits"; }));
  EXPECT_EQ(ui([&] { return app_->config().snapshot().effort; }), effort0) << "only the later change applies";
  const std::string line = "· set from Code: kimi-k3 · " + effort0 + " · acceptEdits";
  const std::string screen = wait_screen(line);
  EXPECT_NE(screen.find(line), std::string::npos) << screen;
  Json update;
  ASSERT_TRUE(wait_event([](const Json& e) { return e["event"] == "code.session.update" && e["data"].contains("mode"); },
                         from, &update));
  EXPECT_EQ(update["data"]["mode"], "acceptEdits");
  EXPECT_EQ(update["data"]["model"], "kimi-k3");
  EXPECT_EQ(update["data"]["effort"], effort0);
  for (const Json& e : mine(from)) EXPECT_NE(e["data"].value("mode", Json()), Json("plan")) << e.dump();

  // Idle, a change that changes nothing shows and sends nothing.
  const int idle = last_seq();
  emit("code.config", Json{{"mode", "acceptEdits"}, {"model", "kimi-k3"}});
  std::this_thread::sleep_for(500ms);
  for (const Json& e : mine(idle)) EXPECT_FALSE(e["data"].contains("mode")) << e.dump();
}

TEST_F(CodeLinkApp, ASurfaceMayTightenTheUsersModeButNeverLoosenIt) {
  for (const char* id : {"c1", "c2"}) {
    script_.push_back(ScriptedTurn::calls({engine::ToolCall{id, "run_command", Json{{"command", "touch M"}}}}));
    script_.push_back(ScriptedTurn::text("done"));
  }
  with_tools_ = true;
  start();  // the user's mode: default
  struct Case {
    const char* asked;
    const char* runs;
  };
  const Case cases[] = {{"plan", "plan"},
                        {"acceptEdits", "default"},
                        {"default", "default"},
                        {"auto", "default"},
                        {"plan", "plan"},
                        {"bypassPermissions", "default"},
                        {"yolo", "default"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const int from = last_seq();
    emit("code.config", Json{{"mode", c.asked}});
    if (std::string(c.asked) != c.runs && std::string(c.asked) != "yolo") {
      const std::string notice = std::string("Permission mode ") + c.asked +
                                 " can't be chosen from the web; running in default mode.";
      const std::string screen = wait_screen(notice);
      EXPECT_NE(screen.find(notice), std::string::npos) << screen;
    } else {
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(ui([&] { return app_->config().snapshot().permission_mode; }), c.runs);
    for (const Json& e : mine(from)) {
      if (e["data"].contains("mode")) {
        EXPECT_EQ(e["data"]["mode"], c.runs) << e.dump();
      }
    }
  }

  // After "auto" from the surface, a command still waits for an approval.
  emit("code.config", Json{{"mode", "auto"}});
  std::this_thread::sleep_for(200ms);
  const int from = last_seq();
  emit("code.prompt", Json{{"text", "make the marker"}});
  Json request;
  ASSERT_TRUE(wait_event([](const Json& e) { return is_activity(e, "approval_request"); }, from, &request))
      << Json(mine(from)).dump() << pilot_->screen();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder_) / "M"));
  emit("code.approve", Json{{"request_id", request["data"]["payload"]["request_id"]}, {"allow", false}});
  // The run's end (its last "done", with nothing in it), not the turn's: a
  // later mark taken before the run's end would catch that one instead.
  ASSERT_TRUE(wait_event([](const Json& e) { return is_activity(e, "done") && e["data"]["payload"].empty(); }, from));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder_) / "M"));

  // The user's own choice on this screen is theirs to loosen: once the user
  // picked auto, the surface may choose it too, and the command runs.
  ui([&] { app_->_cycle_mode(); });  // default -> acceptEdits
  ui([&] { app_->_cycle_mode(); });  // -> plan
  ui([&] { app_->_cycle_mode(); });  // -> auto
  ASSERT_EQ(ui([&] { return app_->config().snapshot().permission_mode; }), "auto");
  emit("code.config", Json{{"mode", "plan"}});
  ASSERT_TRUE(wait_until([&] { return ui([&] { return app_->config().snapshot().permission_mode; }) == "plan"; }));
  emit("code.config", Json{{"mode", "auto"}});
  ASSERT_TRUE(wait_until([&] { return ui([&] { return app_->config().snapshot().permission_mode; }) == "auto"; }));
  const int again = last_seq();
  emit("code.prompt", Json{{"text", "make the marker"}});
  ASSERT_TRUE(wait_event([](const Json& e) { return is_activity(e, "done") && e["data"]["payload"].empty(); }, again));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder_) / "M")) << Json(mine(again)).dump();
}

TEST_F(CodeLinkApp, APromptOfOnlyAttachmentsRunsAsAnAttachment) {
  start();
  const int from = last_seq();
  emit("code.prompt", Json{{"text", ""},
                           {"attachments", Json::array({Json{{"name", "notes.txt"},
                                                             {"mime", "text/plain"},
                                                             {"b64", common::base64_encode("remember the milk")}}})}});
  const std::string screen = wait_screen("(attachment)");
  EXPECT_NE(screen.find("(attachment)"), std::string::npos) << screen;
  ASSERT_TRUE(wait_event([](const Json& e) { return is_activity(e, "done") && e["data"]["payload"].empty(); }, from));
  const auto users = user_texts();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_TRUE(users[0].starts_with("[Files attached from a Code surface, saved locally")) << users[0];
  const std::filesystem::path landed = testing::home() / ".kestrove" / "attachments" / sid_ / "notes.txt";
  EXPECT_NE(users[0].find("- " + landed.string()), std::string::npos) << users[0];
  EXPECT_EQ(testing::read_text(landed), "remember the milk");
  Json msg;
  ASSERT_TRUE(wait_event([](const Json& e) { return is_activity(e, "message") && e["data"]["payload"]["role"] == "user"; },
                         from, &msg));
  EXPECT_EQ(msg["data"]["payload"]["content"], "");
  EXPECT_EQ(msg["data"]["payload"]["attachments"][0]["name"], "notes.txt");

  // Attachments that cannot land, and no text: nothing runs.
  const int before = last_seq();
  emit("code.prompt", Json{{"text", ""}, {"attachments", Json::array({Json{{"name", "x"}, {"b64", ""}}})}});
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(busy());
  EXPECT_EQ(user_texts().size(), 1u);
  for (const Json& e : mine(before)) EXPECT_NE(signature(e), "update status=working");
}

TEST_F(CodeLinkApp, AnApprovalAnsweredFromTheSurfaceClosesTheLocalDialog) {
  start();
  const int from = last_seq();
  // Asked from a worker thread, as the agent asks.
  engine::AgentUI* bridge_ptr = ui([&] { return &app_->agent_slot()->ui(); });
  engine::AgentUI& bridge = *bridge_ptr;
  auto answer = std::async(std::launch::async, [&] { return bridge.confirm("run command", "make test"); });
  Json request;
  ASSERT_TRUE(wait_event([](const Json& e) { return is_activity(e, "approval_request"); }, from, &request));
  ASSERT_TRUE(wait_until([&] { return ui([&] { return app_->open_approvals(); }) == 1u; }));
  const Json& p = request["data"]["payload"];
  EXPECT_EQ(p["kind"], "confirm");
  EXPECT_EQ(p["action"], "run command");
  EXPECT_EQ(p["detail"], "make test");
  EXPECT_EQ(p["summary"], "Approve: run command");
  EXPECT_EQ(p["request_id"].get<std::string>().size(), 32u);
  ASSERT_TRUE(wait_event([](const Json& e) { return e["data"].value("status", "") == "needs_input"; }, from));

  const int answered = last_seq();
  emit("code.approve", Json{{"request_id", p["request_id"]}, {"allow", true}});
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(answer.get()) << "the surface's answer is the answer";
  EXPECT_TRUE(wait_until([&] { return ui([&] { return app_->open_approvals(); }) == 0u; }))
      << "the local dialog closed";
  const std::string screen = pilot_->screen();
  EXPECT_EQ(screen.find("make test"), std::string::npos) << screen;
  EXPECT_TRUE(wait_event([](const Json& e) { return e["data"].value("status", "") == "working"; }, answered));
  EXPECT_EQ(ui([&] { return app_->code()->approvals().size(); }), 0u) << "no entry is left behind";
}

// Offline models in place, recording which servers are stopped.
class StoppedServers : public engine::LocalModelService {
 public:
  bool is_downloaded(std::string_view) override { return true; }
  std::uint64_t total_size(std::string_view) override { return 0; }
  std::filesystem::path model_path(std::string_view id) override { return std::string(id) + ".gguf"; }
  bool remove_model(std::string_view) override { return false; }
  std::filesystem::path ensure_model(std::string_view, engine::ProgressCb) override { return {}; }
  std::filesystem::path download_server_binary(engine::ProgressCb) override { return {}; }
  engine::LocalServer start_local_server(std::string_view) override { return {}; }
  void stop_local_server(std::string_view id) override {
    std::lock_guard lk(mu);
    stopped.emplace_back(id);
  }
  std::vector<std::string> stops() {
    std::lock_guard lk(mu);
    return stopped;
  }

 private:
  std::mutex mu;
  std::vector<std::string> stopped;
};

// Moving away from an offline model, on the surface's word, stops that
// model's server: it would hold its memory until the program ends.
TEST_F(CodeLinkApp, AModelChangeStopsTheOldOfflineModelsServer) {
  const auto previous = engine::local_model_service();
  auto models = std::make_shared<StoppedServers>();
  engine::install_local_model_service(models);
  model_ = "qwen2.5-3b";
  start({}, "default");
  emit("code.config", Json{{"model", "kimi-k3"}});
  ASSERT_TRUE(wait_until([&] { return ui([&] { return app_->config().snapshot().model; }) == "kimi-k3"; }));
  EXPECT_TRUE(wait_until([&] { return !models->stops().empty(); }));
  EXPECT_EQ(models->stops(), std::vector<std::string>{engine::resolve_alias("qwen2.5-3b")});
  pilot_.reset();
  app_.reset();
  engine::install_local_model_service(previous);
}

TEST_F(CodeLinkApp, StopFromTheSurfaceEndsTheRunAndModeChangesReachIt) {
  Gate gate;
  script_.push_back(gate.turn("never shown"));
  start();
  emit("code.prompt", Json{{"text", "long job"}});
  ASSERT_TRUE(wait_until([&] { return gate.entered.load(); }));
  emit("code.stop", Json::object());
  ASSERT_TRUE(wait_until([&] { return !busy(); })) << "the surface's stop ends the busy state";
  wait_screen("Interrupting…");
  gate.open();

  const int from = last_seq();
  ui([&] { app_->_cycle_mode(); });
  const std::string mode = ui([&] { return app_->config().snapshot().permission_mode; });
  ASSERT_NE(mode, "default");
  Json update;
  ASSERT_TRUE(wait_event([](const Json& e) { return e["event"] == "code.session.update" && e["data"].contains("mode"); },
                         from, &update));
  EXPECT_EQ(update["data"]["mode"], mode);
}

}  // namespace
}  // namespace kestrove::tui
