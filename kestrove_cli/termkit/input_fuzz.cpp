// Fuzz target for the input decoder, the key-release parser and the text
// path of the cell screen. Built normally it runs a fixed number of rounds
// of random bytes (the count is the first argument); with libFuzzer it is an
// ordinary fuzz target. Any broken invariant aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "kestrove_cli/termkit/input.hpp"
#include "kestrove_cli/termkit/kitty_keys.hpp"
#include "kestrove_cli/termkit/renderer.hpp"
#include "kestrove_cli/termkit/screen.hpp"

using namespace kestrove::termkit;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void run_decoder(std::string_view data, bool replaced) {
  set_key_sequence_parser(replaced ? KeySequenceParser(parse_key_sequence) : KeySequenceParser());
  InputDecoder d;
  std::size_t events = 0;
  // Chunk sizes come from the data so that sequences are cut everywhere.
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t n = 1 + static_cast<unsigned char>(data[pos]) % 7;
    n = std::min(n, data.size() - pos);
    events += d.feed(data.substr(pos, n)).size();
    pos += n;
  }
  events += d.flush().size();
  check(d.in_paste() || !d.has_pending(), "flush leaves bytes pending outside a paste");
  check(events <= data.size(), "more events than bytes");
}

void run_parsers(std::string_view data) {
  std::string seq = "\x1b[";
  seq.append(data);
  auto a = parse_key_sequence(seq);
  auto b = parse_kitty_key_sequence(seq);
  check(a.has_value() == b.has_value(), "parsers disagree on the form");
}

void run_screen(std::string_view data) {
  Screen s(13, 3);
  s.put_text(static_cast<int>(data.size() % 5) - 2, 1, data, {}, data);
  for (int y = 0; y < s.height(); ++y)
    for (int x = 0; x < s.width(); ++x) {
      const Cell& c = s.cell(x, y);
      for (unsigned char b : c.text) check(b >= 0x20 && b != 0x7F, "control byte in a cell");
      check(c.width <= 2, "cell width");
      if (c.width == 2) check(x + 1 < s.width() && s.cell(x + 1, y).width == 0, "wide cell without its half");
      if (c.width == 0) check(x > 0 && s.cell(x - 1, y).width == 2, "orphan continuation");
    }
  Renderer r;
  r.render(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  run_decoder(data, false);
  run_decoder(data, true);
  run_parsers(data);
  run_screen(data);
  return 0;
}

#ifndef KESTROVE_LIBFUZZER
int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
  const unsigned long seed = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : std::random_device{}();
  std::printf("seed %lu, %ld rounds\n", seed, rounds);
  std::mt19937_64 rng(seed);
  // Bytes that make up escape sequences are drawn more often than others.
  static constexpr std::string_view alphabet = "\x1b[]O;:<>?0123456789uMm~ABCDHPZIO\a\\\x7f\xc3\xa9\xe4\xb8\xad\xf0\x9f";
  std::string data;
  for (long i = 0; i < rounds; ++i) {
    data.clear();
    const std::size_t len = rng() % 200;
    for (std::size_t j = 0; j < len; ++j) {
      if (rng() % 3 == 0) data += static_cast<char>(rng() & 0xFF);
      else data += alphabet[rng() % alphabet.size()];
    }
    if (rng() % 8 == 0) data.insert(rng() % (data.size() + 1), "\x1b[200~");
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  std::printf("ok\n");
  return 0;
}
#endif
