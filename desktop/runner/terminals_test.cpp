// ctest-label: desktop.runner.exec
#include "common/descendants.hpp"
#include "desktop/runner/terminals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <sys/ioctl.h>

#include "desktop/runner/approval.hpp"
#include "desktop/runner/task_test_support.hpp"
#include "desktop/runner/timing.hpp"

namespace kestrove::desktop::runner {
namespace {

namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;

std::string b64(std::string_view s) { return b64_encode(s); }
std::string unb64(const Json& j) { return std::get<std::string>(b64_decode_strict(j.get<std::string>())); }

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

class Terminals : public ::testing::Test, public testing::RunnerFixture {
 protected:
  void SetUp() override {
    if (const char* s = std::getenv("SHELL")) saved_shell_ = s;
    ::setenv("SHELL", "/bin/sh", 1);
  }
  void TearDown() override {
    ctx.state->terminals.with([](auto& m) { m.clear(); });
    if (saved_shell_)
      ::setenv("SHELL", saved_shell_->c_str(), 1);
    else
      ::unsetenv("SHELL");
  }
  void open(const std::string& id, Json extra = Json::object()) {
    Json p = {{"term_id", id}};
    p.update(extra);
    on_term_open(ctx, p);
  }
  void type(const std::string& id, const std::string& text) { on_term_input(ctx, {{"term_id", id}, {"data", b64(text)}}); }
  // Everything the terminal sent so far, joined.
  std::string output(const std::string& id) {
    std::string all;
    for (const auto& s : link->sent("runner.term.output"))
      if (s.data["term_id"] == id) all += unb64(s.data["data"]);
    return all;
  }
  bool wait_output(const std::string& id, const std::string& needle, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (output(id).find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::size_t exits(const std::string& id) {
    std::size_t n = 0;
    for (const auto& s : link->sent("runner.term.exit"))
      if (s.data["term_id"] == id) ++n;
    return n;
  }
  std::shared_ptr<TerminalSession> session(const std::string& id) {
    return ctx.state->terminals.with([&](auto& m) { return m.count(id) ? m[id] : nullptr; });
  }
  std::pair<int, int> size_of(const std::string& id) {
    winsize ws{};
    ::ioctl(session(id)->master(), TIOCGWINSZ, &ws);
    return {ws.ws_col, ws.ws_row};
  }
  void clear_root_and_open() {
    runner_set_root(*ctx.state, std::nullopt);
    open("t");
  }
  std::optional<std::string> saved_shell_;
};

TEST(TerminalRules, WindowSizeOfPayload) {
  const std::pair<Json, std::pair<int, int>> cases[] = {
      {Json::object(), {80, 24}},
      {{{"cols", 0}, {"rows", 0}}, {1, 1}},
      {{{"cols", 120}, {"rows", 40}}, {120, 40}},
      {{{"cols", -5}, {"rows", 2.5}}, {80, 24}},
      {{{"cols", "100"}, {"rows", nullptr}}, {80, 24}},
      {{{"cols", 70000}, {"rows", 65535}}, {65535, 65535}},
  };
  for (const auto& [payload, want] : cases) {
    const auto s = window_size_of(payload);
    EXPECT_EQ(std::make_pair(int(s.cols), int(s.rows)), want) << payload.dump();
  }
}

TEST(TerminalRules, ScrollbackKeepsTheLastBytes) {
  Scrollback s;
  s.append(std::string(200000, 'a'));
  s.append(std::string(100000, 'b'));
  const auto c = s.copy();
  ASSERT_EQ(c.size(), SCROLLBACK_LIMIT);
  EXPECT_EQ(c.substr(0, 162144), std::string(162144, 'a'));
  EXPECT_EQ(c.substr(162144), std::string(100000, 'b'));
}

TEST_F(Terminals, ARealShellOnItsOwnControllingTerminal) {
  open("t", {{"cols", 100}, {"rows", 30}});
  ASSERT_TRUE(session("t"));
  type("t", "stty size; echo $((6*7)); (exec 3</dev/tty) && echo CT''TY; echo $TERM; pwd\n");
  ASSERT_TRUE(wait_output("t", "CTTY")) << output("t");
  ASSERT_TRUE(wait_output("t", "xterm-256color\r\n" + ctx.state->root.with([](auto& r) { return r->string(); })))
      << output("t");
  const auto out = output("t");
  EXPECT_NE(out.find("30 100\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("42\r\n"), std::string::npos) << out;
  EXPECT_EQ(size_of("t"), std::make_pair(100, 30));
  on_term_resize(ctx, {{"term_id", "t"}, {"cols", 90}, {"rows", 20}});
  EXPECT_EQ(size_of("t"), std::make_pair(90, 20));
  on_term_resize(ctx, {{"term_id", "t"}});
  EXPECT_EQ(size_of("t"), std::make_pair(80, 24));
  // Invalid base64 and a missing data key write nothing; keystrokes stay out
  // of the audit log.
  on_term_input(ctx, {{"term_id", "t"}, {"data", "ZWNobyBCQUQK="}});
  on_term_input(ctx, {{"term_id", "t"}});
  type("t", "echo hunter2-secret\n");
  ASSERT_TRUE(wait_output("t", "hunter2-secret\r\n"));
  EXPECT_EQ(audit().find("hunter2"), std::string::npos);
  EXPECT_EQ(output("t").find("BAD"), std::string::npos);
  EXPECT_NE(audit().find(R"({"detail":"","event":"term.open","task_id":"t"})"), std::string::npos);
}

TEST_F(Terminals, ExitLeavesTheTerminalAttachable) {
  clear_root_and_open();
  type("t", "pwd; exit\n");
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       exits("t") == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(exits("t"), 1u);
  EXPECT_NE(output("t").find(kestrove::testing::home().string() + "\r\n"), std::string::npos) << output("t");
  type("t", "echo nowhere\n");
  on_term_attach(ctx, {{"term_id", "t"}, {"cols", 50}, {"rows", 10}});
  const auto replay = link->wait_for("runner.term.replay");
  ASSERT_TRUE(replay);
  EXPECT_EQ(unb64((*replay)["data"]), output("t"));
  EXPECT_EQ(size_of("t"), std::make_pair(50, 10));
  for (const auto& s : link->sent("runner.term.exit")) EXPECT_FALSE(s.data.contains("reason"));
}

TEST_F(Terminals, AttachReplaysExactlyTheLast256KiB) {
  open("t");
  type("t", "head -c 300000 /dev/zero | tr '\\0' x; echo; echo E''ND\n");
  ASSERT_TRUE(wait_output("t", "END\r\n", 30s));
  std::this_thread::sleep_for(100ms);  // the prompt after it
  on_term_attach(ctx, {{"term_id", "t"}});
  const auto replay = link->wait_for("runner.term.replay");
  ASSERT_TRUE(replay);
  const auto bytes = unb64((*replay)["data"]);
  const auto all = output("t");
  ASSERT_GT(all.size(), SCROLLBACK_LIMIT);
  EXPECT_EQ(bytes.size(), SCROLLBACK_LIMIT);
  EXPECT_EQ(bytes, all.substr(all.size() - SCROLLBACK_LIMIT));
  EXPECT_NE(audit().find(R"({"detail":"262144 bytes","event":"term.attach","task_id":"t"})"), std::string::npos);
}

TEST_F(Terminals, CloseReopenAndUnknownIds) {
  open("t");
  type("t", "echo P$$ Q''Q\n");
  ASSERT_TRUE(wait_output("t", " QQ\r\n"));
  std::smatch m;
  const auto out = output("t");
  ASSERT_TRUE(std::regex_search(out, m, std::regex("P([0-9]+) QQ")));
  const pid_t first = std::stoi(m[1]);
  EXPECT_TRUE(alive(first));
  open("t");  // same id: the first shell goes
  EXPECT_FALSE(alive(first));
  EXPECT_EQ(ctx.state->terminals.with([](auto& t) { return t.size(); }), 1u);
  const pid_t second = session("t")->child();
  EXPECT_NE(second, first);

  on_term_close(ctx, {{"term_id", "t"}});
  EXPECT_FALSE(session("t"));
  EXPECT_FALSE(alive(second));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exits("t"), 0u) << "no exit event follows a close";
  EXPECT_NE(audit().find("term.close"), std::string::npos);

  const auto lines = audit();
  on_term_close(ctx, {{"term_id", "t"}});
  on_term_input(ctx, {{"term_id", "t"}, {"data", b64("x")}});
  on_term_resize(ctx, {{"term_id", "t"}});
  on_term_open(ctx, {{"term_id", ""}});
  on_term_open(ctx, {{"term_id", 5}});
  on_term_attach(ctx, {{"term_id", "gone"}});
  EXPECT_EQ(audit(), lines);
  const auto sent = link->sent("runner.term.exit");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, (Json{{"reason", "gone"}, {"term_id", "gone"}}));
}

// A job of its own, a process double-forked into the background and those
// in sessions of their own end with the shell when its terminal closes,
// and with every terminal when the program exits.
TEST_F(Terminals, CloseEndsEverythingTheShellStarted) {
  ASSERT_TRUE(common::become_child_subreaper());  // as the program is
  auto started = [&](const std::string& id) {
    type(id, "sleep 311 & echo J$! J''J; (sleep 312 & echo D$! D''D); setsid sh -c 'echo S$$ S''S; exec sleep 313' & "
             "(setsid sh -c 'echo N$$ N''N; exec sleep 314' &)\n");
    EXPECT_TRUE(wait_output(id, " NN\r\n")) << output(id);
    EXPECT_TRUE(wait_output(id, " SS\r\n")) << output(id);
    std::smatch m;
    const auto out = output(id);
    std::vector<pid_t> pids;
    for (const char* re : {"J([0-9]+) JJ", "D([0-9]+) DD", "S([0-9]+) SS", "N([0-9]+) NN"})
      if (std::regex_search(out, m, std::regex(re))) pids.push_back(std::stoi(m[1]));
    EXPECT_EQ(pids.size(), 4u) << out;
    for (const pid_t p : pids) EXPECT_TRUE(alive(p)) << p;
    return pids;
  };
  open("a");
  const auto closed = started("a");
  on_term_close(ctx, {{"term_id", "a"}});
  for (const pid_t p : closed) EXPECT_FALSE(alive(p)) << p;

  open("b");
  open("c");
  auto left = started("b");
  const auto more = started("c");
  left.insert(left.end(), more.begin(), more.end());
  close_all_terminals(*ctx.state);
  EXPECT_FALSE(session("b"));
  for (const pid_t p : left) EXPECT_FALSE(alive(p)) << p;
}

TEST_F(Terminals, AShellThatCannotStartIsReported) {
  for (const char* shell : {"/nonexistent/shell", "/bin/sh -i"}) {
    ::setenv("SHELL", shell, 1);
    open(shell);
    EXPECT_FALSE(session(shell)) << shell;
    EXPECT_EQ(output(shell), "\r\nCould not open terminal: No such file or directory (os error 2)\r\n") << shell;
    EXPECT_EQ(exits(shell), 1u);
  }
  EXPECT_NE(audit().find(R"x({"detail":"No such file or directory (os error 2)","event":"term.open.error")x"),
            std::string::npos)
      << audit();
  ::unsetenv("SHELL");
  EXPECT_FALSE(terminal_program().empty());
  EXPECT_EQ(::access(terminal_program().c_str(), X_OK), 0) << terminal_program();
}

TEST_F(Terminals, OpeningPassesTheGateInApproveMode) {
  runner_set_mode(*ctx.state, "approve");
  set_time_scale_for_tests(0.01);
  bool answer = false;
  link->on_emit = [&](const testing::Sent& s) {
    if (s.event == "runner.approval_request") answer_approval(*ctx.state, s.data["task_id"], answer);
  };
  open("no");
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       exits("no") == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(output("no"), "\r\nCould not open terminal: the terminal was not approved\r\n");
  const auto request = link->wait_for("runner.approval_request");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["code"], "/bin/sh");
  EXPECT_EQ((*request)["kind"], "command");
  answer = true;
  open("yes");
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !session("yes") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(session("yes"));
  set_time_scale_for_tests(1.0);
}

}  // namespace
}  // namespace kestrove::desktop::runner
