// ctest-label: tui.bridge
// The approval race between the local dialog and a remote surface, with a
// recording link and a dialog stand-in that answers from the test; and the
// race over a real Code session that is not connected.
#include "kestrove_cli/tui/approval_race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrove_cli/link/code_session.hpp"

namespace kestrove::tui {
namespace {

using namespace std::chrono_literals;

// A link that records what the race sends and lets the test answer as a
// surface would (through the entered record, like the relay's handler).
class FakeLink : public ApprovalLink {
 public:
  std::shared_ptr<link::PendingApproval> enter(const std::string& id) override {
    if (fail_enter) throw std::runtime_error("table gone");
    std::lock_guard lock(mu);
    ids.push_back(id);
    return table.insert(id);
  }
  void remove(const std::string& id) override {
    std::lock_guard lock(mu);
    removed.push_back(id);
    table.remove(id);
  }
  void activity(const std::string& kind, const Json& payload) override {
    if (fail_send) throw std::runtime_error("relay down");
    std::lock_guard lock(mu);
    sent.push_back({kind, payload});
  }
  void set_status(const std::string& status) override {
    std::lock_guard lock(mu);
    statuses.push_back(status);
  }
  // A surface's answer for the latest request; whether it was taken.
  bool surface_answers(bool allow, const Json* answers = nullptr) {
    std::string id;
    {
      std::lock_guard lock(mu);
      if (ids.empty()) return false;
      id = ids.back();
    }
    auto rec = table.find(id);
    return rec && rec->answer(allow, answers);
  }

  std::mutex mu;
  link::ApprovalTable table;
  std::vector<std::string> ids, removed, statuses;
  std::vector<std::pair<std::string, Json>> sent;
  bool fail_enter = false, fail_send = false;
};

// The dialog stand-in: remembers the answer hook; closing it from outside
// answers "no result" as a real dialog does.
struct FakeDialog {
  std::mutex mu;
  LocalAnswer answer;
  std::promise<void> shown;
  std::atomic<int> closed{0};
  bool app_left = false;

  DialogOps ops() {
    DialogOps o;
    o.show = [this](LocalAnswer a) {
      if (app_left) throw std::runtime_error("loop closed");
      {
        std::lock_guard lock(mu);
        answer = std::move(a);
      }
      shown.set_value();
      return termkit::ViewHandle{42};
    };
    o.close = [this](termkit::ViewHandle h) {
      EXPECT_EQ(h.serial, 42u);
      ++closed;
      local(false, nullptr);
    };
    return o;
  }
  void local(bool approved, const Json* answers) {
    std::lock_guard lock(mu);
    answer(approved, answers);
  }
};

Json confirm_request() {
  return Json{{"kind", "confirm"}, {"action", "run command"}, {"detail", "ls"}, {"notify", true},
              {"summary", "Approve: run command"}};
}

// Runs the race on a worker thread, as the agent does.
std::future<RaceResult> start(std::shared_ptr<ApprovalLink> link, Json request, FakeDialog& d) {
  auto f = std::async(std::launch::async, [link, request, ops = d.ops()] { return race_approval(link, request, ops); });
  d.shown.get_future().wait();
  return f;
}

TEST(ApprovalRace, TheFirstAnswerWinsOnEitherSide) {
  struct Case {
    const char* name;
    bool remote_first;
    bool answer;
  };
  for (const Case& c : {Case{"local allows", false, true}, Case{"local denies", false, false},
                        Case{"surface allows", true, true}, Case{"surface denies", true, false}}) {
    SCOPED_TRACE(c.name);
    auto link = std::make_shared<FakeLink>();
    FakeDialog d;
    auto result = start(link, confirm_request(), d);
    if (c.remote_first) {
      EXPECT_TRUE(link->surface_answers(c.answer));
    } else {
      d.local(c.answer, nullptr);
    }
    const RaceResult r = result.get();
    EXPECT_EQ(r.local, !c.remote_first);
    EXPECT_EQ(r.approved, c.answer);
    // The loser is ignored: a late surface answer finds nothing; the local
    // dialog of a remote answer was closed (its "no" changed nothing).
    EXPECT_FALSE(link->surface_answers(!c.answer));
    EXPECT_EQ(d.closed.load(), c.remote_first ? 1 : 0);
    // One request with a fresh id, entered and removed again.
    ASSERT_EQ(link->ids.size(), 1u);
    const std::string& id = link->ids[0];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(link->removed, std::vector<std::string>{id});
    EXPECT_EQ(link->table.size(), 0u);
    ASSERT_EQ(link->sent.size(), 1u);
    EXPECT_EQ(link->sent[0].first, "approval_request");
    EXPECT_EQ(link->sent[0].second.dump(),
              Json({{"request_id", id}, {"kind", "confirm"}, {"action", "run command"}, {"detail", "ls"},
                    {"notify", true}, {"summary", "Approve: run command"}})
                  .dump());
    EXPECT_EQ(link->statuses, (std::vector<std::string>{"needs_input", "working"}));
  }
}

TEST(ApprovalRace, QuestionAnswers) {
  const Json records = Json::parse(R"([{"question": "Which?", "answers": ["A"]}])");
  {
    SCOPED_TRACE("remote answer without answers: none (an empty list for the caller)");
    auto link = std::make_shared<FakeLink>();
    FakeDialog d;
    auto result = start(link, Json{{"kind", "choice"}}, d);
    EXPECT_TRUE(link->surface_answers(true));
    const RaceResult r = result.get();
    EXPECT_FALSE(r.local);
    EXPECT_EQ(r.answers, nullptr);
  }
  {
    SCOPED_TRACE("remote answers come as they are");
    auto link = std::make_shared<FakeLink>();
    FakeDialog d;
    auto result = start(link, Json{{"kind", "choice"}}, d);
    EXPECT_TRUE(link->surface_answers(false, &records));
    const RaceResult r = result.get();
    ASSERT_NE(r.answers, nullptr);
    EXPECT_EQ(*r.answers, records);
  }
  {
    SCOPED_TRACE("local answers");
    FakeDialog d;
    auto result = start(nullptr, Json{{"kind", "choice"}}, d);
    d.local(true, &records);
    const RaceResult r = result.get();
    EXPECT_TRUE(r.local);
    ASSERT_NE(r.answers, nullptr);
    EXPECT_EQ(*r.answers, records);
  }
}

TEST(ApprovalRace, AFailingLinkLeavesTheLocalDialogAlone) {
  for (bool fail_enter : {true, false}) {
    SCOPED_TRACE(fail_enter ? "enter fails" : "send fails");
    auto link = std::make_shared<FakeLink>();
    link->fail_enter = fail_enter;
    link->fail_send = !fail_enter;
    FakeDialog d;
    auto result = start(link, confirm_request(), d);
    // No entry is left for a surface to answer.
    EXPECT_FALSE(link->surface_answers(false));
    EXPECT_EQ(link->table.size(), 0u);
    d.local(true, nullptr);
    const RaceResult r = result.get();
    EXPECT_TRUE(r.local);
    EXPECT_TRUE(r.approved);
    EXPECT_TRUE(link->statuses.empty());
  }
}

TEST(ApprovalRace, WithoutALinkOrAnApplicationNothingIsSentAndLeavingRefuses) {
  FakeDialog d;
  auto result = start(nullptr, confirm_request(), d);
  d.local(true, nullptr);
  EXPECT_TRUE(result.get().approved);

  FakeDialog gone;
  gone.app_left = true;
  const RaceResult r = race_approval(nullptr, confirm_request(), gone.ops());
  EXPECT_FALSE(r.approved);
}

TEST(ApprovalRace, ACodeSessionThatIsNotConnectedKeepsTheLocalDialogOnly) {
  link::CodeSessionOptions o;
  o.cwd = ".";
  link::CodeSession session(o);
  ASSERT_FALSE(session.connected());
  auto remote = code_approval_link(session);
  FakeDialog d;
  auto result = start(remote, confirm_request(), d);
  // The request was dropped, not queued: approval requests are not durable.
  EXPECT_EQ(session.outbox_size(), 0u);
  EXPECT_EQ(session.approvals().size(), 1u);
  d.local(true, nullptr);
  const RaceResult r = result.get();
  EXPECT_TRUE(r.local);
  EXPECT_TRUE(r.approved);
  EXPECT_EQ(session.approvals().size(), 0u);

  // A session closed while a question waits refuses it, and the local
  // dialog is closed.
  FakeDialog d2;
  auto closing = start(remote, confirm_request(), d2);
  session.close();
  const RaceResult r2 = closing.get();
  EXPECT_FALSE(r2.local);
  EXPECT_FALSE(r2.approved);
  EXPECT_EQ(d2.closed.load(), 1);
}

}  // namespace
}  // namespace kestrove::tui
