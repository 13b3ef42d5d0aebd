#pragma once
// The composer ("prompt"): a multi-line editor docked at the bottom, and
// the seam for dictation keys. Which key does what (menus, history, vim,
// submission) is decided by the application's composer handlers through
// on_composer_key; keys it leaves go to the editor itself.
#include <functional>
#include <memory>
#include <string>

#include "kestrove_cli/termkit/option_list.hpp"
#include "kestrove_cli/termkit/text_area.hpp"
#include "kestrove_cli/termkit/widgets.hpp"

namespace kestrove::tui {

/// The placeholder shown while the composer is empty.
inline constexpr std::string_view PROMPT_PLACEHOLDER =
    "Ask Kestrove…   Enter to send · Shift+Enter newline · /cmd · !shell · PgUp/PgDn scroll · "
    "select + Cmd/Ctrl+C copy · Ctrl+C interrupts";

/// The composer. UI thread.
class PromptArea : public termkit::TextArea {
 public:
  PromptArea();
  /// Sees every key first; answers whether it consumed it.
  std::function<bool(const termkit::KeyEvent&)> on_composer_key;
  /// Sees every paste first; answers whether it consumed it.
  std::function<bool(const std::string&)> on_paste_text;
  /// A click (button press) into the composer.
  std::function<void()> on_click;

  /// Edits the model directly, then redraws and reports the change like a
  /// typed key would.
  void edit(const std::function<void(termkit::EditorModel&)>& fn);

  bool on_key(const termkit::KeyEvent& key) override;
  bool on_paste(const termkit::PasteEvent& paste) override;
  bool on_mouse(const termkit::MouseEvent& event) override;
  void on_focus_changed(bool focused) override;
};

/// What a Space key does while the dictation keys are on.
enum class SpaceVerdict {
  type,     ///< an ordinary space: the editor types it
  consume,  ///< swallowed (a capture starts or runs, or a tap-or-hold timer is armed)
};

/// The dictation keys of the composer, implemented by voice input and set
/// on the application with set_dictation. Every call is on the UI thread
/// and must not block; failures inside are the implementation's to absorb.
class DictationKeys {
 public:
  virtual ~DictationKeys() = default;
  /// The dictation keys are on (Ctrl+T and hold-to-talk Space).
  virtual bool keys_enabled() const = 0;
  /// The keys are off because speech-to-text was found unusable (not by
  /// the user's choice): Ctrl+T still goes to toggle, which says so.
  virtual bool unavailable() const { return false; }
  /// A capture runs.
  virtual bool capturing() const = 0;
  /// The running capture was started by Ctrl+T (Space then types).
  virtual bool toggle_capture() const = 0;
  /// Ctrl+T.
  virtual void toggle() = 0;
  /// The space-release key of terminals that report releases.
  virtual void space_release() = 0;
  /// A Space press (never called in vim normal or visual mode, nor during a
  /// Ctrl+T capture).
  virtual SpaceVerdict space() = 0;
  /// Any other key, before the composer handles it (it may type spaces
  /// that were held back, ahead of that key).
  virtual void other_key() {}
  /// Ends the capture (Escape, or the prompt was submitted).
  virtual void end_capture() = 0;
  /// The prompt was submitted (its text read, a capture ended): what a
  /// capture still delivers must not bring the sent text back.
  virtual void submitted() {}
};

/// The slash menu panel ("slashmenu"): in the layout flow above the
/// composer, at most 18 rows with its rounded border, hidden at start.
std::unique_ptr<termkit::Static> make_slash_menu_panel();
/// The "@" picker ("atmenu"): a list docked at the bottom above the
/// composer, at most 16 rows, hidden at start.
std::unique_ptr<termkit::OptionList> make_at_menu_list();

/// Rows of the slash menu panel that hold entries (its height less the
/// border).
inline constexpr int SLASH_MENU_ROWS = 16;

}  // namespace kestrove::tui
