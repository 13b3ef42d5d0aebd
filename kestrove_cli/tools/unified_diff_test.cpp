// ctest-label: tools.files
#include "kestrove_cli/tools/unified_diff.hpp"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "kestrove_cli/tools/file_text.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::tools {
namespace {

namespace fs = std::filesystem;
using kestrove::testing::make_dir;
using kestrove::testing::read_text;
using kestrove::testing::write_text;

TEST(UnifiedDiff, HeadersAndRanges) {
  struct Case {
    const char* name;
    std::string old_text, new_text, expected;
  };
  const std::vector<Case> cases = {
      {"new two-line file", "", "a\nb\n", "--- a/f\n+++ b/f\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"new one-line file", "", "a\n", "--- a/f\n+++ b/f\n@@ -0,0 +1 @@\n+a\n"},
      {"file emptied", "a\nb\n", "", "--- a/f\n+++ b/f\n@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"one line changed", "a\n", "b\n", "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n"},
      {"insert after line 5 of 9", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\n5\nX\n6\n7\n8\n9\n",
       "--- a/f\n+++ b/f\n@@ -3,6 +3,7 @@\n 3\n 4\n 5\n+X\n 6\n 7\n 8\n"},
      {"delete at the top", "1\n2\n3\n4\n5\n", "2\n3\n4\n5\n",
       "--- a/f\n+++ b/f\n@@ -1,4 +1,3 @@\n-1\n 2\n 3\n 4\n"},
      {"missing final newline added", "a\nb", "a\nb\n",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
      {"last line without newline kept as context", "a\nb\nc", "A\nb\nc",
       "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n-a\n+A\n b\n c\n\\ No newline at end of file\n"},
      {"two changes seven lines apart make two hunks",
       "x\n1\n2\n3\n4\n5\n6\n7\ny\n", "X\n1\n2\n3\n4\n5\n6\n7\nY\n",
       "--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@\n-x\n+X\n 1\n 2\n 3\n@@ -6,4 +6,4 @@\n 5\n 6\n 7\n-y\n+Y\n"},
      {"two changes six lines apart share a hunk", "x\n1\n2\n3\n4\n5\n6\ny\n",
       "X\n1\n2\n3\n4\n5\n6\nY\n",
       "--- a/f\n+++ b/f\n@@ -1,8 +1,8 @@\n-x\n+X\n 1\n 2\n 3\n 4\n 5\n 6\n-y\n+Y\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unified_diff(c.old_text, c.new_text, "a/f", "b/f"), c.expected) << c.name;
  }
  EXPECT_EQ(unified_diff("same\n", "same\n", "a/f", "b/f"), "");
}

// --- agreement with the real tools -------------------------------------

bool have_program(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string hunks_only(const std::string& diff) {
  // Drop the two file header lines; GNU's name the files and carry dates.
  std::size_t first = diff.find('\n');
  if (first == std::string::npos) return "";
  std::size_t second = diff.find('\n', first + 1);
  return second == std::string::npos ? "" : diff.substr(second + 1);
}

// Text made of lines drawn from a vocabulary, so that repeated lines (blank
// lines, braces) give the diff real choices to make.
struct PairShape {
  int max_lines;   // old text length drawn from 0..max_lines
  int max_edits;   // edit operations drawn from 1..max_edits
  int vocabulary;  // distinct "line N" texts besides the common ones
};

class PairGenerator {
 public:
  PairGenerator(unsigned seed, PairShape shape) : rng_(seed), shape_(shape) {}

  std::pair<std::string, std::string> next() {
    std::vector<std::string> old_lines;
    const int n = pick(0, shape_.max_lines);
    for (int i = 0; i < n; ++i) old_lines.push_back(random_line());
    std::vector<std::string> new_lines = old_lines;
    const int edits = pick(1, shape_.max_edits);
    for (int e = 0; e < edits; ++e) edit(new_lines);
    std::string a = join(old_lines), b = join(new_lines);
    if (!a.empty() && pick(0, 7) == 0) a.pop_back();  // no final newline
    if (!b.empty() && pick(0, 7) == 0) b.pop_back();
    return {a, b};
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string random_line() {
    static const char* common[] = {"", "}", "{", "    return 0;", "end", "#", "  x = 1"};
    if (pick(0, 2) == 0) return common[pick(0, 6)];
    return "line " + std::to_string(pick(0, shape_.vocabulary));
  }

  void edit(std::vector<std::string>& lines) {
    const int size = static_cast<int>(lines.size());
    switch (pick(0, 4)) {
      case 0: {  // insert a block
        const int at = pick(0, size), k = pick(1, 5);
        for (int i = 0; i < k; ++i) lines.insert(lines.begin() + at, random_line());
        break;
      }
      case 1: {  // delete a block
        if (size == 0) return;
        const int at = pick(0, size - 1), k = std::min(pick(1, 5), size - at);
        lines.erase(lines.begin() + at, lines.begin() + at + k);
        break;
      }
      case 2: {  // replace a block
        if (size == 0) return;
        const int at = pick(0, size - 1), k = std::min(pick(1, 4), size - at);
        for (int i = 0; i < k; ++i) lines[static_cast<std::size_t>(at + i)] = random_line();
        break;
      }
      case 3: {  // move a block
        if (size < 2) return;
        const int at = pick(0, size - 1), k = std::min(pick(1, 4), size - at);
        std::vector<std::string> block(lines.begin() + at, lines.begin() + at + k);
        lines.erase(lines.begin() + at, lines.begin() + at + k);
        const int to = pick(0, static_cast<int>(lines.size()));
        lines.insert(lines.begin() + to, block.begin(), block.end());
        break;
      }
      default: {  // duplicate a block
        if (size == 0) return;
        const int at = pick(0, size - 1), k = std::min(pick(1, 4), size - at);
        std::vector<std::string> block(lines.begin() + at, lines.begin() + at + k);
        lines.insert(lines.begin() + pick(0, size), block.begin(), block.end());
        break;
      }
    }
  }

  static std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }

  std::mt19937 rng_;
  PairShape shape_;
};

TEST(UnifiedDiff, AgreesWithGnuDiffAndRoundTripsThroughPatch) {
  if (!have_program("diff") || !have_program("patch")) GTEST_SKIP() << "diff or patch missing";
  struct Batch {
    const char* name;
    PairShape shape;
    int pairs;
  };
  const std::vector<Batch> batches = {
      {"small files", {40, 4, 60}, 300},
      {"long files, few distinct lines", {400, 12, 8}, 80},
      {"large files, many edits", {12000, 3000, 3000}, 4},
  };
  unsigned seed = 20240611;
  for (const auto& batch : batches) {
    SCOPED_TRACE(batch.name);
    const fs::path dir = make_dir(std::string("pairs") + std::to_string(seed));
    PairGenerator gen(seed++, batch.shape);
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> ours;
    while (static_cast<int>(pairs.size()) < batch.pairs) {
      auto pair = gen.next();
      if (pair.first == pair.second) continue;
      const std::string i = std::to_string(pairs.size());
      write_text(dir / ("old" + i), pair.first);
      write_text(dir / ("new" + i), pair.second);
      ours.push_back(unified_diff(pair.first, pair.second, "a/old", "b/old"));
      ASSERT_FALSE(ours.back().empty());
      write_text(dir / ("ours" + i), ours.back());
      pairs.push_back(std::move(pair));
    }
    // One shell for the whole batch: GNU's diff of every pair, and our diff
    // applied by patch.
    const std::string script =
        "cd '" + dir.string() + "' && i=0; while [ $i -lt " + std::to_string(pairs.size()) +
        " ]; do diff -u old$i new$i > gnu$i; "
        "patch --quiet --fuzz=0 -o out$i old$i ours$i >/dev/null 2>&1; echo $? > rc$i; "
        "i=$((i+1)); done";
    ASSERT_EQ(std::system(script.c_str()), 0);

    int mismatches = 0;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      const std::string i = std::to_string(k);
      const std::string gnu = read_text(dir / ("gnu" + i));
      if (hunks_only(ours[k]) != hunks_only(gnu) && ++mismatches <= 3) {
        ADD_FAILURE() << "pair " << k << " differs from diff -u\n--- old ---\n"
                      << pairs[k].first << "\n--- new ---\n" << pairs[k].second
                      << "\n--- ours ---\n" << ours[k] << "\n--- gnu ---\n" << gnu;
      }
      EXPECT_EQ(read_text(dir / ("rc" + i)), "0\n") << "patch refused pair " << k;
      EXPECT_EQ(read_text(dir / ("out" + i)), pairs[k].second) << "pair " << k;
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(UnifiedDiff, LargeReorderStaysFastAndCorrect) {
  // Every line has a partner but the order is reversed, so the edit script is
  // long: the cost cap must keep this from going quadratic, and the result
  // must still turn the old text into the new one.
  std::vector<std::string> lines;
  for (int i = 0; i < 30000; ++i) lines.push_back("row " + std::to_string(i) + "\n");
  std::string a, b;
  for (const auto& l : lines) a += l;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) b += *it;
  const auto old_lines = split_lf_lines(a), new_lines = split_lf_lines(b);
  const auto changes = diff_lines(old_lines, new_lines);
  std::string rebuilt;
  std::size_t p0 = 0;
  for (const auto& c : changes) {
    for (; p0 < c.old_start; ++p0) rebuilt.append(old_lines[p0]);
    for (std::size_t k = 0; k < c.inserted; ++k) rebuilt.append(new_lines[c.new_start + k]);
    p0 += c.deleted;
  }
  for (; p0 < old_lines.size(); ++p0) rebuilt.append(old_lines[p0]);
  EXPECT_EQ(rebuilt, b);

  // Past the cap the script is no longer minimal; it is still GNU's choice.
  if (!have_program("diff")) return;
  const fs::path dir = make_dir("reorder");
  write_text(dir / "a", a);
  write_text(dir / "b", b);
  ASSERT_NE(std::system(("cd '" + dir.string() + "' && diff -u a b > gnu").c_str()), -1);
  EXPECT_TRUE(hunks_only(unified_diff(a, b, "a", "b")) == hunks_only(read_text(dir / "gnu")));
}

// The diff made from the lines around an edit is the diff of the whole texts,
// byte for byte: also where the change sits in a run of equal lines (the
// whole diff slides it far from the edit), next to either end of the file,
// or touches line ends and undecodable bytes.
TEST(UnifiedDiff, EditDiffIsTheWholeTextsDiff) {
  std::mt19937 rng(11);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::vector<std::string> lines = {"a\n", "a\n", "a\n", "b\n", "c\r\n", "d\r", "\xFF\n", "\n", "e"};
  const std::vector<std::string> inserts = {"a\n", "x", "\n", "\r", "b\na\n", "\xC3", "", "a\na\na\na\n"};
  for (int round = 0; round < 4000; ++round) {
    std::string raw;
    // Long runs of one line half of the time: changes slide along them.
    const bool runs = pick(0, 1) == 0;
    for (int i = pick(0, 120); i > 0; --i)
      raw += lines[static_cast<std::size_t>(runs && pick(0, 5) > 0 ? 0 : pick(0, 8))];
    RawEdit edit;
    edit.begin = static_cast<std::size_t>(pick(0, static_cast<int>(raw.size())));
    edit.end = std::min(raw.size(), edit.begin + static_cast<std::size_t>(pick(0, 12)));
    for (int i = pick(0, 3); i > 0; --i) edit.bytes += inserts[static_cast<std::size_t>(pick(0, 7))];
    const std::string edited = apply_edit(raw, edit);
    for (const bool lossy : {false, true}) {
      const std::string whole =
          lossy ? unified_diff(common::lossy_utf8(raw), common::lossy_utf8(edited), "a/f", "b/f")
                : unified_diff(decode_text(raw), decode_text(edited), "a/f", "b/f");
      ASSERT_EQ(edit_diff(raw, edit, "a/f", "b/f", lossy), whole) << "round " << round << " lossy " << lossy;
    }
  }
}

}  // namespace
}  // namespace kestrove::tools
