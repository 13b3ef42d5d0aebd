#pragma once
// Styled rows as terminal output: the escape sequences for colours,
// attributes and hyperlinks around literal text, for programs that print
// into the terminal's own scroll-back instead of drawing a cell screen.
// Control characters in the text never reach the terminal.
#include <string>
#include <vector>

#include "kestrove_cli/termkit/text_layout.hpp"

namespace kestrove::termkit {

/// One row as bytes for the terminal: with ansi, SGR sequences and OSC 8
/// hyperlinks around each styled piece, ending in the default style and no
/// link; without, the plain text. Control characters (escape among them)
/// become U+FFFD and a tab a blank, as on the cell screen. No line break is
/// added. Pure.
std::string to_ansi(const StyledText& row, bool ansi = true);

/// Each row as to_ansi, joined with "\n" (no trailing line break). Pure.
std::string to_ansi_lines(const std::vector<StyledText>& rows, bool ansi = true);

}  // namespace kestrove::termkit
