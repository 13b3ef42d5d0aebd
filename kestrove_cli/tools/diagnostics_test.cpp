// ctest-label: tools.files
#include "kestrove_cli/tools/diagnostics.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "tests/support/test_env.hpp"

namespace kestrove::tools {
namespace {

namespace fs = std::filesystem;
using common::Json;
using kestrove::testing::make_dir;
using kestrove::testing::write_text;

const std::string kNoTool = "No diagnostics tool found. Install one of: ruff, mypy (Python) or tsc (TypeScript).";
const std::string kDash = "\xE2\x80\x94";

// Stand-in checkers in a folder of their own, which alone (with the system
// folders for the shell) makes up PATH during a test.
class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = make_dir("bin").string();
    dir_ = make_dir("proj").string();
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // A checker that prints its arguments (and the folder it runs in) and
  // exits with status.
  void checker(const std::string& name, const std::string& body) {
    const std::string file = bin_ + "/" + name;
    write_text(file, "#!/bin/sh\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
  }
  void echo_checker(const std::string& name, int status = 0) {
    checker(name, "echo \"" + name + " $* in $(basename \"$PWD\")\"; exit " + std::to_string(status));
  }

  std::string bin_, dir_, old_path_;
};

TEST_F(Diagnostics, SelectsCheckersByTarget) {
  echo_checker("ruff");
  echo_checker("pyflakes");
  echo_checker("mypy", 1);
  echo_checker("npx");
  write_text(dir_ + "/tsconfig.json", "{}");
  fs::create_directories(dir_ + "/src");

  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"whole project", "",
       "$ ruff check " + dir_ + " (exit 0)\nruff check " + dir_ + " in proj\n\n" +
           "$ mypy " + dir_ + " (exit 1)\nmypy " + dir_ + " in proj\n\n" +
           "$ npx tsc --noEmit (exit 0)\nnpx tsc --noEmit in proj"},
      {"one Python file", "src/a.py",
       "$ ruff check " + dir_ + "/src/a.py (exit 0)\nruff check " + dir_ + "/src/a.py in proj\n\n" +
           "$ mypy " + dir_ + "/src/a.py (exit 1)\nmypy " + dir_ + "/src/a.py in proj"},
      {"a TypeScript file checks the whole project", "web/x.tsx",
       "$ npx tsc --noEmit (exit 0)\nnpx tsc --noEmit in proj"},
      {"a folder selects nothing", "src", kNoTool},
      {"another kind of file selects nothing", "notes.md", kNoTool},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics(dir_, Json{{"path", c.path}}), c.expected) << c.name;

  // Without ruff, pyflakes stands in; without tsconfig.json, no tsc.
  fs::remove(bin_ + "/ruff");
  fs::remove(dir_ + "/tsconfig.json");
  EXPECT_EQ(diagnostics(dir_, Json::object()),
            "$ pyflakes " + dir_ + " (exit 0)\npyflakes " + dir_ + " in proj\n\n" +
                "$ mypy " + dir_ + " (exit 1)\nmypy " + dir_ + " in proj");
  EXPECT_EQ(diagnostics(dir_, Json{{"path", "a.js"}}), kNoTool);
}

TEST_F(Diagnostics, NoCheckersInstalled) {
  write_text(dir_ + "/tsconfig.json", "{}");
  ::setenv("PATH", bin_.c_str(), 1);
  EXPECT_EQ(diagnostics(dir_, Json::object()), kNoTool);
}

TEST_F(Diagnostics, OutputIsTrimmedCutAndLabelled) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected_tail;  // after "$ mypy <dir> "
  };
  const std::vector<Case> cases = {
      {"clean", "exit 0", "(exit 0)\n(clean)"},
      {"white space only", "printf '  \\n\\n'; exit 0", "(exit 0)\n(clean)"},
      {"standard output before standard error", "echo err >&2; echo out; exit 2", "(exit 2)\nout\nerr"},
      {"trimmed", "printf '\\n\\n  x: 1 error  \\n\\n'; exit 1", "(exit 1)\nx: 1 error"},
      {"cut to 8000 characters", "head -c 9000 /dev/zero | tr '\\0' 'e'; exit 1",
       "(exit 1)\n" + std::string(MAX_DIAGNOSTICS_CHARS, 'e')},
      {"ended by a signal", "kill -9 $$", "(exit -9)\n(clean)"},
  };
  for (const auto& c : cases) {
    checker("mypy", c.body);
    EXPECT_EQ(diagnostics(dir_, Json{{"path", "m.py"}}), "$ mypy " + dir_ + "/m.py " + c.expected_tail) << c.name;
  }
}

TEST_F(Diagnostics, CheckersThatFailToRun) {
  checker("mypy", "sleep 30");
  checker("ruff", "exit 0");
  // Found on PATH, but its interpreter is missing.
  write_text(bin_ + "/ruff", "#!/nonexistent/interpreter\n");
  const auto t0 = std::chrono::steady_clock::now();
  const std::string out = diagnostics_with_timeout(dir_, Json{{"path", "m.py"}}, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  const std::string ruff = "$ ruff check " + dir_ + "/m.py " + kDash + " failed to run: ";
  const std::string mypy = "$ mypy " + dir_ + "/m.py " + kDash + " failed to run: timed out after 0.3 s";
  ASSERT_EQ(out.rfind(ruff, 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - mypy.size()), mypy) << out;
  EXPECT_NE(out.find("\n\n" + mypy), std::string::npos) << out;
}

}  // namespace
}  // namespace kestrove::tools
