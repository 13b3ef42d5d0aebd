#pragma once
// The application's main screen, composed top to bottom: header, plan
// panel, the transcript with its jump indicator, the composer's menus, the
// idle status bar, the composer, the mode line and the footer.
#include <memory>

#include "kestrove_cli/termkit/widget.hpp"
#include "kestrove_cli/termkit/widgets.hpp"
#include "kestrove_cli/tui/composer.hpp"
#include "kestrove_cli/tui/transcript.hpp"

namespace kestrove::tui {

/// The widgets of the main screen the application talks to (owned by the
/// view).
struct MainScreen {
  termkit::Header* header = nullptr;
  PlanPanel* plan = nullptr;             // "todos"
  termkit::Container* logwrap = nullptr; // "logwrap"
  ConversationLog* log = nullptr;        // "log"
  JumpButton* jump = nullptr;            // "jumpbtn"
  termkit::Static* slash_menu = nullptr; // "slashmenu"
  termkit::OptionList* at_menu = nullptr; // "atmenu"
  termkit::Static* statusbar = nullptr;  // "statusbar"
  PromptArea* prompt = nullptr;          // "prompt"
  termkit::Static* modeline = nullptr;   // "modeline"
  termkit::Footer* footer = nullptr;
};

/// Builds the main view and fills widgets with its parts.
std::unique_ptr<termkit::View> compose_main_screen(MainScreen& widgets);

/// Hides the rows a screen of that height cannot spare (header, then mode
/// line, then the composer's bottom margin, then footer), so that the
/// composer's input row stays on screen. The main view calls it on each
/// change of its size.
void fit_main_screen(MainScreen& widgets, int rows);

/// Shows text in the status bar, hiding the bar while it is empty.
void show_status_bar(MainScreen& widgets, const termkit::StyledText& text);

}  // namespace kestrove::tui
