#pragma once
// The system clipboard as the front ends use it. Copying tries the
// clipboard programs of the desktop (Wayland's wl-copy, then X11's xclip
// and xsel); when none of them takes the text, the caller falls back to
// the terminal's own clipboard escape (OSC 52), which only the front end
// can write. Reading goes the other way: an image copied to the clipboard
// (a screenshot) becomes a PNG file to attach, since a terminal pastes only
// text. Platform variants live in files of their own behind this header.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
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

/// The file suffixes taken as images (compared lower-cased).
inline constexpr std::array<std::string_view, 6> IMAGE_EXTS = {".bmp", ".gif",  ".jpg",
                                                               ".jpeg", ".webp", ".png"};

/// How long each clipboard program may take when reading.
inline constexpr std::chrono::seconds CLIPBOARD_READ_LIMIT{10};

/// Writes the clipboard's image as "kestrove-clip-<ms>.png" (mode 0600)
/// into folder (created when missing) and answers its path. When folder is
/// empty the image goes to this program's private folder for pasted images:
/// made on first use under the system's temporary folder, mode 0700, and
/// removed with what is in it by remove_pasted_images or at exit. None when
/// there is no image or any step fails (a missing program, a time-out, an
/// empty answer). Blocks up to CLIPBOARD_READ_LIMIT per program. Never
/// throws. Thread-safe.
std::optional<std::string> read_clipboard_image(const std::string& folder = "");

/// Removes those of paths that read_clipboard_image saved into the private
/// folder (a sent prompt has taken them in); any other file, such as an
/// image the user attached by its path, stays. Never throws. Thread-safe.
void release_pasted_images(const std::vector<std::string>& paths);

/// Removes the private folder of pasted images with everything in it; the
/// next paste makes a new one. The front ends call it as they end. Never
/// throws. Thread-safe.
void remove_pasted_images();

/// The clipboard's text (invalid UTF-8 bytes become U+FFFD), or none when
/// it is empty or cannot be read. Blocks up to CLIPBOARD_READ_LIMIT. Never
/// throws. Thread-safe.
std::optional<std::string> read_clipboard_text();

/// The existing image file that a pasted or dropped text names, or none.
/// Quotes around it, a "file://" prefix, a leading "~" and blanks escaped
/// with a backslash are understood. Never throws. Thread-safe.
std::optional<std::string> is_image_path(const std::string& text);

/// Whether this program runs inside tmux, whose default settings drop the
/// terminal's clipboard escape. Thread-safe.
bool inside_tmux();

}  // namespace kestrove::console
