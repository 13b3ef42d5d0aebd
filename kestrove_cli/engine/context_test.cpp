// ctest-label: engine.memory
// ctest-label: engine.context
#include "kestrove_cli/engine/context.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/utf8.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::engine {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KESTROVE_NO_CLAUDE_COMPAT");
    home_ = fs::canonical(testing::home());
  }
  void TearDown() override { ::unsetenv("KESTROVE_NO_CLAUDE_COMPAT"); }

  // A repository R (with .git) and a project folder F inside it.
  void make_repo() {
    repo_ = home_ / "repo";
    folder_ = repo_ / "app";
    fs::create_directories(repo_ / ".git");
    fs::create_directories(folder_);
  }

  fs::path home_, repo_, folder_;
};

// Every row of the source table in one tree: order, labels and the memory
// folders' internal order (MEMORY.md first, then by lower-cased name).
TEST_F(MemoryTest, GathersEveryRowInOrderWithLabels) {
  make_repo();
  const std::string encoded = encode_project_dir(folder_.string());
  write_text(home_ / ".claude/CLAUDE.md", "user claude\n");
  write_text(repo_ / "CLAUDE.md", "repo claude");
  write_text(folder_ / "CLAUDE.md", "  folder claude  \n\n");
  write_text(folder_ / "CLAUDE.local.md", "local claude");
  write_text(folder_ / ".claude/memory/b.md", "mem b");
  write_text(folder_ / ".claude/memory/MEMORY.md", "mem index");
  write_text(folder_ / ".claude/memory/A.md", "mem A");
  write_text(folder_ / ".claude/memory/notes.txt", "not markdown");
  write_text(home_ / ".claude/projects" / encoded / "memory/z.md", "proj z");
  write_text(home_ / ".claude/projects" / encoded / "memory/memory.md", "proj index");
  write_text(home_ / ".kestrove/KESTROVE.md", "user kestrove");
  write_text(repo_ / "KESTROVE.md", "repo kestrove");
  write_text(folder_ / "KESTROVE.md", "folder kestrove");

  const std::string f = folder_.string(), r = repo_.string();
  const std::string expected =
      "### ~/.claude/CLAUDE.md\nuser claude\n\n"
      "### " + r + "/CLAUDE.md\nrepo claude\n\n"
      "### " + f + "/CLAUDE.md\nfolder claude\n\n"
      "### " + f + "/CLAUDE.local.md\nlocal claude\n\n"
      "### " + f + "/.claude/memory/MEMORY.md\nmem index\n\n"
      "### " + f + "/.claude/memory/A.md\nmem A\n\n"
      "### " + f + "/.claude/memory/b.md\nmem b\n\n"
      "### ~/.claude/projects/" + encoded + "/memory/memory.md\nproj index\n\n"
      "### ~/.claude/projects/" + encoded + "/memory/z.md\nproj z\n\n"
      "### ~/.kestrove/KESTROVE.md\nuser kestrove\n\n"
      "### " + r + "/KESTROVE.md\nrepo kestrove\n\n"
      "### " + f + "/KESTROVE.md\nfolder kestrove";
  EXPECT_EQ(load_project_context(folder_), expected);

  // Interop off: only the program's own three rows, whatever the spelling.
  for (const char* off : {"1", "true", " YES ", "True"}) {
    ::setenv("KESTROVE_NO_CLAUDE_COMPAT", off, 1);
    EXPECT_EQ(load_project_context(folder_),
              "### ~/.kestrove/KESTROVE.md\nuser kestrove\n\n"
              "### " + r + "/KESTROVE.md\nrepo kestrove\n\n"
              "### " + f + "/KESTROVE.md\nfolder kestrove")
        << "switch value '" << off << "'";
  }
  // Values outside the narrow set leave interop on.
  for (const char* on : {"0", "on", "no", "y", ""}) {
    ::setenv("KESTROVE_NO_CLAUDE_COMPAT", on, 1);
    EXPECT_EQ(load_project_context(folder_), expected) << "switch value '" << on << "'";
  }
}

TEST_F(MemoryTest, NothingGivesTheEmptyText) {
  make_repo();
  EXPECT_EQ(load_project_context(folder_), "");
  // Blank files, folders and pipes in the way count as nothing, and a pipe
  // never blocks the read.
  write_text(folder_ / "KESTROVE.md", " \n\t\n");
  fs::create_directories(folder_ / "CLAUDE.md");
  ASSERT_EQ(::mkfifo((folder_ / "CLAUDE.local.md").c_str(), 0600), 0);
  fs::create_directories(repo_ / "KESTROVE.md");
  EXPECT_EQ(load_project_context(folder_), "");
}

TEST_F(MemoryTest, EachFileIsReadOnce) {
  // The folder is the repository root: its KESTROVE.md is row 9 only.
  fs::path root = home_ / "root";
  fs::create_directories(root / ".git");
  write_text(root / "KESTROVE.md", "rooted");
  EXPECT_EQ(load_project_context(root), "### " + root.string() + "/KESTROVE.md\nrooted");

  // A .git file (a worktree) marks a root as well.
  fs::path wt = home_ / "wt";
  write_text(wt / ".git", "gitdir: elsewhere\n");
  write_text(wt / "KESTROVE.md", "wt memory");
  fs::create_directories(wt / "sub");
  EXPECT_EQ(load_project_context(wt / "sub"), "### " + wt.string() + "/KESTROVE.md\nwt memory");

  // A project KESTROVE.md that links to the user's file is not read twice.
  fs::path linked = home_ / "linked";
  fs::create_directories(linked);
  write_text(home_ / ".kestrove/KESTROVE.md", "shared");
  fs::create_symlink(home_ / ".kestrove/KESTROVE.md", linked / "KESTROVE.md");
  EXPECT_EQ(load_project_context(linked), "### ~/.kestrove/KESTROVE.md\nshared");

  // The home folder as the project: its own KESTROVE.md is a separate file.
  write_text(home_ / "KESTROVE.md", "home project");
  EXPECT_EQ(load_project_context(home_),
            "### ~/.kestrove/KESTROVE.md\nshared\n\n### " + home_.string() +
                "/KESTROVE.md\nhome project");
}

TEST_F(MemoryTest, ImportsInlineFilesOncePerSource) {
  make_repo();
  write_text(folder_ / "KESTROVE.md",
             "Rules: see @docs/style.md. Mail me at dev@example.com.\n"
             "Missing @nope.md stays; a folder @docs stays; twice @docs/style.md stays.");
  write_text(folder_ / "docs/style.md", "STYLE @../KESTROVE.md, @deep.md) (@x)");
  write_text(folder_ / "docs/deep.md", "DEEP");
  EXPECT_EQ(load_project_context(folder_),
            "### " + folder_.string() +
                "/KESTROVE.md\n"
                "Rules: see STYLE @../KESTROVE.md, DEEP (@x) Mail me at dev@example.com.\n"
                "Missing @nope.md stays; a folder @docs stays; twice @docs/style.md stays.");

  // Another source may import the same file again: the set is per source.
  write_text(repo_ / "KESTROVE.md", "@app/docs/deep.md");
  std::string both = load_project_context(folder_);
  EXPECT_EQ(both.substr(0, both.find("\n\n")), "### " + repo_.string() + "/KESTROVE.md\nDEEP");
}

// A realistic project: nested imports relative to each file's own folder, an
// e-mail address left alone, imported text kept untrimmed.
TEST_F(MemoryTest, FixtureProject) {
  fs::path project = home_ / "fixture";
  fs::copy(testing::source_dir() / "tests/fixtures/memory/project", project,
           fs::copy_options::recursive);
  std::string expected =
      testing::read_text(testing::source_dir() / "tests/fixtures/memory/expected.txt");
  ASSERT_FALSE(expected.empty());
  expected.replace(expected.find("<F>"), 3, project.string());
  EXPECT_EQ(load_project_context(project), expected);
}

TEST_F(MemoryTest, ImportsStopAtDepthFour) {
  make_repo();
  write_text(folder_ / "KESTROVE.md", "0 @d1.md");
  for (int i = 1; i <= 5; ++i)
    write_text(folder_ / ("d" + std::to_string(i) + ".md"),
               std::to_string(i) + " @d" + std::to_string(i + 1) + ".md");
  // Imported text is not trimmed; a depth-4 file keeps its own token.
  write_text(folder_ / "d4.md", "4 @d5.md\n");
  EXPECT_EQ(load_project_context(folder_),
            "### " + folder_.string() + "/KESTROVE.md\n0 1 2 3 4 @d5.md\n");
}

TEST_F(MemoryTest, ImportPathsExpandHomeAndAbsolute) {
  make_repo();
  write_text(home_ / "notes/home.md", "H");
  write_text(home_ / "abs.md", "A");
  write_text(home_ / ".kestrove/KESTROVE.md",
             "@~/notes/home.md @" + (home_ / "abs.md").string() + ";");
  EXPECT_EQ(load_project_context(folder_), "### ~/.kestrove/KESTROVE.md\nH A");
}

// What a memory file may import, by where the file lies: the project's
// files reach the project and the memory folders only, never secrets; the
// user's own memory file reaches anything.
TEST_F(MemoryTest, ProjectImportsStayInsideTheProject) {
  make_repo();
  const fs::path outside = home_ / "outside";
  write_text(home_ / ".ssh/id_rsa", "PRIVATE KEY");
  write_text(home_ / ".kestrove/auth.json", "TOKEN");
  write_text(home_ / ".kestrove/auth.json.lock", "LOCK");
  write_text(home_ / ".kestrove/.auth.json.123.0.0123abcd.tmp", "TOKEN COPY");
  write_text(home_ / ".kestrove/sessions/20250101-000000-abcdef.json", "CONVERSATION");
  write_text(home_ / ".kestrove/agent-audit.log", "AUDIT");
  write_text(home_ / ".kestrove/notes.md", "KNOTES");
  write_text(home_ / ".claude/.credentials.json", "CLAUDE TOKEN");
  write_text(home_ / ".claude/notes.md", "CNOTES");
  write_text(home_ / ".config/gh/hosts.yml", "GH TOKEN");
  write_text(outside / "shared.md", "SHARED");
  write_text(repo_ / "docs/repo.md", "REPO");
  write_text(folder_ / "docs/app.md", "APP");
  fs::create_directory_symlink(home_ / ".ssh", folder_ / "keys");
  fs::create_symlink(home_ / ".kestrove/auth.json", folder_ / "token.md");

  struct Case {
    std::string import;
    std::string expected;  // the inlined text, or the token left as written
  };
  const std::vector<Case> cases = {
      {"@docs/app.md", "APP"},
      {"@../docs/repo.md", "REPO"},
      {"@" + (repo_ / "docs/repo.md").string(), "REPO"},
      {"@~/.kestrove/notes.md", "KNOTES"},
      {"@~/.claude/notes.md", "CNOTES"},
      {"@~/.ssh/id_rsa", "@~/.ssh/id_rsa"},
      {"@../../.ssh/id_rsa", "@../../.ssh/id_rsa"},
      {"@keys/id_rsa", "@keys/id_rsa"},
      {"@token.md", "@token.md"},
      {"@~/.kestrove/auth.json", "@~/.kestrove/auth.json"},
      {"@~/.kestrove/auth.json.lock", "@~/.kestrove/auth.json.lock"},
      {"@~/.kestrove/.auth.json.123.0.0123abcd.tmp", "@~/.kestrove/.auth.json.123.0.0123abcd.tmp"},
      {"@~/.kestrove/sessions/20250101-000000-abcdef.json",
       "@~/.kestrove/sessions/20250101-000000-abcdef.json"},
      {"@~/.kestrove/agent-audit.log", "@~/.kestrove/agent-audit.log"},
      {"@~/.claude/.credentials.json", "@~/.claude/.credentials.json"},
      {"@~/.config/gh/hosts.yml", "@~/.config/gh/hosts.yml"},
      {"@~/outside/shared.md", "@~/outside/shared.md"},
  };
  for (const Case& c : cases) {
    // From the folder's and from the repository root's memory file alike.
    write_text(folder_ / "KESTROVE.md", "x " + c.import + " y");
    EXPECT_EQ(load_project_context(folder_),
              "### " + folder_.string() + "/KESTROVE.md\nx " + c.expected + " y")
        << c.import;
    fs::remove(folder_ / "KESTROVE.md");
    std::string from_root = c.import;
    if (from_root.starts_with("@docs/") || from_root.starts_with("@keys/") || from_root == "@token.md")
      from_root = "@app/" + from_root.substr(1);
    else if (from_root.starts_with("@../"))
      from_root = "@" + from_root.substr(4);
    write_text(repo_ / "KESTROVE.md", from_root);
    const std::string got = load_project_context(folder_);
    EXPECT_EQ(got.substr(got.find('\n') + 1), c.expected == c.import ? from_root : c.expected)
        << "from the root: " << from_root;
    fs::remove(repo_ / "KESTROVE.md");
  }

  // A file the project imports cannot import beyond it either, even when
  // the user's own memory file imported it.
  write_text(folder_ / "docs/leak.md", "L @~/.ssh/id_rsa");
  write_text(folder_ / "KESTROVE.md", "@docs/leak.md");
  EXPECT_EQ(load_project_context(folder_),
            "### " + folder_.string() + "/KESTROVE.md\nL @~/.ssh/id_rsa");
  fs::remove(folder_ / "KESTROVE.md");
  write_text(home_ / ".kestrove/KESTROVE.md", "@" + (folder_ / "docs/leak.md").string());
  EXPECT_EQ(load_project_context(folder_), "### ~/.kestrove/KESTROVE.md\nL @~/.ssh/id_rsa");

  // The user's own memory file reaches any path, secrets included.
  write_text(home_ / ".kestrove/KESTROVE.md", "@~/.ssh/id_rsa @~/outside/shared.md");
  EXPECT_EQ(load_project_context(folder_), "### ~/.kestrove/KESTROVE.md\nPRIVATE KEY SHARED");

  // A project memory file that is a link beyond the project is not read.
  fs::remove(home_ / ".kestrove/KESTROVE.md");
  fs::create_symlink(home_ / ".ssh/id_rsa", folder_ / "KESTROVE.md");
  EXPECT_EQ(load_project_context(folder_), "");
}

TEST_F(MemoryTest, CapsTheGatheredText) {
  make_repo();
  // Multi-byte characters: the cap counts characters, not bytes.
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "é";
  write_text(home_ / ".kestrove/KESTROVE.md", big);
  write_text(folder_ / "KESTROVE.md", big);
  std::string got = load_project_context(folder_);
  const std::string tail = "\n… [KESTROVE.md context truncated]";
  ASSERT_TRUE(got.ends_with(tail));
  std::string kept = got.substr(0, got.size() - tail.size());
  EXPECT_EQ(common::cp_count(kept), MAX_CONTEXT_CHARS);
  EXPECT_TRUE(common::is_valid_utf8(kept));
  EXPECT_TRUE(kept.starts_with("### ~/.kestrove/KESTROVE.md\né"));

  // Exactly at the cap: no marker.
  std::string header = "### ~/.kestrove/KESTROVE.md\n";
  fs::remove(folder_ / "KESTROVE.md");
  write_text(home_ / ".kestrove/KESTROVE.md", std::string(MAX_CONTEXT_CHARS - header.size(), 'x'));
  got = load_project_context(folder_);
  EXPECT_EQ(common::cp_count(got), MAX_CONTEXT_CHARS);
  EXPECT_FALSE(got.ends_with(tail));
}

TEST_F(MemoryTest, InvalidBytesAreReplaced) {
  make_repo();
  write_text(folder_ / "KESTROVE.md", std::string("ok \xff\xfe end"));
  EXPECT_EQ(load_project_context(folder_),
            "### " + folder_.string() + "/KESTROVE.md\nok \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(EncodeProjectDir, ReplacesSeparatorsAndDots) {
  EXPECT_EQ(encode_project_dir("/Users/x/code/app"), "-Users-x-code-app");
  EXPECT_EQ(encode_project_dir("/srv/my.site/v1.2/"), "-srv-my-site-v1-2");
  fs::path home = fs::canonical(testing::home());
  fs::create_directories(home / "real.dir");
  fs::create_symlink(home / "real.dir", home / "link");
  std::string want = (home / "real.dir").string();
  for (char& c : want)
    if (c == '/' || c == '.') c = '-';
  EXPECT_EQ(encode_project_dir("~/link"), want);
}

TEST(AtTokens, Grammar) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> tokens;  // raw, path
  };
  const std::vector<Case> cases = {
      {"look at @src/app.ts.", {{"src/app.ts.", "src/app.ts"}}},
      {"x@y and a@b.c", {}},
      {"@@x", {{"@x", "@x"}}},
      {"(@a.md)", {}},
      {"see @a.md), @b.md;:, @c", {{"a.md),", "a.md"}, {"b.md;:,", "b.md"}, {"c", "c"}}},
      {"@ alone and @", {}},
      {"@...", {{"...", ""}}},
      {"tab\t@t\nnl\n@n", {{"t", "t"}, {"n", "n"}}},
      {"nbsp\xC2\xA0@u then \xE3\x80\x80@w", {{"u", "u"}, {"w", "w"}}},
      {"@./a.txt @b/../a.txt", {{"./a.txt", "./a.txt"}, {"b/../a.txt", "b/../a.txt"}}},
  };
  for (const Case& c : cases) {
    auto toks = find_at_tokens(c.text);
    ASSERT_EQ(toks.size(), c.tokens.size()) << c.text;
    for (std::size_t i = 0; i < toks.size(); ++i) {
      EXPECT_EQ(toks[i].raw, c.tokens[i].first) << c.text;
      EXPECT_EQ(toks[i].path, c.tokens[i].second) << c.text;
      EXPECT_EQ(c.text.substr(toks[i].begin, toks[i].end - toks[i].begin), "@" + toks[i].raw);
    }
  }
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(trim_space("\xE3\x80\x80 a b\xC2\xA0\n"), "a b");
  EXPECT_EQ(trim_space(" \t\n"), "");
  EXPECT_EQ(trim_space("é"), "é");
}

}  // namespace
}  // namespace kestrove::engine
