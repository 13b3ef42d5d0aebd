#pragma once
// Vim editing in the composer: normal, insert and visual mode over the
// editor model, a pending operator or prefix ("d", "c", "g"), a register
// filled by visual yanks. Each printable key in normal or visual mode is
// one row of a table; nothing here draws.
#include <optional>
#include <string>
#include <string_view>

#include "kestrove_cli/termkit/text_editor.hpp"

namespace kestrove::tui {

enum class VimMode { normal, insert, visual };

/// "normal", "insert" or "visual". Pure.
std::string_view vim_mode_name(VimMode mode);

/// The vim state of the composer. UI thread.
struct VimState {
  bool enabled = false;
  VimMode mode = VimMode::normal;
  char pending = 0;  ///< 0, 'd', 'c' or 'g'
  std::string register_text;
  std::optional<termkit::TextPos> visual_anchor;

  /// Whether printable keys are vim commands now (on, and not inserting).
  bool commands_keys() const { return enabled && mode != VimMode::insert; }
};

/// Sets the mode and clears the pending key; any mode but visual also drops
/// the anchor and collapses the selection onto the cursor.
void vim_set_mode(VimState& vim, termkit::EditorModel& text, VimMode mode);

/// One printable key (its character) in normal or visual mode. Keys
/// without a row are ignored.
void vim_key(VimState& vim, termkit::EditorModel& text, std::string_view key);

}  // namespace kestrove::tui
