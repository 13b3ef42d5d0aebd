#include "kestrove_cli/engine/agent_ui.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/recording_ui.hpp"

namespace kestrove::engine {
namespace {

TEST(AskOptions, NormalisesTheModelsForms) {
  struct Case {
    const char* what;
    Json question;
    std::vector<AskOption> want;
  } cases[] = {
      {"no options key", {{"question", "q"}}, {}},
      {"options not a list", {{"options", "a"}}, {}},
      {"not a record", "just text", {}},
      {"plain texts", {{"options", {"a", "b"}}}, {{"a", "", false}, {"b", "", false}}},
      {"objects with missing fields",
       Json::parse(R"({"options": [{"label": "x", "description": "d", "recommended": true},
                                   {"description": "only"}, {"label": "y", "recommended": "yes"}]})"),
       {{"x", "d", true}, {"", "only", false}, {"y", "", true}}},
      {"mixed, null skipped", Json::parse(R"({"options": ["a", null, {"label": "b"}]})"),
       {{"a", "", false}, {"b", "", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ask_options(c.question), c.want) << c.what;

  EXPECT_EQ(ask_question_text({{"question", "Which?"}}), "Which?");
  EXPECT_EQ(ask_question_text(Json::object()), "");
  EXPECT_TRUE(ask_multi_select({{"multiSelect", true}}));
  EXPECT_FALSE(ask_multi_select({{"multiSelect", false}}));
  EXPECT_FALSE(ask_multi_select(Json::object()));
  EXPECT_TRUE(ask_question_list(nullptr).empty());
  EXPECT_TRUE(ask_question_list({{"question", "not a list"}}).empty());
  EXPECT_EQ(ask_question_list(Json::array({1, 2})).size(), 2u);
}

TEST(AskAnswers, JsonRoundTrip) {
  std::vector<AskAnswer> answers = {{"Q1", {"a", "b"}}, {"Q2", {}}};
  Json j = ask_answers_to_json(answers);
  EXPECT_EQ(j.dump(), R"([{"question":"Q1","answers":["a","b"]},{"question":"Q2","answers":[]}])");
  EXPECT_EQ(ask_answers_from_json(j), answers);
  EXPECT_TRUE(ask_answers_from_json(nullptr).empty());
}

// The optional operations are off by default, so a UI that does not
// implement them is never handed reasoning or diffs.
TEST(AgentUI, OptionalOperationsReportPresence) {
  kestrove::testing::RecordingUI ui;
  AgentUI& base = ui;
  EXPECT_FALSE(base.has_thinking());
  EXPECT_FALSE(base.has_file_diff());
  ui.set_has_thinking(true);
  ui.set_has_file_diff(true);
  EXPECT_TRUE(base.has_thinking());
  EXPECT_TRUE(base.has_file_diff());

  ui.push_confirm(true);
  ui.push_ask_error(std::runtime_error("no terminal"));
  base.status("hello");
  EXPECT_TRUE(base.confirm("run command", "ls"));
  EXPECT_FALSE(base.confirm("run command", "ls")) << "default answer denies";
  EXPECT_THROW(base.ask(Json::array()), std::runtime_error);
  base.finish();
  EXPECT_EQ(ui.names(), (std::vector<std::string>{"status", "confirm", "confirm", "ask", "finish"}));
  EXPECT_EQ(ui.named("status")[0]["style"], "dim");
  EXPECT_EQ(ui.named("finish")[0], (Json{{"ok", true}, {"note", nullptr}}));
}

}  // namespace
}  // namespace kestrove::engine
