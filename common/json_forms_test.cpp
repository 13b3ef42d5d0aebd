// ctest-label: common.json
#include "common/json_forms.hpp"
#include "common/json_depth.hpp"
#include "common/outside_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrove::common {
namespace {

TEST(JsonForms, FourFormsOfOneValue) {
  Json v = Json::parse(R"({"b":"é","a":[1,{"x":"😀"}],"n":null,"t":true,"f":1.5})");
  EXPECT_EQ(dump_spaced(v),
            R"({"b": "\u00e9", "a": [1, {"x": "\ud83d\ude00"}], "n": null, "t": true, "f": 1.5})");
  EXPECT_EQ(dump_compact(v),
            R"({"b":"\u00e9","a":[1,{"x":"\ud83d\ude00"}],"n":null,"t":true,"f":1.5})");
  EXPECT_EQ(dump_indent2(Json::parse(R"({"k":["é"]})")), "{\n  \"k\": [\n    \"\\u00e9\"\n  ]\n}");
  EXPECT_EQ(dump_indent1_utf8(Json::parse(R"({"k":["é"]})")), "{\n \"k\": [\n  \"é\"\n ]\n}");
}

TEST(JsonForms, EmptyContainersAndEscapes) {
  EXPECT_EQ(dump_spaced(Json::parse(R"({"a":{},"b":[],"c":"q\"\n\t\u0001"})")),
            R"({"a": {}, "b": [], "c": "q\"\n\t\u0001"})");
}

TEST(JsonForms, InvalidUtf8IsReplacedNotThrown) {
  Json v = std::string("a\xff" "b");
  EXPECT_EQ(dump_spaced(v), R"("a\ufffdb")");
}

TEST(JsonForms, TryParseKeepsOrderAndRejectsGarbage) {
  Json out = 7;
  EXPECT_FALSE(try_parse("{not json", out));
  EXPECT_EQ(out, 7);
  ASSERT_TRUE(try_parse(R"({"z":1,"a":2})", out));
  EXPECT_EQ(out.begin().key(), "z");
}

TEST(JsonForms, TryParseRefusesNestingPastTheSharedLimit) {
  auto nested = [](int depth, const std::string& inner = "") {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  Json out;
  std::string why;
  EXPECT_TRUE(try_parse_explained(nested(MAX_JSON_DEPTH), out, &why)) << why;
  EXPECT_FALSE(try_parse_explained(nested(MAX_JSON_DEPTH + 1), out, &why));
  EXPECT_EQ(why, "JSON nested deeper than 512 levels");
  // Far past it (a crafted 300 KB file): refused, not a stack overflow.
  EXPECT_FALSE(try_parse("{\"a\": " + nested(150000) + "}", out));
  // Brackets inside strings are text, not nesting.
  ASSERT_TRUE(try_parse("[\"" + std::string(2000, '[') + "\\\"{\"]", out));
  EXPECT_EQ(out[0].get<std::string>().size(), 2002u);
  EXPECT_TRUE(json_depth_within(nested(3), 3));
  EXPECT_FALSE(json_depth_within(nested(4), 3));
}

TEST(OutsideJson, LoneSurrogatesReadAsReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string value;  // the string the text holds once parsed
  };
  const Case cases[] = {
      {R"("\ud83d")", fffd},                           // high half, cut at the end
      {R"("a\udc80b")", "a" + fffd + "b"},             // low half alone
      {R"("\ud83d\ud83d\ude00")", fffd + "😀"},         // lone high, then a whole pair
      {R"("\uD83Dx")", fffd + "x"},                    // upper-case hex
      {R"("\ud83d\u0041")", fffd + "A"},               // high half before a plain escape
      {R"("\ud83d\ude00")", "😀"},                      // a whole pair stays whole
      {R"("\\ud83d")", "\\ud83d"},                     // an escaped backslash, not an escape
      {R"("\"\ud83d")", "\"" + fffd},                  // after an escaped quote
  };
  for (const auto& c : cases) {
    Json out;
    std::string why;
    ASSERT_TRUE(parse_outside_json(c.text, out, &why)) << c.text << ": " << why;
    EXPECT_EQ(out.get<std::string>(), c.value) << c.text;
    Json strict;
    if (c.value.find(fffd) != std::string::npos) {
      EXPECT_FALSE(try_parse(c.text, strict)) << c.text;  // what a strict reader would lose
    }
  }
  // Keys, nested values and the text outside strings.
  Json out;
  ASSERT_TRUE(parse_outside_json(R"({"k\udc80":["x\ud800"],"z":1})", out));
  EXPECT_EQ(out.begin().key(), "k" + fffd);
  EXPECT_EQ(out["k" + fffd][0], "x" + fffd);
  EXPECT_EQ(out["z"], 1);
}

TEST(OutsideJson, TextThatIsStillNotJsonIsRefusedWithAReason) {
  Json out = 7;
  std::string why;
  for (const char* bad : {"{\"a\":", "\"\\ud83", "\"\\uZZZZ\"", "not json", ""}) {
    why.clear();
    EXPECT_FALSE(parse_outside_json(bad, out, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
    EXPECT_EQ(out, 7);
  }
  EXPECT_FALSE(parse_outside_json(std::string(600, '[') + std::string(600, ']'), out, &why));
  EXPECT_EQ(why, "JSON nested deeper than 512 levels");
}

// Objects past the size where keys are indexed, with repeated keys near and
// far apart: every reader builds what the library's own parser builds
// (first place kept, last value taken), in the same key order.
std::string many_keys(int n, bool repeats) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) {
    if (i) text += ',';
    text += "\"k" + std::to_string((i * 7919) % n) + "\":" + std::to_string(i);
  }
  if (repeats)
    for (int i : {0, 3, n / 2, n - 1}) text += ",\"k" + std::to_string((i * 7919) % n) + "\":\"again\"";
  return text + ",\"inner\":{\"a\":1,\"a\":[2]}}";
}

TEST(OutsideJson, ManyKeysAndRepeatedKeysReadAsTheLibraryReadsThem) {
  for (int n : {3, 15, 16, 17, 40, 5000}) {
    for (bool repeats : {false, true}) {
      const std::string text = many_keys(n, repeats);
      const Json want = Json::parse(text);
      Json outside, plain;
      ASSERT_TRUE(parse_outside_json(text, outside)) << n;
      ASSERT_TRUE(try_parse(text, plain)) << n;
      EXPECT_EQ(dump_compact(outside), dump_compact(want)) << n << " " << repeats;
      EXPECT_EQ(dump_compact(plain), dump_compact(want)) << n << " " << repeats;
    }
  }
}

TEST(OutsideJson, NumbersPastADoubleKeepTheirTextAndTheRestOfTheMessage) {
  const std::string digits(400, '9');
  struct Case {
    std::string text;
    std::string want;  // compact form
  } cases[] = {
      {R"({"x":1e400,"y":"1e400 in a string","z":[-1E+999]})", R"({"x":"1e400","y":"1e400 in a string","z":["-1E+999"]})"},
      {"[" + digits + ",1.5,\"\\\"9e999\"]", "[\"" + digits + "\",1.5,\"\\\"9e999\"]"},
      // A long number a double holds stays a number; a tiny one reads as 0.
      {"[" + std::string(300, '1') + ",1e-400]", "[" + Json(std::stod(std::string(300, '1'))).dump() + ",0.0]"},
  };
  for (const auto& c : cases) {
    Json out;
    std::string why;
    ASSERT_TRUE(parse_outside_json(c.text, out, &why)) << c.text << ": " << why;
    EXPECT_EQ(dump_compact(out), c.want);
  }
  // The control: the library refuses the same text whole.
  EXPECT_TRUE(Json::parse(cases[0].text, nullptr, false).is_discarded());
  Json out;
  EXPECT_FALSE(parse_outside_json("[1e400", out));
}

}  // namespace
}  // namespace kestrove::common
