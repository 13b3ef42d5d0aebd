#pragma once
// The composer ("prompt"): a multi-line editor docked at the bottom. Enter
// sends, Shift+Enter (or Ctrl+J, or a backslash before Enter) breaks the
// line, Shift+Tab cycles the approval mode. The menus, history, vim keys
// and attachments join this file's family.
#include <functional>
#include <string>

#include "kestrove_cli/termkit/text_area.hpp"

namespace kestrove::tui {

/// The placeholder shown while the composer is empty.
inline constexpr std::string_view PROMPT_PLACEHOLDER =
    "Ask Kestrove…   Enter to send · Shift+Enter newline · /cmd · !shell · PgUp/PgDn scroll · "
    "select + Cmd/Ctrl+C copy · Ctrl+C interrupts";

/// The composer. UI thread.
class PromptArea : public termkit::TextArea {
 public:
  PromptArea();
  /// Enter with the composer's text (the composer is not cleared here).
  std::function<void(const std::string&)> on_submit;
  /// Shift+Tab.
  std::function<void()> on_cycle_mode;

  bool on_key(const termkit::KeyEvent& key) override;
  void on_focus_changed(bool focused) override;
};

}  // namespace kestrove::tui
