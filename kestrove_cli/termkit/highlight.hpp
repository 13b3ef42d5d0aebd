#pragma once
// Syntax colouring of code for the terminal: a small table-driven lexer for
// the common languages (keywords, types, literals, strings, numbers and
// comments) and line colouring of unified diffs. No external program or
// library runs: the tables below are the whole of it. Text stays literal;
// colouring only adds style runs.
#include <string>
#include <string_view>

#include "kestrove_cli/termkit/text_layout.hpp"

namespace kestrove::termkit {

/// The styles code is coloured with. An unset colour inherits.
struct CodeTheme {
  Style keyword;
  Style type;
  Style literal;   // true, false, null, None...
  Style string;
  Style number;
  Style comment;
  Style builtin;   // shell variables, decorators, tag names
  Style diff_add;      // "+" lines of a diff
  Style diff_remove;   // "-" lines
  Style diff_hunk;     // "@@" lines
  Style diff_header;   // "diff ", "index ", "---", "+++" lines

  /// The dark theme made of the terminal's own ANSI colours.
  static CodeTheme ansi_dark();
  bool operator==(const CodeTheme&) const = default;
};

/// The language a fence's info string names, normalised ("py" and
/// "python3" give "python", "sh" and "zsh" give "bash", "patch" gives
/// "diff"); "" when it names none that is known. Pure.
std::string language_of(std::string_view info);

/// code coloured as language (a name language_of accepts, or its result);
/// an unknown language gives the text in base alone. base is merged under
/// every token's style. Thread-safe (pure).
StyledText highlight_code(std::string_view code, std::string_view language, const CodeTheme& theme,
                          const Style& base = {});

/// The style of one line of a unified diff (base when it is a context
/// line). Pure.
Style diff_line_style(std::string_view line, const CodeTheme& theme, const Style& base = {});

/// A whole unified diff coloured line by line. Pure.
StyledText highlight_diff(std::string_view diff, const CodeTheme& theme, const Style& base = {});

}  // namespace kestrove::termkit
