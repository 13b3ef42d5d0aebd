// ctest-label: desktop.runner.files
#include "desktop/runner/search_ops.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/runner/glob_walk.hpp"
#include "desktop/runner/task_test_support.hpp"

namespace kestrove::desktop::runner {
namespace {

namespace fs = std::filesystem;
using common::Json;
using kestrove::testing::write_text;

class Search : public ::testing::Test, public testing::RunnerFixture {
 protected:
  std::string list(const Json& path) {
    list_dir_task(ctx, Json{{"task_id", "l"}, {"path", path}});
    return out();
  }
  std::string glob(const std::string& pattern, const std::string& path = ".") {
    glob_task(ctx, Json{{"task_id", "g"}, {"pattern", pattern}, {"path", path}});
    return out();
  }
  std::string grep(const std::string& pattern, const std::string& path = ".", const std::string& flags = "") {
    grep_task(ctx, Json{{"task_id", "r"}, {"pattern", pattern}, {"path", path}, {"flags", flags}});
    return out();
  }
  Json browse(const Json& payload) {
    browse_task(ctx, payload);
    return link->sent("runner.browse_result").back().data;
  }
};

TEST_F(Search, ListDir) {
  fs::create_directories(project / "empty");
  EXPECT_EQ(list("empty"), "");
  fs::create_directories(project / "d/A");
  write_text(project / "d/b", "");
  write_text(project / "d/.env", "");
  write_text(project / "d/a.txt", "");
  fs::create_directory_symlink(project / "d/A", project / "d/link");
  EXPECT_EQ(list("d"), ".env\nA/\na.txt\nb\nlink");
  EXPECT_EQ(list("nope"), "ERROR: could not list nope: No such file or directory (os error 2)");
  EXPECT_EQ(list("/etc"), "ERROR: path '/etc' is outside the project folder");
  EXPECT_EQ(last_result()["task_id"], "l");
  EXPECT_NE(audit().find("{\"detail\":\"d\",\"event\":\"list_dir.done\",\"task_id\":\"l\"}\n"), std::string::npos);
  EXPECT_EQ(audit().find("nope"), std::string::npos);
}

TEST_F(Search, Glob) {
  for (const char* f : {"README.md", "src/a.json", "src/b.txt", "src/deep/c.json", "target/t.json", ".git/g.json",
                        "node_modules/n.json", ".hidden.json", "br[x]/y"})
    write_text(project / f, "");
  const std::pair<std::string, std::string> cases[] = {
      {"**/*.json", ".git/g.json\n.hidden.json\nnode_modules/n.json\nsrc/a.json\nsrc/deep/c.json\ntarget/t.json"},
      {"src/?.json", "src/a.json"},
      {"src/[ab].*", "src/a.json\nsrc/b.txt"},
      {"src/[!a]*", "src/b.txt\nsrc/deep"},
      {"*/", ".git\nbr[x]\nnode_modules\nsrc\ntarget"},
      {"src/**", "src/deep"},
      {"src/**/", "src/deep"},
      {".*", "\n.git\n.hidden.json"},
      {"br[[]x]/y", "br[x]/y"},
      {"SRC/*", ""},
      {"a**", ""},
      {"**a/b", ""},
      {"***", ""},
      {"[abc", ""},
      {"missing/*", ""},
      {"README.md", "README.md"},
      {"", ""},
  };
  for (const auto& [pattern, want] : cases) EXPECT_EQ(glob(pattern), want) << pattern;
  EXPECT_EQ(glob("../README.md", "src"), "README.md");
  EXPECT_EQ(glob((project / "src/*.txt").string()), "src/b.txt");
  EXPECT_EQ(glob("/etc/host*"), "");
  EXPECT_EQ(glob("../*"), "");
  EXPECT_NE(audit().find("{\"detail\":\"[abc\",\"event\":\"glob.done\",\"task_id\":\"g\"}\n"), std::string::npos);
}

TEST_F(Search, GlobStopsAt500AndSurvivesLinkLoops) {
  fs::create_directories(project / "many");
  for (int i = 0; i < 600; ++i) write_text(project / "many" / ("f" + std::to_string(1000 + i)), "");
  const std::string got = glob("many/*");
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 499);
  EXPECT_TRUE(got.starts_with("many/f1000\n"));
  EXPECT_TRUE(got.ends_with("many/f1499"));
  // A link back up the tree: "**" walks each folder once.
  fs::create_directories(project / "loop/sub");
  write_text(project / "loop/sub/x.txt", "");
  fs::create_directory_symlink(project / "loop", project / "loop/sub/up");
  EXPECT_EQ(glob("loop/**/x.txt"), "loop/sub/x.txt");
}

TEST_F(Search, Grep) {
  write_text(project / "a.txt", "Alpha\r\nbeta\nGAMMA\n");
  write_text(project / "node_modules/skip.txt", "alpha\n");
  write_text(project / "sub/é.txt", "café\n");
  fs::create_directories(project / "other");
  write_text(project / "other/linked.txt", "alpha\n");
  fs::create_symlink(project / "other/linked.txt", project / "sub/link.txt");
  fs::rename(project / "other", project / "build");  // a skipped folder; the link now dangles
  EXPECT_EQ(grep("alpha"), "");
  EXPECT_EQ(grep("alpha", ".", "xi"), "a.txt:1:Alpha");
  EXPECT_EQ(grep("alpha", ".", "I"), "");
  EXPECT_EQ(grep("^beta$"), "a.txt:2:beta");
  EXPECT_EQ(grep("^\\w+$", "sub"), "sub/é.txt:1:café");
  EXPECT_EQ(grep("[\\w]é", "sub"), "sub/é.txt:1:café");
  EXPECT_EQ(grep("", "a.txt"), "a.txt:1:Alpha\na.txt:2:beta\na.txt:3:GAMMA");
  EXPECT_EQ(grep("(", "a.txt").rfind("ERROR: invalid regex: ", 0), 0u);
  EXPECT_EQ(grep(std::string(251, '(') + std::string(251, ')')).rfind("ERROR: invalid regex: ", 0), 0u);
  EXPECT_EQ(audit().find("\"detail\":\"(\""), std::string::npos);

  std::string big(2'000'000, 'x');
  big[0] = 'M';
  write_text(project / "big/exact.txt", big);
  write_text(project / "big/over.txt", big + "x");
  std::string nul7999(9000, 'y'), nul8000(9000, 'y');
  nul7999[0] = nul8000[0] = 'N';
  nul7999[7999] = '\0';
  nul8000[8000] = '\0';
  write_text(project / "nul/a.txt", nul7999);
  write_text(project / "nul/b.txt", nul8000);
  EXPECT_EQ(grep("^M", "big"), "big/exact.txt:1:M" + std::string(399, 'x'));
  EXPECT_EQ(grep("^N", "nul"), "nul/b.txt:1:N" + std::string(399, 'y'));
  write_text(project / "long.txt", std::string(449, 'a') + "é" + std::string(50, 'b'));
  EXPECT_EQ(grep("é", "long.txt"), "long.txt:1:" + std::string(400, 'a'));
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += "hit\n";
  write_text(project / "hits/h.txt", lines);
  const std::string hits = grep("hit", "hits");
  EXPECT_EQ(std::count(hits.begin(), hits.end(), '\n'), 299);
  EXPECT_TRUE(hits.ends_with("hits/h.txt:300:hit"));
  // A project folder named like a skipped one finds nothing.
  const fs::path dist = kestrove::testing::make_dir("dist");
  write_text(dist / "x.txt", "alpha\n");
  runner_set_root(*ctx.state, dist.string());
  EXPECT_EQ(grep("alpha"), "");
}

TEST_F(Search, Browse) {
  const fs::path b = kestrove::testing::make_dir("pick");
  write_text(b / "a", "");
  fs::create_directories(b / "B");
  fs::create_directories(b / "c");
  write_text(b / ".hidden", "");
  fs::create_directories(b / ".dir");
  fs::create_directory_symlink(b / "c", b / "Link");
  const Json r = browse(Json{{"req_id", "q1"}, {"path", "  " + b.string() + "\n"}});
  EXPECT_EQ(r["req_id"], "q1");
  EXPECT_EQ(r["path"], fs::canonical(b).string());
  EXPECT_EQ(r["parent"], fs::canonical(b).parent_path().string());
  EXPECT_EQ(r["entries"], Json::parse(R"([{"is_dir":true,"name":"B"},{"is_dir":true,"name":"c"},
                                          {"is_dir":false,"name":"a"},{"is_dir":false,"name":"Link"}])"));
  EXPECT_EQ(browse(Json{{"path", "   "}})["path"], fs::canonical(kestrove::testing::home()).string());
  const Json root = browse(Json("not an object"));
  EXPECT_EQ(root["req_id"], "");
  EXPECT_EQ(browse(Json{{"path", "/"}})["parent"], nullptr);
  const Json file = browse(Json{{"path", (b / "a").string()}});
  EXPECT_EQ(file["entries"], Json::array());
  EXPECT_EQ(file["parent"], fs::canonical(b).string());
  const Json missing = browse(Json{{"path", "/no/such/dir"}});
  EXPECT_EQ(missing["path"], "/no/such/dir");
  EXPECT_EQ(missing["entries"], Json::array());
  EXPECT_TRUE(ctx.state->results.with([](auto& c) { return c.empty(); }));
}

TEST(GlobComponent, Matching) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"*", "", true},        {"a*c", "abbc", true},  {"a?c", "abc", true},   {"a?c", "ac", false},
      {"[a-c]x", "bx", true}, {"[!a-c]x", "bx", false}, {"[]]", "]", true},   {"[*]", "*", true},
      {"*.json", "a.json.bak", false}, {"Ab", "ab", false}, {"[a-", "a", false},
  };
  for (const auto& [pattern, name, want] : cases) EXPECT_EQ(glob_component_match(pattern, name), want) << pattern << " " << name;
}

}  // namespace
}  // namespace kestrove::desktop::runner
