// Fuzz target of the wire decoders, run as an ordinary test for a bounded
// time: random and mutated inputs must never crash, throw or hang, and what
// decodes must encode back to the same packet. KESTROVE_FUZZ_SECONDS sets
// the time (default 3), KESTROVE_FUZZ_SEED replays a run.
#include "common/socketio/packet.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

namespace kestrove::socketio {
namespace {

const std::vector<std::string> seeds = {
    "0",
    "0{\"token\":\"abc\",\"userId\":\"u\"}",
    "0/admin,{}",
    "1",
    "2[\"code.prompt\",{\"text\":\"hi\",\"attachments\":[]}]",
    "217[\"peer.list\",{\"id\":\"abc\"}]",
    "2/x,3[\"a\",1,2.5,true,null]",
    "317[{\"ok\":true,\"peers\":[]}]",
    "4{\"message\":\"Not authorized\"}",
    "51-[\"up\",{\"_placeholder\":true,\"num\":0}]",
    "2[\"é✓\",\"\\u0000\\\"\\\\\"]",
};

const std::vector<std::string> eio_seeds = {
    "0{\"sid\":\"s\",\"upgrades\":[\"websocket\"],\"pingInterval\":25000,\"pingTimeout\":20000,\"maxPayload\":1000000}",
    "2", "3", "2probe", "3probe", "5", "6", "1", "bAQID",
};

class Fuzzer {
 public:
  explicit Fuzzer(unsigned seed) : rng_(seed) {}

  std::string next() {
    switch (pick(4)) {
      case 0:
        return random_text();
      case 1:
        return mutate(seeds[pick(seeds.size())]);
      case 2:
        return "4" + mutate(seeds[pick(seeds.size())]) + "\x1e" + mutate(eio_seeds[pick(eio_seeds.size())]);
      default: {
        std::string s = mutate(mutate(seeds[pick(seeds.size())]));
        return s + mutate(seeds[pick(seeds.size())]).substr(0, pick(8));
      }
    }
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  char random_char() {
    static const std::string alphabet = "0123456789[]{}\",:/-\\.ebtrufanl \x1e\xff\xc3\xa9";
    return pick(4) == 0 ? static_cast<char>(pick(256)) : alphabet[pick(alphabet.size())];
  }

  std::string random_text() {
    std::string s(pick(48), ' ');
    for (auto& c : s) c = random_char();
    return s;
  }

  std::string mutate(std::string s) {
    std::size_t edits = 1 + pick(4);
    for (std::size_t i = 0; i < edits; ++i) {
      std::size_t at = s.empty() ? 0 : pick(s.size() + 1);
      switch (pick(6)) {
        case 0:
          s.insert(at, 1, random_char());
          break;
        case 1:
          if (!s.empty() && at < s.size()) s.erase(at, 1 + pick(3));
          break;
        case 2:
          if (!s.empty() && at < s.size()) s[at] = random_char();
          break;
        case 3:
          if (!s.empty()) s.insert(at, s.substr(pick(s.size()), pick(6)));
          break;
        case 4:
          s.insert(at, pick(2) ? std::string(pick(700), '[') : std::to_string(rng_()));
          break;
        default:
          s = s.substr(0, at);
          break;
      }
    }
    return s;
  }

  std::mt19937 rng_;
};

void check_sio(const std::string& text) {
  auto p = decode_sio(text);
  if (!p) return;
  std::string encoded = encode_sio(*p);
  auto again = decode_sio(encoded);
  ASSERT_TRUE(again) << "re-encoded packet does not decode: " << encoded;
  EXPECT_EQ(again->type, p->type);
  EXPECT_EQ(again->nsp, p->nsp);
  EXPECT_EQ(again->id, p->id);
  EXPECT_EQ(again->has_data, p->has_data);
  EXPECT_EQ(again->data, p->data);
  EXPECT_EQ(again->attachments, p->attachments);
}

void check_eio(const std::string& text) {
  std::vector<EioPacket> packets;
  if (decode_payload(text, packets)) {
    std::vector<std::string> encoded;
    for (const auto& p : packets) {
      encoded.push_back(p.binary ? "b" + p.data : encode_eio(p.type, p.data));
      if (p.type == EioType::message && !p.binary) check_sio(p.data);
      if (p.type == EioType::open) (void)decode_open(p.data);
    }
    std::vector<EioPacket> again;
    ASSERT_TRUE(decode_payload(encode_payload(encoded), again));
    EXPECT_EQ(again.size(), packets.size());
  }
}

TEST(PacketFuzz, DecodersSurviveRandomAndMutatedInput) {
  double seconds = 3;
  if (const char* s = std::getenv("KESTROVE_FUZZ_SECONDS")) seconds = std::atof(s);
  unsigned seed = std::random_device{}();
  if (const char* s = std::getenv("KESTROVE_FUZZ_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  SCOPED_TRACE("KESTROVE_FUZZ_SEED=" + std::to_string(seed));
  Fuzzer fuzz(seed);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 200; ++i, ++runs) {
      std::string input = fuzz.next();
      ASSERT_NO_THROW({
        check_sio(input);
        check_eio(input);
      }) << input;
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "input: " << ::testing::PrintToString(input);
        return;
      }
    }
  }
  EXPECT_GT(runs, 1000);
}

}  // namespace
}  // namespace kestrove::socketio
