// Deep research against the stand-in service: the planning, checking and
// writing turns are told apart by their system prompts, the researchers by
// their sub-task line.
#include "kestrove_cli/agents/research.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrove_cli/agents/service_test_support.hpp"

// ctest-label: agents.research

namespace kestrove::agents {
namespace {

namespace fs = std::filesystem;
using engine::Json;

TEST(ResearchPlan, BreadthIsHeldBetweenTwoAndEight) {
  const std::vector<std::pair<int, int>> cases = {{0, 5}, {1, 2}, {2, 2}, {5, 5}, {8, 8}, {20, 8}, {-3, 2}};
  for (auto [asked, used] : cases) EXPECT_EQ(research_breadth(asked), used) << asked;
}

TEST(ResearchPlan, AnglesFromTheAnswer) {
  struct Case {
    std::string answer;
    int breadth;
    std::vector<std::string> angles;
  };
  const std::vector<Case> cases = {
      {"1. First angle?\n2) Second angle?\n• Third angle?", 5,
       {"First angle?", "Second angle?", "Third angle?"}},
      {"- a\n* b\n\n   \n  12.   c  \nd", 3, {"a", "b", "c"}},
      {"What changed in the law in 2024 and who is affected", 5,
       {"What changed in the law in 2024 and who is affected"}},
      {"2024 was a year", 5, {"2024 was a year"}},  // a number without "." or ")" stays
      {"-\n*\n", 5, {"-\n*"}},                      // no line kept: the whole answer
      {"", 5, {}},
      {"  \n \n", 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(research_angles(c.answer, c.breadth), c.angles);
  }
}

class Research : public testing_service::ServiceTest {
 protected:
  engine::Config config() { return testing_service::config_for(testing::make_dir("project")); }
  std::vector<Json> requests(const std::string& system_part) {
    return testing_service::chat_requests(*service_, system_part);
  }
};

const char* kPlanner = "You plan research.";
const char* kResearcher = "Sub-task: research angle";
const char* kChecker = "adversarial fact-checker";
const char* kWriter = "writing a final briefing";

TEST_F(Research, SevenAnglesRunFiveAtATimeAndAFailureStillReachesTheReport) {
  std::string plan;
  for (int i = 1; i <= 7; ++i) plan += std::to_string(i) + ". angle " + std::to_string(i) + "?\n";
  Json script = Json::array({{{"match", kPlanner}, {"text", plan}}});
  // The first researcher to ask is refused outright (no retry): one angle fails.
  script.push_back({{"match", kResearcher}, {"status", 400}, {"body", "bad angle"}});
  for (int i = 0; i < 6; ++i)
    script.push_back({{"match", kResearcher}, {"text", "fact " + std::to_string(i) + " https://e.example/" + std::to_string(i)},
                      {"delay_ms", 200}});
  script.push_back({{"match", kChecker}, {"text", "all well supported"}});
  script.push_back({{"match", kWriter}, {"text", "# Answer\nYes [1].\n\n## Sources\n1. https://e.example/0"}});
  service_->set_script(script);

  std::vector<std::string> statuses;
  std::string report = deep_research(config(), "Is it so?", 7,
                                     [&](const std::string& s) { statuses.push_back(s); });
  EXPECT_EQ(report, "# Answer\nYes [1].\n\n## Sources\n1. https://e.example/0");

  // Planning asked for exactly seven.
  auto planner = requests(kPlanner);
  ASSERT_EQ(planner.size(), 1u);
  EXPECT_NE(testing_service::first_user(planner[0]).find("Question: Is it so?"), std::string::npos);
  EXPECT_NE(testing_service::first_user(planner[0]).find("exactly 7 "), std::string::npos);
  EXPECT_TRUE(planner[0]["body"]["tools"].is_null() || planner[0]["body"]["tools"].empty());

  auto researchers = requests(kResearcher);
  ASSERT_EQ(researchers.size(), 7u);
  int most = 0;
  for (const auto& r : researchers) most = std::max(most, r["in_flight"].get<int>());
  EXPECT_EQ(most, 5);
  std::vector<std::string> asked;
  for (const auto& r : researchers) asked.push_back(testing_service::first_user(r));
  std::sort(asked.begin(), asked.end());
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(asked[i - 1], "angle " + std::to_string(i) + "?");

  // Both closing turns ran, over every angle's block, the failure included.
  auto checker = requests(kChecker);
  ASSERT_EQ(checker.size(), 1u);
  std::string findings = testing_service::first_user(checker[0]);
  std::size_t blocks = 0;
  for (std::size_t p = 0; (p = findings.find("### Angle: angle ", p)) != std::string::npos; ++p) ++blocks;
  EXPECT_EQ(blocks, 7u) << findings;
  EXPECT_NE(findings.find("\n(angle failed: "), std::string::npos) << findings;
  auto writer = requests(kWriter);
  ASSERT_EQ(writer.size(), 1u);
  EXPECT_NE(testing_service::first_user(writer[0]).find("Verifier's note:\nall well supported"), std::string::npos);

  // Status lines: the steps, one check mark per angle in the order the
  // findings were collected.
  ASSERT_EQ(statuses.size(), 11u);
  EXPECT_EQ(statuses[0], "Planning 7 research angles…");
  EXPECT_EQ(statuses[1], "Researching 7 angles in parallel…");
  EXPECT_EQ(statuses[9], "Verifying claims against sources…");
  EXPECT_EQ(statuses[10], "Synthesizing the cited report…");
  std::size_t at = 0;
  for (int i = 2; i < 9; ++i) {
    ASSERT_TRUE(statuses[i].starts_with("  ✓ angle ")) << statuses[i];
    std::string block = "### Angle: " + statuses[i].substr(std::string("  ✓ ").size()) + "\n";
    std::size_t next = findings.find(block);
    ASSERT_NE(next, std::string::npos) << block;
    EXPECT_GE(next, at);
    at = next;
  }
  // The failed angle finished first (it was refused at once).
  EXPECT_NE(findings.find("(angle failed: "), std::string::npos);
  EXPECT_LT(findings.find("(angle failed: "), findings.find("\n\n### Angle: "));
}

TEST_F(Research, AnEmptyPlanFailsClearly) {
  service_->set_script(Json::array({{{"match", kPlanner}, {"text", "   "}}}));
  std::vector<std::string> statuses;
  try {
    deep_research(config(), "q", 3, [&](const std::string& s) { statuses.push_back(s); });
    FAIL() << "researched nothing";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "the planning step returned no research angles; nothing to research");
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"Planning 3 research angles…"}));
  EXPECT_TRUE(requests(kResearcher).empty());
}

TEST_F(Research, AFailedClosingTurnPropagatesAndAnEmptyReportIsNamed) {
  service_->set_script(Json::array({{{"match", kPlanner}, {"text", "only one"}},
                                    {{"match", kResearcher}, {"text", "f"}},
                                    {{"match", kChecker}, {"status", 400}, {"body", "no"}}}));
  EXPECT_ANY_THROW(deep_research(config(), "q", 2));
  service_->reset();
  service_->set_script(Json::array({{{"match", kPlanner}, {"text", "only one"}},
                                    {{"match", kResearcher}, {"text", "f"}},
                                    {{"match", kChecker}, {"text", "ok"}},
                                    {{"match", kWriter}, {"text", ""}}}));
  EXPECT_EQ(deep_research(config(), "q", 2), "(no report produced)");
}

}  // namespace
}  // namespace kestrove::agents
