#pragma once
// The modal dialogs of the application: approvals and the session picker.
// Each answers through the result callback given when it is pushed; closing
// it from outside (or the application leaving) answers "no result".
#include <string>
#include <vector>

#include "kestrove_cli/engine/session.hpp"
#include "kestrove_cli/termkit/app.hpp"
#include "kestrove_cli/termkit/option_list.hpp"

namespace kestrove::tui {

/// A yes/no approval: "y" or Enter on "Allow" allows, "n" or Escape
/// refuses. UI thread.
class ConfirmScreen : public termkit::ModalView<bool> {
 public:
  ConfirmScreen(const std::string& action, const std::string& detail);
  /// The detail as styled text (a coloured diff).
  ConfirmScreen(const std::string& action, const termkit::StyledText& detail);
};

/// The session picker over rows of the session store; Enter answers the
/// chosen session's id, Escape none. UI thread.
class SessionBrowser : public termkit::ModalView<std::string> {
 public:
  explicit SessionBrowser(std::vector<engine::session::SessionRecord> sessions);
  termkit::OptionList& list() { return *list_; }

 private:
  std::vector<engine::session::SessionRecord> sessions_;
  termkit::OptionList* list_ = nullptr;
};

}  // namespace kestrove::tui
