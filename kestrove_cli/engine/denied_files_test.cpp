// ctest-label: engine.permissions
// Deny rules shared by path: the file-changing tools refuse on each other's
// deny rules, and read-only tools keep out what their own and `Read` deny
// rules cover, by every spelling of the path and by the file itself.
#include "kestrove_cli/engine/denied_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrove_cli/engine/permissions.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::engine {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Rules = std::vector<std::string>;

// A project with a protected folder and the ways to reach its file by
// another name: links to the file and to the folder, and a hard link.
struct Project {
  fs::path root = fs::canonical(testing::make_dir("project"));
  Project() {
    fs::create_directories(root / "protected");
    fs::create_directories(root / "open");
    testing::write_text(root / "protected" / "a", "secret");
    testing::write_text(root / "open" / "b", "plain");
    fs::create_directory_symlink(root / "protected", root / "door");
    fs::create_symlink("protected/a", root / "a-link");
    fs::create_hard_link(root / "protected" / "a", root / "hard");
  }
  // Spellings of protected/a that name it through its path.
  std::vector<std::string> spellings() const {
    return {"protected/a",          "./protected/a", "open/../protected/a", root.string() + "/protected/a",
            "protected//a",         "door/a",        "a-link",              "~root/.." + root.string() + "/protected/a"};
  }
};

constexpr const char* kFileChanging[] = {"write_file", "edit_file", "multi_edit", "notebook_edit"};
constexpr const char* kRuleNames[] = {"Write", "Edit", "MultiEdit", "NotebookEdit"};

std::string own_rule_name(std::string_view tool) {
  if (tool == "write_file") return "Write";
  if (tool == "edit_file") return "Edit";
  if (tool == "multi_edit") return "MultiEdit";
  return "NotebookEdit";
}

// A deny rule naming any file-changing tool refuses all four, by every
// spelling; a path outside the rule runs. Ask and allow rules stay with the
// tool they name.
TEST(SharedDenyRules, FileChangingToolsRefuseOnEachOthersDenyRules) {
  const Project p;
  for (const char* tool : kFileChanging) {
    for (const char* name : kRuleNames) {
      const std::string rule = std::string(name) + "(protected/*)";
      const bool own = own_rule_name(tool) == name;
      for (const std::string& spelling : p.spellings()) {
        EXPECT_EQ(decide("auto", tool, Json{{"path", spelling}}, {}, {rule}, {}, p.root), Decision::deny)
            << tool << " under " << rule << " | " << spelling;
      }
      EXPECT_EQ(decide("auto", tool, Json{{"path", "open/b"}}, {}, {rule}, {}, p.root), Decision::allow)
          << tool << " under " << rule;
      // Ask: only the tool the rule names asks.
      EXPECT_EQ(decide("auto", tool, Json{{"path", "protected/a"}}, {}, {}, {rule}, p.root),
                own ? Decision::ask : Decision::allow)
          << tool << " ask " << rule;
      // Allow: only the tool the rule names runs unasked.
      EXPECT_EQ(decide("default", tool, Json{{"path", "protected/a"}}, {rule}, {}, {}, p.root),
                own ? Decision::allow : Decision::ask)
          << tool << " allow " << rule;
    }
    // Rules of other tools share nothing with the file-changing ones.
    for (const std::string rule : {"Read(protected/*)", "Grep(protected/*)", "Bash(protected/*)"}) {
      EXPECT_EQ(decide("auto", tool, Json{{"path", "protected/a"}}, {}, {rule}, {}, p.root), Decision::allow)
          << tool << " under " << rule;
    }
  }
}

// A read-only call is refused by a deny rule of its own kind or a Read rule
// on the path it reads or starts from, by every spelling and through a hard
// link; the same call under no rule (the control) is not.
TEST(SharedDenyRules, ReadToolsRefuseWhatTheirRulesCover) {
  const Project p;
  std::vector<std::string> spellings = p.spellings();
  spellings.push_back("hard");
  const std::vector<std::pair<std::string, std::string>> tools_and_rules = {
      {"read_file", "Read(protected/*)"}, {"read_file", "read_file(protected/*)"},
      {"list_dir", "Read(protected/*)"},  {"list_dir", "LS(protected/*)"},
      {"grep", "Read(protected/*)"},      {"grep", "Grep(protected/*)"},
  };
  for (const auto& [tool, rule] : tools_and_rules) {
    for (const std::string& spelling : spellings) {
      Json input{{"path", spelling}};
      if (tool == "grep") input["pattern"] = "secret";
      DeniedFiles denied({rule}, tool, p.root);
      EXPECT_TRUE(denied.refuses(input)) << tool << " under " << rule << " | " << spelling;
      DeniedFiles control({}, tool, p.root);
      EXPECT_FALSE(control.refuses(input)) << tool << " | " << spelling;
    }
    DeniedFiles denied({rule}, tool, p.root);
    EXPECT_FALSE(denied.refuses(Json{{"path", "open/b"}, {"pattern", "x"}})) << tool << " " << rule;
  }
  // A rule of another read tool's kind, or of a file-changing tool, does
  // not keep files from this one; ask and allow rules do nothing here.
  for (const std::string rule : {"Grep(protected/*)", "Write(protected/*)", "Edit(protected/*)"}) {
    DeniedFiles denied({rule}, "read_file", p.root);
    EXPECT_FALSE(denied.refuses(Json{{"path", "protected/a"}})) << rule;
    EXPECT_FALSE(denied.keeps_out("hard")) << rule;
  }
  // The whole call: a rule naming the tool, "*", and a Glob rule on glob's
  // pattern as written.
  EXPECT_TRUE(DeniedFiles({"read_file"}, "read_file", p.root).refuses(Json{{"path", "open/b"}}));
  EXPECT_TRUE(DeniedFiles({"*"}, "list_dir", p.root).refuses(Json::object()));
  EXPECT_TRUE(DeniedFiles({"Glob(protected/*)"}, "glob", p.root).refuses(Json{{"pattern", "protected/*"}}));
  EXPECT_FALSE(DeniedFiles({"Glob(protected/*)"}, "glob", p.root).refuses(Json{{"pattern", "open/*"}}));
  // A rule on the folder the listing starts from refuses it whole.
  EXPECT_TRUE(DeniedFiles({"LS(protected)"}, "list_dir", p.root).refuses(Json{{"path", "door"}}));
  EXPECT_TRUE(DeniedFiles({"Read(" + p.root.string() + ")"}, "glob", p.root).refuses(Json{{"pattern", "*"}}));
}

// Files one by one, as a listing or search asks: a covered file by any name
// (a hard link too), also when the rule names the file itself; and an open
// file judged by what was opened.
TEST(SharedDenyRules, ListedFilesAreJudgedByEveryNameAndByInode) {
  const Project p;
  for (const std::string& rule : Rules{"Read(protected/*)", "Read(protected/a)", "Read(" + p.root.string() + "/pro*)",
                                      "Read(~root/.." + p.root.string() + "/protected/*)", "Glob(door/*)"}) {
    DeniedFiles denied({rule}, "glob", p.root);
    for (const std::string name : {"protected/a", "a-link", "hard", "door/a"})
      EXPECT_TRUE(denied.keeps_out((p.root / name).string())) << rule << " | " << name;
    EXPECT_FALSE(denied.keeps_out((p.root / "open" / "b").string())) << rule;
    // The open file: a descriptor of the hard link, and of the real file.
    for (const std::string name : {"hard", "protected/a"}) {
      const int fd = ::open((p.root / name).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(denied.keeps_out_open(fd)) << rule << " | open " << name;
      ::close(fd);
    }
    const int fd = ::open((p.root / "open" / "b").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(denied.keeps_out_open(fd)) << rule;
    ::close(fd);
  }
  // The control: with no rule nothing is kept out.
  {
    DeniedFiles none({}, "glob", p.root);
    EXPECT_FALSE(none.keeps_out((p.root / "hard").string()));
  }
  // Outside any call no scope is set; inside one, the innermost.
  EXPECT_EQ(DeniedFiles::current(), nullptr);
  {
    DeniedFiles outer({}, "grep", p.root);
    {
      DeniedFiles inner({}, "glob", p.root);
      EXPECT_EQ(DeniedFiles::current(), &inner);
    }
    EXPECT_EQ(DeniedFiles::current(), &outer);
  }
  EXPECT_EQ(DeniedFiles::current(), nullptr);
}

}  // namespace
}  // namespace kestrove::engine
