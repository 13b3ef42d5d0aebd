#include "common/qr_text.hpp"

#include <qrencode.h>

#include <memory>

namespace kestrove::common {

QrModules qr_encode(std::string_view data) {
  QrModules out;
  const std::string text(data);
  // Text with a NUL cannot pass the encoder's C string.
  if (text.empty() || text.find('\0') != std::string::npos) return out;
  try {
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M),
                                                         &QRcode_free);
    if (!code || code->width <= 0) return out;
    out.size = code->width;
    out.dark.resize(static_cast<std::size_t>(out.size) * out.size);
    for (std::size_t i = 0; i < out.dark.size(); ++i) out.dark[i] = (code->data[i] & 1) != 0;
  } catch (...) {
    // The library is opened on first use in the program; without it there
    // is simply no code to show.
    return QrModules{};
  }
  return out;
}

std::string qr_half_blocks(const QrModules& symbol, int quiet) {
  if (symbol.size <= 0) return {};
  if (quiet < 0) quiet = 0;
  const int span = symbol.size + 2 * quiet;
  // Light outside the symbol: the quiet zone.
  auto light = [&](int x, int y) {
    x -= quiet;
    y -= quiet;
    if (x < 0 || y < 0 || x >= symbol.size || y >= symbol.size) return true;
    return !symbol.at(x, y);
  };
  std::string out;
  for (int y = 0; y < span; y += 2) {
    for (int x = 0; x < span; ++x) {
      const bool top = light(x, y);
      // An odd span leaves the last line's lower half outside the drawing.
      const bool bottom = y + 1 < span ? light(x, y + 1) : false;
      out += top ? (bottom ? "█" : "▀") : (bottom ? "▄" : " ");
    }
    out += '\n';
  }
  return out;
}

std::string qr_text(std::string_view data, int quiet) { return qr_half_blocks(qr_encode(data), quiet); }

}  // namespace kestrove::common
