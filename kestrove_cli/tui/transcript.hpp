#pragma once
// The transcript area: the conversation log (a virtualised view of lines of
// the classes in look.hpp) and the jump indicator that shows over its
// bottom edge while the user is scrolled up. The richer transcript items
// (tool results, diffs, plans, copy buttons) join this file's family.
#include <string>

#include "kestrove_cli/termkit/log_view.hpp"
#include "kestrove_cli/termkit/widgets.hpp"
#include "kestrove_cli/tui/look.hpp"

namespace kestrove::tui {

/// The transcript ("log"). UI thread.
class ConversationLog : public termkit::LogView {
 public:
  ConversationLog();
  /// Adds a line of class c; text is literal. Answers the entry's id.
  ItemId add_line(const termkit::StyledText& text, LineClass c);
  ItemId add_line(const std::string& text, LineClass c);
  /// Whether id is the newest entry.
  bool is_last(ItemId id) const { return last_ == id; }
  ItemId add(std::unique_ptr<termkit::LogItem> item);
  template <class T, class... Args>
  T& emplace(Args&&... args) {
    auto p = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *p;
    add(std::move(p));
    return ref;
  }

 private:
  ItemId last_ = 0;
};

/// "jumpbtn": one line at the bottom of the transcript while scrolled up.
class JumpButton : public termkit::Static {
 public:
  JumpButton();
  /// Shows (n > 0 updates below: "↓ <n> new") or hides the indicator.
  void show_unseen(bool scrolled_up, int unseen);
};

}  // namespace kestrove::tui
