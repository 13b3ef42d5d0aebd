// ctest-label: tools.files
// The read-only tools under deny rules, as the agent runs them: the call is
// refused when its path is covered, and listings and searches leave covered
// files out. Every row has its control: the same call under no rule shows
// the secret, so the spelling really reaches it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kestrove_cli/engine/denied_files.hpp"
#include "kestrove_cli/tools/files.hpp"
#include "kestrove_cli/tools/search.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tools {
namespace {

namespace fs = std::filesystem;
using common::Json;
using Rules = std::vector<std::string>;

constexpr const char* kSecret = "TOPSECRET";
constexpr const char* kRefused = "(refused)";

// A project whose secret/s is reachable by other names: a link to the
// file, a link to its folder, a hard link, and many files beside it.
struct Project {
  fs::path root;
  explicit Project(const std::string& name = "project") : root(fs::canonical(testing::make_dir(name))) {
    fs::create_directories(root / "secret");
    fs::create_directories(root / "open");
    testing::write_text(root / "secret" / "s", std::string(kSecret) + "\n");
    testing::write_text(root / "open" / "o", "plain\n");
    // Enough files for grep to search with its helper threads.
    for (int i = 0; i < 200; ++i) testing::write_text(root / "open" / ("f" + std::to_string(i)), "plain\n");
    fs::create_symlink("secret/s", root / "ln");
    fs::create_directory_symlink(root / "secret", root / "door");
    fs::create_hard_link(root / "secret" / "s", root / "hard");
  }
};

// A "~user" form of the absolute path that follows: through root's home
// where this user may pass through it, else through a user whose home is
// "/" (many system users); "" when neither exists.
std::string home_form_prefix() {
  if (::access("/root", X_OK) == 0) return "~root/..";
  std::string out;
  setpwent();
  while (const passwd* pw = getpwent()) {
    if (pw->pw_dir && std::string(pw->pw_dir) == "/") {
      out = std::string("~") + pw->pw_name;
      break;
    }
  }
  endpwent();
  return out;
}

// The call as the agent makes it: refused whole, or run under the scope.
std::string run(const std::string& tool, const Json& input, const Rules& deny, const fs::path& cwd) {
  engine::DeniedFiles denied(deny, tool, cwd);
  if (denied.refuses(input)) return kRefused;
  if (tool == "read_file") return read_file(cwd.string(), input);
  if (tool == "list_dir") return list_dir(cwd.string(), input);
  if (tool == "grep") return grep(cwd.string(), input);
  return glob(cwd.string(), input);
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// Whether an answer shows the secret: its text, or for a listing one of
// the names that lead to it.
bool shows_secret(const std::string& tool, const std::string& answer) {
  if (tool == "read_file" || tool == "grep") return answer.find(kSecret) != std::string::npos;
  const std::set<std::string> lines = lines_of(answer);
  for (const char* name : {"secret/s", "ln", "hard", "s", "door/s"})
    if (lines.count(name)) return true;
  return false;
}

struct Row {
  std::string tool;
  Json input;
  std::string rule;
  bool whole;  // refused whole (else: run, with the covered files left out)
};

TEST(ReadRules, CoveredFilesAreNeverShownWhateverTheSpelling) {
  const Project p;
  const std::string abs = p.root.string();
  const std::string prefix = home_form_prefix();
  ASSERT_FALSE(prefix.empty()) << "no user whose home form reaches the project";
  const std::string home_form = prefix + abs;
  std::vector<Row> rows;
  for (const std::string rule : {"Read(secret/*)", "read_file(secret/*)"})
    for (const std::string& path : Rules{"secret/s", "./secret/s", "open/../secret/s", abs + "/secret/s",
                                         "secret//s", "ln", "door/s", "hard", home_form + "/secret/s"})
      rows.push_back({"read_file", Json{{"path", path}}, rule, true});
  for (const std::string rule : {"Read(secret/*)", "Grep(secret/*)"}) {
    for (const std::string& path : Rules{".", "./", "secret", "door", abs, home_form})
      rows.push_back({"grep", Json{{"pattern", "TOP.ECRET"}, {"path", path}}, rule, false});
    for (const std::string path : {"ln", "hard", "door/s"})
      rows.push_back({"grep", Json{{"pattern", "TOP.ECRET"}, {"path", path}}, rule, true});
  }
  for (const std::string rule : {"Read(secret/*)", "Glob(secret/*)"})
    for (const std::string pattern : {"*", "s", "*s", "ln", "hard"})
      rows.push_back({"glob", Json{{"pattern", pattern}}, rule, false});
  rows.push_back({"glob", Json{{"pattern", "secret/*"}}, "Glob(secret/*)", true});
  for (const std::string rule : {"Read(secret/*)", "LS(secret/*)"})
    for (const std::string& path : Rules{"secret", "./secret", "door", "open/../secret", abs + "/secret", "."})
      rows.push_back({"list_dir", Json{{"path", path}}, rule, false});
  rows.push_back({"list_dir", Json{{"path", "door"}}, "Read(secret)", true});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.tool + " " + row.input.dump() + " under " + row.rule);
    const std::string control = run(row.tool, row.input, {}, p.root);
    EXPECT_TRUE(shows_secret(row.tool, control)) << control;
    const std::string answer = run(row.tool, row.input, {row.rule}, p.root);
    EXPECT_FALSE(shows_secret(row.tool, answer)) << answer;
    if (row.whole) {
      EXPECT_EQ(answer, kRefused);
    } else {
      EXPECT_NE(answer, kRefused);
      EXPECT_NE(answer.find(" left out by a deny rule)"), std::string::npos) << answer;
      EXPECT_EQ(answer.rfind("ERROR", 0), std::string::npos) << answer;
    }
  }
}

// What is not covered is still listed and searched, and the count says how
// many were left out.
TEST(ReadRules, TheRestIsShownAndTheCountIsExact) {
  const Project p;
  const std::string listed = run("list_dir", Json{{"path", "."}}, {"Read(secret/*)"}, p.root);
  const std::set<std::string> lines = lines_of(listed);
  for (const char* name : {"open/", "secret/", "door/"}) EXPECT_TRUE(lines.count(name)) << listed;
  EXPECT_TRUE(lines.count("(2 left out by a deny rule)")) << listed;  // ln and hard

  const std::string found = run("glob", Json{{"pattern", "*"}}, {"Read(secret/*)"}, p.root);
  EXPECT_NE(found.find("\nopen/o\n"), std::string::npos) << found;
  EXPECT_NE(found.find("(3 left out by a deny rule)"), std::string::npos) << found;  // secret/s, ln, hard

  const std::string hits = run("grep", Json{{"pattern", "plain"}, {"path", "."}}, {"Read(secret/*)"}, p.root);
  EXPECT_NE(hits.find("open/o:1: plain"), std::string::npos) << hits;
  EXPECT_NE(hits.find("(3 left out by a deny rule)"), std::string::npos) << hits;

  // No rule: nothing is said.
  EXPECT_EQ(run("glob", Json{{"pattern", "*"}}, {}, p.root).find("left out"), std::string::npos);
}

// A link put on a path after the call was judged: what is opened is judged
// again. The control reads the secret through the same swap with no rule.
TEST(ReadRules, ALinkSwappedInAfterTheCheckReadsNothingCovered) {
  for (const bool ruled : {true, false}) {
    const Project p(ruled ? "ruled" : "control");
    testing::write_text(p.root / "open" / "x", "plain\n");
    const Rules deny = ruled ? Rules{"Read(secret/*)"} : Rules{};
    std::string read_answer, grep_answer;
    {
      engine::DeniedFiles denied(deny, "read_file", p.root);
      ASSERT_FALSE(denied.refuses(Json{{"path", "open/x"}}));
      fs::remove(p.root / "open" / "x");
      fs::create_hard_link(p.root / "secret" / "s", p.root / "open" / "x");
      read_answer = read_file(p.root.string(), Json{{"path", "open/x"}});
      fs::remove(p.root / "open" / "x");
      fs::create_symlink(p.root / "secret" / "s", p.root / "open" / "x");
      read_answer += read_file(p.root.string(), Json{{"path", "open/x"}});
    }
    {
      fs::remove(p.root / "open" / "x");
      testing::write_text(p.root / "open" / "x", "plain\n");
      engine::DeniedFiles denied(deny, "grep", p.root);
      ASSERT_FALSE(denied.refuses(Json{{"pattern", "TOP"}, {"path", "open/x"}}));
      fs::remove(p.root / "open" / "x");
      fs::create_symlink(p.root / "secret" / "s", p.root / "open" / "x");
      grep_answer = grep(p.root.string(), Json{{"pattern", "TOP.ECRET"}, {"path", "open/x"}});
    }
    EXPECT_EQ(read_answer.find(kSecret) != std::string::npos, !ruled) << read_answer;
    EXPECT_EQ(grep_answer.find(kSecret) != std::string::npos, !ruled) << grep_answer;
    if (ruled) {
      EXPECT_NE(read_answer.find("a deny rule covers this file"), std::string::npos) << read_answer;
    }
  }
}

}  // namespace
}  // namespace kestrove::tools
