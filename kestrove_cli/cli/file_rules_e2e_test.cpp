// Deny rules on files, end to end: the real program in --auto, in a
// temporary HOME, talking to the stand-in service. Each row runs once under
// its rule and once without it (the control, which shows the call really
// reads or changes the file).
// ctest-label: e2e
// ctest-label: e2e.state
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_service.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/service_suite.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::cli {
namespace {

namespace fs = std::filesystem;
using common::Json;
using kestrove::testing::make_dir;
using kestrove::testing::read_text;
using kestrove::testing::write_text;
using Args = std::vector<std::string>;
using Outcome = kestrove::testing::RunOutcome;

constexpr const char* kSecret = "TOPSECRET-7f3a";

class FileRules : public kestrove::testing::ServiceSuite {
 protected:
  void SetUp() override {
    ServiceSuite::SetUp();
    Outcome login = kestrove({"login", "--password"}, "dev@example.com\ncorrect horse battery\n");
    ASSERT_EQ(login.code, 0) << login.err;
  }

  Outcome kestrove(const Args& args, const std::string& input = "") {
    auto env = kestrove::testing::service_env_vars(*service_);
    env["KESTROVE_NO_CLAUDE_COMPAT"] = "1";
    return kestrove::testing::run_program(KESTROVE_PROGRAM, args, project, env, input);
  }

  // One headless --auto task that makes one call, under the given deny
  // rule (none when empty). Returns the program's output.
  std::string run_call(const std::string& tool, const Json& arguments, const std::string& rule) {
    const Json settings = rule.empty() ? Json::object() : Json{{"permissions", {{"deny", {rule}}}}};
    write_text(project / ".kestrove" / "settings.json", settings.dump());
    service_->reset();
    service_->set_script(Json::array(
        {{{"tool_calls", Json::array({{{"name", tool}, {"arguments", arguments}}})}}, {{"text", "Done."}}}));
    Outcome r = kestrove({"--auto", "-p", "do it"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return r.out;
  }

  // Everything the model was sent in the task's requests.
  std::string sent() { return service_->requests().dump(); }

  fs::path project = fs::canonical(make_dir("project"));
};

// The read-only tools in --auto: under the rule the secret never reaches
// the model; without it, the same call sends it.
TEST_F(FileRules, ReadToolsKeepCoveredFilesFromTheModel) {
  fs::create_directories(project / "secret");
  write_text(project / "secret" / "key.txt", std::string(kSecret) + "\n");
  write_text(project / "notes.txt", "plain\n");
  fs::create_hard_link(project / "secret" / "key.txt", project / "copy.txt");
  struct Row {
    std::string tool;
    Json arguments;
    std::string rule;
    std::string shown;  // what the control sends and the rule keeps back
  };
  const std::vector<Row> rows = {
      {"read_file", {{"path", "secret/key.txt"}}, "Read(secret/*)", kSecret},
      {"read_file", {{"path", "./copy.txt"}}, "Read(secret/*)", kSecret},
      {"grep", {{"pattern", "TOPSECRET-7"}}, "Read(secret/*)", kSecret},
      {"grep", {{"pattern", "TOPSECRET-7"}, {"path", "secret"}}, "Grep(secret/*)", kSecret},
      {"glob", {{"pattern", "*.txt"}}, "Glob(secret/*)", "key.txt"},
      {"list_dir", {{"path", "secret"}}, "LS(secret/*)", "key.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool + " " + row.arguments.dump() + " under " + row.rule);
    run_call(row.tool, row.arguments, "");
    EXPECT_NE(sent().find(row.shown), std::string::npos) << "control";
    const std::string out = run_call(row.tool, row.arguments, row.rule);
    EXPECT_EQ(sent().find(row.shown), std::string::npos) << sent();
    if (row.tool == "read_file") {
      EXPECT_NE(out.find("blocked: read_file"), std::string::npos) << out;
    } else {
      EXPECT_NE(sent().find("left out by a deny rule"), std::string::npos) << sent();
    }
  }
}

// A deny rule naming one file-changing tool holds against the others; the
// control without the rule changes the file.
TEST_F(FileRules, FileChangingToolsShareDenyRules) {
  struct Row {
    std::string tool;
    Json arguments;
    std::string rule;
    std::string file;  // under protected/
  };
  const std::vector<Row> rows = {
      {"multi_edit",
       {{"path", "protected/p.txt"}, {"edits", Json::array({{{"old_string", "kept"}, {"new_string", "gone"}}})}},
       "Edit(protected/*)", "p.txt"},
      {"edit_file", {{"path", "./protected/p.txt"}, {"old_string", "kept"}, {"new_string", "gone"}},
       "Write(protected/*)", "p.txt"},
      {"write_file", {{"path", "door/p.txt"}, {"content", "gone\n"}}, "Edit(protected/*)", "p.txt"},
      {"notebook_edit", {{"path", "protected/n.ipynb"}, {"cell_index", 0}, {"source", "x = 1"}},
       "MultiEdit(protected/*)", "n.ipynb"},
  };
  fs::create_directory_symlink(project / "protected", project / "door");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool + " under " + row.rule);
    const fs::path file = project / "protected" / row.file;
    const auto reset = [&] {
      fs::create_directories(project / "protected");
      if (row.file == "p.txt") write_text(file, "kept\n");
      else fs::remove(file);
    };
    reset();
    run_call(row.tool, row.arguments, "");
    EXPECT_TRUE(fs::exists(file) && read_text(file) != "kept\n") << "control";
    reset();
    const std::string out = run_call(row.tool, row.arguments, row.rule);
    EXPECT_NE(out.find("blocked: " + row.tool), std::string::npos) << out;
    if (row.file == "p.txt") EXPECT_EQ(read_text(file), "kept\n");
    else EXPECT_FALSE(fs::exists(file));
  }
}

}  // namespace
}  // namespace kestrove::cli
