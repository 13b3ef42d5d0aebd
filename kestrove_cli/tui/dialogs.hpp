#pragma once
// The modal dialogs of the application that answer the agent's questions:
// the approval and the proposed change. Each takes its data at
// construction, takes every key while on top, and answers once through the
// result callback given when it is pushed; closing it from outside (a stop,
// a remote answer, the application leaving) answers "no result". The other
// dialogs live beside it: session_browser, pickers, permissions_screen,
// question_screen. UI thread only.
#include <string>

#include "kestrove_cli/termkit/app.hpp"
#include "kestrove_cli/termkit/widgets.hpp"

namespace kestrove::tui {

/// Where a dialog's framed box sits and how it is drawn.
struct FrameLayout {
  termkit::Size width = termkit::Size::percent(60);
  termkit::Size height = termkit::Size::automatic();
  termkit::Size max_width, max_height;
  termkit::AlignV align_v = termkit::AlignV::middle;
  int bottom_gap = 0;  ///< rows kept free under a box at the bottom
  termkit::BorderKind border = termkit::BorderKind::thick;
  enum class Tone { primary, warning, accent } tone = Tone::primary;
};

/// Adds the dialog's framed box to view, centred across, and answers it.
/// The border takes the theme's colour of the tone once mounted.
termkit::Container& dialog_frame(termkit::View& view, const std::string& id, const FrameLayout& frame);

/// The approval: "Permission needed", the action and its detail, and two
/// buttons. y or Allow answers true; n, Escape or Deny answers false.
class ConfirmScreen : public termkit::ModalView<bool> {
 public:
  ConfirmScreen(const std::string& action, const std::string& detail);
};

/// A proposed change of a file: its title and the unified diff, coloured
/// and scrollable. a, y or Apply answers true; r, n, Escape or Reject
/// answers false.
class DiffScreen : public termkit::ModalView<bool> {
 public:
  DiffScreen(const std::string& title, const std::string& diff);
};

}  // namespace kestrove::tui
