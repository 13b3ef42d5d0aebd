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

}  // namespace
}  // namespace kestrove::common
