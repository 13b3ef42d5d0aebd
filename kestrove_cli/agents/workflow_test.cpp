#include "kestrove_cli/agents/workflow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_env.hpp"

// ctest-label: agents.workflows

namespace kestrove::agents {
namespace {

namespace fs = std::filesystem;
using engine::Json;
using testing::make_dir;
using testing::write_text;

std::string md(const std::string& front, const std::string& body) {
  return "---\n" + front + "\n---\n" + body;
}

const std::string kOneStage =
    R"({"stages": [{"name": "look", "agents": [{"prompt": "look at {args}"}]}]})";

TEST(WorkflowCatalogue, BuiltinsComeFirstThenProjectFilesInNameOrder) {
  fs::path project = make_dir("project");
  fs::path dir = workflow_dir(project);
  write_text(dir / "zeta.md", md("description: last of the md files", kOneStage));
  write_text(dir / "alpha.md", md("name: custom-name\ndescription: Named in front matter", kOneStage));
  write_text(dir / "broken.md", md("description: bad", "{\"stages\": [ oops"));
  write_text(dir / "array.md", md("", "[1, 2]"));
  write_text(dir / "noprompts.md", md("", R"({"stages": [{"agents": [{"type": "explore"}]}]})"));
  write_text(dir / "review-changes.md", md("description: Our own review", kOneStage));
  write_text(dir / "a-script.py", "#\n# description: Walks the tree\nasync def workflow(ctx):\n  return 1\n");
  write_text(dir / "b-script.py", "## Plain first comment\nx = 1\n");
  write_text(dir / "c-script.py", "async def workflow(ctx):\n  return 'x'\n");
  write_text(dir / "blank.py", "  \n\n");
  write_text(dir / "notes.txt", "ignored");

  std::vector<std::string> problems;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : list_workflows(project, &problems)) got.emplace_back(e.name, e.description);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"review-changes", "Our own review (project)"},  // replaced in its place
      {"implement", "Explore → implement (writable, worktree-isolated) → adversarial verify."},
      {"research", "Fan out parallel investigators on a question, then synthesize a cited answer."},
      {"refactor", "Explore → refactor (writable) → verify nothing broke."},
      {"test-fix", "Find failing tests → fix them (writable) → re-verify."},
      {"deep-review",
       "Review changes across dimensions, then verify EACH finding in parallel. (dynamic)"},
      {"custom-name", "Named in front matter (project)"},
      {"zeta", "last of the md files (project)"},
      {"a-script", "Walks the tree (project · dynamic)"},
      {"b-script", "Plain first comment (project · dynamic)"},
      {"c-script", "dynamic workflow (project · dynamic)"},
  };
  EXPECT_EQ(got, want);

  // The three broken files are named with their reason.
  ASSERT_EQ(problems.size(), 3u) << ::testing::PrintToString(problems);
  EXPECT_EQ(problems[0], (dir / "array.md").string() + ": the body is not a JSON object");
  EXPECT_TRUE(problems[1].starts_with((dir / "broken.md").string() + ": the body is not valid JSON ("))
      << problems[1];
  EXPECT_EQ(problems[2],
            (dir / "noprompts.md").string() + ": no stage with an agent that has a prompt");

  // Every name offered is found again by that name.
  for (const auto& [name, description] : got) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(load_workflow(project, name) || load_script_workflow(project, name));
  }
  EXPECT_EQ(load_workflow(project, " custom-name ")->stages[0].name, "look");
  EXPECT_EQ(load_workflow(project, "alpha")->name, "custom-name");  // by file name too
  EXPECT_FALSE(load_workflow(project, "blank"));
  EXPECT_FALSE(load_script_workflow(project, "blank"));
}

TEST(WorkflowCatalogue, AMissingFolderOffersTheBuiltins) {
  auto names = catalogue_names(make_dir("empty"));
  EXPECT_EQ(names, (std::vector<std::string>{"review-changes", "implement", "research", "refactor",
                                             "test-fix", "deep-review"}));
}

TEST(WorkflowFiles, ProjectFilesReplaceBuiltinsOnlyWhileValid) {
  fs::path project = make_dir("project");
  fs::path file = workflow_dir(project) / "review-changes.md";
  write_text(file, md("description: mine", kOneStage));
  auto wf = load_workflow(project, "review-changes");
  ASSERT_TRUE(wf);
  EXPECT_EQ(wf->source, "project");
  EXPECT_EQ(wf->stages.size(), 1u);

  write_text(file, md("description: mine", "{not json"));
  wf = load_workflow(project, "review-changes");
  ASSERT_TRUE(wf);
  EXPECT_EQ(wf->source, "builtin");
  EXPECT_EQ(wf->stages.size(), 2u);
  EXPECT_TRUE(workflow_file_problem(project, "review-changes").starts_with(file.string() + ": "));
  EXPECT_EQ(workflow_file_problem(project, "implement"), "");

  // Names that are not plain file names reach no file.
  write_text(project / "outside.md", md("", kOneStage));
  EXPECT_FALSE(load_workflow(project, "../../outside"));
  EXPECT_FALSE(load_workflow(project, "nope"));
}

TEST(WorkflowFiles, StagesAndAgentsAreFiltered) {
  ParsedWorkflowFile parsed = parse_workflow_file(
      md("# a comment line\nname:  flow \nDescription: Does things",
         R"({"stages": [
              "not a stage",
              {"agents": [{"type": "general"}, {"prompt": ""}]},
              {"name": 7, "verify": "yes", "agents": [
                 {"prompt": "first", "type": "general", "extra": 1},
                 "not an agent",
                 {"prompt": "second"}]},
              {"verify": 0, "agents": [{"prompt": "third", "type": ""}]}
            ]})"),
      "file-stem");
  ASSERT_TRUE(parsed.workflow) << parsed.problem;
  const Workflow& wf = *parsed.workflow;
  EXPECT_EQ(wf.name, "flow");
  EXPECT_EQ(wf.description, "Does things");
  EXPECT_EQ(wf.source, "project");
  ASSERT_EQ(wf.stages.size(), 2u);
  EXPECT_EQ(wf.stages[0].name, "7");
  EXPECT_TRUE(wf.stages[0].verify);
  ASSERT_EQ(wf.stages[0].agents.size(), 2u);
  EXPECT_EQ(wf.stages[0].agents[0].type, "general");
  EXPECT_EQ(wf.stages[0].agents[1].type, "explore");
  EXPECT_EQ(wf.stages[1].name, "stage");
  EXPECT_FALSE(wf.stages[1].verify);
  EXPECT_EQ(wf.stages[1].agents[0].type, "explore");
  EXPECT_EQ(agent_count(wf), 3u);

  // Without front matter the file name is the name.
  auto plain = parse_workflow_file(kOneStage, "plain");
  ASSERT_TRUE(plain.workflow);
  EXPECT_EQ(plain.workflow->name, "plain");
  EXPECT_EQ(plain.workflow->description, "");

  // A prompt cut inside a surrogate pair still loads, the half as U+FFFD.
  auto cut = parse_workflow_file(R"({"stages": [{"agents": [{"prompt": "look \ud83d"}]}]})", "cut");
  ASSERT_TRUE(cut.workflow) << cut.problem;
  EXPECT_EQ(cut.workflow->stages[0].agents[0].prompt, "look \xEF\xBF\xBD");

  // Nesting beyond the shared limit is refused, not parsed.
  std::string deep = "{\"stages\": " + std::string(2000, '[') + std::string(2000, ']') + "}";
  auto refused = parse_workflow_file(deep, "deep");
  EXPECT_FALSE(refused.workflow);
  EXPECT_TRUE(refused.problem.starts_with("the body is not valid JSON")) << refused.problem;
}

TEST(WorkflowFiles, ScriptDescriptions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"#\n# description: Audits deps\ncode()", "Audits deps"},
      {"# DESCRIPTION:   Shouting  \n", "Shouting"},
      {"## Two hashes then text\n# description: later", "Two hashes then text"},
      {"\n\n   #   indented comment\n", "indented comment"},
      {"x = 1\n# description: too late", "dynamic workflow"},
      {"#\n#\n", "dynamic workflow"},
      {"", "dynamic workflow"},
      {"# description: a: b", "a: b"},
  };
  for (const auto& [script, want] : cases) {
    SCOPED_TRACE(script);
    EXPECT_EQ(script_description(script), want);
  }
}

TEST(WorkflowFiles, ScriptFilesReplaceTheBuiltinUnlessBlank) {
  fs::path project = make_dir("project");
  auto builtin = load_script_workflow(project, "deep-review");
  ASSERT_TRUE(builtin);
  EXPECT_EQ(builtin->source, "builtin");
  EXPECT_NE(builtin->script.find("async def workflow(ctx)"), std::string::npos);

  write_text(workflow_dir(project) / "deep-review.py", "   \n");
  EXPECT_EQ(load_script_workflow(project, "deep-review")->source, "builtin");
  write_text(workflow_dir(project) / "deep-review.py", "# mine\nasync def workflow(ctx):\n  return 1\n");
  auto mine = load_script_workflow(project, " deep-review ");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->source, "project");
  EXPECT_EQ(mine->description, "mine");
  EXPECT_FALSE(load_script_workflow(project, "review-changes"));
}

TEST(InlineStages, Table) {
  struct Case {
    const char* label;
    std::string inline_stages;
    // stage name, agent count, verify; empty: no workflow
    std::vector<std::tuple<std::string, std::size_t, bool>> stages;
  };
  const std::vector<Case> cases = {
      {"object with stages", R"({"stages": [{"name": "a", "agents": [{"prompt": "p"}]}]})",
       {{"a", 1, false}}},
      {"the list itself, numbered by kept stages",
       R"([{"agents": []},
           {"agents": [{"prompt": "p"}, {"prompt": "q"}], "verify": 1},
           {"parallel": [{"prompt": "r"}]}])",
       {{"stage1", 2, true}, {"stage2", 1, false}}},
      {"parallel when agents is empty",
       R"([{"name": "x", "agents": [], "parallel": [{"prompt": "p"}]}])", {{"x", 1, false}}},
      {"agents win over parallel",
       R"([{"agents": [{"prompt": "a"}], "parallel": [{"prompt": "b"}, {"prompt": "c"}]}])",
       {{"stage1", 1, false}}},
      {"only agents without prompts", R"([{"agents": [{"type": "explore"}]}])", {}},
      {"stages not a list", R"({"stages": "review everything"})", {}},
      {"no stages key", R"({"name": "x"})", {}},
      {"empty list", "[]", {}},
      {"a string", R"("stages")", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto wf = from_spec(Json::parse(c.inline_stages));
    if (c.stages.empty()) {
      EXPECT_FALSE(wf);
      continue;
    }
    ASSERT_TRUE(wf);
    EXPECT_EQ(wf->name, "workflow");
    EXPECT_EQ(wf->description, "ad-hoc workflow");
    EXPECT_EQ(wf->source, "adhoc");
    ASSERT_EQ(wf->stages.size(), c.stages.size());
    for (std::size_t i = 0; i < c.stages.size(); ++i) {
      EXPECT_EQ(wf->stages[i].name, std::get<0>(c.stages[i]));
      EXPECT_EQ(wf->stages[i].agents.size(), std::get<1>(c.stages[i]));
      EXPECT_EQ(wf->stages[i].verify, std::get<2>(c.stages[i]));
    }
  }
}

TEST(Builtins, ShapesAndPlaceholders) {
  const auto& all = builtin_workflows();
  ASSERT_EQ(all.size(), 5u);
  const Workflow& review = all[0];
  ASSERT_EQ(review.stages.size(), 2u);
  ASSERT_EQ(review.stages[0].agents.size(), 3u);
  for (const auto& a : review.stages[0].agents) {
    EXPECT_EQ(a.type, "reviewer");
    EXPECT_NE(a.prompt.find("{args}"), std::string::npos);
  }
  EXPECT_NE(review.stages[1].agents[0].prompt.find("{prev}"), std::string::npos);
  for (std::size_t i : {1u, 3u, 4u}) {
    SCOPED_TRACE(all[i].name);
    EXPECT_TRUE(all[i].stages[1].verify);
    EXPECT_EQ(all[i].stages[1].agents[0].type, "general");
  }
  EXPECT_EQ(all[2].stages[0].agents.size(), 2u);
}

}  // namespace
}  // namespace kestrove::agents
