#pragma once
// QR codes drawn in terminal text, so a link printed on a console can be
// opened by pointing a phone at it.
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::common {

/// A QR symbol: size x size modules, row by row, true for a dark module.
struct QrModules {
  int size = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};

/// data encoded as a QR symbol (error correction level M, the smallest
/// version that holds it, 8-bit mode); size 0 when it cannot be encoded
/// (too long, or the encoder library is missing). Thread-safe.
QrModules qr_encode(std::string_view data);

/// The symbol drawn with half-block characters, two module rows per text
/// line, inside a light quiet zone `quiet` modules wide. Light modules are
/// drawn as ink ("█", "▀", "▄") and dark ones as blanks, so the code reads
/// as dark-on-light on the usual light-on-dark terminal. Every line ends
/// with "\n"; "" for an empty symbol. Pure.
std::string qr_half_blocks(const QrModules& symbol, int quiet = 1);

/// qr_half_blocks(qr_encode(data), quiet); "" when it cannot be encoded.
/// Thread-safe.
std::string qr_text(std::string_view data, int quiet = 1);

}  // namespace kestrove::common
