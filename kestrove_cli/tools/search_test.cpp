// ctest-label: tools.files
#include "kestrove_cli/tools/search.hpp"

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "common/regex.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tools {
namespace {

namespace fs = std::filesystem;
using common::Json;
using kestrove::testing::make_dir;
using kestrove::testing::write_text;

const std::string kEllipsis = "\xE2\x80\xA6";

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) (out += '\n') += l;
  return out;
}

class Search : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_dir("proj").string(); }
  void put(const std::string& rel, const std::string& text = "") { write_text(dir_ + "/" + rel, text); }
  std::string dir_;
};

// ---------------------------------------------------------------------------
// glob

TEST_F(Search, GlobMatchesPathOrName) {
  for (const char* f : {"README.md", "docs/a.md", "docs/deep/b.md", "a.py", "src/a.py", "src/x/b.py",
                        "node_modules/x.md", "src/node_modules/y.py", ".git/c.md", "build/d.md",
                        "docs/__pycache__/e.py", ".venv/f.py", "it's.txt"})
    put(f);
  fs::create_directory_symlink(dir_ + "/docs", dir_ + "/docs_link");
  fs::create_symlink(dir_ + "/a.py", dir_ + "/file_link.py");

  struct Case {
    std::string pattern;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"*.md", {"README.md", "docs/a.md", "docs/deep/b.md"}},
      {"**/*.py", {"src/a.py", "src/x/b.py"}},
      {"*.py", {"a.py", "file_link.py", "src/a.py", "src/x/b.py"}},
      {"src/*.py", {"src/a.py", "src/x/b.py"}},
      {"[ab].py", {"a.py", "src/a.py", "src/x/b.py"}},
      {"[!a].py", {"src/x/b.py"}},
      {"?.py", {"a.py", "src/a.py", "src/x/b.py"}},
      {"docs/*", {"docs/a.md", "docs/deep/b.md"}},
      {"*.MD", {}},
  };
  for (const auto& c : cases) {
    const std::string out = glob(dir_, Json{{"pattern", c.pattern}});
    if (c.files.empty()) {
      EXPECT_EQ(out, "No files match '" + c.pattern + "' under " + dir_) << c.pattern;
    } else {
      EXPECT_EQ(out, std::to_string(c.files.size()) + " match(es) for '" + c.pattern + "':" + joined(c.files))
          << c.pattern;
    }
  }
  EXPECT_EQ(glob(dir_, Json{{"pattern", "it's*"}}), "1 match(es) for \"it's*\":\nit's.txt");
}

TEST_F(Search, GlobCapsAndStartFolders) {
  for (int i = 0; i < 450; ++i) put("many/f" + std::to_string(1000 + i) + ".txt");
  const std::string out = glob(dir_, Json{{"pattern", "*.txt"}});
  EXPECT_EQ(out.rfind("400 match(es) for '*.txt':\nmany/f", 0), 0u);
  const std::string cap = "\n" + kEllipsis + " [capped at 400]";
  EXPECT_EQ(out.substr(out.size() - cap.size()), cap);

  // The folder a walk starts in is never skipped, whatever its name.
  put("build/x.c");
  EXPECT_EQ(glob(dir_ + "/build", Json{{"pattern", "*.c"}}), "1 match(es) for '*.c':\nx.c");
  EXPECT_EQ(glob(dir_ + "/absent", Json{{"pattern", "*"}}), "ERROR: no such directory: " + dir_ + "/absent");
  EXPECT_EQ(glob(dir_, Json::object()), "ERROR: bad arguments for glob: missing argument 'pattern'");
}

TEST(QuotedLiteral, EscapesLikeALiteral) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"*.py", "'*.py'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\there\n", "'tab\\there\\n'"},
      {"\x01", "'\\x01'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
      {"nbsp\xC2\xA0", "'nbsp\\xa0'"},
      {"ls\xE2\x80\xA8", "'ls\\u2028'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_literal(c.text), c.expected) << c.text;
}

// ---------------------------------------------------------------------------
// grep

TEST_F(Search, GrepWalksAndNamesHits) {
  put("a.txt", "foo bar   \nno\nfoo\n");
  put("bin.dat", std::string("foo\0foo\n", 8));
  put("sub/b.txt", "xfoo\n");
  put("node_modules/c.txt", "foo\n");
  put("sub/.git/d.txt", "foo\n");
  EXPECT_EQ(grep(dir_, Json{{"pattern", "foo"}}),
            "3 match(es) for 'foo':\na.txt:1: foo bar\na.txt:3: foo\nsub/b.txt:1: xfoo");
  EXPECT_EQ(grep(dir_, Json{{"pattern", "foo"}, {"path", "sub/b.txt"}}), "1 match(es) for 'foo':\nb.txt:1: xfoo");
  // A skipped folder can still be searched when asked for by name.
  EXPECT_EQ(grep(dir_, Json{{"pattern", "foo"}, {"path", "node_modules"}}), "1 match(es) for 'foo':\nc.txt:1: foo");
  EXPECT_EQ(grep(dir_, Json{{"pattern", "zzz"}}), "No matches for 'zzz' under " + dir_);
  EXPECT_EQ(grep(dir_, Json{{"pattern", "zzz"}, {"path", "sub"}}), "No matches for 'zzz' under " + dir_ + "/sub");
  EXPECT_EQ(grep(dir_, Json{{"pattern", "foo"}, {"path", "bin.dat"}}), "No matches for 'foo' under " + dir_ + "/bin.dat");
}

TEST_F(Search, GrepRefusals) {
  put("sub/a.txt", "foo\n");
  const std::string invalid = grep(dir_, Json{{"pattern", "foo("}});
  EXPECT_EQ(invalid.rfind("ERROR: invalid regex 'foo(': ", 0), 0u) << invalid;
  EXPECT_GT(invalid.size(), std::string("ERROR: invalid regex 'foo(': ").size());
  // A path that names nothing is an error; the parent is never searched.
  EXPECT_EQ(grep(dir_, Json{{"pattern", "foo"}, {"path", "sub/missing.txt"}}),
            "ERROR: no such file or directory: " + dir_ + "/sub/missing.txt");
  EXPECT_EQ(grep(dir_, Json{{"pattern", "foo"}, {"path", "gone/deeper"}}),
            "ERROR: no such file or directory: " + dir_ + "/gone/deeper");
  EXPECT_EQ(grep(dir_, Json{{"pattern", "foo"}, {"path", "."}, {"glob", "*"}}),
            "ERROR: bad arguments for grep: unexpected argument 'glob'");
}

TEST_F(Search, GrepLines) {
  struct Case {
    const char* name;
    std::string content, pattern;
    std::vector<std::string> hits;
  };
  const std::string long_line(400, 'x');
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\xC3\xA9";
  const std::vector<Case> cases = {
      {"CR LF lines", "a\r\nfoo\r\n", "foo$", {"f:2: foo"}},
      {"lone CR lines", "a\rfoo\rb", "^foo$", {"f:2: foo"}},
      {"trailing white space dropped", "foo \t\xC2\xA0\n", "foo", {"f:1: foo"}},
      {"cut to 300 characters", long_line + "\n", "x", {"f:1: " + long_line.substr(0, 300)}},
      {"cut counts characters", wide + "\n", "\xC3\xA9", {"f:1: " + wide.substr(0, 600)}},
      {"undecodable bytes dropped", "fo\xFFo\n", "foo", {"f:1: foo"}},
      {"the line end is searched too", "a\nb", "\\n", {"f:1: a"}},
      {"empty lines", "a\n\nb\n", "^$", {"f:2: "}},
      {"a search, not a whole-line match", "abc\n", "b", {"f:1: abc"}},
      {"look-ahead", "ab\nac\n", "a(?=c)", {"f:2: ac"}},
      {"inline option", "FOO\nfoo\n", "(?i)foo", {"f:1: FOO", "f:2: foo"}},
      {"negated set does not reach the next line", "a\nb\n", "a[^x]b", {}},
      {"white space class stays in its line", "a \n b\n", "a\\s+b", {}},
      {"empty pattern matches every line", "x\ny", "", {"f:1: x", "f:2: y"}},
      {"no line after the last line end", "x\n", "^", {"f:1: x"}},
  };
  for (const auto& c : cases) {
    put("f", c.content);
    const std::string out = grep(dir_, Json{{"pattern", c.pattern}, {"path", "f"}});
    if (c.hits.empty()) {
      EXPECT_EQ(out, "No matches for '" + c.pattern + "' under " + dir_ + "/f") << c.name;
    } else {
      EXPECT_EQ(out, std::to_string(c.hits.size()) + " match(es) for '" + c.pattern + "':" + joined(c.hits))
          << c.name;
    }
  }
}

// What grep must find: every line (with its LF) in which the pattern is found.
std::vector<std::string> naive_hits(const std::string& text, const std::string& pattern, const std::string& rel) {
  std::vector<std::string> hits;
  auto re = common::Regex::compile(pattern);
  if (!re) return hits;
  std::size_t pos = 0, line = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t next = nl == std::string::npos ? text.size() : nl + 1;
    ++line;
    if (re->search(std::string_view(text).substr(pos, next - pos))) {
      std::string shown = text.substr(pos, (nl == std::string::npos ? text.size() : nl) - pos);
      while (!shown.empty() && (shown.back() == ' ' || shown.back() == '\t')) shown.pop_back();
      hits.push_back(rel + ":" + std::to_string(line) + ": " + shown);
    }
    pos = next;
  }
  return hits;
}

// The whole-text search used for simple patterns must find exactly the lines
// a line-by-line search finds.
TEST_F(Search, GrepFindsWhatALineByLineSearchFinds) {
  const std::vector<std::string> patterns = {
      "ab",  "a.b", "^a",     "b$",    "^$",     "\\bab\\b", "a|^b", "[ab]+$", "a*",   "^",    "$",
      "\\w+ \\w+", "(a)\\1", "b{2}", "[]a]",  "\\d",  "a\\s", "[^a]$", "(?m)b$", "\\Aa", "b\\z", "a\\Z",
      // Leading option settings are taken as compile options of the whole-text form.
      "(?i)ab", "(?i)^A", "(?im)B$", "(?mi)a|^B", "(?i)(?m)b$", "(?i)", "(?i)a\\s", "(?i)a(?-i)B",
      // Plain text, found without the pattern engine: caseless only for
      // ASCII, where k and s also match the Kelvin sign and the long s.
      "a b", "bB", "(?i)bb", "(?i)B1", "(?i)1 a", "(?i)k", "(?i)Sk", "(?im)as", "sk", "\xC3\xA9" "b", "(?i)\xC3\xA9",
      "(?i)\xE2\x84\xAA",
      // Longer plain text, k and s inside and at either end of it, and
      // alternations of plain texts.
      "(?i)aKb", "(?i)kab", "(?i)bas", "(?i)a sk", "(?i)ks", "(?i)bb a", "ab b", "(?i)ab|ks", "a|k|1",
      "(?i)sa|b1|kk", "bB|Sk|aa", "(?i)k|\xC3\xA9",
      // Patterns holding text every match must hold, found first; classes
      // that pure-ASCII text is searched with without Unicode properties.
      "\\b[a-z]+ab\\b", "[[:upper:]]{1,}bB", "(?i)\\w+Sk", "a+bb", "[ab]ab?b", "\\d{2}a b", "x?ab",
      "(a|b)ab", "a{1,2}b1", "ab+a", "[]a]ab", "[[:upper:]]+", "\\w\\b", "(?i)[^a]+ks", "\\sab"};
  const std::vector<std::string> pieces = {"a",  "b", "ab", " ",  "\n", "\n",         "1",         "\t", "aa",
                                           "bb", "A", "bB", "k", "S",  "\xE2\x84\xAA", "\xC5\xBF", "\xC3\xA9", "\xC3\x89",
                                           "Ka", "ba", "bs"};
  std::mt19937 rng(11);
  for (int round = 0; round < 150; ++round) {
    std::string text;
    const int n = std::uniform_int_distribution<int>(0, 80)(rng);
    for (int i = 0; i < n; ++i)
      text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    put("t.txt", text);
    for (const auto& p : patterns) {
      auto hits = naive_hits(text, p, "t.txt");
      if (hits.size() > MAX_GREP_MATCHES) hits.resize(MAX_GREP_MATCHES);
      const std::string expected = hits.empty() ? "No matches for '" + p + "' under " + dir_ + "/t.txt"
                                                : std::to_string(hits.size()) + " match(es) for '" + p + "':" + joined(hits);
      ASSERT_EQ(grep(dir_, Json{{"pattern", p}, {"path", "t.txt"}}), expected)
          << "pattern " << p << " on " << Json(text).dump();
    }
  }
}

// The lines rg finds (as "path:line", sorted) for pattern in dir; nullopt
// when rg cannot be run.
std::optional<std::vector<std::string>> rg_lines(const std::string& dir, const std::string& pattern) {
  const std::string cmd = "cd '" + dir + "' && rg --no-config --no-ignore --hidden --no-heading --with-filename -n -e '" +
                          pattern + "' . 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) out.append(chunk, n);
  const int status = ::pclose(f);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < out.size();) {
    std::size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string l = out.substr(pos, nl - pos);
    if (l.starts_with("./")) l.erase(0, 2);
    const std::size_t c1 = l.find(':'), c2 = c1 == std::string::npos ? c1 : l.find(':', c1 + 1);
    if (c2 != std::string::npos) lines.push_back(l.substr(0, c2));
    pos = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The same lines as rg for plain and caseless text, alternations of them,
// k and s against the Kelvin sign and the long s, in small files and across
// the pieces of a large one with non-ASCII text throughout.
TEST_F(Search, GrepFindsTheLinesRgFinds) {
  if (std::system("rg --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "rg is not installed";
  put("a.txt",
      "Socket_Stream here\n\xC5\xBF" "ocket_\xC5\xBF" "tream\n\xE2\x84\xAA" "elvin and KELVIN\n"
      "caf\xC3\xA9 STREAM_K \xCE\xB1\xCE\xB2\n" "ask|ks and sk\n" "nothing\n");
  put("sub/b.txt", "stream_\xE2\x84\xAA\r\nStream_k\r\nsocket\n");
  std::string big;
  for (int i = 0; big.size() < 300 * 1024; ++i) {
    if (i % 97 == 0) big += "  // na\xC3\xAFve \xE2\x84\xAA \xC5\xBF line " + std::to_string(i) + "\n";
    if (i % 1111 == 0) big += "x = socket_\xC5\xBF" "tream(kelvin);\n";
    if (i % 1717 == 0) big += "x = SOCKET_STREAM(\xE2\x84\xAA" "ELVIN);\n";
    big += "int value = parse(token, buffer) + " + std::to_string(i) + ";\n";
  }
  put("big.txt", big);
  const std::vector<std::string> patterns = {
      "(?i)socket_stream", "(?i)kelvin", "(?i)STREAM_K", "socket|Stream", "(?i)sk|ks", "(?i)caf\xC3\xA9",
      "(?i)\xC5\xBF" "tream", "(?i)k ", "(?i)line 1\\d", "(?i)tream|ask|elvin and|na\xC3\xAFve \xE2\x84\xAA",
      "\\b[a-z_]+_stream\\b", "(?i)[a-z]+_stream", "[[:upper:]]{3,}_K", "\\w+_k\\b", "[[:upper:]]{5,}",
      "\\w+\\(\\w+\\)"};
  for (const auto& p : patterns) {
    const auto want = rg_lines(dir_, p);
    ASSERT_TRUE(want) << p;
    ASSERT_LT(want->size(), MAX_GREP_MATCHES) << p;  // every hit is shown
    const std::string out = grep(dir_, Json{{"pattern", p}});
    std::vector<std::string> got;
    std::size_t pos = out.find('\n');
    while (pos != std::string::npos) {
      const std::size_t nl = out.find('\n', pos + 1);
      const std::string l = out.substr(pos + 1, nl == std::string::npos ? std::string::npos : nl - pos - 1);
      const std::size_t c1 = l.find(':'), c2 = c1 == std::string::npos ? c1 : l.find(':', c1 + 1);
      if (c2 != std::string::npos) got.push_back(l.substr(0, c2));
      pos = nl;
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, *want) << p;
  }
}

// Files larger than a read are searched a piece of whole lines at a time:
// the hits, their line numbers and the refusal of binary files must be those
// of a search of the whole text.
TEST_F(Search, GrepLargeFilesAsIfWhole) {
  std::mt19937 rng(5);
  std::string text;
  std::vector<std::string> expected;
  std::size_t line = 1;
  while (text.size() < 1300 * 1024) {
    const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
    std::string l;
    if (kind == 0) {
      l = "x needle \xC3\xA9 y";
      expected.push_back("big.txt:" + std::to_string(line) + ": " + l);
    } else if (kind == 1) {
      l = std::string(std::uniform_int_distribution<int>(1000, 200000)(rng), 'z');  // long lines cross pieces
    } else {
      l = "plain words and more words " + std::to_string(line);
    }
    text += l;
    text += kind == 2 ? "\r\n" : "\n";  // CR LF ends may be split between pieces
    ++line;
  }
  text += "last needle";
  expected.push_back("big.txt:" + std::to_string(line) + ": last needle");
  put("big.txt", text);
  std::vector<std::string> capped = expected;
  if (capped.size() > MAX_GREP_MATCHES) capped.resize(MAX_GREP_MATCHES);
  std::string want = std::to_string(capped.size()) + " match(es) for 'needle':" + joined(capped);
  if (expected.size() >= MAX_GREP_MATCHES)
    want += "\n\xE2\x80\xA6 [capped at " + std::to_string(MAX_GREP_MATCHES) + " matches]";
  for (const std::string p : {"needle", "ne+dle"}) {
    std::string w = want;
    w.replace(w.find("'needle'"), 8, "'" + p + "'");
    EXPECT_EQ(grep(dir_, Json{{"pattern", p}, {"path", "big.txt"}}), w);
  }
  // A NUL byte near the end makes the whole file binary.
  put("big.txt", text + std::string(1, '\0'));
  EXPECT_EQ(grep(dir_, Json{{"pattern", "needle"}, {"path", "big.txt"}}),
            "No matches for 'needle' under " + dir_ + "/big.txt");
}

// Large trees are searched by several threads; hits still come in walk order
// and stop at the cap.
TEST_F(Search, GrepKeepsWalkOrderAndCaps) {
  for (int d = 0; d < 12; ++d)
    for (int f = 0; f < 10; ++f)
      put("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
          "needle one\nhay\nneedle two\n" + std::string(static_cast<std::size_t>(f) * 500, 'h') + "\nneedle three\n");
  put("d3/quiet.txt", "nothing here\n");
  std::vector<std::string> expected;
  walk_files(dir_, [&](const std::string& rel, std::string_view) {
    std::string text = kestrove::testing::read_text(dir_ + "/" + rel);
    for (auto& h : naive_hits(text, "needle", rel)) expected.push_back(std::move(h));
    return true;
  });
  ASSERT_GT(expected.size(), MAX_GREP_MATCHES);
  expected.resize(MAX_GREP_MATCHES);
  EXPECT_EQ(grep(dir_, Json{{"pattern", "needle"}}),
            "200 match(es) for 'needle':" + joined(expected) + "\n" + kEllipsis + " [capped at 200 matches]");
}

TEST_F(Search, WalkOrderAndPipes) {
  put("top1.txt");
  put("sub/inner.txt");
  put("sub/deeper/z.txt");
  put("top2.txt");
  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  std::vector<std::string> seen;
  walk_files(dir_, [&](const std::string& rel, std::string_view) {
    seen.push_back(rel);
    return true;
  });
  // A folder's files come before anything below it.
  ASSERT_EQ(seen.size(), 5u);
  const auto at = [&](const std::string& r) { return std::find(seen.begin(), seen.end(), r) - seen.begin(); };
  EXPECT_LT(at("top1.txt"), at("sub/inner.txt"));
  EXPECT_LT(at("top2.txt"), at("sub/inner.txt"));
  EXPECT_LT(at("pipe"), at("sub/inner.txt"));
  EXPECT_LT(at("sub/inner.txt"), at("sub/deeper/z.txt"));
  // The pipe is listed but never read (that would block).
  EXPECT_EQ(grep(dir_, Json{{"pattern", "x"}}), "No matches for 'x' under " + dir_);
  EXPECT_EQ(grep(dir_, Json{{"pattern", "x"}, {"path", "pipe"}}), "No matches for 'x' under " + dir_ + "/pipe");
}


// The files under root in the order of a plain depth-first walk, one folder
// at a time: a folder's files in listing order, then its subfolders.
std::vector<std::string> plain_walk(const std::string& root) {
  std::vector<std::string> files;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    std::vector<std::string> subdirs;
    for (const auto& e : fs::directory_iterator(root + "/" + rel)) {
      const std::string name = e.path().filename().string();
      if (e.is_directory()) {
        if (std::find(SKIPPED_FOLDERS.begin(), SKIPPED_FOLDERS.end(), name) == SKIPPED_FOLDERS.end())
          subdirs.push_back(name);
      } else {
        files.push_back(rel + name);
      }
    }
    for (const auto& d : subdirs) walk(rel + d + "/");
  };
  walk("");
  return files;
}

// A tree of many folders is listed ahead by helper threads; the visits still
// come in the order of a plain depth-first walk, and stopping early works.
TEST_F(Search, LargeTreeWalkKeepsOrder) {
  for (int a = 0; a < 8; ++a)
    for (int b = 0; b < 8; ++b) {
      const std::string d = "p" + std::to_string(a) + "/q" + std::to_string(b);
      for (int f = 0; f < 3; ++f) put(d + "/f" + std::to_string(f) + (f == 1 ? ".md" : ".txt"), "x\n");
      if (b % 3 == 0) put(d + "/build/skipped.md");
    }
  put("top.md");
  const std::vector<std::string> expected = plain_walk(dir_);
  ASSERT_EQ(expected.size(), 8u * 8u * 3u + 1u);

  std::vector<std::string> seen;
  walk_files(dir_, [&](const std::string& rel, std::string_view name) {
    EXPECT_EQ(rel.substr(rel.size() - name.size()), name);
    seen.push_back(rel);
    return true;
  });
  EXPECT_EQ(seen, expected);

  std::vector<std::string> md;
  for (const auto& e : expected)
    if (e.ends_with(".md")) md.push_back(e);
  seen.clear();
  walk_files_matching(dir_, [](const std::string&, std::string_view name) { return name.ends_with(".md"); },
                      [&](const std::string& rel, std::string_view) {
                        seen.push_back(rel);
                        return true;
                      });
  EXPECT_EQ(seen, md);

  seen.clear();
  walk_files(dir_, [&](const std::string& rel, std::string_view) {
    seen.push_back(rel);
    return seen.size() < 100;
  });
  EXPECT_EQ(seen, std::vector<std::string>(expected.begin(), expected.begin() + 100));

  std::vector<std::string> sorted_md = md;
  std::sort(sorted_md.begin(), sorted_md.end());
  EXPECT_EQ(glob(dir_, Json{{"pattern", "*.md"}}),
            std::to_string(md.size()) + " match(es) for '*.md':" + joined(sorted_md));
}

// A tree larger than what the walk lists ahead and what grep hands out to
// its helpers before collecting: the walk pauses its helpers and the search
// waits for its oldest files, and neither loses, repeats or reorders
// anything. A large file in the middle holds the collection up while the
// helpers go on past it.
TEST_F(Search, TreesLargerThanTheSearchHoldsAtOnce) {
  std::vector<std::string> hits;
  int n = 0;
  for (int a = 0; a < 45; ++a)
    for (int b = 0; b < 10; ++b)
      for (int f = 0; f < 40; ++f, ++n) {
        const std::string rel = "a" + std::to_string(a) + "/b" + std::to_string(b) + "/f" + std::to_string(f) + ".txt";
        if (n % 97 == 0) {
          put(rel, "x\nneedle " + std::to_string(n) + "\n");
          hits.push_back(rel + ":2: needle " + std::to_string(n));
        } else {
          put(rel, "x\n");
        }
      }
  std::string big;
  while (big.size() < 3 * 1024 * 1024) big += "words and more words in a large file\n";
  put("a20/b5/big.txt", big + "needle in the large file\n");
  put("a20/b5/zz.txt", "needle after the large file\n");

  const std::vector<std::string> expected_walk = plain_walk(dir_);
  ASSERT_EQ(expected_walk.size(), 18002u);
  std::vector<std::string> seen;
  walk_files(dir_, [&](const std::string& rel, std::string_view) {
    seen.push_back(rel);
    return true;
  });
  EXPECT_EQ(seen, expected_walk);

  // The hits in walk order (the large file's among them), all of them: there
  // are fewer than the cap, so the whole tree is searched.
  std::vector<std::string> expected;
  for (const auto& rel : expected_walk) {
    if (rel == "a20/b5/big.txt") expected.push_back(rel + ":" + std::to_string(big.size() / 37 + 1) + ": needle in the large file");
    if (rel == "a20/b5/zz.txt") expected.push_back(rel + ":1: needle after the large file");
    for (const auto& h : hits)
      if (h.starts_with(rel + ":")) expected.push_back(h);
  }
  ASSERT_EQ(expected.size(), hits.size() + 2);
  ASSERT_LT(expected.size(), MAX_GREP_MATCHES);
  EXPECT_EQ(grep(dir_, Json{{"pattern", "needle"}}),
            std::to_string(expected.size()) + " match(es) for 'needle':" + joined(expected));
  EXPECT_EQ(grep(dir_, Json{{"pattern", "(?i)NEEDLE"}}),
            std::to_string(expected.size()) + " match(es) for '(?i)NEEDLE':" + joined(expected));
}

// Helpers follow the cores the caller may run on, not the machine's: a
// thread confined to one core searches alone, to two cores with two helpers,
// and each finds the same hits in the same order as an unconfined search.
TEST_F(Search, HelpersFollowTheCallersCores) {
  std::vector<std::string> expected;
  for (int a = 0; a < 30; ++a)
    for (int f = 0; f < 5; ++f) {
      const std::string rel = "d" + std::to_string(a) + "/f" + std::to_string(f) + ".txt";
      put(rel, "x\nNeedle " + rel + "\n");
    }
  const std::string unconfined = grep(dir_, Json{{"pattern", "(?i)needle"}});
  ASSERT_TRUE(unconfined.starts_with("150 match(es)")) << unconfined;

  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cores.push_back(c);
  const unsigned all_count = static_cast<unsigned>(cores.size());
  EXPECT_EQ(search_helper_count(), all_count < 2 ? 0u : std::min(all_count, 8u));

  for (const std::size_t keep : {std::size_t{1}, std::size_t{2}}) {
    if (cores.size() < keep) continue;
    unsigned helpers = 99;
    std::string found;
    // A thread of its own, so that the test's other threads keep their cores.
    std::thread confined([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < keep; ++i) CPU_SET(cores[i], &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) return;
      helpers = search_helper_count();
      found = grep(dir_, Json{{"pattern", "(?i)needle"}});
    });
    confined.join();
    EXPECT_EQ(helpers, keep == 1 ? 0u : 2u) << keep << " core(s)";
    EXPECT_EQ(found, unconfined) << keep << " core(s)";
  }
}

}  // namespace
}  // namespace kestrove::tools
