// ctest-label: common.json
#include "common/json_compact.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json_forms.hpp"
#include "common/text_buffer.hpp"

namespace kestrove::common {
namespace {

TEST(CompactWriter, MatchesTheLibraryFormByteForByte) {
  const std::vector<std::string> strings = {
      "", "plain", "quote\" back\\ slash/", std::string("\x00\x01\x1f\x7f", 4), "\b\f\n\r\t",
      "é€😀", "mixed é and \xff invalid", "a\xc3", "\xed\xa0\x80 surrogate", "\xf4\x90\x80\x80",
      "\xe0\x80\x80 overlong", "\xc0\xaf", "trail \xe2\x82", "\xf0\x9f\x98", "ok \xef\xbf\xbf",
      "\xf4\x8f\xbf\xbf max", "\x80\x80", "</script>"};
  for (const auto& s : strings) {
    Json v = Json{{s, s}, {"list", Json::array({s, 1})}};
    std::string out;
    append_compact(v, out);
    EXPECT_EQ(out, dump_compact(v)) << dump_compact(Json(s));
  }
  const std::vector<Json> values = {
      Json(nullptr), Json(true), Json(false), Json(0), Json(-1), Json(0.1), Json(1e300),
      Json(-0.0), Json(1712345678.123456), Json(std::numeric_limits<std::uint64_t>::max()),
      Json(std::numeric_limits<std::int64_t>::min()), Json::object(), Json::array(),
      Json::parse(R"({"a":[{"b":{"c":[1,2.5,"x",null,{}]}}],"é":{"":[]}})")};
  for (const auto& v : values) {
    std::string out;
    append_compact(v, out);
    EXPECT_EQ(out, dump_compact(v));
  }
  // Random byte strings weighted towards the awkward bytes.
  std::mt19937 rng(12345);
  const std::string alphabet = std::string("a\"\\\n\x01\x7f", 6) + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\xed\xa0\x80\xc0";
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    std::string out;
    append_compact(Json(s), out);
    ASSERT_EQ(out, dump_compact(Json(s))) << i;
  }
}

// Runs of plain text are scanned many bytes at a time: a byte that needs
// care is found wherever it falls in a run, and the bytes either side of
// the plain range are not mistaken for it.
TEST(CompactWriter, ABytePlacedAnywhereInALongRunIsSeenByWriterAndReader) {
  const std::vector<std::string> pieces = {std::string(1, '\0'), "\x1f", " ", "\"", "\\", "~",
                                           "\x7f", "\xc3\xa9", "\xff", "\n"};
  for (const auto& piece : pieces) {
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string text = std::string(at, 'a') + piece + std::string(40 - at, 'b');
      std::string out;
      append_compact(Json(text), out);
      ASSERT_EQ(out, dump_compact(Json(text))) << at;
      Json fast, lib = Json::parse(out);
      ASSERT_TRUE(fast_parse(out, fast)) << at;
      ASSERT_EQ(fast, lib) << at;
      // The raw bytes as another program might have written them.
      const std::string raw = "\"" + text + "\"";
      Json lib_raw = Json::parse(raw, nullptr, false);
      Json fast_raw;
      ASSERT_EQ(fast_parse(raw, fast_raw), !lib_raw.is_discarded()) << at << " " << dump_compact(Json(text));
      if (!lib_raw.is_discarded()) {
        ASSERT_EQ(fast_raw, lib_raw) << at;
      }
    }
  }
}

TEST(CompactWriter, LargeBufferTakesTheSameBytesAsAString) {
  // Past the size at which the buffer maps its pages instead of using the heap.
  Json v = Json::array();
  for (int i = 0; i < 40000; ++i) {
    std::string text(100, static_cast<char>('a' + i % 26));
    v.push_back(Json::object({{"i", i}, {"text", text + "é"}}));
  }
  TextBuffer buffer;
  buffer.append("[", 1);
  append_compact(v, buffer);
  std::string text = "[";
  append_compact(v, text);
  ASSERT_GT(buffer.size(), std::size_t{4} << 20);
  EXPECT_EQ(buffer.view(), text);
}

// Same shape, key order, types and values.
bool same_tree(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_tree(ia.value(), ib.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_tree(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

TEST(FastParse, BuildsWhatTheLibraryBuildsAndRefusesWhatItRefuses) {
  const std::vector<std::string> valid = {
      "0", "-0", "[-0.0]", "1.5e10", "[1E-7,2e+3]", "18446744073709551615", "-9223372036854775808",
      R"("\u0000x")", R"("\ud83d\ude00 \u00e9 \/ \b\f\n\r\t \" \\")", "\"\xc3\xa9\x7f\xf0\x9f\x98\x80\"",
      R"({"a":1,"b":[true,false,null,{}],"a":{"x":"last wins"}})", " \t\r\n[ ] ", "{}", "[[[[]]]]",
      R"({"messages":[{"role":"user","content":"hi"}],"id":"x","updated":1712345678.123456})",
      // Objects side by side and inside each other, with repeated keys at
      // several depths: no member strays into a sibling or a parent.
      R"([{"a":1,"b":2,"c":3},{"d":4},{},{"a":{"a":{"a":5,"a":6},"b":[{"x":1},{"y":2,"x":3,"y":4}]},"a":7}])",
      R"({"k":{"p":1,"q":2},"l":[[1,2,3],[],[4],{"r":[5,6]}],"k":{"p":3},"m":"n","k":[{"p":4}]})",
      R"({"1":1,"2":2,"3":3,"4":4,"5":5,"6":6,"7":7,"8":8,"9":9,"10":10,"3":33,"11":[1,2,3,4,5,6,7,8,9]})",
      // Objects large enough for their keys to be indexed, repeats early
      // and late, and a sibling after a large one at the same depth (whose
      // index must not carry over).
      [] {
        std::string big = "{";
        for (int i = 0; i < 60; ++i) big += "\"k" + std::to_string(i % 45) + "\":" + std::to_string(i) + ",";
        big += "\"k0\":\"last\"}";
        return "[" + big + ",{\"k1\":1,\"k2\":2},{\"x\":" + big + ",\"x\":" + big + "}]";
      }()};
  // Every object and array is made at its exact size.
  std::function<bool(const Json&)> exact = [&](const Json& v) {
    if (v.is_object()) {
      const auto& members = v.get_ref<const Json::object_t&>();
      if (members.capacity() != members.size()) return false;
      for (const auto& member : members)
        if (!exact(member.second)) return false;
    } else if (v.is_array()) {
      const auto& elements = v.get_ref<const Json::array_t&>();
      if (elements.capacity() != elements.size()) return false;
      for (const auto& element : elements)
        if (!exact(element)) return false;
    }
    return true;
  };
  for (const auto& text : valid) {
    Json fast, lib = Json::parse(text);
    ASSERT_TRUE(fast_parse(text, fast)) << text;
    EXPECT_TRUE(same_tree(fast, lib)) << text << " -> " << dump_compact(fast);
    EXPECT_TRUE(exact(fast)) << text;
  }
  // Refused: invalid JSON, and what the library alone decides (overflowing
  // numbers, a byte-order mark).
  const std::vector<std::string> refused = {
      "", " ", "{", "}", "[1,]", R"({"a":1,})", R"({"a" 1})", "{a:1}", "[01]", "[-]", "[1.]",
      "[.5]", "[1e]", "[+1]", "[tru]", "[nul]", R"("\x")", R"("\u12")", R"("\ud800")",
      R"("\udc00")", R"("\ud800\u0041")", "\"a\nb\"", "\"\xff\"", "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"", "[1] x", "[1]]", "\"open", R"(["a""b"])", R"({"a":1 "b":2})", "[1e400]",
      "18446744073709551616", "\xef\xbb\xbf[1]", std::string(600, '[') + std::string(600, ']'),
      // A fault deep inside objects and arrays already gathered.
      R"([{"a":{"b":[1,{"c":2}]}},{"a":{"b":[1,{"c":2,}]}}])", R"({"a":[{"b":1},{"b":2}],"a":[{"b":)"};
  for (const auto& text : refused) {
    Json out = "untouched";
    EXPECT_FALSE(fast_parse(text, out)) << text;
    EXPECT_EQ(out, "untouched");
  }
  // Damaged records: whatever the fast reader accepts, the library accepts
  // the same way.
  Json seed = Json::parse(R"({"id":"20240101-000000-abcdef","created":1.5,"updated":2,"model":"m",)"
                          R"("cwd":"/w","parent":null,"messages":[{"role":"user","content":"a\u00e9\nb"},)"
                          R"({"role":"tool","content":"[1,2]","n":-3}]})");
  const std::string base = dump_compact(seed);
  const std::string specials = "{}[]\":,\\0123456789.-+eEtfnu \x7f\xc3\xa9\x01";
  std::mt19937 rng(99);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = base;
    for (int k = 0, edits = 1 + static_cast<int>(rng() % 3); k < edits; ++k) {
      std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = specials[rng() % specials.size()]; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, specials[rng() % specials.size()]); break;
      }
    }
    Json fast;
    if (!fast_parse(text, fast)) continue;
    ++accepted;
    Json lib = Json::parse(text, nullptr, false);
    ASSERT_FALSE(lib.is_discarded()) << text;
    ASSERT_TRUE(same_tree(fast, lib)) << text;
  }
  EXPECT_GT(accepted, 100);
}

// The bytes the reader reports as done with are never read again: spoiling
// them as soon as they are reported leaves the tree as it was.
TEST(FastParse, NeverReadsWhatItReportedAsConsumed) {
  Json messages = Json::array();
  for (int i = 0; messages.size() < 2400; ++i) {
    messages.push_back({{"role", i % 2 ? "assistant" : "user"},
                        {"content", "line " + std::to_string(i) + " caf\u00e9 \"quoted\"\n" + std::string(900, 'x')},
                        {"n", i},
                        {"parts", Json::array({{{"type", "text"}, {"text", "t"}}, 1.5, nullptr})}});
  }
  const std::string text = dump_compact(Json{{"id", "x"}, {"messages", messages}, {"id", "last"}});
  ASSERT_GT(text.size(), std::size_t{2} << 20);
  Json whole;
  ASSERT_TRUE(fast_parse(text, whole));
  std::string spoiled = text;
  std::vector<std::size_t> reports;
  Json fast;
  ASSERT_TRUE(fast_parse(spoiled, fast, [&](std::size_t n) {
    reports.push_back(n);
    std::fill(spoiled.begin(), spoiled.begin() + static_cast<std::ptrdiff_t>(n), '"');
  }));
  EXPECT_TRUE(same_tree(fast, whole));
  ASSERT_GE(reports.size(), 2u);
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_LT(reports.back(), text.size());
}

// ---- loading and listing ----------------------------------------------------------

}  // namespace
}  // namespace kestrove::common
