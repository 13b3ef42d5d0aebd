#pragma once
// Test support: the inside of the Remote Control panel cut out of a drawn
// screen, so a QR code drawn in it can be read back without the panel's
// block-character border or the transcript around it.
#include <sstream>
#include <string>
#include <vector>

namespace kestrove::tui::testing_support {

// The code points of a line (every character the panel draws is one cell).
inline std::vector<std::string> cells_of(const std::string& line) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t n = 1;
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0xf0) n = 4;
    else if (c >= 0xe0) n = 3;
    else if (c >= 0xc0) n = 2;
    out.push_back(line.substr(i, n));
    i += n;
  }
  return out;
}

/// The rows inside the panel's thick border ("▛…▜" on top, "▙" below), one
/// line each; "" when no panel is drawn.
inline std::string panel_inside(const std::string& screen) {
  std::istringstream in(screen);
  std::string line, out;
  std::size_t left = 0, right = 0;
  bool inside = false;
  while (std::getline(in, line)) {
    const auto cells = cells_of(line);
    if (!inside) {
      for (std::size_t i = 0; i < cells.size() && !inside; ++i)
        if (cells[i] == "▛")
          for (std::size_t j = i + 1; j < cells.size() && !inside; ++j)
            if (cells[j] == "▜") left = i, right = j, inside = true;
      continue;
    }
    if (cells.size() > left && cells[left] == "▙") break;
    for (std::size_t i = left + 1; i < right; ++i) out += i < cells.size() ? cells[i] : " ";
    out += "\n";
  }
  return out;
}

}  // namespace kestrove::tui::testing_support
