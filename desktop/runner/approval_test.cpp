// ctest-label: desktop.runner.link
#include "desktop/runner/approval.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/runner/runner_link.hpp"
#include "desktop/runner/runner_state.hpp"
#include "desktop/runner/test_link.hpp"
#include "desktop/runner/timing.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::desktop::runner {
namespace {

using namespace std::chrono_literals;
using common::Json;
using testing::RecordingLink;

std::string audit_log() { return kestrove::testing::read_text(kestrove::testing::home() / ".kestrove/agent-audit.log"); }

class Gate : public ::testing::Test {
 protected:
  // 600 s become 1.2 s, 5 s become 10 ms.
  void SetUp() override { set_time_scale_for_tests(0.002); }
  void TearDown() override {
    std::lock_guard lk(mu_);
    for (auto& t : answering_) t.join();
    set_time_scale_for_tests(1.0);
  }

  void set_mode(const std::string& m) { ASSERT_TRUE(runner_set_mode(state_, m).ok); }

  // The link answers every approval request with `answer` (nullopt: never).
  void answer_with(std::optional<bool> answer) {
    link_.on_emit = [this, answer](const testing::Sent& s) {
      if (s.event != "runner.approval_request" || !answer) return;
      // From another thread, as the relay's event would arrive.
      std::lock_guard lk(mu_);
      answering_.emplace_back([this, id = s.data["task_id"].get<std::string>(), a = *answer] {
        on_approve_event(state_, Json{{"task_id", id}, {"approved", a}});
      });
    };
  }

  RunnerState state_;
  RecordingLink link_;
  std::mutex mu_;
  std::vector<std::thread> answering_;
};

TEST_F(Gate, CatastrophicTextsAreRefusedInEveryModeWithoutAsking) {
  answer_with(true);
  const std::pair<GatedOp, Json> cases[] = {
      {GatedOp::run_command, {{"task_id", "t"}, {"command", "RM -RF /"}}},
      {GatedOp::run_command, {{"task_id", "t"}, {"command", "rm\t-rf\n/"}}},
      {GatedOp::run_command, {{"task_id", "t"}, {"command", "rm\u00a0-rf\u3000/tmp/build"}}},
      {GatedOp::run_command, {{"task_id", "t"}, {"command", "sudo rm -rf /var/x"}}},
      {GatedOp::run_command, {{"task_id", "t"}, {"command", "mkfs.ext4 /dev/x"}}},
      {GatedOp::run_command, {{"task_id", "t"}, {"command", "M\u212AFS /dev/x"}}},  // Kelvin sign lower-cases to k
      {GatedOp::run_command, {{"task_id", "t"}, {"command", "echo :(){ :|:& };:"}}},
      {GatedOp::run_command, {{"task_id", "t"}, {"command", "cat x > /dev/sda"}}},
      {GatedOp::run_command, {{"task_id", "t"}, {"command", "CHMOD -R 777 /"}}},
      {GatedOp::run_command, {{"task_id", "t"}, {"command", "chown -R me ."}}},
      {GatedOp::run_code, {{"task_id", "t"}, {"code", "# dd if=/dev/zero\nprint(1)"}}},
      {GatedOp::run_code, {{"task_id", "t"}, {"code", "import os  # mkfs"}}},
      // Judged by what the operation runs, whatever else the payload holds.
      {GatedOp::run_command, {{"task_id", "t"}, {"command", "rm -rf ~"}, {"code", "ls"}}},
  };
  for (const char* mode : {"approve", "auto", "free"}) {
    set_mode(mode);
    for (const auto& [op, payload] : cases)
      EXPECT_FALSE(check_approval(link_, state_, op, payload)) << mode << " " << payload.dump();
  }
  EXPECT_TRUE(link_.sent("runner.approval_request").empty());
  EXPECT_NE(audit_log().find("{\"detail\":\"rm\\t-rf\\n/\",\"event\":\"blocked.catastrophic\",\"task_id\":\"t\"}\n"),
            std::string::npos);
}

TEST_F(Gate, ModesDecideWhoIsAsked) {
  struct Case {
    const char* mode;
    GatedOp op;
    Json payload;
    bool asks;
    const char* kind;
  };
  const Json write = {{"task_id", "w"}, {"path", "a.txt"}, {"content", "x"}};
  const Json edit = {{"task_id", "e"}, {"path", "a.txt"}, {"old_string", "x"}, {"new_string", "y"}};
  const Case cases[] = {
      {"free", GatedOp::run_command, {{"task_id", "1"}, {"command", "sudo ls"}}, false, ""},
      {"free", GatedOp::run_command, {{"task_id", "1"}, {"command", "ls"}, {"network", true}}, false, ""},
      {"free", GatedOp::write_file, write, false, ""},
      {"auto", GatedOp::run_command, {{"task_id", "1"}, {"command", "ls -la"}}, false, ""},
      {"auto", GatedOp::run_command, {{"task_id", "1"}, {"command", "git push"}}, true, "command"},
      {"auto", GatedOp::run_command, {{"task_id", "1"}, {"command", "ls"}, {"network", true}}, true, "command-network"},
      {"auto", GatedOp::run_command, {{"task_id", "1"}, {"command", "ls"}, {"network", "true"}}, false, ""},
      {"auto", GatedOp::run_command, {{"task_id", "1"}, {"command", "rm\tx"}}, false, ""},
      {"auto", GatedOp::run_command, {{"task_id", "1"}, {"command", "farm x"}}, true, "command"},
      {"auto", GatedOp::run_code, {{"task_id", "1"}, {"code", "SUDO x"}}, true, "code"},
      {"auto", GatedOp::run_code, {{"task_id", "1"}, {"code", "print(1)"}, {"command", "git push"}}, false, ""},
      {"auto", GatedOp::write_file, write, false, ""},
      {"auto", GatedOp::edit_file, edit, false, ""},
      // A write's payload carrying a command or network flag is still a write.
      {"auto", GatedOp::write_file, {{"task_id", "w"}, {"path", "a"}, {"command", "sudo x"}, {"network", true}}, false, ""},
      {"approve", GatedOp::run_command, {{"task_id", "1"}, {"command", "ls"}}, true, "command"},
      {"approve", GatedOp::run_code, {{"task_id", "1"}, {"code", "print(1)"}}, true, "code"},
      {"approve", GatedOp::write_file, write, true, "file"},
      {"approve", GatedOp::edit_file, edit, true, "file"},
  };
  for (bool answer : {true, false}) {
    answer_with(answer);
    for (const auto& c : cases) {
      set_mode(c.mode);
      const auto before = link_.sent("runner.approval_request").size();
      const bool allowed = check_approval(link_, state_, c.op, c.payload);
      const auto requests = link_.sent("runner.approval_request");
      ASSERT_EQ(requests.size() - before, c.asks ? 1u : 0u) << c.mode << " " << c.payload.dump();
      EXPECT_EQ(allowed, c.asks ? answer : true) << c.mode << " " << c.payload.dump();
      if (c.asks) {
        EXPECT_EQ(requests.back().data["kind"], c.kind) << c.payload.dump();
      }
    }
  }
}

TEST_F(Gate, RequestShowsWhatTheOperationDoes) {
  set_mode("approve");
  answer_with(true);
  const std::string long_text = std::string(599, 'a') + "é" + std::string(400, 'b');
  struct Case {
    GatedOp op;
    Json payload;
    std::string code;
  };
  const Case cases[] = {
      {GatedOp::write_file, {{"task_id", "1"}, {"path", "a.txt"}, {"content", long_text}}, "a.txt\n\n" + long_text.substr(0, 601)},
      {GatedOp::write_file, {{"task_id", "1"}, {"path", "a.txt"}, {"content", ""}}, "a.txt"},
      {GatedOp::write_file, {{"task_id", "1"}, {"path", "a.txt"}, {"new_string", "n"}}, "a.txt"},
      {GatedOp::edit_file, {{"task_id", "1"}, {"path", "a.txt"}, {"new_string", "n"}, {"content", "c"}}, "a.txt\n\nn"},
      {GatedOp::run_command, {{"task_id", "1"}, {"command", long_text}, {"code", "ls"}}, long_text},
      {GatedOp::run_code, {{"task_id", "1"}, {"code", "print(2)"}, {"command", "ls"}}, "print(2)"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(check_approval(link_, state_, c.op, c.payload));
    EXPECT_EQ(link_.sent("runner.approval_request").back().data["code"], c.code);
  }
}

TEST_F(Gate, NoTaskIdIsRefusedWithNothingSent) {
  set_mode("approve");
  answer_with(true);
  EXPECT_FALSE(check_approval(link_, state_, GatedOp::run_command, Json{{"command", "ls"}}));
  EXPECT_FALSE(check_approval(link_, state_, GatedOp::write_file, Json{{"task_id", ""}, {"path", "a"}}));
  EXPECT_TRUE(link_.sent().empty());
}

TEST_F(Gate, UnansweredRequestBeatsThenRefusesAfterTheLimit) {
  set_mode("approve");
  answer_with(std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(check_approval(link_, state_, GatedOp::run_command, Json{{"task_id", "slow"}, {"command", "ls"}}));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1200ms);
  EXPECT_LT(waited, 5s);
  const auto sent = link_.sent();
  ASSERT_GE(sent.size(), 10u);
  EXPECT_EQ(sent[0].event, "runner.approval_request");
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].event, "runner.progress");
    EXPECT_EQ(sent[i].data, (Json{{"kind", "heartbeat"}, {"task_id", "slow"}}));
  }
  EXPECT_GE(sent[1].at - sent[0].at, 10ms);  // the first beat a pause after the request
  EXPECT_TRUE(state_.pending_approvals.with([](auto& m) { return m.empty(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(link_.sent().size(), sent.size());  // nothing after the decision
  // A late answer finds nothing.
  EXPECT_TRUE(runner_approve(state_, "slow", true).ok);
}

TEST_F(Gate, AnswersFromRelayOrWindowFirstWins) {
  set_mode("approve");
  answer_with(std::nullopt);
  auto ask = [&](const std::string& id) {
    return std::async(std::launch::async, [&, id] {
      return check_approval(link_, state_, GatedOp::run_command, Json{{"task_id", id}, {"command", "ls"}});
    });
  };
  auto wait_pending = [&](const std::string& id) {
    for (int i = 0; i < 500 && !state_.pending_approvals.with([&](auto& m) { return m.count(id) == 1; }); ++i)
      std::this_thread::sleep_for(1ms);
  };
  // A string "true" refuses.
  auto a = ask("a");
  wait_pending("a");
  on_approve_event(state_, Json{{"task_id", "a"}, {"approved", "true"}});
  EXPECT_FALSE(a.get());
  // The window's answer, then a late relay answer that finds nothing.
  auto b = ask("b");
  wait_pending("b");
  EXPECT_TRUE(runner_approve(state_, "b", true).ok);
  on_approve_event(state_, Json{{"task_id", "b"}, {"approved", false}});
  EXPECT_TRUE(b.get());
  // Answers without a text task id are ignored.
  auto c = ask("c");
  wait_pending("c");
  on_approve_event(state_, Json{{"approved", true}});
  on_approve_event(state_, Json{{"task_id", 5}, {"approved", true}});
  on_approve_event(state_, Json("c"));
  EXPECT_EQ(c.wait_for(100ms), std::future_status::timeout);
  on_approve_event(state_, Json{{"task_id", "c"}, {"approved", true}});
  EXPECT_TRUE(c.get());
}

TEST_F(Gate, ASecondRequestUnderTheSameIdEndsTheFirstAsDenied) {
  set_mode("approve");
  answer_with(std::nullopt);
  auto first = std::async(std::launch::async, [&] {
    return check_approval(link_, state_, GatedOp::run_command, Json{{"task_id", "same"}, {"command", "ls"}});
  });
  ASSERT_TRUE(link_.wait_for("runner.approval_request"));
  auto second = std::async(std::launch::async, [&] {
    return check_approval(link_, state_, GatedOp::run_command, Json{{"task_id", "same"}, {"command", "pwd"}});
  });
  ASSERT_EQ(first.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(first.get());
  // The later request still waits and takes the answer.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  on_approve_event(state_, Json{{"task_id", "same"}, {"approved", true}});
  EXPECT_TRUE(second.get());
}

TEST(GateText, RiskyPatternsAndLowerCase) {
  EXPECT_TRUE(is_risky_command("GIT PUSH origin"));
  EXPECT_TRUE(is_risky_command("echo x >/etc/y"));
  EXPECT_FALSE(is_risky_command("rm\tx"));
  EXPECT_FALSE(is_risky_command("ls -la"));
  EXPECT_EQ(unicode_lower("ÄÖÜ İ \u212A ABC"), "äöü i\u0307 k abc");
}

}  // namespace
}  // namespace kestrove::desktop::runner
