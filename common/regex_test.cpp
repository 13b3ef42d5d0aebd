#include "common/regex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kestrove::common {
namespace {

Regex make(const std::string& pattern, RegexOptions options = {}) {
  std::string error;
  auto re = Regex::compile(pattern, options, &error);
  EXPECT_TRUE(re.has_value()) << pattern << ": " << error;
  if (!re) return std::move(*Regex::compile("(?!)"));
  return std::move(*re);
}

TEST(Regex, SearchAndFullMatch) {
  struct Case {
    const char* pattern;
    RegexOptions options;
    const char* subject;
    bool search, full;
  };
  RegexOptions caseless, multiline, dotall;
  caseless.caseless = true;
  multiline.multiline = true;
  dotall.dotall = true;
  const Case cases[] = {
      {"b+", {}, "abbbc", true, false},
      {"a.c", {}, "abc", true, true},
      {"ABC", {}, "abc", false, false},
      {"ABC", caseless, "abc", true, true},
      {"^b$", {}, "a\nb\nc", false, false},
      {"^b$", multiline, "a\nb\nc", true, false},
      {"a.b", {}, "a\nb", false, false},
      {"a.b", dotall, "a\nb", true, true},
      {"\\w+", {}, "héllo", true, true},          // UCP: é is a word character
      {"^.$", {}, "日", true, true},              // one code point
      {"\\d", {}, "٣", true, true},              // Arabic-Indic digit under UCP
      {"ÉTÉ", caseless, "été", true, true},      // Unicode case folding
      {"", {}, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = make(c.pattern, c.options);
    EXPECT_EQ(re.search(c.subject), c.search) << c.subject;
    EXPECT_EQ(re.full_match(c.subject), c.full) << c.subject;
    EXPECT_FALSE(re.hit_limit());
  }
}

TEST(Regex, FindGivesByteOffsetsAndGroups) {
  auto re = make("(\\w+)@(\\w+)?(x)?");
  auto m = re.find("mail: ab@cd end");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->begin, 6u);
  EXPECT_EQ(m->end, 11u);
  ASSERT_EQ(m->groups.size(), 3u);
  EXPECT_EQ(m->groups[0], std::make_pair(std::size_t{6}, std::size_t{8}));
  EXPECT_EQ(m->groups[1], std::make_pair(std::size_t{9}, std::size_t{11}));
  EXPECT_EQ(m->groups[2].first, std::string_view::npos);

  // Offsets are bytes, also after multi-byte characters.
  auto m2 = make("b").find("日b");
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->begin, 3u);

  // start, and a start past the end.
  auto m3 = make("a").find("a-a", 1);
  ASSERT_TRUE(m3);
  EXPECT_EQ(m3->begin, 2u);
  EXPECT_FALSE(make("a").find("a", 5));
  // A lookbehind still sees the text before start.
  auto m4 = make("(?<=x)y").find("xy", 1);
  ASSERT_TRUE(m4);
  EXPECT_EQ(m4->begin, 1u);
}

TEST(Regex, FindAllIncludingEmptyMatches) {
  struct Case {
    const char* pattern;
    const char* subject;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
  };
  const Case cases[] = {
      {"\\d+", "a1b22c333", {{1, 2}, {3, 5}, {6, 9}}},
      {"x", "abc", {}},
      {"a*", "baa", {{0, 0}, {1, 3}, {3, 3}}},
      {"", "日本", {{0, 0}, {3, 3}, {6, 6}}},  // never inside a character
      {"(?=a)|a", "aa", {{0, 0}, {0, 1}, {1, 1}, {1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto all = make(c.pattern).find_all(c.subject);
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& m : all) spans.emplace_back(m.begin, m.end);
    EXPECT_EQ(spans, c.spans) << c.subject;
  }
}

TEST(Regex, InvalidUtf8SubjectNeverErrors) {
  auto re = make("b.d");
  EXPECT_TRUE(re.search("\xff\xfe" "bcd\xc3"));
  EXPECT_FALSE(re.search("b\xff" "d"));  // an invalid byte is no character
  auto all = make("\\w+").find_all("ab\xff" "cd\x80");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].begin, 3u);
  EXPECT_EQ(all[1].end, 5u);
}

TEST(Regex, ByteModeWhenUtfIsOff) {
  RegexOptions bytes;
  bytes.utf = false;
  auto re = make("^..$", bytes);
  EXPECT_TRUE(re.full_match("é"));  // two bytes
  EXPECT_TRUE(make("\\xff", bytes).search("a\xff"));
}

TEST(Regex, InvalidPatternGivesError) {
  for (const char* bad : {"(", "[a-", "a{2,1}", "\\", "(?<n>a)(?<n>b)"}) {
    std::string error;
    EXPECT_FALSE(Regex::compile(bad, {}, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  std::string error;
  EXPECT_FALSE(Regex::compile("\xff", {}, &error));  // pattern must be UTF-8
}

TEST(Regex, CatastrophicPatternHitsTheLimit) {
  const std::string subject = std::string(40, 'a') + "b";
  for (bool full : {false, true}) {
    auto re = make("(a+)+$");
    auto start = std::chrono::steady_clock::now();
    bool matched = full ? re.full_match(subject) : re.search(subject);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(matched);
    EXPECT_TRUE(re.hit_limit());
    EXPECT_LT(secs, 5.0);
    // The next call starts afresh.
    EXPECT_TRUE(re.search("aaa"));
    EXPECT_FALSE(re.hit_limit());
  }
  // find_all keeps what it found before the limit.
  auto re = make("x|(a+)+$");
  auto all = re.find_all("x" + subject);
  EXPECT_EQ(all.size(), 1u);
  EXPECT_TRUE(re.hit_limit());
}

TEST(Regex, SharedBetweenThreads) {
  auto re = make("(\\w+)=(\\d+)");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const std::string key = "k" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        const std::string subject = "x " + key + "=" + std::to_string(i) + " y";
        auto m = re.find(subject);
        if (!m || subject.substr(m->groups[0].first, m->groups[0].second - m->groups[0].first) != key ||
            subject.substr(m->groups[1].first, m->groups[1].second - m->groups[1].first) !=
                std::to_string(i))
          ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

TEST(Regex, EscapeMatchesLiterally) {
  const std::string texts[] = {
      "a.b*c", "(x)[y]{z}", "^$|?+\\", "1+1=2", "path/to/file.txt", "a-b#c d", "日本.txt",
      std::string("nul\0byte", 8), "\\Q\\E",
  };
  for (const auto& text : texts) {
    auto re = make(regex_escape(text));
    EXPECT_TRUE(re.full_match(text)) << text;
    EXPECT_FALSE(re.full_match(text + "x")) << text;
  }
  EXPECT_FALSE(make(regex_escape("a.c")).search("abc"));
  RegexOptions dotall_caseless;
  dotall_caseless.caseless = true;
  dotall_caseless.dotall = true;
  EXPECT_TRUE(make(regex_escape("a.c"), dotall_caseless).full_match("A.C"));
}

}  // namespace
}  // namespace kestrove::common
