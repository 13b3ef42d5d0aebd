// ctest-label: common.json
#include "common/json_forms.hpp"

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

}  // namespace
}  // namespace kestrove::common
