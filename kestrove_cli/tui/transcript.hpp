#pragma once
// The transcript area: the conversation log (a virtualised view of lines of
// the classes in look.hpp, and the items of transcript_items.hpp) and the
// jump indicator that floats over its bottom edge while the user is
// scrolled up. The log follows new output while its view is within one row
// of the bottom; scrolled up, every added or grown line counts as one
// unseen update on the indicator.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrove_cli/termkit/log_view.hpp"
#include "kestrove_cli/termkit/widgets.hpp"
#include "kestrove_cli/tui/look.hpp"
#include "kestrove_cli/tui/transcript_items.hpp"

namespace kestrove::tui {

class JumpButton;

/// Rows one wheel step scrolls the transcript.
inline constexpr int WHEEL_STEP = 4;

/// The transcript ("log"). UI thread.
class ConversationLog : public termkit::LogView {
 public:
  ConversationLog();
  /// Adds a line of class c (text literal): the view follows, or the
  /// update counts as unseen. Answers the entry's id.
  ItemId add_line(const termkit::StyledText& text, LineClass c);
  ItemId add_line(const std::string& text, LineClass c);
  /// Adds an item the same way.
  ItemId add(std::unique_ptr<termkit::LogItem> item);
  template <class T, class... Args>
  T& emplace(Args&&... args) {
    auto p = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *p;
    add(std::move(p));
    return ref;
  }
  /// A line grew or changed: follow it, or count one unseen update.
  void scroll_log();
  /// LogView::insert_at for lines of the past: they are neither unseen
  /// updates nor the newest line, and their copy buttons work.
  std::size_t insert_at(ItemId first, const std::function<void()>& add, bool keep_below = true);
  /// LogView::remove_range, and the copy buttons among those lines.
  std::size_t remove_range(ItemId from, ItemId to);
  /// Lines of the past not made yet: called with all true before the
  /// transcript goes to its top (the lines there are wanted), and with all
  /// false after each move of the view (lines near it may be wanted).
  std::function<void(bool all)> want_older;

  // --- copy buttons ---
  // A copy button is a "copybtn" line (dim, right-aligned) under a message;
  // a click copies the message: "✓ copied" in green for 1.6 s after a copy,
  // "copy failed" in red after a failure. Buttons are plain lines of the
  // view, and a button of a message on screen copies that entry's text, so
  // a long transcript does not hold every message twice.

  /// Copies text and calls done(success) later, on the UI thread.
  using Copier = std::function<void(const std::string& text, std::function<void(bool)> done)>;
  void set_copier(Copier copier) { copier_ = std::move(copier); }
  /// A button for the message entry source shows (its trimmed text: a
  /// line's text or a Markdown answer's source).
  ItemId add_copy_button(ItemId source, const std::string& label);
  /// A button carrying its own text.
  ItemId add_copy_button(std::string text, const std::string& label);
  /// What a click on button copies now ("" for any other id).
  std::string copy_text(ItemId button) const;
  /// A click on button; false when id is no copy button.
  bool press_copy(ItemId button);
  /// Whether id is the newest entry.
  bool is_last(ItemId id) const { return contains(id) && last_ == id; }

  /// Updates that arrived while scrolled up.
  int unseen() const { return unseen_; }
  /// Within one row of the bottom.
  bool at_latest() const { return at_bottom(1); }
  /// To the latest line: following on, nothing unseen.
  void jump_to_latest();
  /// "pageup", "pagedown", "up", "down" or "home"; anything else does
  /// nothing. The indicator is refreshed.
  void scroll_transcript(std::string_view how);
  /// One wheel step in the physical direction (down: towards newer lines
  /// unless the wheel is natural).
  void wheel_step(bool down);
  void set_natural_scroll(bool on);
  bool natural_scroll() const { return natural_; }
  /// Removes every line; nothing is unseen any more.
  void clear_lines();

  void set_jump_button(JumpButton* jump) { jump_ = jump; }
  /// Shows or hides the indicator for the current offset and count.
  void update_jump_indicator();

  bool on_mouse(const termkit::MouseEvent& event) override;

 private:
  void count_or_follow();
  struct CopySpot {
    ItemId button;
    ItemId source;  // 0: the text is in copy_own_
    std::uint32_t label;
  };
  const CopySpot* copy_spot(ItemId button) const;
  void show_copy_label(ItemId button, const std::string& text, termkit::Style style);
  std::vector<CopySpot> copies_;  // by button id, increasing
  std::unordered_map<ItemId, std::string> copy_own_;
  std::vector<std::string> copy_labels_;
  Copier copier_;
  ItemId last_ = 0;
  int unseen_ = 0;
  bool natural_ = false;
  JumpButton* jump_ = nullptr;
};

/// "jumpbtn": one row over the transcript's last line while scrolled up.
/// A click on it runs on_press (and is consumed).
class JumpButton : public termkit::Static {
 public:
  JumpButton();
  /// Hidden at the bottom; else "↓ <n> new · jump to latest" (n > 0) or
  /// "↓ jump to latest".
  void show_unseen(bool at_bottom, int unseen);
  std::function<void()> on_press;
  bool on_mouse(const termkit::MouseEvent& event) override;
};

/// "todos": the plan above the transcript, collapsed to one line or
/// expanded to one row per item; hidden without items. A click toggles it.
/// UI thread.
class PlanPanel : public termkit::Static {
 public:
  using Item = PlanItem;
  PlanPanel();
  /// Keeps the items and redraws (an empty list hides the panel).
  void set_items(std::vector<Item> items);
  const std::vector<Item>& items() const { return items_; }
  bool collapsed() const { return collapsed_; }
  /// Flips collapsed and redraws; nothing without items.
  void toggle();
  /// Every "in_progress" item becomes "completed" (when there is one).
  void finalize();
  /// The panel's text for items (pure, for tests).
  static termkit::StyledText render_items(const std::vector<Item>& items, bool collapsed);
  bool on_mouse(const termkit::MouseEvent& event) override;

 private:
  void redraw();
  std::vector<Item> items_;
  bool collapsed_ = false;
};

}  // namespace kestrove::tui
