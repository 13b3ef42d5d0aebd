// ctest-label: console.helpers
#include "kestrove_cli/console/file_picker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_env.hpp"

namespace kestrove::console {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

TEST(FuzzyScore, ExactScores) {
  struct Case {
    const char* query;
    const char* path;
    double want;
  };
  const Case cases[] = {
      // 'r' of "src" (no bonus), 'b' after '_' (+4), 21 characters.
      {"rb", "src/readme_builder.py", 4 - 21 * 0.05},
      {"rb", "bar", -1},
      {"", "anything", 0},
      // In the base name at its start: 50 + 20; walk f(+4 after '/') o(+3) o(+3).
      {"foo", "lib/foo.py", 70 + 10 - 10 * 0.05},
      // In the path only: 25; walk at the start (+4), +3, +3.
      {"foo", "foo/lib/bar.py", 25 + 10 - 14 * 0.05},
      // Case is ignored on both sides.
      {"READ", "docs/Readme.md", 70 + 4 + 9 - 14 * 0.05},
      // In the base name, not at its start.
      {"me", "readme", 50 + 3 - 6 * 0.05},
      // Non-ASCII counts by characters, not bytes.
      {"é", "café", 50 - 4 * 0.05},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(fuzzy_score(c.query, c.path), c.want, 1e-9) << c.query << " / " << c.path;
}

TEST(RankFiles, OrderAndFiltering) {
  struct Case {
    const char* query;
    Paths paths;
    Paths want;
    std::size_t limit = PICKER_DEFAULT_LIMIT;
  };
  const Case cases[] = {
      {"", {"src/x/c.md", "docs/b.md", "a.md"}, {"a.md", "docs/b.md", "src/x/c.md"}},
      {"", {"bb.md", "a.md", "ab.md"}, {"a.md", "ab.md", "bb.md"}},
      {"foo", {"foo/lib/bar.py", "lib/foo.py"}, {"lib/foo.py", "foo/lib/bar.py"}},
      {"rb", {"bar", "src/readme_builder.py"}, {"src/readme_builder.py"}},
      // A weak match on a long path scores below 0 and is dropped.
      {"xz", {"x" + std::string(200, 'a') + "z", "xz"}, {"xz"}},
      // Ties fall to the shorter path, then code point order.
      {"a", {"b/a", "c/a", "a"}, {"a", "b/a", "c/a"}},
      {"", {"a", "b", "c"}, {"a", "b"}, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rank_files(c.query, c.paths, c.limit), c.want) << c.query;
}

TEST(ActiveAtQuery, MentionUnderTheCursor) {
  struct Case {
    const char* line;
    int col;
    AtQuery want;
  };
  const Case cases[] = {
      {"see @src/ma", -1, {4, "src/ma"}},
      {"see @src/ma", 11, {4, "src/ma"}},
      {"see @src/ma", 99, {4, "src/ma"}},
      {"see @src/ma", 7, {4, "sr"}},
      {"mail a@b", -1, {}},
      {"@a b", -1, {}},
      {"@foo", 0, {}},
      {"@", 1, {0, ""}},
      {"x\t@y", -1, {2, "y"}},
      {"é @ü", -1, {2, "ü"}},
      {"no mention", -1, {}},
  };
  for (const Case& c : cases) {
    const AtQuery got = active_at_query(c.line, c.col);
    EXPECT_EQ(got.at, c.want.at) << c.line << " @" << c.col;
    EXPECT_EQ(got.query, c.want.query) << c.line << " @" << c.col;
  }
}

TEST(ListProjectFiles, SkipsNoiseAndKeepsWalkOrder) {
  const fs::path root = testing::make_dir("proj");
  for (const char* f : {"a.md", "docs/b.md", "src/x/c.md", ".gitignore", ".env.example",
                        ".dockerignore", ".env", ".hidden/kept.txt", ".github/workflows/ci.yml",
                        ".git/HEAD", ".gitlab/x", "node_modules/m/i.js", "deep/build/out.o",
                        "deep/__pycache__/x.pyc", ".venv/lib.py", "target/t", "builds/kept"})
    testing::write_text(root / f, "x");
  fs::create_directory_symlink(root / "src", root / "src_link");
  Paths got = list_project_files(root.string());

  Paths want = {"a.md", ".gitignore", ".env.example", ".dockerignore", "docs/b.md",
                "src/x/c.md", ".hidden/kept.txt", "builds/kept"};
  Paths sorted_got = got, sorted_want = want;
  std::sort(sorted_got.begin(), sorted_got.end());
  std::sort(sorted_want.begin(), sorted_want.end());
  EXPECT_EQ(sorted_got, sorted_want);

  // Each folder's own files come before anything below it.
  const auto index = [&](const std::string& p) {
    return std::find(got.begin(), got.end(), p) - got.begin();
  };
  for (const char* top : {"a.md", ".gitignore", ".env.example", ".dockerignore"})
    for (const char* below : {"docs/b.md", "src/x/c.md", ".hidden/kept.txt", "builds/kept"})
      EXPECT_LT(index(top), index(below)) << top << " before " << below;
}

TEST(ListProjectFiles, StopsAtTheCap) {
  const fs::path root = testing::make_dir("many");
  for (int i = 0; i < 30; ++i) testing::write_text(root / ("d" + std::to_string(i % 3)) /
                                                       ("f" + std::to_string(i)), "x");
  EXPECT_EQ(list_project_files(root.string(), 7).size(), 7u);
  EXPECT_EQ(list_project_files(root.string()).size(), 30u);
  EXPECT_TRUE(list_project_files((root / "missing").string()).empty());
}

}  // namespace
}  // namespace kestrove::console
