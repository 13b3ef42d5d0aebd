// ctest-label: tui.link
// The conversation as the Code surfaces get it back (cuts, which messages
// count, the title), the position of an edited user turn, the note of
// attached files, and the sender thread's order and shutdown.
#include "kestrove_cli/tui/code_mirror.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "kestrove_cli/tui/code_sender.hpp"

namespace kestrove::tui {
namespace {

using namespace std::chrono_literals;

Json user(const Json& content) { return Json{{"role", "user"}, {"content", content}}; }

TEST(CodeBackfill, ItemsKeepTheConversationsOrderWithTheirCuts) {
  const std::string long_user(9000, 'u');
  const std::string long_answer(17000, 'a');
  const std::string args = R"({"path": ")" + std::string(200, 'p') + R"("})";
  const std::vector<Json> messages = {
      Json{{"role", "system"}, {"content", "ignored"}},
      user("   \n"),  // blank: no item, no title
      user("  fix   the\tcart\n total please  " + long_user),
      Json{{"role", "assistant"},
           {"content", long_answer},
           {"tool_calls", Json::array({Json{{"id", "c1"},
                                            {"type", "function"},
                                            {"function", {{"name", "read_file"}, {"arguments", args}}}}})}},
      Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", std::string(300, 'r')}},
      Json{{"role", "assistant"}, {"content", nullptr}},  // tool-only answer without text: no message
      user(Json::array({Json{{"type", "text"}, {"text", "parts"}}})),  // parts: no item
      Json{{"role", "assistant"}, {"content", "done"}},
  };
  const Backfill b = backfill_items(messages);
  ASSERT_EQ(b.items.size(), 5u);
  EXPECT_EQ(b.items[0]["kind"], "message");
  EXPECT_EQ(b.items[0]["payload"]["role"], "user");
  const std::string first = b.items[0]["payload"]["content"];
  EXPECT_EQ(first.size(), 8000u);
  EXPECT_TRUE(first.starts_with("fix   the\tcart")) << "trimmed, inner spacing kept";
  EXPECT_EQ(b.items[1]["payload"]["content"].get<std::string>().size(), 16000u);
  EXPECT_EQ(b.items[2]["kind"], "tool_call");
  EXPECT_EQ(b.items[2]["payload"]["name"], "read_file");
  EXPECT_EQ(b.items[2]["payload"]["detail"], args.substr(0, 80));
  EXPECT_EQ(b.items[3]["kind"], "tool_result");
  EXPECT_EQ(b.items[3]["payload"]["summary"].get<std::string>().size(), 200u);
  EXPECT_EQ(b.items[4]["payload"], (Json{{"role", "assistant"}, {"content", "done"}}));
  ASSERT_TRUE(b.title);
  EXPECT_EQ(*b.title, ("fix the cart total please " + long_user).substr(0, 60));
}

TEST(CodeBackfill, CutsCountCharactersNotBytes) {
  const std::string snow = "❄";  // three bytes
  std::string text;
  for (int i = 0; i < 8100; ++i) text += snow;
  const Backfill b = backfill_items({user(text)});
  ASSERT_EQ(b.items.size(), 1u);
  EXPECT_EQ(b.items[0]["payload"]["content"].get<std::string>().size(), 8000u * 3);
  EXPECT_EQ(b.title->size(), 60u * 3);
}

TEST(CodeBackfill, AnEmptyConversationHasNoItemsAndNoTitle) {
  const Backfill b = backfill_items({});
  EXPECT_TRUE(b.items.empty());
  EXPECT_FALSE(b.title);
}

TEST(CodeEdit, UserTurnPositions) {
  const std::vector<Json> messages = {user("one"), Json{{"role", "assistant"}, {"content", "a"}},
                                      Json{{"role", "tool"}, {"content", "r"}}, user("two"),
                                      Json{{"role", "assistant"}, {"content", "b"}}};
  struct Case {
    long ordinal;
    std::optional<long> at;
  } cases[] = {{0, 0}, {1, 3}, {2, std::nullopt}, {-1, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(user_turn_position(messages, c.ordinal), c.at) << c.ordinal;
}

TEST(CodeAttachments, FilesNote) {
  EXPECT_EQ(files_note({}), "");
  EXPECT_EQ(files_note({"/h/a.txt", "/h/b.pdf"}),
            "\n\n[Files attached from a Code surface, saved locally — read them with your tools as needed]"
            "\n- /h/a.txt\n- /h/b.pdf");
}

TEST(CodeSenderThread, RunsJobsInOrderOffTheCallerAndSurvivesAThrowingJob) {
  CodeSender tx;
  std::mutex mu;
  std::vector<int> seen;
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> elsewhere{true};
  for (int i = 0; i < 50; ++i) {
    if (i == 10) tx.post([] { throw std::runtime_error("relay gone"); });
    tx.post([&, i] {
      if (std::this_thread::get_id() == caller) elsewhere = false;
      std::lock_guard lock(mu);
      seen.push_back(i);
    });
  }
  tx.stop();
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_TRUE(elsewhere);
  EXPECT_FALSE(tx.post([] {})) << "nothing is taken after stop";
}

TEST(CodeSenderThread, StopDoesNotWaitForeverOnAHangingJob) {
  auto tx = std::make_unique<CodeSender>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  std::atomic<bool> later_ran{false};
  tx->post([gate] { gate.wait(); });
  tx->post([&later_ran] { later_ran = true; });
  const auto t0 = std::chrono::steady_clock::now();
  tx->stop(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  tx.reset();  // the hanging thread keeps what it uses alive
  release->set_value();
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !later_ran && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(later_ran) << "the jobs queued before stop still run once the hang ends";
}

}  // namespace
}  // namespace kestrove::tui
