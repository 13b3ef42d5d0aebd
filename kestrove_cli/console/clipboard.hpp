#pragma once
// The system clipboard as the front ends use it. Copying tries the
// clipboard programs of the desktop (Wayland's wl-copy, then X11's xclip
// and xsel); when none of them takes the text, the caller falls back to
// the terminal's own clipboard escape (OSC 52), which only the front end
// can write. Platform variants live in files of their own behind this
// header.
#include <chrono>
#include <string>
#include <vector>

namespace kestrove::console {

/// One clipboard program and its arguments.
struct ClipboardTool {
  std::vector<std::string> argv;
};

/// The programs a copy tries, in order: those of wl-copy, "xclip
/// -selection clipboard" and "xsel --clipboard --input" found on PATH.
/// Thread-safe.
std::vector<ClipboardTool> clipboard_copy_tools();

/// What copying through the programs did.
struct CopyOutcome {
  bool ok = false;    // a program took the text (exit status 0)
  std::string tool;   // the program that took it ("" when none did)
};

/// Hands text (made valid UTF-8: invalid bytes become U+FFFD) to the first
/// program of tools that takes it, each given at most limit. A program
/// that keeps serving the selection after it took the text (xclip, xsel)
/// is left running past this program's end. Blocks; call it off the UI
/// thread. Never throws. Thread-safe.
CopyOutcome copy_with_tools(const std::string& text, const std::vector<ClipboardTool>& tools,
                            std::chrono::milliseconds limit = std::chrono::seconds(5));

/// Whether this program runs inside tmux, whose default settings drop the
/// terminal's clipboard escape. Thread-safe.
bool inside_tmux();

}  // namespace kestrove::console
