// ctest-label: tools.files
#include "kestrove_cli/tools/tool_args.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>

#include "tests/support/test_env.hpp"

namespace kestrove::tools {
namespace {

using common::Json;

TEST(ToolArgs, ResolvesPathsLikeAPathObject) {
  const std::string home = kestrove::testing::home().string();
  const passwd* root = ::getpwnam("root");
  const std::string root_home = root ? root->pw_dir : "/root";
  struct Case {
    std::string cwd, path, expected;
  };
  const std::vector<Case> cases = {
      {"/w", "a.txt", "/w/a.txt"},
      {"/w", "./a//b/", "/w/a/b"},
      {"/w", "../x", "/w/../x"},
      {"/w/", "a/./../b", "/w/a/../b"},
      {"/w", "/abs/f", "/abs/f"},
      {"/w", ".", "/w"},
      {"/w", "", "/w"},
      {"/w", "~", home},
      {"/w", "~/notes.md", home + "/notes.md"},
      {"/w", "~root/x", root_home + "/x"},
      {"/w", "~no_such_user_here/x", "/w/~no_such_user_here/x"},
      {"/w", "a~/b", "/w/a~/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_tool_path(c.cwd, c.path), c.expected) << c.path;
}

TEST(ToolArgs, RecordsTheFirstBadArgument) {
  struct Case {
    Json args;
    std::string error;  // "" when fine
  };
  const std::vector<Case> cases = {
      {{{"path", "p"}}, ""},
      {nullptr, "ERROR: bad arguments for t: missing argument 'path'"},
      {{{"path", "p"}, {"extra", 1}}, "ERROR: bad arguments for t: unexpected argument 'extra'"},
      {{{"path", nullptr}}, "ERROR: bad arguments for t: missing argument 'path'"},
      {{{"path", "p"}, {"opt", 2}}, "ERROR: bad arguments for t: 'opt' must be a string"},
      {Json::array(), "ERROR: bad arguments for t: arguments must be an object"},
  };
  for (const auto& c : cases) {
    ToolArgs a("t", c.args, {"path", "opt"});
    a.required_string("path");
    EXPECT_EQ(a.optional_string("opt", "dflt"), c.args.is_object() && c.args.contains("opt") &&
                                                        c.args["opt"].is_string()
                                                    ? c.args["opt"].get<std::string>()
                                                    : "dflt");
    EXPECT_EQ(a.ok() ? "" : a.error_text(), c.error) << c.args.dump();
  }
}

}  // namespace
}  // namespace kestrove::tools
