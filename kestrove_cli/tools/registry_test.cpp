// ctest-label: tools.registry
// The built-in tool table: the schemas the model sees (against a reviewed
// golden file), flags and summaries, dispatch with its error texts, the
// to-do tool, and one run of the agent loop against the stand-in service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "kestrove_cli/engine/adapters/factory.hpp"
#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/tools/files.hpp"
#include "kestrove_cli/tools/registry.hpp"
#include "kestrove_cli/tools/search.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/recording_ui.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tools {
namespace {

using common::Json;
namespace fs = std::filesystem;
using testing::home;
using testing::make_dir;
using testing::read_text;
using testing::source_dir;
using testing::write_text;

const std::vector<std::string> NAMES = {
    "read_file",   "list_dir",   "glob",         "grep",          "write_file", "edit_file",
    "multi_edit",  "todo_write", "notebook_edit", "diagnostics",  "web_fetch",  "web_search",
    "task",        "skill",      "list_agents",  "send_message",  "workflow",   "run_command",
    "bash_output", "kill_shell", "ask_user",     "artifact"};

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// ---- schemas ----------------------------------------------------------------------

TEST(ToolSchemas, MatchTheReviewedGoldenFileByteForByte) {
  Json all = Json::array();
  for (const Json& s : anthropic_tools()) all.push_back(s);
  const std::string actual = common::dump_indent2(all) + "\n";
  const fs::path golden = source_dir() / "tests" / "fixtures" / "tools" / "tool_schemas.json";
  const std::string expected = read_text(golden);
  if (actual != expected) {
    const fs::path out = testing::binary_dir() / "tool_schemas.actual.json";
    write_text(out, actual);
    FAIL() << "the schemas differ from " << golden << "; the table's form is in " << out;
  }
}

TEST(ToolSchemas, TwentyTwoToolsInTableOrderWithThreeKeysEach) {
  const auto& schemas = anthropic_tools();
  ASSERT_EQ(schemas.size(), 22u);
  ASSERT_EQ(TOOLS.size(), 22u);
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    const Json& s = schemas[i];
    SCOPED_TRACE(NAMES[i]);
    EXPECT_EQ(s["name"], NAMES[i]);
    EXPECT_EQ(TOOLS[i].name, NAMES[i]);
    ASSERT_EQ(s.size(), 3u);
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "input_schema"}));
    EXPECT_FALSE(s["description"].get<std::string>().empty());

    // {"type": "object", "properties", "required"}, every required name a property.
    const Json& in = s["input_schema"];
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(in["type"], "object");
    ASSERT_TRUE(in["properties"].is_object());
    ASSERT_TRUE(in["required"].is_array());
    for (const Json& r : in["required"]) EXPECT_TRUE(in["properties"].contains(r.get<std::string>()));
  }
  EXPECT_EQ(schemas.front()["name"], "read_file");
  EXPECT_EQ(schemas.back()["name"], "artifact");
}

TEST(ToolSchemas, GrepPatternNamesTheSyntaxGrepImplements) {
  EXPECT_EQ(get("grep")->input_schema["properties"]["pattern"]["description"], GREP_PATTERN_SYNTAX);
}

// ---- flags -------------------------------------------------------------------------

TEST(ToolTable, SideEffectingSetAndDiffPreviews) {
  const std::set<std::string> side_effecting = {"write_file",   "edit_file", "multi_edit",
                                                "notebook_edit", "send_message", "workflow",
                                                "run_command",  "kill_shell"};
  const std::set<std::string> previews = {"write_file", "edit_file", "multi_edit"};
  for (const Tool& t : TOOLS) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.side_effecting, side_effecting.count(t.name) == 1);
    EXPECT_EQ(static_cast<bool>(t.diff_preview), previews.count(t.name) == 1);
    EXPECT_TRUE(t.handler);
    EXPECT_TRUE(t.summary);
    EXPECT_EQ(get(t.name), &t);
  }
  EXPECT_EQ(get("read_files"), nullptr);
  EXPECT_EQ(get(""), nullptr);
}

TEST(ToolTable, DiffPreviewShowsTheChangeWithoutWriting) {
  fs::path dir = make_dir("proj");
  write_text(dir / "a.txt", "one\ntwo\n");
  struct Case {
    const char* tool;
    Json args;
  } cases[] = {
      {"write_file", {{"path", "a.txt"}, {"content", "one\nTWO\n"}}},
      {"edit_file", {{"path", "a.txt"}, {"old_string", "two"}, {"new_string", "TWO"}}},
      {"multi_edit",
       {{"path", "a.txt"}, {"edits", Json::array({{{"old_string", "two"}, {"new_string", "TWO"}}})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto diff = get(c.tool)->diff_preview(dir.string(), c.args);
    ASSERT_TRUE(diff.has_value());
    EXPECT_NE(diff->find("-two\n+TWO\n"), std::string::npos) << *diff;
    EXPECT_EQ(read_text(dir / "a.txt"), "one\ntwo\n");
  }
}

// ---- summaries ---------------------------------------------------------------------

TEST(ToolSummaries, OneLineDetailThatNeverFails) {
  struct Case {
    const char* tool;
    Json args;
    std::string detail;
  } cases[] = {
      {"read_file", {{"path", "src/a.py"}}, "src/a.py"},
      {"read_file", Json::object(), ""},
      {"list_dir", {{"path", "src"}}, "src"},
      {"list_dir", Json::object(), "."},
      {"glob", {{"pattern", "**/*.ts"}}, "**/*.ts"},
      {"grep", {{"pattern", "TODO"}, {"path", "src"}}, "TODO"},
      {"write_file", {{"path", "x.txt"}, {"content", "c"}}, "x.txt"},
      {"edit_file", {{"path", "x.txt"}}, "x.txt"},
      {"multi_edit", {{"path", "x.txt"}}, "x.txt (0 edits)"},
      {"multi_edit", {{"path", "x.txt"}, {"edits", "nope"}}, "x.txt (0 edits)"},
      {"multi_edit", {{"path", "x.txt"}, {"edits", Json::array({1, 2})}}, "x.txt (2 edits)"},
      {"todo_write", {{"todos", Json::array({1, 2, 3})}}, "3 items"},
      {"todo_write", Json::object(), "0 items"},
      {"notebook_edit", {{"path", "n.ipynb"}, {"cell_index", 2}, {"mode", "delete"}},
       "n.ipynb cell 2 (delete)"},
      {"notebook_edit", {{"path", "n.ipynb"}, {"cell_index", 0}}, "n.ipynb cell 0 (replace)"},
      {"notebook_edit", {{"path", "n.ipynb"}}, "n.ipynb cell ? (replace)"},
      {"diagnostics", {{"path", "app.py"}}, "app.py"},
      {"diagnostics", Json::object(), "(project)"},
      {"web_fetch", {{"url", "https://example.org/"}}, "https://example.org/"},
      {"web_search", {{"query", "pcre2 jit"}}, "pcre2 jit"},
      {"task", {{"description", "map the parser"}}, "explore: map the parser"},
      {"task", {{"description", "fix it"}, {"subagent_type", "general"}}, "general: fix it"},
      {"skill", {{"name", "pdf"}}, "pdf"},
      {"list_agents", Json::object(), ""},
      {"send_message", {{"to", "cli-7e"}, {"message", "hi"}}, "→ cli-7e"},
      {"send_message", Json::object(), "→ ?"},
      {"workflow", {{"script", "async def workflow(ctx): ..."}, {"name", "implement"}}, "script"},
      {"workflow", {{"script", ""}, {"name", "implement"}}, "implement"},
      {"workflow", {{"stages", Json::array({Json::object(), Json::object()})}}, "2 stage(s)"},
      {"workflow", Json::object(), "0 stage(s)"},
      {"run_command", {{"command", "tail -f app.log"}, {"background", true}}, "bg: tail -f app.log"},
      {"run_command", {{"command", "make"}, {"background", false}}, "make"},
      {"bash_output", {{"shell_id", "sh_1"}}, "sh_1"},
      {"kill_shell", {{"shell_id", "sh_1"}}, "sh_1"},
      {"ask_user", {{"questions", Json::array({Json::object()})}}, "1 question(s)"},
      {"ask_user", {{"questions", "what?"}}, "0 question(s)"},
      {"artifact", {{"action", "update"}, {"title", "Budget"}}, "update · Budget"},
      {"artifact", {{"title", "Budget"}}, "create · Budget"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get(c.tool)->summary(c.args), c.detail) << c.tool << " " << c.args.dump();
  }
  // Arguments that are not an object at all still give a detail.
  for (const Tool& t : TOOLS) {
    EXPECT_NO_THROW(t.summary(Json("text"))) << t.name;
    EXPECT_NO_THROW(t.summary(Json())) << t.name;
  }
}

// ---- dispatch ----------------------------------------------------------------------

class Dispatch : public ::testing::Test {
 protected:
  fs::path dir = make_dir("project");
  std::string run(const std::string& name, const Json& input) {
    return dispatch(name, input, dir.string());
  }
};

TEST_F(Dispatch, UnknownNameIsNamedInTheError) {
  EXPECT_EQ(run("read_files", {{"path", "a.txt"}}), "ERROR: unknown tool 'read_files'");
  EXPECT_EQ(run("", Json::object()), "ERROR: unknown tool ''");
  EXPECT_EQ(run("Read_File", Json::object()), "ERROR: unknown tool 'Read_File'");
}

TEST_F(Dispatch, RunsTheHandlerAndReturnsItsTextUnchanged) {
  EXPECT_EQ(run("write_file", {{"path", "notes/a.txt"}, {"content", "alpha\nbeta\n"}}),
            "Created " + (dir / "notes" / "a.txt").string() + " (11 bytes, 3 lines)");
  EXPECT_EQ(read_text(dir / "notes" / "a.txt"), "alpha\nbeta\n");
  EXPECT_EQ(run("read_file", {{"path", "notes/a.txt"}}),
            read_file(dir.string(), {{"path", "notes/a.txt"}}));
  EXPECT_NE(run("read_file", {{"path", "notes/a.txt"}}).find("beta"), std::string::npos);
  EXPECT_NE(run("run_command", {{"command", "pwd"}}).find(dir.string()), std::string::npos);
  // A null input is a call without arguments.
  EXPECT_EQ(run("list_dir", Json()), list_dir(dir.string(), Json::object()));
}

TEST_F(Dispatch, ExtraArgumentIsRefusedAndNothingIsRead) {
  write_text(dir / "a.txt", "secret line\n");
  const std::string r = run("read_file", {{"path", "a.txt"}, {"offset", 10}});
  EXPECT_TRUE(starts_with(r, "ERROR: bad arguments for read_file: ")) << r;
  EXPECT_NE(r.find("offset"), std::string::npos) << r;
  EXPECT_EQ(r.find("secret"), std::string::npos) << r;
}

// Every tool that takes named arguments refuses one the schema does not
// list, and refuses it before acting.
TEST_F(Dispatch, EveryToolRefusesAnUnlistedArgument) {
  const Json valid = {
      {"read_file", {{"path", "a.txt"}}},
      {"list_dir", Json::object()},
      {"glob", {{"pattern", "*"}}},
      {"grep", {{"pattern", "x"}}},
      {"write_file", {{"path", "w.txt"}, {"content", "c"}}},
      {"edit_file", {{"path", "a.txt"}, {"old_string", "a"}, {"new_string", "b"}}},
      {"multi_edit", {{"path", "a.txt"}, {"edits", Json::array()}}},
      {"todo_write", {{"todos", Json::array({{{"content", "a"}, {"status", "pending"}}})}}},
      {"notebook_edit", {{"path", "n.ipynb"}}},
      {"diagnostics", {{"path", "a.txt"}}},
      {"web_fetch", {{"url", "http://127.0.0.1:1/"}}},
      {"web_search", {{"query", "q"}}},
      {"task", {{"description", "d"}, {"prompt", "p"}}},
      {"skill", Json::object()},
      {"list_agents", Json::object()},
      {"send_message", Json::object()},
      {"workflow", Json::object()},
      {"run_command", {{"command", "touch ran.txt"}}},
      {"bash_output", {{"shell_id", "sh_none"}}},
      {"kill_shell", {{"shell_id", "sh_none"}}},
  };
  for (auto it = valid.begin(); it != valid.end(); ++it) {
    const std::string name = it.key();
    Json args = it.value();
    args["bogus"] = 1;
    const std::string r = run(name, args);
    EXPECT_TRUE(starts_with(r, "ERROR: bad arguments for " + name + ": ")) << name << ": " << r;
    EXPECT_NE(r.find("bogus"), std::string::npos) << name << ": " << r;
  }
  EXPECT_FALSE(fs::exists(dir / "w.txt"));
  EXPECT_FALSE(fs::exists(dir / "n.ipynb"));
  EXPECT_FALSE(fs::exists(dir / "ran.txt"));
}

TEST_F(Dispatch, MissingAndMistypedArgumentsAreBadArguments) {
  struct Case {
    const char* tool;
    Json args;
    const char* names;  // the offending argument, named in the reason
  } cases[] = {
      {"read_file", Json::object(), "path"},
      {"read_file", {{"path", 5}}, "path"},
      {"glob", {{"pattern", Json::array()}}, "pattern"},
      {"grep", {{"pattern", "x"}, {"path", true}}, "path"},
      {"write_file", {{"path", "w.txt"}}, "content"},
      {"write_file", {{"path", "w.txt"}, {"content", 1}}, "content"},
      {"edit_file", {{"path", "a.txt"}, {"old_string", "a"}}, "new_string"},
      {"todo_write", Json::object(), "todos"},
      {"notebook_edit", {{"path", "n.ipynb"}, {"mode", 3}}, "mode"},
      {"diagnostics", {{"path", 1}}, "path"},
      {"web_fetch", Json::object(), "url"},
      {"web_search", {{"query", 7}}, "query"},
      {"run_command", {{"command", "touch ran.txt"}, {"timeout", "soon"}}, "timeout"},
      {"run_command", Json::object(), "command"},
      {"bash_output", {{"shell_id", 1}}, "shell_id"},
      {"kill_shell", Json::object(), "shell_id"},
  };
  for (const auto& c : cases) {
    const std::string r = run(c.tool, c.args);
    EXPECT_TRUE(starts_with(r, std::string("ERROR: bad arguments for ") + c.tool + ": "))
        << c.tool << " " << c.args.dump() << ": " << r;
    EXPECT_NE(r.find(c.names), std::string::npos) << c.tool << ": " << r;
  }
  EXPECT_FALSE(fs::exists(dir / "w.txt"));
  EXPECT_FALSE(fs::exists(dir / "n.ipynb"));
  EXPECT_FALSE(fs::exists(dir / "ran.txt"));
}

// Arguments are named, so an input that is not an object (or arguments text
// that never was JSON) cannot be a call of any tool.
TEST_F(Dispatch, InputThatIsNotAnObjectIsBadArgumentsForEveryTool) {
  struct Case {
    Json input;
    std::string reason;
  } cases[] = {
      {Json("{\"path\": \"a.t"), "arguments are not valid JSON"},
      {Json("{\"path\": \"a.txt\"}"), "arguments must be a JSON object, not a string"},
      {Json::array({"a.txt"}), "arguments must be a JSON object, not array"},
      {Json(42), "arguments must be a JSON object, not number"},
      {Json(true), "arguments must be a JSON object, not boolean"},
  };
  for (const std::string& name : NAMES)
    for (const auto& c : cases)
      EXPECT_EQ(run(name, c.input), "ERROR: bad arguments for " + name + ": " + c.reason)
          << name << " " << c.input.dump();
}

TEST_F(Dispatch, NotebookEditDefaultsIndexAndModeThoughTheSchemaRequiresThem) {
  write_text(dir / "n.ipynb",
             R"({"cells": [{"cell_type": "code", "metadata": {}, "source": "old = 1",
                 "outputs": [], "execution_count": null},
                {"cell_type": "markdown", "metadata": {}, "source": "# keep"}],
                "metadata": {}, "nbformat": 4, "nbformat_minor": 5})");
  const std::string r = run("notebook_edit", {{"path", "n.ipynb"}, {"source", "new = 2"}});
  EXPECT_FALSE(starts_with(r, "ERROR")) << r;
  Json nb = Json::parse(read_text(dir / "n.ipynb"));
  ASSERT_EQ(nb["cells"].size(), 2u);
  auto source = [](const Json& cell) {
    const Json& s = cell["source"];
    if (s.is_string()) return s.get<std::string>();
    std::string out;
    for (const Json& line : s) out += line.get<std::string>();
    return out;
  };
  EXPECT_EQ(source(nb["cells"][0]), "new = 2");
  EXPECT_EQ(source(nb["cells"][1]), "# keep");
}

TEST_F(Dispatch, LoopAnsweredToolsGiveTheirFixedTexts) {
  const std::string orchestrator = "ERROR: the task tool must be handled by the orchestrator.";
  for (const char* name : {"task", "skill", "list_agents", "send_message", "workflow"}) {
    EXPECT_EQ(run(name, Json::object()), orchestrator) << name;
    EXPECT_EQ(run(name, {{"description", "d"}, {"prompt", "p"}}), orchestrator) << name;
  }
  // Only description and prompt are taken; the schema's other fields are refused.
  EXPECT_EQ(run("task", {{"description", "d"}, {"prompt", "p"}, {"subagent_type", "general"}}),
            "ERROR: bad arguments for task: unexpected argument 'subagent_type'");
  EXPECT_EQ(run("skill", {{"name", "pdf"}}),
            "ERROR: bad arguments for skill: unexpected argument 'name'");
  EXPECT_EQ(task_placeholder(dir.string(), {{"prompt", "p"}}), orchestrator);

  // Whatever the arguments; these texts do not read as errors.
  for (const Json& args : {Json::object(), Json{{"questions", 1}, {"x", "y"}}}) {
    EXPECT_EQ(run("ask_user", args), "ask_user requires an interactive session.");
    EXPECT_EQ(run("artifact", args), "artifact requires an interactive session.");
  }
}

// What escapes a handler becomes a text; nothing is thrown out of dispatch.
TEST(RunCall, FailuresEscapingTheHandlerBecomeTexts) {
  struct Case {
    const char* what;
    ToolHandler handler;
    std::string answer;
  } cases[] = {
      {"a failure", [](const std::string&, const Json&) -> std::string {
         throw std::runtime_error("disk on fire");
       },
       "ERROR while running probe: disk on fire"},
      {"not a standard exception", [](const std::string&, const Json&) -> std::string { throw 7; },
       "ERROR while running probe: unknown failure"},
      {"an argument read as the wrong type",
       [](const std::string&, const Json& args) { return args.at("n").get<std::string>(); },
       "ERROR: bad arguments for probe: "},
      {"no handler", ToolHandler(), "ERROR while running probe: "},
      {"the handler's text as it is", [](const std::string& cwd, const Json&) { return cwd + "\n"; },
       "/run\n"},
  };
  for (const auto& c : cases) {
    Tool probe{"probe", "", Json::object(), c.handler, false, {}, {}};
    std::string r;
    EXPECT_NO_THROW(r = run_call(probe, {{"n", 1}}, "/run")) << c.what;
    EXPECT_TRUE(starts_with(r, c.answer)) << c.what << ": " << r;
  }
}

// ---- the to-do tool ----------------------------------------------------------------

TEST(TodoWrite, NormalisesAndCounts) {
  struct Case {
    const char* what;
    Json todos;
    Json normalised;
    std::string answer;
  } cases[] = {
      {"bad status, no content, not an object",
       Json::array({{{"content", "a"}, {"status", "done"}}, {{"status", "pending"}}, "x"}),
       Json::array({{{"content", "a"}, {"status", "pending"}}}),
       "Updated todo list: 1 item(s), 0 completed."},
      {"one completed, one in progress",
       Json::array({{{"content", "a"}, {"status", "completed"}},
                    {{"content", "b"}, {"status", "in_progress"}}}),
       Json::array({{{"content", "a"}, {"status", "completed"}},
                    {{"content", "b"}, {"status", "in_progress"}}}),
       "Updated todo list: 2 item(s), 1 completed. Current: b."},
      {"first in progress is current; content of any type as text",
       Json::array({{{"content", 7}, {"status", "in_progress"}},
                    {{"content", {{"k", "v"}}}, {"status", "in_progress"}},
                    {{"content", "c"}, {"status", 1}}}),
       Json::array({{{"content", "7"}, {"status", "in_progress"}},
                    {{"content", "{\"k\":\"v\"}"}, {"status", "in_progress"}},
                    {{"content", "c"}, {"status", "pending"}}}),
       "Updated todo list: 3 item(s), 0 completed. Current: 7."},
      {"empty list", Json::array(), Json::array(),
       "ERROR: todos must be a non-empty list of {content, status}."},
      {"nothing kept", Json::array({1, "two", Json::array()}), Json::array(),
       "ERROR: todos must be a non-empty list of {content, status}."},
      {"not a list", Json{{"content", "a"}}, Json::array(),
       "ERROR: todos must be a non-empty list of {content, status}."},
      {"text", Json("[{\"content\": \"a\"}]"), Json::array(),
       "ERROR: todos must be a non-empty list of {content, status}."},
  };
  BuiltinToolTable table;
  for (const auto& c : cases) {
    EXPECT_EQ(normalize(c.todos), c.normalised) << c.what;
    EXPECT_EQ(table.normalize_todos(c.todos), c.normalised) << c.what;
    EXPECT_EQ(dispatch("todo_write", {{"todos", c.todos}}, "/"), c.answer) << c.what;
  }
}

// ---- the loop's view -----------------------------------------------------------------

TEST(BuiltinToolTable, ServesTheRegistryToTheLoop) {
  BuiltinToolTable table;
  const engine::ToolTable& base = table;
  EXPECT_EQ(base.schemas(), anthropic_tools());
  for (const Tool& t : TOOLS) {
    const engine::ToolInfo* info = base.get(t.name);
    ASSERT_NE(info, nullptr) << t.name;
    EXPECT_EQ(info->name, t.name);
    EXPECT_EQ(info->side_effecting, t.side_effecting) << t.name;
    EXPECT_EQ(static_cast<bool>(info->diff_preview), static_cast<bool>(t.diff_preview)) << t.name;
    EXPECT_EQ(base.get(t.name), info);  // a stable record
  }
  EXPECT_EQ(base.get("read_files"), nullptr);
  EXPECT_EQ(base.get("multi_edit")->summary({{"path", "p"}}), "p (0 edits)");
  EXPECT_EQ(base.dispatch("/", "read_files", Json::object()), "ERROR: unknown tool 'read_files'");
  EXPECT_EQ(base.dispatch("/", "ask_user", Json::object()), "ask_user requires an interactive session.");
}

// ---- the agent loop end to end ----------------------------------------------------

// The real chat adapter against the stand-in service: the scripted model
// calls a misspelt tool, a real one and the real one with arguments cut
// mid-JSON, and the next request it receives carries all three answers.
TEST(RegistryInTheLoop, UnknownToolAnswerReachesTheModel) {
  testing::FakeService service;
  fs::path project = make_dir("project");
  write_text(project / "notes.txt", "first note\n");
  write_text(home() / ".kestrove" / "auth.json", R"({"access_token": "t"})");
  struct ApiBase {
    explicit ApiBase(const std::string& url) { ::setenv("KESTROVE_API_BASE", url.c_str(), 1); }
    ~ApiBase() { ::unsetenv("KESTROVE_API_BASE"); }
  } api_base(service.base_url());

  service.set_script(Json::array(
      {{{"tool_calls", Json::array({{{"id", "c1"}, {"name", "read_files"},
                                     {"arguments", {{"path", "notes.txt"}}}},
                                    {{"id", "c2"}, {"name", "read_file"},
                                     {"arguments", {{"path", "notes.txt"}}}},
                                    {{"id", "c3"}, {"name", "read_file"},
                                     {"arguments", "{\"path\": \"notes"}}})}},
       {{"text", "Read it."}}}));

  engine::ConfigOptions options;
  options.task = "read the notes";
  options.cwd = project.string();
  options.permission_mode = "default";
  options.browser = false;
  engine::SharedConfig config{engine::Config(options)};
  testing::RecordingUI ui;
  engine::AgentServices services;
  services.tools = std::make_shared<BuiltinToolTable>();
  const engine::Config snapshot = config.snapshot();
  auto adapter = engine::build_adapter(snapshot, engine::base_system_prompt(snapshot.cwd.string()));
  {
    engine::Agent agent(config, ui, std::move(adapter), services);
    agent.run_task("read the notes");
    agent.close();
  }

  const auto finish = ui.named("finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(finish[0]["ok"], true);

  const Json requests = service.requests();
  ASSERT_EQ(requests.size(), 2u) << requests.dump();

  // Every request offers the 22 tools in table order, in the provider's form.
  std::vector<std::string> offered;
  for (const Json& t : requests[0]["body"]["tools"]) offered.push_back(t["function"]["name"]);
  EXPECT_EQ(offered, NAMES);
  EXPECT_EQ(requests[0]["body"]["tools"][0]["function"]["parameters"],
            get("read_file")->input_schema);

  std::map<std::string, std::string> answers;
  for (const Json& m : requests[1]["body"]["messages"])
    if (m.value("role", "") == "tool") answers[m["tool_call_id"]] = m["content"];
  EXPECT_EQ(answers["c1"], "ERROR: unknown tool 'read_files'");
  EXPECT_NE(answers["c2"].find("first note"), std::string::npos) << answers["c2"];
  // Arguments cut mid-JSON never reach the table: the model is told instead.
  EXPECT_EQ(answers["c3"], engine::CUT_CALL_RESULT);

  const auto results = ui.named("tool_result");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["summary"], "ERROR: unknown tool 'read_files'");
  EXPECT_EQ(results[0]["is_error"], true);
}

}  // namespace
}  // namespace kestrove::tools
