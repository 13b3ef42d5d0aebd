// The wire codec against hand-written packets of both protocol layers.
#include "common/socketio/packet.hpp"

#include <gtest/gtest.h>

namespace kestrove::socketio {
namespace {

TEST(SocketIoPacket, DecodesEveryPacketTypeWithNamespaceIdAndData) {
  struct Case {
    std::string text;
    SioType type;
    std::string nsp;
    std::optional<std::uint64_t> id;
    std::optional<Json> data;  // nullopt: no data
    std::size_t attachments = 0;
  };
  const std::vector<Case> cases = {
      {"0", SioType::connect, "/", {}, {}},
      {"0{\"token\":\"t\"}", SioType::connect, "/", {}, Json{{"token", "t"}}},
      {"0/admin,{}", SioType::connect, "/admin", {}, Json::object()},
      {"0/admin", SioType::connect, "/admin", {}, {}},
      {"1", SioType::disconnect, "/", {}, {}},
      {"2[\"ev\",1]", SioType::event, "/", {}, Json{"ev", 1}},
      {"212[\"ev\"]", SioType::event, "/", 12, Json{"ev"}},
      {"2/chat,5[\"a\",{\"b\":[]}]", SioType::event, "/chat", 5, Json{"a", {{"b", Json::array()}}}},
      {"2[7,\"x\"]", SioType::event, "/", {}, Json{"7", "x"}},  // numeric names arrive as text
      {"30[]", SioType::ack, "/", 0, Json::array()},
      {"39007199254740991[null]", SioType::ack, "/", 9007199254740991ull, Json{nullptr}},
      {"4{\"message\":\"no\"}", SioType::connect_error, "/", {}, Json{{"message", "no"}}},
      {"4\"plain text\"", SioType::connect_error, "/", {}, Json("plain text")},
      {"51-[\"up\",{\"_placeholder\":true,\"num\":0}]", SioType::binary_event, "/", {},
       Json{"up", {{"_placeholder", true}, {"num", 0}}}, 1},
      {"62-/x,3[{\"_placeholder\":true,\"num\":1}]", SioType::binary_ack, "/x", 3,
       Json{{{"_placeholder", true}, {"num", 1}}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    auto p = decode_sio(c.text, &error);
    ASSERT_TRUE(p) << error;
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(p->nsp, c.nsp);
    EXPECT_EQ(p->id, c.id);
    EXPECT_EQ(p->has_data, c.data.has_value());
    if (c.data) {
      EXPECT_EQ(p->data, *c.data);
    }
    EXPECT_EQ(p->attachments, c.attachments);
    // What decodes encodes back to something that decodes the same.
    auto again = decode_sio(encode_sio(*p));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data, p->data);
    EXPECT_EQ(again->id, p->id);
    EXPECT_EQ(again->nsp, p->nsp);
  }
}

TEST(SocketIoPacket, RefusesMalformedPackets) {
  const std::vector<std::string> bad = {
      "",                                   // nothing
      "7", "a", "-1",                       // unknown types
      "0[1]", "0\"x\"", "0null",            // connect data must be an object
      "1{}",                                // disconnect carries nothing
      "2", "2{}", "2[]", "2[1.5]", "2[null]", "2[\"connect\"]", "2[\"disconnect\",1]",  // events
      "2[\"ev\"", "2[\"ev\"]x", "2{\"a\":}",  // broken JSON
      "3[1]", "3{\"a\":1}",                 // acks need an id and an array
      "4", "4[1]", "41",                    // connect errors need text or an object
      "5[\"a\"]", "5x-[\"a\"]", "5-[\"a\"]", "5123456-[\"a\"]",  // attachment counts
      "29007199254740992[\"a\"]", "2999999999999999999999[\"a\"]",  // ids beyond 2^53
      "2[\"ev\",\"\xff\xfe\"]",               // invalid UTF-8
      "2[\"ev\"," + std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']') + "]",
  };
  for (const auto& text : bad) {
    std::string error;
    EXPECT_FALSE(decode_sio(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  // Brackets inside strings do not count towards the depth.
  EXPECT_TRUE(decode_sio("2[\"ev\",\"" + std::string(2000, '[') + "\"]"));
}

TEST(SocketIoPacket, ALoneSurrogateFromAJavaScriptPeerReadsAsAReplacementCharacter) {
  // A JavaScript string cut inside an emoji is sent as a lone half.
  const std::string fffd = "\xEF\xBF\xBD";
  auto event = decode_sio(R"(2["ev",{"text":"cut \ud83d","pair":"\ud83d\ude00"}])");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->data[1]["text"], "cut " + fffd);
  EXPECT_EQ(event->data[1]["pair"], "😀");
  auto ack = decode_sio(R"(37["\udc80"])");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->data[0], fffd);
  // And it goes out again as valid text.
  EXPECT_EQ(encode_event("ev", event->data[1]["text"]), "2[\"ev\",\"cut " + fffd + "\"]");
}

TEST(SocketIoPacket, EncodesEventsAcksAndInvalidUtf8WithoutThrowing) {
  EXPECT_EQ(encode_event("code.prompt", Json{{"text", "héllo"}}), "2[\"code.prompt\",{\"text\":\"héllo\"}]");
  EXPECT_EQ(encode_event("x", nullptr, 42), "242[\"x\",null]");
  EXPECT_EQ(encode_ack(7, Json{{"ok", true}}), "37[{\"ok\":true}]");
  SioPacket p;
  p.type = SioType::connect;
  p.nsp = "/admin";
  p.has_data = true;
  p.data = Json{{"token", "t"}};
  EXPECT_EQ(encode_sio(p), "0/admin,{\"token\":\"t\"}");
  // A string read from a file may hold bytes that are not UTF-8.
  EXPECT_EQ(encode_event("ev", std::string("a\xff" "b")), "2[\"ev\",\"a\xEF\xBF\xBD" "b\"]");
}

TEST(EngineIoPacket, DecodesPacketsPayloadsAndHandshakes) {
  auto p = decode_eio("4hello");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, EioType::message);
  EXPECT_EQ(p->data, "hello");
  EXPECT_FALSE(decode_eio(""));
  EXPECT_FALSE(decode_eio("7"));
  EXPECT_EQ(encode_eio(EioType::ping, "probe"), "2probe");

  std::vector<EioPacket> packets;
  ASSERT_TRUE(decode_payload("0{}\x1e" "42[\"a\"]\x1e" "2\x1e" "bAQID", packets));
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[1].data, "2[\"a\"]");
  EXPECT_EQ(packets[2].type, EioType::ping);
  EXPECT_TRUE(packets[3].binary);
  EXPECT_EQ(encode_payload({"40", "42[\"x\"]"}), "40\x1e" "42[\"x\"]");
  for (const char* bad : {"", "4a\x1e", "\x1e" "4a", "4a\x1e" "9"}) {
    std::vector<EioPacket> out;
    EXPECT_FALSE(decode_payload(bad, out)) << bad;
  }

  auto open = decode_open(R"({"sid":"abc","upgrades":["websocket"],"pingInterval":300,"pingTimeout":200,"maxPayload":100})");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->sid, "abc");
  EXPECT_EQ(open->upgrades, std::vector<std::string>{"websocket"});
  EXPECT_EQ(open->ping_interval_ms, 300);
  EXPECT_EQ(open->ping_timeout_ms, 200);
  EXPECT_EQ(open->max_payload, 100u);
  for (const char* bad : {"", "[]", "{}", R"({"sid":""})", R"({"sid":1})", R"({"sid":"a","pingInterval":-5})",
                          R"({"sid":"a","pingTimeout":"5"})", R"({"sid":"a","pingInterval":99999999999})"}) {
    EXPECT_FALSE(decode_open(bad)) << bad;
  }
  auto round = decode_open(encode_open(*open));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->sid, "abc");
}

}  // namespace
}  // namespace kestrove::socketio
