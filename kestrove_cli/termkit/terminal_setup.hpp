#pragma once
// `kestrove setup-terminal`: makes Shift+Enter insert a newline. For iTerm2
// it adds a key binding to iTerm2's preference file (keeping a backup);
// for macOS Terminal.app it prints the manual steps; otherwise it explains
// what to map.
#include <string_view>

namespace kestrove::common {
class StyledWriter;
}

namespace kestrove::termkit {

/// iTerm2's bundle identifier; its preferences are
/// ~/Library/Preferences/<id>.plist.
inline constexpr std::string_view ITERM2_BUNDLE_ID = "com.googlecode.iterm2";

/// Runs the set-up, writing its lines to out, and answers the exit status
/// (0, or 1 when iTerm2's preferences are missing or cannot be read or
/// written). Reads TERM_PROGRAM and HOME. Not thread-safe.
int setup_terminal(common::StyledWriter& out);

/// The sub-command's entry: setup_terminal on standard output.
int run_setup_terminal();

}  // namespace kestrove::termkit
