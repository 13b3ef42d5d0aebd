#pragma once
// What the composer keeps between keys: the prompt history, the menus,
// vim, the images staged for the next prompt, the double-Escape clock and
// the dictation keys. Owned by the application; UI thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove_cli/termkit/log_view.hpp"
#include "kestrove_cli/tui/composer.hpp"
#include "kestrove_cli/tui/composer_history.hpp"
#include "kestrove_cli/tui/composer_menus.hpp"
#include "kestrove_cli/tui/composer_vim.hpp"

namespace kestrove::tui {

struct ComposerState {
  ComposerHistory history;
  SlashMenu slash;
  AtPicker at;
  VimState vim;
  /// Images for the next prompt, numbered from 1 in staging order.
  std::vector<std::string> pending_images;
  std::optional<termkit::LogView::ItemId> attach_line;
  /// Monotonic seconds of the last lone Escape (0: none).
  double last_esc = 0;
  std::unique_ptr<DictationKeys> dictation;
};

}  // namespace kestrove::tui
