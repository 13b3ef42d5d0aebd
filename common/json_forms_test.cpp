// ctest-label: common.json
#include "common/json_forms.hpp"
#include "common/json_depth.hpp"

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

}  // namespace
}  // namespace kestrove::common
