// ctest-label: link.daemon
// The web-session daemon against the relay stand-in: real Code sessions,
// real agents talking to the stand-in's scripted model.
#include "kestrove_cli/link/daemon.hpp"
#include "kestrove_cli/link/surface_mode.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/style.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/engine/session.hpp"
#include "kestrove_cli/link/agent_peers.hpp"
#include "kestrove_cli/link/link_test_support.hpp"
#include "kestrove_cli/tools/agent_wiring.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/service_suite.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Json;
using testing_support::wait_until;

std::unique_ptr<engine::Agent> real_agent(engine::SharedConfig& config, engine::AgentUI& ui) {
  engine::AgentDeps deps = tools::agent_deps();
  deps.services.peers = std::make_shared<AgentPeers>();
  return engine::make_agent(config, ui, std::move(deps));
}

// ---- allowed folders ----------------------------------------------------------

TEST(DaemonAllowed, CollectsExistingFoldersOnceInOrder) {
  const fs::path a = testing::make_dir("repo-a");
  const fs::path b = testing::make_dir("repo-b");
  const fs::path c = testing::make_dir("repo-c");
  testing::write_text(testing::home() / "a-file", "x");
  fs::create_directory_symlink(b, testing::home() / "link-to-b");

  // No options and no file: nothing.
  EXPECT_TRUE(collect_allowed_dirs({}).empty());

  const std::vector<std::string> args = {"~/repo-a", a.string() + "/", (testing::home() / "a-file").string(),
                                         (testing::home() / "missing").string(), "~/link-to-b"};
  struct Case {
    const char* file;
    std::vector<std::string> want;
  };
  const std::string base_a = fs::canonical(a).string(), base_b = fs::canonical(b).string();
  const std::string base_c = fs::canonical(c).string();
  const Case cases[] = {
      {nullptr, {base_a, base_b}},
      {R"({"allow": ["~/repo-c", "~/repo-a", 7]})", {base_a, base_b, base_c}},
      {R"({"allow": "~/repo-c"})", {base_a, base_b}},
      {R"(["~/repo-c"])", {base_a, base_b}},
      {"not json", {base_a, base_b}},
  };
  for (const Case& k : cases) {
    fs::remove(daemon_file());
    if (k.file) testing::write_text(daemon_file(), k.file);
    EXPECT_EQ(collect_allowed_dirs(args), k.want) << (k.file ? k.file : "(no file)");
  }
  testing::write_text(daemon_file(), R"({"allow": ["~/repo-c"]})");
  EXPECT_EQ(collect_allowed_dirs({}), std::vector<std::string>{base_c}) << "the file alone is enough";
}

// ---- against the relay ------------------------------------------------------------

class DaemonRelay : public testing::ServiceSuite {
 protected:

  void SetUp() override {
    ASSERT_TRUE(testing_support::relay_stand_in_installed());
    ServiceSuite::SetUp();
    env_.set("KESTROVE_BROWSER", "off");
    testing_support::sign_in_at(*service_, env_);
    allowed_ = fs::canonical(testing::make_dir("allowed-repo")).string();
    log_path_ = testing::home() / "daemon-console.txt";
    log_file_ = std::fopen(log_path_.c_str(), "w");
    writer_ = std::make_unique<common::StyledWriter>(log_file_, 0);
  }

  void TearDown() override {
    daemon_.reset();
    writer_.reset();
    if (log_file_) std::fclose(log_file_);
  }

  Daemon& start(std::size_t max_runs = MAX_DAEMON_RUNS, std::chrono::milliseconds idle_poll = IDLE_POLL_SECONDS,
                std::chrono::milliseconds idle_limit = IDLE_LIMIT_SECONDS) {
    DaemonOptions o;
    o.allowed = {allowed_};
    o.build_agent = real_agent;
    o.err = writer_.get();
    o.max_runs = max_runs;
    o.idle_poll = idle_poll;
    o.idle_limit = idle_limit;
    o.user_mode = user_mode_;
    daemon_ = std::make_unique<Daemon>(std::move(o));
    daemon_->connect();
    EXPECT_TRUE(wait_until([&] { return console().find("● daemon online") != std::string::npos; }));
    return *daemon_;
  }

  std::string console() {
    std::fflush(log_file_);
    return testing::read_text(log_path_);
  }

  Json relay() { return service_->relay_log(); }
  void emit(const std::string& event, const Json& data) { service_->relay_emit(event, data); }
  // The relay's log of one event, optionally only those whose data holds
  // want (every key equal).
  std::vector<Json> events(const std::string& name, const Json& want = Json::object()) {
    std::vector<Json> out;
    const Json log = relay();
    for (const Json& e : log["events"]) {
      if (e["event"] != name) continue;
      bool fits = true;
      for (auto it = want.begin(); it != want.end(); ++it)
        fits = fits && e["data"].is_object() && e["data"].value(it.key(), Json()) == it.value();
      if (fits) out.push_back(e);
    }
    return out;
  }
  // Assistant messages the run sent to the surface.
  std::vector<std::string> said(const std::string& session_id) {
    std::vector<std::string> out;
    for (const Json& e : events("code.activity", {{"session_id", session_id}, {"kind", "message"}}))
      if (e["data"]["payload"]["role"] == "assistant") out.push_back(e["data"]["payload"]["content"]);
    return out;
  }
  // The user prompts the model received, in order.
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    for (const Json& r : service_->requests()) {
      if (!r["body"].is_object() || !r["body"].contains("messages")) continue;
      const Json& m = r["body"]["messages"].back();
      if (m["role"] == "user") out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump());
    }
    return out;
  }

  testing::ScopedEnv env_;
  std::string user_mode_ = "auto";
  std::string allowed_;
  fs::path log_path_;
  std::FILE* log_file_ = nullptr;
  std::unique_ptr<common::StyledWriter> writer_;
  std::unique_ptr<Daemon> daemon_;
};

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST_F(DaemonRelay, AStartRunsInItsOwnSessionAndASecondStartQueues) {
  service_->set_script(Json::array({{{"text", "looking at it now"}, {"delay_ms", 300}}, {{"text", "second done"}}}));
  Daemon& d = start();
  // The daemon's own registration carries the folders.
  ASSERT_TRUE(wait_until([&] { return events("device.register", {{"daemon", true}}).size() == 1; }));
  auto own = events("device.register", {{"daemon", true}});
  EXPECT_EQ(own[0]["data"]["dirs"], Json::array({allowed_}));
  EXPECT_EQ(own[0]["data"]["device_id"], d.device().device_id);
  EXPECT_TRUE(wait_until([&] { return !events("device.heartbeat").empty(); }));

  emit("code.session.start", {{"session_id", "web-1"}, {"prompt", "  tidy the readme\nplease  "}, {"dir", allowed_}});
  ASSERT_TRUE(wait_until([&] { return !events("code.session.register", {{"session_id", "web-1"}}).empty(); }));
  // The same id again while the first task runs: queued on that run.
  emit("code.session.start", {{"session_id", "web-1"}, {"prompt", "and the changelog"}});
  ASSERT_TRUE(wait_until([&] { return said("web-1").size() == 2; })) << relay().dump();
  EXPECT_EQ(said("web-1"), (std::vector<std::string>{"looking at it now", "second done"}));
  EXPECT_EQ(prompts(), (std::vector<std::string>{"tidy the readme\nplease", "and the changelog"}));
  EXPECT_EQ(d.run_count(), 1u);

  // The run's own link registered the device again, without the folders.
  const Json reg = events("code.session.register", {{"session_id", "web-1"}})[0]["data"];
  EXPECT_EQ(reg["title"], "tidy the readme");
  EXPECT_EQ(reg["mode"], "default");
  bool plain_register = false;
  for (const Json& e : events("device.register"))
    plain_register = plain_register || (!e["data"].contains("dirs") && !e["data"].contains("daemon"));
  EXPECT_TRUE(plain_register);
  EXPECT_TRUE(contains(console(), "▶ web session web-1 in " + allowed_ + "  · tidy the readme\n")) << console();

  // Prompts and stops for ids without a run change nothing.
  emit("code.prompt", {{"session_id", "nobody"}, {"text", "hello"}});
  emit("code.stop", {{"session_id", "nobody"}});
  emit("code.prompt", {{"session_id", "web-1"}, {"text", "one more"}});
  service_->append_script(Json::array({{{"text", "third done"}}}));
  ASSERT_TRUE(wait_until([&] { return said("web-1").size() == 3; }));
  EXPECT_EQ(prompts().back(), "one more");
  EXPECT_EQ(d.run_count(), 1u);
}

TEST_F(DaemonRelay, RequestsOutsideTheRulesStartNothing) {
  const fs::path sub = fs::path(allowed_) / "sub";
  fs::create_directory(sub);
  const std::string other = fs::canonical(testing::make_dir("other-repo")).string();
  Daemon& d = start();
  struct Case {
    const char* what;
    Json payload;
    std::string line;  // "" when silently ignored
  };
  const Case cases[] = {
      {"outside folder", {{"session_id", "s1"}, {"prompt", "hi"}, {"dir", other}},
       "rejected web session in non-allowed dir: " + other},
      {"sub-folder", {{"session_id", "s2"}, {"prompt", "hi"}, {"dir", sub.string()}},
       "rejected web session in non-allowed dir: " + sub.string()},
      {"another device", {{"session_id", "s3"}, {"prompt", "hi"}, {"device_id", "0123456789abcdef0123456789abcdef"}}, ""},
      {"empty prompt", {{"session_id", "s4"}, {"prompt", "   "}}, ""},
      {"no id", {{"prompt", "hi"}}, ""},
      {"missing folder", {{"session_id", "s5"}, {"prompt", "hi"}, {"dir", allowed_ + "/nope"}}, ""},
      {"not an object", Json::array({"s6", "hi"}), ""},
      {"unknown mode", {{"session_id", "s7"}, {"prompt", "hi"}, {"mode", "yolo"}},
       "rejected web session s7 with unknown permission mode: yolo"},
  };
  for (const Case& c : cases) {
    const std::size_t before = console().size();
    d.handle_start(c.payload);
    const std::string said_now = console().substr(before);
    if (c.line.empty()) EXPECT_EQ(said_now, "") << c.what;
    else EXPECT_EQ(said_now, c.line + "\n") << c.what;
    EXPECT_EQ(d.run_count(), 0u) << c.what;
  }
  EXPECT_TRUE(events("code.session.register").empty());
}

TEST_F(DaemonRelay, ARequestMayTightenTheUsersModeButNeverLoosenIt) {
  user_mode_ = "default";
  Daemon& d = start();
  struct Case {
    const char* asked;
    const char* runs;
  };
  const Case cases[] = {{"", "default"},           {"plan", "plan"}, {"default", "default"},
                        {"acceptEdits", "default"}, {"auto", "default"}, {"bypassPermissions", "default"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const std::string id = "mode-" + std::to_string(n++);
    Json start_request{{"session_id", id}, {"prompt", "hi"}};
    if (*c.asked) start_request["mode"] = c.asked;
    d.handle_start(start_request);
    ASSERT_TRUE(wait_until([&] { return !events("code.session.register", {{"session_id", id}}).empty(); }));
    EXPECT_EQ(events("code.session.register", {{"session_id", id}})[0]["data"]["mode"], c.runs);
    const bool lowered = *c.asked && std::string(c.asked) != c.runs;
    const std::string notice =
        std::string("Permission mode ") + c.asked + " can't be chosen from the web; running in default mode.";
    if (lowered) {
      EXPECT_TRUE(wait_until([&] {
        return events("code.activity", {{"session_id", id}, {"kind", "status"}, {"payload", {{"msg", notice}}}})
                   .size() == 1;
      }));
    } else {
      for (const Json& e : events("code.activity", {{"session_id", id}, {"kind", "status"}}))
        EXPECT_FALSE(e["data"]["payload"].value("msg", "").starts_with("Permission mode")) << e.dump();
    }
  }
}

// A request that names no mode asks for "default": under a user in plan
// mode it runs in plan, and the notice names what was asked.
TEST_F(DaemonRelay, ARequestWithoutAModeIsToldAsDefaultWhenLowered) {
  user_mode_ = "plan";
  Daemon& d = start();
  d.handle_start({{"session_id", "bare"}, {"prompt", "hi"}});
  ASSERT_TRUE(wait_until([&] { return !events("code.session.register", {{"session_id", "bare"}}).empty(); }));
  EXPECT_EQ(events("code.session.register", {{"session_id", "bare"}})[0]["data"]["mode"], "plan");
  const std::string notice = "Permission mode default can't be chosen from the web; running in plan mode.";
  EXPECT_TRUE(wait_until([&] {
    return events("code.activity", {{"session_id", "bare"}, {"kind", "status"}, {"payload", {{"msg", notice}}}})
               .size() == 1;
  }));
}

// The mode a user names in KESTROVE_MODE: a near miss is read as the mode
// meant, and a name still unknown runs as "default", never looser.
TEST(NamedMode, NearMissesAreTheModeMeantAndUnknownNamesAreDefault) {
  struct Case {
    const char* given;
    const char* mode;
    bool unknown;
  };
  const Case cases[] = {
      {nullptr, "auto", false},      {"", "auto", false},          {"  ", "auto", false},
      {"default", "default", false}, {"Default", "default", false}, {"DEFAULT", "default", false},
      {"default ", "default", false}, {" plan\t", "plan", false},   {"acceptedits", "acceptEdits", false},
      {"AUTO", "auto", false},       {"BypassPermissions", "bypassPermissions", false},
      {"autopilot", "default", true}, {"auto-edit", "default", true}, {"yolo", "default", true},
  };
  for (const Case& c : cases) {
    const NamedMode m = named_mode(c.given);
    EXPECT_EQ(m.mode, c.mode) << (c.given ? c.given : "(unset)");
    EXPECT_EQ(m.unknown, c.unknown) << (c.given ? c.given : "(unset)");
  }
  EXPECT_EQ(unknown_mode_notice("autopilot"), "Ignoring unknown KESTROVE_MODE \"autopilot\"; using default.");
}

// A command the model runs in a run started with "auto" while the user
// started the daemon in default mode waits for an approval; a stop refuses
// it and ends the task at once. Started in auto, the same run makes the file.
TEST_F(DaemonRelay, AutoFromTheSurfaceStillAsksAndAStopEndsTheWaitingTask) {
  const fs::path marker = fs::path(allowed_) / "M";
  auto script = [&] {
    service_->set_script(Json::array({{{"tool_calls", Json::array({{{"name", "run_command"},
                                                                     {"arguments", {{"command", "touch M"}}}}})}},
                                      {{"text", "made it"}}}));
  };
  for (const char* user_mode : {"default", "auto"}) {
    SCOPED_TRACE(user_mode);
    const bool asks = std::string(user_mode) == "default";
    daemon_.reset();
    user_mode_ = user_mode;
    script();
    Daemon& d = start();
    const std::string id = std::string("touch-") + user_mode;
    d.handle_start({{"session_id", id}, {"prompt", "make the marker"}, {"mode", "auto"}});
    if (!asks) {
      ASSERT_TRUE(wait_until([&] { return !said(id).empty(); }));
      EXPECT_TRUE(fs::exists(marker));
      break;
    }
    ASSERT_TRUE(wait_until([&] {
      return !events("code.activity", {{"session_id", id}, {"kind", "approval_request"}}).empty();
    })) << relay().dump() << console();
    EXPECT_FALSE(fs::exists(marker));
    const auto asked = std::chrono::steady_clock::now();
    emit("code.stop", {{"session_id", id}});
    ASSERT_TRUE(wait_until([&] { return !events("code.activity", {{"session_id", id}, {"kind", "done"}}).empty(); },
                           10s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_FALSE(fs::exists(marker));
    // The run goes on and takes its next prompt.
    service_->set_script(Json::array({{{"text", "still here"}}}));
    emit("code.prompt", {{"session_id", id}, {"text", "are you there?"}});
    ASSERT_TRUE(wait_until([&] { return contains(Json(said(id)).dump(), "still here"); }));
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_F(DaemonRelay, AFloodOfStartsIsBounded) {
  service_->set_script(Json::array({{{"text", "a"}}, {{"text", "b"}}}));
  Daemon& d = start(2);
  d.handle_start({{"session_id", "f1"}, {"prompt", "one"}});
  d.handle_start({{"session_id", "f2"}, {"prompt", "two"}});
  d.handle_start({{"session_id", "f3"}, {"prompt", "three"}});
  EXPECT_TRUE(contains(console(), "rejected web session f3: 2 sessions are already running (the limit)\n"))
      << console();
  EXPECT_EQ(d.run_count(), 2u);
  EXPECT_FALSE(d.has_run("f3"));
  // A prompt for a run that exists is still taken.
  d.handle_start({{"session_id", "f1"}, {"prompt", "again"}});
  EXPECT_EQ(d.run_count(), 2u);
}

TEST_F(DaemonRelay, ResumeOnlyInAllowedFolders) {
  const std::string other = fs::canonical(testing::make_dir("elsewhere")).string();
  auto saved_in = [](const std::string& folder) {
    engine::session::Session s = engine::session::new_session();
    s.save({Json{{"role", "user"}, {"content", "remember the number 42"}},
            Json{{"role", "assistant"}, {"content", "noted"}}},
           "kimi-k3", "fireworks", folder);
    return s.id();
  };
  const std::string inside = saved_in(allowed_);
  const std::string outside = saved_in(other);
  service_->set_script(Json::array({{{"text", "it was 42"}}}));
  Daemon& d = start();

  d.handle_resume({{"session_id", outside}, {"text", "what number?"}});
  EXPECT_TRUE(contains(console(), "rejected resume of session in non-allowed dir: " + other + "\n")) << console();
  d.handle_resume({{"session_id", "20990101-000000-abcdef"}, {"text", "hello"}});
  EXPECT_TRUE(contains(console(), "can't resume unknown session 20990101-000000-abcdef\n"));
  d.handle_resume({{"session_id", "../../etc/passwd"}, {"text", "hello"}});
  EXPECT_TRUE(contains(console(), "can't resume unknown session ../../etc/passwd\n"));
  EXPECT_EQ(d.run_count(), 0u);

  d.handle_resume({{"session_id", inside}, {"text", "what number?"}});
  EXPECT_TRUE(contains(console(), "↻ resuming web session " + inside + " in " + allowed_ + "\n"));
  ASSERT_TRUE(wait_until([&] { return said(inside).size() == 1; }));
  // The model saw the saved conversation before the new prompt.
  const Json body = service_->requests().back()["body"];
  EXPECT_TRUE(contains(body["messages"].dump(), "remember the number 42")) << body.dump();
  EXPECT_EQ(body["messages"].back()["content"], "what number?");
}

TEST_F(DaemonRelay, AnIdleRunIsReapedWithItsAgentAndLink) {
  service_->set_script(Json::array({{{"text", "done"}}}));
  Daemon& d = start(MAX_DAEMON_RUNS, 50ms, 400ms);
  const std::size_t sockets = relay()["sockets"].size();
  d.handle_start({{"session_id", "idle-1"}, {"prompt", "quick one"}});
  ASSERT_TRUE(wait_until([&] { return said("idle-1").size() == 1; }));
  EXPECT_EQ(relay()["sockets"].size(), sockets + 1);
  EXPECT_FALSE(fs::is_empty(agents_dir())) << "the run's agent is present among the peers";
  ASSERT_TRUE(wait_until([&] { return d.run_count() == 0; }, 10s));
  EXPECT_TRUE(contains(console(), "⏻ reaped idle web session idle-1\n")) << console();
  EXPECT_TRUE(wait_until([&] { return relay()["sockets"].size() == sockets; })) << "the run's link is closed";
  bool presence_left = false;
  for (const auto& e : fs::directory_iterator(agents_dir())) presence_left |= e.path().extension() == ".json";
  EXPECT_FALSE(presence_left) << "the agent was closed";
  // A prompt for the ended run is ignored.
  d.handle_prompt({{"session_id", "idle-1"}, {"text", "still there?"}});
  EXPECT_EQ(d.run_count(), 0u);
}

TEST_F(DaemonRelay, AStopCancelsTheRunningTaskAndTheRunGoesOn) {
  service_->set_script(Json::array({{{"text", "a very slow answer that takes its time to arrive"}, {"delay_ms", 400}},
                                    {{"text", "quick"}}}));
  Daemon& d = start();
  d.handle_start({{"session_id", "stop-1"}, {"prompt", "slow please"}});
  ASSERT_TRUE(wait_until([&] { return !events("code.activity", {{"session_id", "stop-1"}, {"kind", "text"}}).empty(); }));
  emit("code.stop", {{"session_id", "stop-1"}});
  emit("code.prompt", {{"session_id", "stop-1"}, {"text", "now quick"}});
  ASSERT_TRUE(wait_until([&] { return contains(Json(said("stop-1")).dump(), "quick"); }, 15s));
  EXPECT_EQ(prompts().back(), "now quick");
  EXPECT_EQ(d.run_count(), 1u);
}

TEST_F(DaemonRelay, AfterADropItRegistersAgainWithAFreshToken) {
  start();
  ASSERT_TRUE(wait_until([&] { return events("device.register", {{"daemon", true}}).size() == 1; }));
  const std::string first = relay()["handshakes"].back()["token"];
  // The relay ends every token issued so far while the stored record still
  // calls it valid: the refused handshake makes the next one present a
  // refreshed token.
  service_->control_json("POST", "/__control/relay/expire", Json::object());
  service_->control_json("POST", "/__control/relay/drop", Json::object());
  ASSERT_TRUE(wait_until([&] { return events("device.register", {{"daemon", true}}).size() == 2; }, 30s));
  EXPECT_NE(relay()["handshakes"].back()["token"], first);
  EXPECT_EQ(relay()["handshakes"].back()["token"],
            Json::parse(testing::read_text(account::auth_file()))["access_token"]);
  EXPECT_TRUE(wait_until([&] {
    const std::string text = console();
    return text.find("● daemon online") != text.rfind("● daemon online");
  }));
}

}  // namespace
}  // namespace kestrove::link
