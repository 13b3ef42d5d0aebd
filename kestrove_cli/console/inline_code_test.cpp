// ctest-label: tui.link
// The inline front end's Code mirror against the relay stand-in of
// tests/fake_service: the approval race between the terminal question and
// a surface, a stop from the surface, and surface prompts handed over.
#include "kestrove_cli/console/inline_code.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/link/link_test_support.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/service_suite.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::console {
namespace {

using namespace std::chrono_literals;
using link::Json;
using link::testing_support::wait_until;

// The terminal side: the question's answer is typed into a pipe, the
// lines go to a temporary file.
struct Terminal {
  int fds[2] = {-1, -1};
  std::FILE* in = nullptr;
  std::FILE* out = std::tmpfile();
  std::unique_ptr<InlineUI> ui;
  Terminal() {
    if (::pipe(fds) == 0) in = ::fdopen(fds[0], "r");
    ui = std::make_unique<InlineUI>("1.0.0", out, in, false, true, [] { return 80; });
  }
  ~Terminal() {
    ui.reset();
    if (in) std::fclose(in);
    if (fds[1] >= 0) ::close(fds[1]);
    std::fclose(out);
  }
  void type(const std::string& text) { (void)!::write(fds[1], text.data(), text.size()); }
  std::string text() {
    std::fflush(out);
    std::string s;
    std::rewind(out);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
    std::fseek(out, 0, SEEK_END);
    return s;
  }
};

class InlineCodeTest : public testing::ServiceSuite {
 protected:
  void SetUp() override {
    ServiceSuite::SetUp();
    link::testing_support::sign_in_at(*service_, env_);
    link::CodeSessionOptions o;
    o.cwd = testing::make_dir("shop-app").string();
    o.title = code_session_title(o.cwd);
    o.session_id = "20261216-184000-a1b2c3";
    o.model = "kimi-k3";
    o.effort = "xhigh";
    o.mode = "default";
    mirror_ = std::make_unique<InlineCodeMirror>(o);
  }
  void TearDown() override { mirror_.reset(); }

  void connect() {
    mirror_->connect();
    // Registered: the heartbeat follows the registrations.
    ASSERT_TRUE(wait_until([&] {
      for (const Json& e : events())
        if (e["event"] == "device.heartbeat") return true;
      return false;
    }));
  }
  // Events the relay logged after seq `after`.
  std::vector<Json> events(int after = 0) {
    std::vector<Json> out;
    const Json log = service_->relay_log();
    for (const Json& e : log["events"])
      if (e["seq"].get<int>() > after) out.push_back(e);
    return out;
  }
  int mark() {
    const std::vector<Json> all = events();
    return all.empty() ? 0 : all.back()["seq"].get<int>();
  }
  void emit(const std::string& event, const Json& data) {
    service_->relay_emit(event, data);
  }
  // The approval request the surfaces were sent, once it arrives.
  std::optional<Json> approval_request(int after = 0) {
    std::optional<Json> found;
    wait_until([&] {
      for (const Json& e : events(after))
        if (e["event"] == "code.activity" && e["data"]["kind"] == "approval_request") found = e["data"]["payload"];
      return found.has_value();
    });
    return found;
  }
  std::vector<std::string> statuses(int after = 0) {
    std::vector<std::string> out;
    for (const Json& e : events(after))
      if (e["event"] == "code.session.update" && e["data"].contains("status")) out.push_back(e["data"]["status"]);
    return out;
  }

  testing::ScopedEnv env_;
  std::unique_ptr<InlineCodeMirror> mirror_;
};

TEST_F(InlineCodeTest, TitleIsTheFolderName) {
  const struct {
    const char* folder;
    const char* title;
  } cases[] = {{"/work/shop-app", "shop-app"}, {"/work/shop-app/", "shop-app"}, {"/", "session"}, {"", "session"}};
  for (const auto& c : cases) EXPECT_EQ(code_session_title(c.folder), c.title) << c.folder;
}

TEST_F(InlineCodeTest, ASurfaceAnswerEndsTheTerminalQuestion) {
  connect();
  for (bool allow : {true, false}) {
    Terminal term;
    engine::AgentUI& ui = mirror_->wrap(*term.ui);
    const int from = mark();
    auto asked = std::async(std::launch::async, [&] { return ui.confirm("run_command", "make test"); });
    auto request = approval_request(from);
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["action"], "run_command");
    EXPECT_EQ((*request)["detail"], "make test");
    EXPECT_EQ((*request)["summary"], "Approve: run_command");
    ASSERT_TRUE(wait_until([&] { return term.text().find("Allow run_command — make test? [y/N] ") != std::string::npos; }))
        << term.text();
    // Half an answer typed here must not count once the surface decided.
    term.type("y");
    emit("code.approve", Json{{"request_id", (*request)["request_id"]}, {"allow", allow}});
    ASSERT_EQ(asked.wait_for(20s), std::future_status::ready) << "the terminal question did not end";
    EXPECT_EQ(asked.get(), allow);
    EXPECT_NE(term.text().find(allow ? "approved on your Code surface" : "refused on your Code surface"),
              std::string::npos)
        << term.text();
    EXPECT_EQ(mirror_->session().approvals().size(), 0u);
  }
}

TEST_F(InlineCodeTest, TheTerminalAnswerWinsAndALaterSurfaceAnswerChangesNothing) {
  connect();
  const struct {
    const char* typed;
    bool late_surface;
    bool expected;
  } cases[] = {{"y\n", false, true}, {"n\n", true, false}, {"yes\n", false, true}};
  for (const auto& c : cases) {
    Terminal term;
    engine::AgentUI& ui = mirror_->wrap(*term.ui);
    const int from = mark();
    auto asked = std::async(std::launch::async, [&] { return ui.confirm_diff("src/a.cpp", "+x\n"); });
    auto request = approval_request(from);
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["action"], "apply change");
    EXPECT_EQ((*request)["detail"], "src/a.cpp");
    term.type(c.typed);
    ASSERT_EQ(asked.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(asked.get(), c.expected) << c.typed;
    EXPECT_EQ(mirror_->session().approvals().size(), 0u) << "the request is withdrawn";
    emit("code.approve", Json{{"request_id", (*request)["request_id"]}, {"allow", c.late_surface}});
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(mirror_->session().approvals().size(), 0u);
    EXPECT_EQ(term.text().find("on your Code surface"), std::string::npos) << term.text();
    const std::vector<std::string> s = statuses(from);
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s[s.size() - 2], "needs_input");
    EXPECT_EQ(s.back(), "working");
  }
}

TEST_F(InlineCodeTest, WithoutTheRelayTheTerminalAsksAlone) {
  Terminal term;
  engine::AgentUI& ui = mirror_->wrap(*term.ui);
  term.type("y\n");
  EXPECT_TRUE(ui.confirm("run_command", "ls"));
  for (const Json& e : events()) EXPECT_NE(e["event"], "code.activity") << e.dump();
}

TEST_F(InlineCodeTest, AStopFromTheSurfaceCancelsAndRefusesTheWaitingQuestion) {
  std::atomic<int> stops{0};
  mirror_->set_stop([&] { ++stops; });
  connect();
  Terminal term;
  engine::AgentUI& ui = mirror_->wrap(*term.ui);
  auto asked = std::async(std::launch::async, [&] { return ui.confirm("run_command", "rm -rf build"); });
  ASSERT_TRUE(approval_request());
  emit("code.stop", Json{{"session_id", "someone-else"}});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stops.load(), 0) << "a stop for another session";
  emit("code.stop", Json::object());
  ASSERT_EQ(asked.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(asked.get());
  EXPECT_EQ(stops.load(), 1);
}

TEST_F(InlineCodeTest, SurfacePromptsReachTheCallbackAndLeavingCompletes) {
  std::mutex mu;
  std::vector<std::string> prompts;
  mirror_->set_prompt_callback([&](std::string text) {
    std::lock_guard lock(mu);
    prompts.push_back(std::move(text));
  });
  connect();
  emit("code.prompt", Json{{"text", "fix the cart"}, {"attachments", Json::array()}, {"edit_index", 2}});
  emit("code.prompt", Json{{"session_id", "someone-else"}, {"text", "not mine"}});
  emit("code.prompt", Json{{"session_id", "20261216-184000-a1b2c3"}, {"text", "run the tests"}});
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mu);
    return prompts.size() >= 2;
  }));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(prompts, (std::vector<std::string>{"fix the cart", "run the tests"}));
  }
  EXPECT_EQ(mirror_->session_url(), link::session_url("20261216-184000-a1b2c3"));
  mirror_->complete_and_close();
  EXPECT_FALSE(mirror_->session().connected());
  const std::vector<std::string> s = statuses();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), "completed");
}

}  // namespace
}  // namespace kestrove::console
