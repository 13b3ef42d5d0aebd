#pragma once
// How the full-screen application looks: its theme, the transcript's own
// colours, the Markdown palette and the styles of the transcript's line
// classes.
#include <string_view>

#include "kestrove_cli/termkit/log_view.hpp"
#include "kestrove_cli/termkit/markdown.hpp"
#include "kestrove_cli/termkit/theme.hpp"

namespace kestrove::tui {

/// The name of the application's theme.
inline constexpr std::string_view THEME_NAME = "kestrove";

/// The dark "kestrove" theme (clay primary and accent). Pure.
termkit::Theme kestrove_theme();

/// The transcript's own colours.
namespace colors {
inline const termkit::Color CLAY = termkit::Color::rgb_of(0xd9, 0x77, 0x57);
inline const termkit::Color KRAFT = termkit::Color::rgb_of(0xd4, 0xa2, 0x7f);
inline const termkit::Color FOREGROUND = termkit::Color::rgb_of(0xe9, 0xe4, 0xdd);
inline const termkit::Color DIM = termkit::Color::rgb_of(0x8f, 0x87, 0x7d);
inline const termkit::Color FAINT = termkit::Color::rgb_of(0x6b, 0x64, 0x5c);
inline const termkit::Color GREEN = termkit::Color::rgb_of(0x5b, 0xbd, 0x82);
inline const termkit::Color RED = termkit::Color::rgb_of(0xd6, 0x62, 0x5f);
inline const termkit::Color PANEL = termkit::Color::rgb_of(0x21, 0x1e, 0x1b);
// Named terminal colours of the status lines.
inline const termkit::Color CYAN = termkit::Color::index(6);
inline const termkit::Color YELLOW = termkit::Color::index(3);
inline const termkit::Color MAGENTA = termkit::Color::index(5);
inline const termkit::Color GREEN_ANSI = termkit::Color::index(2);
inline const termkit::Color RED_ANSI = termkit::Color::index(1);
inline const termkit::Color GREY70 = termkit::Color::index(249);
}  // namespace colors

/// The Markdown palette pushed onto the renderer at mount. Pure.
termkit::MarkdownPalette markdown_palette();

/// The classes of the lines added to the transcript.
enum class LineClass { user, assistant, thinking, tool, result, status, done, copybtn };

/// The class's name ("user", "assistant", ...). Pure.
std::string_view line_class_name(LineClass c);

/// How a line of the class looks in the transcript (every line keeps a
/// bottom margin of one row). Pure.
termkit::TextLook line_look(LineClass c);

/// A style with only a foreground colour (and attributes). Pure.
termkit::Style fg(termkit::Color color, std::uint8_t attrs = 0);
/// A style of a status style name ("dim", "yellow", "green", "cyan",
/// "red"; anything else dim). Pure.
termkit::Style status_style(std::string_view name);

}  // namespace kestrove::tui
