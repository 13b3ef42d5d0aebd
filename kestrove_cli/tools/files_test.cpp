// ctest-label: tools.files
#include "kestrove_cli/tools/files.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestrove_cli/engine/permissions.hpp"
#include "kestrove_cli/tools/file_text.hpp"
#include "kestrove_cli/tools/unified_diff.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tools {
namespace {

namespace fs = std::filesystem;
using common::Json;
using kestrove::testing::make_dir;
using kestrove::testing::read_text;
using kestrove::testing::write_text;

const std::string kEllipsis = "\xE2\x80\xA6";

// Runs fn as an unprivileged user, so that permission checks bite even when
// the tests run as root. nullopt when that is impossible here.
std::optional<std::string> as_unprivileged(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const std::string out = fn();
    if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// A folder the unprivileged user can enter (the test HOME is private).
fs::path open_dir(const std::string& name) {
  std::string templ = "/tmp/kestrove-perm-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return {};
  ::chmod(templ.c_str(), 0777);
  fs::path p = fs::path(templ) / name;
  fs::create_directories(p);
  ::chmod(p.c_str(), 0777);
  return p;
}

// A large file's edit (c.content, an edit of c.old_string) gives the same
// answer, bytes and preview as the edit planned in memory (multi_edit).
struct LargeCase {
  const char* name;
  std::string content;
  std::string old_string, new_string;
};
void expect_as_planned(const std::string& dir, const LargeCase& c) {
  SCOPED_TRACE(c.name);
  const std::string p = dir + "/big.txt";
  const Json args{{"path", "big.txt"}, {"old_string", c.old_string}, {"new_string", c.new_string}};
  // The reference: the same edit planned in memory (multi_edit).
  write_text(p, c.content);
  const auto approval_preview = diff_for_edit(dir, args);
  const Json one{{"path", "big.txt"},
                 {"edits", Json::array({Json{{"old_string", c.old_string}, {"new_string", c.new_string}}})}};
  const std::string planned = multi_edit(dir, one);
  const std::string planned_bytes = read_text(p);
  const std::size_t count = count_occurrences(decode_text(c.content), c.old_string);

  write_text(p, c.content);
  std::optional<std::string> preview;
  const std::string answer = edit_file_with_diff(dir, args, &preview);
  if (count == 1) {
    ASSERT_EQ(planned.rfind("Edited", 0), 0u) << planned;
    EXPECT_EQ(answer, "Edited " + p + " (1 replacement)");
  } else if (count == 0) {
    EXPECT_EQ(answer.rfind("ERROR: old_string not found in file.", 0), 0u) << answer;
  } else {
    EXPECT_EQ(answer.rfind("ERROR: old_string is not unique (" + std::to_string(count) + " matches)", 0), 0u)
        << answer;
  }
  // (Not EXPECT_EQ: the report of two unequal 5 MB texts exhausts memory.)
  EXPECT_TRUE(read_text(p) == planned_bytes) << "the bytes written differ";
  // The approval's preview is the one the edit gives.
  EXPECT_EQ(approval_preview, preview);
  if (count != 1 || c.old_string == c.new_string) {
    EXPECT_FALSE(preview);
  }
  if (preview) {
    EXPECT_EQ(*preview, unified_diff(decode_text(c.content), decode_text(planned_bytes), "a/big.txt", "b/big.txt"));
  }
}

class FileTools : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_dir("proj").string(); }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string dir_;
};

// ---------------------------------------------------------------------------
// read_file


// A NUL ends the name the system opens: "Cargo.lock\0" would open
// Cargo.lock past a rule on "*.lock". Refused, and nothing is made on the
// way (a folder inside a denied one included); the control without the
// NUL writes.
TEST(FileToolsNul, APathWithANulIsRefusedBeforeAnythingIsMade) {
  const fs::path dir = make_dir("nul");
  write_text(dir / "Cargo.lock", "kept");
  const std::string nul(1, '\0');
  const std::vector<std::pair<std::string, Json>> calls = {
      {"write_file", Json{{"path", "Cargo.lock" + nul}, {"content", "x"}}},
      {"write_file", Json{{"path", "sub" + nul + "/f"}, {"content", "x"}}},
      {"edit_file", Json{{"path", "Cargo.lock" + nul}, {"old_string", "kept"}, {"new_string", "x"}}},
  };
  for (const auto& [tool, args] : calls) {
    const std::string answer = tool == "write_file" ? write_file(dir.string(), args) : edit_file(dir.string(), args);
    EXPECT_NE(answer.find("holds a NUL character"), std::string::npos) << answer;
  }
  EXPECT_EQ(read_text(dir / "Cargo.lock"), "kept");
  EXPECT_FALSE(fs::exists(dir / "sub"));
  write_file(dir.string(), Json{{"path", "Cargo.lock"}, {"content", "x"}});
  EXPECT_EQ(read_text(dir / "Cargo.lock"), "x");
}

// "~user" spellings: the tool opens that user's home, and the rules judge
// the same path. The control is the tool's own write landing in the
// protected folder.
TEST(FileToolsHomeForms, RulesJudgeTheUserHomeTheToolOpens) {
  const fs::path project = fs::canonical(make_dir("home-forms"));
  fs::create_directories(project / "protected");
  std::vector<std::string> spellings = {"~root/.." + project.string() + "/protected/x"};
  // A user whose home is "/" (many system users) reaches any absolute path.
  setpwent();
  while (const passwd* pw = getpwent()) {
    if (pw->pw_dir && std::string(pw->pw_dir) == "/") {
      spellings.push_back(std::string("~") + pw->pw_name + project.string() + "/protected/n1");
      break;
    }
  }
  endpwent();
  const std::vector<std::string> deny = {"Write(protected/*)"};
  for (const std::string& spelling : spellings) {
    const Json input{{"path", spelling}, {"content", "x"}};
    EXPECT_EQ(engine::decide("auto", "write_file", input, {}, deny, {}, project), engine::Decision::deny)
        << spelling;
    EXPECT_EQ(engine::decide("auto", "edit_file", input, {}, {"Edit(protected/*)"}, {}, project),
              engine::Decision::deny)
        << spelling;
    // The control: what the tool opens for that spelling is in the folder.
    write_file(project.string(), input);
    const std::string name = spelling.substr(spelling.rfind('/') + 1);
    EXPECT_TRUE(fs::exists(project / "protected" / name)) << spelling;
  }
}

// A link swapped in after the decision: under a decision the tool writes
// the file decided on, or nothing. The control writes through the swapped
// link into the protected folder when no decision holds.
TEST(FileToolsHomeForms, ALinkSwappedAfterTheDecisionMovesNoWrite) {
  const fs::path project = fs::canonical(make_dir("swap"));
  fs::create_directories(project / "protected");
  fs::create_directories(project / "out");
  const std::string decided = engine::reached_path("out/x", project);
  EXPECT_EQ(decided, (project / "out" / "x").string());
  fs::remove_all(project / "out");
  fs::create_directory_symlink(project / "protected", project / "out");
  {
    engine::DecidedFile scope(decided);
    const std::string answer = write_file(project.string(), Json{{"path", "out/x"}, {"content", "x"}});
    EXPECT_NE(answer.find("the path changed after the permission decision"), std::string::npos) << answer;
    const std::string edit =
        edit_file(project.string(), Json{{"path", "out/y"}, {"old_string", "a"}, {"new_string", "b"}});
    EXPECT_EQ(edit.rfind("ERROR", 0), 0u) << edit;
  }
  EXPECT_FALSE(fs::exists(project / "protected" / "x"));
  write_file(project.string(), Json{{"path", "out/x"}, {"content", "x"}});
  EXPECT_TRUE(fs::exists(project / "protected" / "x"));
  // Nothing swapped: the decided file is written, a final link kept a link.
  fs::remove(project / "out");
  fs::create_directories(project / "real");
  write_text(project / "real" / "t", "old");
  fs::create_symlink(project / "real" / "t", project / "ln");
  engine::DecidedFile scope(engine::reached_path("ln", project));
  EXPECT_EQ(write_file(project.string(), Json{{"path", "ln"}, {"content", "new"}}).rfind("Overwrote", 0), 0u);
  EXPECT_EQ(read_text(project / "real" / "t"), "new");
  EXPECT_TRUE(fs::is_symlink(project / "ln"));
}

TEST_F(FileTools, ReadFileShowsNumberedLines) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected_body;  // after "<p> (<n> lines shown):\n"
    int lines;
  };
  const std::vector<Case> cases = {
      {"five lines", "a\nb\nc\nd\ne\n", "     1\ta\n     2\tb\n     3\tc\n     4\td\n     5\te", 5},
      {"empty file", "", "", 0},
      {"no final line end", "x\ny", "     1\tx\n     2\ty", 2},
      {"blank lines kept", "\n\nz\n", "     1\t\n     2\t\n     3\tz", 3},
      {"every Unicode line boundary",
       "a\rb\r\nc\x0b" "d\x0c" "e\x1c" "f\x1d" "g\x1e" "h\xC2\x85i\xE2\x80\xA8j\xE2\x80\xA9k",
       "     1\ta\n     2\tb\n     3\tc\n     4\td\n     5\te\n     6\tf\n     7\tg\n     8\th\n"
       "     9\ti\n    10\tj\n    11\tk",
       11},
      {"undecodable bytes", "ok\xFF\n", "     1\tok\xEF\xBF\xBD", 1},
  };
  for (const auto& c : cases) {
    write_text(path("f.txt"), c.content);
    EXPECT_EQ(read_file(dir_, Json{{"path", "f.txt"}}),
              path("f.txt") + " (" + std::to_string(c.lines) + " lines shown):\n" + c.expected_body)
        << c.name;
  }
}

TEST_F(FileTools, ReadFileTruncatesAtTheByteLimit) {
  std::string big(MAX_READ_BYTES + 1, 'x');
  big[99] = '\n';
  write_text(path("big.txt"), big);
  const std::string out = read_file(dir_, Json{{"path", "big.txt"}});
  EXPECT_EQ(out.rfind(path("big.txt") + " (2 lines shown):\n", 0), 0u);
  const std::string tail = "\n" + kEllipsis + " [truncated at 200000 bytes]";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // The shown text stops at the limit.
  EXPECT_EQ(out.find(std::string(MAX_READ_BYTES - 100 + 1, 'x')), std::string::npos);

  // Exactly at the limit nothing is cut.
  write_text(path("exact.txt"), std::string(MAX_READ_BYTES, 'y'));
  EXPECT_EQ(read_file(dir_, Json{{"path", "exact.txt"}}).find("truncated"), std::string::npos);
}

TEST_F(FileTools, ReadFileRefusals) {
  fs::create_directories(path("sub"));
  struct Case {
    Json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"path", "nope.txt"}}, "ERROR: no such file: " + path("nope.txt")},
      {{{"path", "sub"}}, "ERROR: " + path("sub") + " is a directory (use list_dir)"},
      {{{"path", "sub/../nope"}}, "ERROR: no such file: " + path("sub/../nope")},
      {{{"path", "x"}, {"offset", 3}}, "ERROR: bad arguments for read_file: unexpected argument 'offset'"},
      {Json::object(), "ERROR: bad arguments for read_file: missing argument 'path'"},
      {{{"path", 5}}, "ERROR: bad arguments for read_file: 'path' must be a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_file(dir_, c.args), c.expected) << c.args.dump();
}

TEST_F(FileTools, ReadFileNeverBlocksOnAPipe) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_file(dir_, Json{{"path", "fifo"}}), path("fifo") + " (0 lines shown):\n");
}

TEST_F(FileTools, ReadFileShowsNotebooksCellByCell) {
  write_text(path("n.ipynb"),
             R"({"cells": [{"cell_type": "code", "source": ["x = 1\n", "y = 2"]},
                          {"cell_type": "markdown", "source": "# Title"},
                          {"source": []}], "metadata": {}})");
  EXPECT_EQ(read_file(dir_, Json{{"path", "n.ipynb"}}),
            path("n.ipynb") +
                " (3 cells):\n\n[cell 0 \xC2\xB7 code]\nx = 1\ny = 2\n\n"
                "[cell 1 \xC2\xB7 markdown]\n# Title\n\n[cell 2 \xC2\xB7 ?]\n");

  // Not a notebook after all: shown as text.
  for (const char* bad : {"{not json", "[1, 2]", R"({"cells": [1]})"}) {
    write_text(path("bad.ipynb"), bad);
    EXPECT_EQ(read_file(dir_, Json{{"path", "bad.ipynb"}}),
              path("bad.ipynb") + " (1 lines shown):\n     1\t" + bad);
  }
  // Only the exact suffix counts.
  write_text(path("n.IPYNB"), R"({"cells": []})");
  EXPECT_EQ(read_file(dir_, Json{{"path", "n.IPYNB"}}),
            path("n.IPYNB") + " (1 lines shown):\n     1\t{\"cells\": []}");
}

TEST_F(FileTools, PathsExpandHomeAndKeepDotDot) {
  const std::string home = kestrove::testing::home().string();
  write_text(home + "/h.txt", "home\n");
  EXPECT_EQ(read_file(dir_, Json{{"path", "~/h.txt"}}), home + "/h.txt (1 lines shown):\n     1\thome");
  fs::create_directories(path("a/b"));
  write_text(path("a/t.txt"), "t\n");
  EXPECT_EQ(read_file(dir_, Json{{"path", "a/b/../t.txt"}}),
            path("a/b/../t.txt") + " (1 lines shown):\n     1\tt");
  EXPECT_EQ(read_file(dir_, Json{{"path", "./a//t.txt"}}), path("a/t.txt") + " (1 lines shown):\n     1\tt");
  EXPECT_EQ(read_file("/nowhere", Json{{"path", path("a/t.txt")}}),
            path("a/t.txt") + " (1 lines shown):\n     1\tt");
}

TEST_F(FileTools, PermissionDenied) {
  const fs::path d = open_dir("perm");
  if (d.empty()) GTEST_SKIP() << "no scratch folder";
  const std::string secret = (d / "secret.txt").string();
  const std::string locked = (d / "locked.txt").string();
  write_text(secret, "s\n");
  write_text(locked, "keep\n");
  ::chmod(secret.c_str(), 0600);
  ::chmod(locked.c_str(), 0444);
  if (::geteuid() == 0) ::chown(secret.c_str(), 0, 0);

  auto out = as_unprivileged([&] {
    return read_file("/", Json{{"path", secret}}) + "|" +
           write_file("/", Json{{"path", locked}, {"content", "x"}}) + "|" +
           edit_file("/", Json{{"path", locked}, {"old_string", "keep"}, {"new_string", "x"}});
  });
  if (!out) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(*out, "ERROR: cannot read " + secret + ": Permission denied|ERROR: cannot write " + locked +
                      ": Permission denied|ERROR: cannot write " + locked + ": Permission denied");
  EXPECT_EQ(read_text(locked), "keep\n");
  std::error_code ec;
  fs::remove_all(d.parent_path(), ec);
}

// ---------------------------------------------------------------------------
// list_dir

TEST_F(FileTools, ListDirOrdersFoldersFirstByLowerCasedName) {
  fs::create_directories(path("d/Zeta"));
  fs::create_directories(path("d/alpha"));
  write_text(path("d/b.txt"), "");
  write_text(path("d/A.txt"), "");
  write_text(path("d/.hidden"), "");
  fs::create_directory_symlink(path("d/alpha"), path("d/link"));
  fs::create_symlink(path("d/missing"), path("d/dangling"));
  EXPECT_EQ(list_dir(dir_, Json{{"path", "d"}}),
            path("d") + ":\nalpha/\nlink/\nZeta/\n.hidden\nA.txt\nb.txt\ndangling");

  struct Case {
    Json args;
    std::string expected;
  };
  fs::create_directories(path("empty"));
  const std::vector<Case> cases = {
      {{{"path", "empty"}}, path("empty") + ":\n(empty)"},
      {{{"path", "d/b.txt"}}, "ERROR: " + path("d/b.txt") + " is not a directory"},
      {{{"path", "gone"}}, "ERROR: no such directory: " + path("gone")},
      {Json::object(), dir_ + ":\nd/\nempty/"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_dir(dir_, c.args), c.expected) << c.args.dump();
}

// ---------------------------------------------------------------------------
// write_file

TEST_F(FileTools, WriteFileCreatesAndOverwrites) {
  EXPECT_EQ(write_file(dir_, Json{{"path", "new/deep/f.txt"}, {"content", "h\xC3\xA9\nx"}}),
            "Created " + path("new/deep/f.txt") + " (5 bytes, 2 lines)");
  EXPECT_EQ(read_text(path("new/deep/f.txt")), "h\xC3\xA9\nx");
  EXPECT_EQ(write_file(dir_, Json{{"path", "new/deep/f.txt"}, {"content", ""}}),
            "Overwrote " + path("new/deep/f.txt") + " (0 bytes, 1 lines)");
  EXPECT_EQ(read_text(path("new/deep/f.txt")), "");
  fs::create_directories(path("adir"));
  EXPECT_EQ(write_file(dir_, Json{{"path", "adir"}, {"content", "x"}}),
            "ERROR: cannot write " + path("adir") + ": Is a directory");
  write_text(path("plain"), "");
  EXPECT_EQ(write_file(dir_, Json{{"path", "plain/x"}, {"content", "x"}}).rfind("ERROR: cannot write ", 0), 0u);
}

TEST_F(FileTools, WritesKeepModeAndLinks) {
  write_text(path("script.sh"), "old\n");
  ::chmod(path("script.sh").c_str(), 0750);
  write_text(path("target.txt"), "one\n");
  fs::create_symlink("target.txt", path("link.txt"));

  EXPECT_EQ(write_file(dir_, Json{{"path", "script.sh"}, {"content", "new\n"}}).rfind("Overwrote", 0), 0u);
  EXPECT_EQ(edit_file(dir_, Json{{"path", "link.txt"}, {"old_string", "one"}, {"new_string", "two"}}),
            "Edited " + path("link.txt") + " (1 replacement)");

  struct stat st {};
  ASSERT_EQ(::stat(path("script.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_TRUE(fs::is_symlink(path("link.txt")));
  EXPECT_EQ(read_text(path("target.txt")), "two\n");
}

// ---------------------------------------------------------------------------
// edit_file and multi_edit

TEST_F(FileTools, EditFileCountsAndReplaces) {
  struct Case {
    const char* name;
    std::string content, old_string, new_string;
    std::string answer;   // "" means success
    std::string result;   // file afterwards
  };
  const std::string not_found =
      "ERROR: old_string not found in file. Read the file and match it exactly (including whitespace).";
  const std::vector<Case> cases = {
      {"overlapping text counts once", "aaa", "aa", "X", "", "Xa"},
      {"empty old_string in a file", "abc", "", "X",
       "ERROR: old_string is not unique (4 matches). Add surrounding context so it matches exactly once.",
       "abc"},
      {"empty old_string in an empty file", "", "", "fresh\n", "", "fresh\n"},
      {"not found", "abc\n", "abd", "X", not_found, "abc\n"},
      {"whitespace must match", "a  b\n", "a b", "X", not_found, "a  b\n"},
      {"not unique", "x\nx\n", "x", "y",
       "ERROR: old_string is not unique (2 matches). Add surrounding context so it matches exactly once.",
       "x\nx\n"},
      {"non-ASCII counted by characters", "\xC3\xA9\xC3\xA9", "", "X",
       "ERROR: old_string is not unique (3 matches). Add surrounding context so it matches exactly once.",
       "\xC3\xA9\xC3\xA9"},
      {"multi-line replacement", "a\nb\nc\n", "b\n", "B1\nB2\n", "", "a\nB1\nB2\nc\n"},
  };
  for (const auto& c : cases) {
    write_text(path("e.txt"), c.content);
    const std::string out =
        edit_file(dir_, Json{{"path", "e.txt"}, {"old_string", c.old_string}, {"new_string", c.new_string}});
    EXPECT_EQ(out, c.answer.empty() ? "Edited " + path("e.txt") + " (1 replacement)" : c.answer) << c.name;
    EXPECT_EQ(read_text(path("e.txt")), c.result) << c.name;
  }
  EXPECT_EQ(edit_file(dir_, Json{{"path", "none.txt"}, {"old_string", "a"}, {"new_string", "b"}}),
            "ERROR: no such file: " + path("none.txt"));
  EXPECT_EQ(edit_file(dir_, Json{{"path", "e.txt"}, {"old_string", "a"}}),
            "ERROR: bad arguments for edit_file: missing argument 'new_string'");
}

TEST_F(FileTools, EditsKeepLineEndsAndUndecodableBytes) {
  struct Case {
    const char* name;
    std::string content, old_string, new_string, result;
  };
  const std::vector<Case> cases = {
      {"CR LF file keeps CR LF, new lines too", "a\r\nb\r\nc\r\n", "b", "B\nX", "a\r\nB\r\nX\r\nc\r\n"},
      {"match across a CR LF", "a\r\nb\r\n", "a\nb", "ab", "ab\r\n"},
      {"lone CR file keeps CR", "a\rb\rc\r", "b\n", "b\nb2\n", "a\rb\rb2\rc\r"},
      {"mixed ends: untouched lines keep theirs", "a\r\nb\nc\r\nd\r\n", "d", "D", "a\r\nb\nc\r\nD\r\n"},
      {"bad bytes on another line survive", "\xFF\xFE bin\nline2\n", "line2", "LINE2", "\xFF\xFE bin\nLINE2\n"},
      {"bad bytes inside the matched context survive", "x\xFFy\n", "x\xEF\xBF\xBDy", "x\xEF\xBF\xBDz",
       "x\xFFz\n"},
      {"a real U+FFFD is kept as it is", "a\xEF\xBF\xBD\n", "a", "b", "b\xEF\xBF\xBD\n"},
      {"an inserted LF that would fuse with a lone CR", "x\ry\nz\n", "y", "\ny", "x\n\ny\nz\n"},
  };
  for (const auto& c : cases) {
    write_text(path("m.txt"), c.content);
    EXPECT_EQ(edit_file(dir_, Json{{"path", "m.txt"}, {"old_string", c.old_string}, {"new_string", c.new_string}}),
              "Edited " + path("m.txt") + " (1 replacement)")
        << c.name;
    EXPECT_EQ(read_text(path("m.txt")), c.result) << c.name;
  }
}

TEST_F(FileTools, MultiEditAppliesInOrderOrNotAtAll) {
  const std::string advice = ". Match each old_string exactly & uniquely; edits apply in order (no partial write).";
  struct Case {
    const char* name;
    Json edits;
    std::string answer;  // "" means success
    std::string result;
  };
  const std::string start = "alpha\nbeta\ngamma\n";
  const std::vector<Case> cases = {
      {"second edit needs the first",
       Json::array({{{"old_string", "alpha"}, {"new_string", "delta"}},
                    {{"old_string", "delta\nbeta"}, {"new_string", "epsilon"}}}),
       "", "epsilon\ngamma\n"},
      {"third edit fails: nothing written",
       Json::array({{{"old_string", "alpha"}, {"new_string", "A"}},
                    {{"old_string", "beta"}, {"new_string", "B"}},
                    {{"old_string", "alpha"}, {"new_string", "C"}}}),
       "ERROR: edit #3: old_string not found" + advice, start},
      {"not unique after an earlier edit",
       Json::array({{{"old_string", "beta"}, {"new_string", "gamma"}},
                    {{"old_string", "gamma"}, {"new_string", "x"}}}),
       "ERROR: edit #2: old_string not unique (2 matches)" + advice, start},
      {"edit without new_string", Json::array({{{"old_string", "alpha"}}}),
       "ERROR: edit #1: each edit needs old_string and new_string" + advice, start},
      {"edit not an object", Json::array({"alpha"}),
       "ERROR: edit #1: each edit needs old_string and new_string" + advice, start},
      {"empty list", Json::array(),
       "ERROR: edits must be a non-empty list of {old_string, new_string}" + advice, start},
      {"not a list", Json("alpha"),
       "ERROR: edits must be a non-empty list of {old_string, new_string}" + advice, start},
  };
  // Without the list at all, the call is refused like any call missing a
  // required argument, and the file is not touched.
  write_text(path("multi.txt"), start);
  EXPECT_EQ(multi_edit(dir_, Json{{"path", "multi.txt"}}),
            "ERROR: bad arguments for multi_edit: missing argument 'edits'");
  EXPECT_EQ(read_text(path("multi.txt")), start);
  for (const auto& c : cases) {
    write_text(path("multi.txt"), start);
    const std::string out = multi_edit(dir_, Json{{"path", "multi.txt"}, {"edits", c.edits}});
    const std::string ok = "Edited " + path("multi.txt") + " (" + std::to_string(c.edits.size()) + " edits applied)";
    EXPECT_EQ(out, c.answer.empty() ? ok : c.answer) << c.name;
    EXPECT_EQ(read_text(path("multi.txt")), c.result) << c.name;
  }
  fs::create_directories(path("folder"));
  for (const char* p : {"folder", "absent.txt"}) {
    EXPECT_EQ(multi_edit(dir_, Json{{"path", p}, {"edits", Json::array({{{"old_string", "a"}, {"new_string", "b"}}})}}),
              "ERROR: no such file: " + path(p));
  }
}

// ---------------------------------------------------------------------------
// Previews

TEST_F(FileTools, DiffForWrite) {
  EXPECT_EQ(diff_for_write(dir_, Json{{"path", "sub/new.txt"}, {"content", "a\nb\n"}}).value_or("none"),
            "--- a/sub/new.txt\n+++ b/sub/new.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n");
  EXPECT_FALSE(fs::exists(path("sub/new.txt")));

  write_text(path("w.txt"), "one\ntwo\n");
  EXPECT_EQ(diff_for_write(dir_, Json{{"path", "w.txt"}, {"content", "one\n2\n"}}).value_or("none"),
            "--- a/w.txt\n+++ b/w.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n");
  EXPECT_FALSE(diff_for_write(dir_, Json{{"path", "w.txt"}, {"content", "one\ntwo\n"}}));
  fs::create_directories(path("d"));
  EXPECT_FALSE(diff_for_write(dir_, Json{{"path", "d"}, {"content", "x"}}));
  EXPECT_FALSE(diff_for_write(dir_, Json{{"path", "w.txt"}}));

  // Only the line ends change: the preview still shows a change.
  write_text(path("crlf.txt"), "a\r\nb\r\n");
  const auto d = diff_for_write(dir_, Json{{"path", "crlf.txt"}, {"content", "a\nb\n"}});
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "--- a/crlf.txt\n+++ b/crlf.txt\n@@ -1,2 +1,2 @@\n-a\r\n-b\r\n+a\n+b\n");
}

TEST_F(FileTools, EditPreviewsAreWhatGetsWritten) {
  struct Case {
    const char* name;
    std::string content;
    Json args;  // without path
    bool multi;
  };
  const std::vector<Case> cases = {
      {"plain edit", "1\n2\n3\n4\n5\n6\n7\n8\n", {{"old_string", "5"}, {"new_string", "five"}}, false},
      {"CR LF file", "a\r\nb\r\nc\r\n", {{"old_string", "b"}, {"new_string", "B\nB2"}}, false},
      {"undecodable bytes nearby", "\xFF\nx\n", {{"old_string", "x"}, {"new_string", "y"}}, false},
      {"multi edit",
       "p\nq\nr\n",
       {{"edits", Json::array({{{"old_string", "p"}, {"new_string", "P"}}, {{"old_string", "r\n"}, {"new_string", ""}}})}},
       true},
  };
  for (const auto& c : cases) {
    write_text(path("pv.txt"), c.content);
    Json args = c.args;
    args["path"] = "pv.txt";
    const auto preview = c.multi ? diff_for_multi_edit(dir_, args) : diff_for_edit(dir_, args);
    ASSERT_TRUE(preview) << c.name;
    EXPECT_EQ(read_text(path("pv.txt")), c.content) << c.name << ": a preview never writes";
    const std::string answer = c.multi ? multi_edit(dir_, args) : edit_file(dir_, args);
    ASSERT_EQ(answer.rfind("Edited", 0), 0u) << answer;
    const std::string written = read_text(path("pv.txt"));
    EXPECT_EQ(*preview, unified_diff(decode_text(c.content), decode_text(written), "a/pv.txt", "b/pv.txt"))
        << c.name;

    // The call that writes gives the same preview from its own plan.
    write_text(path("pv.txt"), c.content);
    std::optional<std::string> own;
    const std::string again =
        c.multi ? multi_edit_with_diff(dir_, args, &own) : edit_file_with_diff(dir_, args, &own);
    EXPECT_EQ(again, answer) << c.name;
    EXPECT_EQ(own, preview) << c.name;
    EXPECT_EQ(read_text(path("pv.txt")), written) << c.name;
  }
  // A call that fails gives no preview.
  std::optional<std::string> none = "stale";
  EXPECT_EQ(edit_file_with_diff(dir_, Json{{"path", "pv.txt"}, {"old_string", "nowhere"}, {"new_string", "x"}}, &none)
                .rfind("ERROR", 0),
            0u);
  EXPECT_FALSE(none);
}

// Large files are edited through a small buffer, the bytes around the change
// copied from the file: the same answers, bytes and previews as the edit
// planned in memory, also where an occurrence straddles two pieces of the
// read, next to either end, among runs of equal lines, and for files that
// must be planned in memory (CR line ends, bytes that do not decode).
TEST_F(FileTools, LargeFileEditsAnswerWriteAndPreviewAsSmallOnes) {
  std::string body;
  for (int i = 0; body.size() < (std::size_t{5} << 20); ++i)
    body += i % 7 == 0 ? "same\n" : "line " + std::to_string(i) + " of the file\n";
  const std::size_t piece = std::size_t{1} << 20;
  auto with_at = [&](std::size_t at, const std::string& text) {
    std::string c = body;
    const std::size_t start = c.rfind('\n', at) + 1;
    return c.insert(start, text);
  };
  // text put at exactly that byte, inside a line.
  auto at_byte = [&](std::size_t at, const std::string& text) { return body.substr(0, at) + text + body.substr(at); };
  const std::vector<LargeCase> cases = {
      {"middle", with_at(body.size() / 2, "NEEDLE here\n"), "NEEDLE here", "changed"},
      {"across two pieces", with_at(piece - 2, "xxxxNEEDLEyyyy\n"), "NEEDLE", "N\nE"},
      {"first line", "NEEDLE\n" + body, "NEEDLE\n", ""},
      {"last line, no LF", body + "NEEDLE", "NEEDLE", "done\n"},
      {"among equal lines", with_at(body.size() / 3, "same\nsame\n"), "same\nsame\nsame\nsame\n", "same\n"},
      {"not found", body, "NEEDLE", "x"},
      {"twice, one in each piece", with_at(piece * 3 + 5, "NEEDLE\n") + "NEEDLE\n", "NEEDLE", "x"},
      {"unchanged", with_at(100, "NEEDLE\n"), "NEEDLE", "NEEDLE"},
      {"straddling the first boundary exactly", at_byte(piece - 3, "NEEDLE"), "NEEDLE", "moved"},
      {"an LF of the match on the boundary", at_byte(piece * 2 - 2, "NE\nEDLE"), "NE\nEDLE", "one"},
      {"a character split by the boundary", at_byte(piece * 3 - 1, "\xE2\x82\xAC NEEDLE"), "\xE2\x82\xAC NEEDLE",
       "\xC3\xA9"},
      {"twice, the first straddling a boundary", at_byte(piece - 2, "NEEDLE") + "NEEDLE\n", "NEEDLE", "x"},
      {"after a byte-order mark", "\xEF\xBB\xBF" + with_at(body.size() / 2, "NEEDLE\n"), "NEEDLE", "x"},
      {"the byte-order mark itself", "\xEF\xBB\xBF" + body, "\xEF\xBB\xBFsame\n", "same\n"},
      {"CR line ends", with_at(body.size() / 2, "NEEDLE\r\n"), "NEEDLE", "x\ny"},
      {"undecodable byte", with_at(piece * 2, "\xFF NEEDLE\n"), "NEEDLE", "x"},
  };
  for (const auto& c : cases) expect_as_planned(dir_, c);
}

// The same with CR LF line ends: the text's LFs are CR LF in the file's
// bytes, also where a CR LF is split by a read boundary; lone CRs, bare LFs
// among CR LFs and a CR at the very end are planned in memory.
TEST_F(FileTools, LargeCrLfFileEditsAnswerWriteAndPreviewAsSmallOnes) {
  std::string body;
  for (int i = 0; body.size() < (std::size_t{5} << 20); ++i) body += "line " + std::to_string(i) + " of the file\r\n";
  const std::size_t piece = std::size_t{1} << 20;
  auto with_at = [&](std::size_t at, const std::string& text) {
    std::string c = body;
    return c.insert(c.rfind('\n', at) + 1, text);
  };
  // "NEEDLE\r\n" with its CR the last byte of the first piece, its LF the
  // first of the second.
  const std::size_t line = body.rfind('\n', piece - 200) + 1;
  const std::string split = body.substr(0, line) + std::string(piece - 7 - line, 'x') + "NEEDLE\r\n" + body.substr(line);
  const std::vector<LargeCase> cases = {
      {"middle", with_at(body.size() / 2, "NEEDLE here\r\n"), "NEEDLE here", "changed\nnow"},
      {"over a line end", with_at(body.size() / 3, "NEEDLE here\r\nNEXT\r\n"), "here\nNEXT", "x\ny"},
      {"before a CR LF split by the boundary", split, "NEEDLE", "moved"},
      {"ending in a CR LF split by the boundary", split, "NEEDLE\n", ""},
      {"first line", "NEEDLE\r\n" + body, "NEEDLE\n", ""},
      {"last line, no line end", body + "NEEDLE", "NEEDLE", "done\n"},
      {"twice", with_at(piece * 3, "NEEDLE\r\n") + "NEEDLE\r\n", "NEEDLE\n", "x"},
      {"not found", body, "NEEDLE", "x"},
      {"a bare LF among them", with_at(piece * 2, "NEEDLE\n"), "NEEDLE\nline", "x"},
      {"a lone CR", with_at(piece * 4, "NEEDLE\rx\r\n"), "NEEDLE\nx", "y"},
      {"a CR at the very end", body + "NEEDLE\r", "NEEDLE\n", "x"},
  };
  for (const auto& c : cases) expect_as_planned(dir_, c);
}

TEST_F(FileTools, EditPreviewsAreNoneWhenTheCallWouldFailOrChangeNothing) {
  write_text(path("n.txt"), "x\nx\ny\n");
  const Json e = Json::array({{{"old_string", "y"}, {"new_string", "z"}}, {{"old_string", "q"}, {"new_string", "r"}}});
  EXPECT_FALSE(diff_for_edit(dir_, Json{{"path", "n.txt"}, {"old_string", "x"}, {"new_string", "z"}}));
  EXPECT_FALSE(diff_for_edit(dir_, Json{{"path", "n.txt"}, {"old_string", "y"}, {"new_string", "y"}}));
  EXPECT_FALSE(diff_for_edit(dir_, Json{{"path", "gone.txt"}, {"old_string", "y"}, {"new_string", "z"}}));
  EXPECT_FALSE(diff_for_multi_edit(dir_, Json{{"path", "n.txt"}, {"edits", e}}));
  EXPECT_FALSE(diff_for_multi_edit(
      dir_, Json{{"path", "n.txt"}, {"edits", Json::array({{{"old_string", "y"}, {"new_string", "y"}}})}}));
  EXPECT_EQ(diff_for_edit(dir_, Json{{"path", "n.txt"}, {"old_string", "y"}, {"new_string", "z"}}).value_or(""),
            "--- a/n.txt\n+++ b/n.txt\n@@ -1,3 +1,3 @@\n x\n x\n-y\n+z\n");
}

}  // namespace
}  // namespace kestrove::tools
