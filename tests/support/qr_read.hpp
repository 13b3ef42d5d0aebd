#pragma once
// Reads a QR code drawn in terminal text (half blocks, light modules as ink)
// back with a real scanner: the text becomes a grey-scale picture that
// zbarimg decodes.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "tests/support/test_env.hpp"

namespace kestrove::testing {

/// Whether zbarimg is installed.
inline bool qr_reader_available() { return !common::which("zbarimg").empty(); }

/// The lines of text that make up the drawing (those holding a half block or
/// full block), as module rows: true for a light module.
inline std::vector<std::vector<bool>> qr_rows_from_text(const std::string& text) {
  std::vector<std::vector<bool>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("█") == std::string::npos && line.find("▀") == std::string::npos &&
        line.find("▄") == std::string::npos)
      continue;
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      if (line.compare(i, 3, "█") == 0) {
        top.push_back(true), bottom.push_back(true), i += 3;
      } else if (line.compare(i, 3, "▀") == 0) {
        top.push_back(true), bottom.push_back(false), i += 3;
      } else if (line.compare(i, 3, "▄") == 0) {
        top.push_back(false), bottom.push_back(true), i += 3;
      } else {
        top.push_back(false), bottom.push_back(false), i += 1;
      }
    }
    rows.push_back(std::move(top));
    rows.push_back(std::move(bottom));
  }
  return rows;
}

/// The text decoded by zbarimg, or nullopt when it finds no code. The picture
/// is written under the test's HOME, 6 pixels a module, inside a dark margin
/// like the terminal around the drawing.
inline std::optional<std::string> read_qr_text(const std::string& text) {
  const auto rows = qr_rows_from_text(text);
  if (rows.empty()) return std::nullopt;
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());
  const int scale = 6, margin = 4;
  const std::size_t w = (width + 2 * margin) * scale, h = (rows.size() + 2 * margin) * scale;
  std::string pixels(w * h, static_cast<char>(0));
  for (std::size_t y = 0; y < rows.size(); ++y)
    for (std::size_t x = 0; x < rows[y].size(); ++x)
      if (rows[y][x])
        for (int dy = 0; dy < scale; ++dy)
          for (int dx = 0; dx < scale; ++dx)
            pixels[((y + margin) * scale + dy) * w + (x + margin) * scale + dx] = static_cast<char>(255);
  const std::filesystem::path file = home() / "qr-read.pgm";
  {
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << w << " " << h << "\n255\n";
    out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  }
  common::ProcessOptions o;
  o.argv = {"zbarimg", "--raw", "-q", file.string()};
  o.timeout = std::chrono::seconds(20);
  common::ProcessResult r = common::run_process(o);
  if (r.exit_code != 0) return std::nullopt;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace kestrove::testing
