#pragma once
// Editing widgets on the editor model: a multi-line text area (soft wrap,
// selection with the keyboard and the mouse, paste, a height that grows
// with its content up to its maximum and then scrolls) and a single-line
// input that scrolls sideways.
#include <functional>
#include <string>

#include "kestrove_cli/termkit/text_editor.hpp"
#include "kestrove_cli/termkit/text_layout.hpp"
#include "kestrove_cli/termkit/widget.hpp"

namespace kestrove::termkit {

/// Applies an editing key shared by both editors (motion with and without
/// Shift, deletion, typing a character). Answers whether key was one.
bool apply_editing_key(EditorModel& model, const KeyEvent& key, bool multi_line);

/// A multi-line editor. Keys it does not use pass on to its ancestors and
/// the application.
class TextArea : public Widget {
 public:
  explicit TextArea(std::string id = {});

  EditorModel& model() { return model_; }
  const EditorModel& model() const { return model_; }
  std::string text() const { return model_.text(); }
  /// Replaces the text (cursor at the end).
  void set_text(std::string_view text);
  /// Inserts at the cursor, replacing the selection.
  void insert(std::string_view text);
  /// Shown dimmed while the text is empty.
  void set_placeholder(StyledText placeholder);
  void set_soft_wrap(bool on);
  /// Tab moves the focus (the default) or inserts four blanks.
  void set_tab_moves_focus(bool on) { tab_focus_ = on; }
  /// Whether the text is taller than the widget (it can scroll).
  bool overflows() const;
  int scroll_y() const { return scroll_y_; }

  /// Called after every change of the text (UI thread).
  std::function<void()> on_change;
  /// Called after the cursor or selection moved without a text change.
  std::function<void()> on_cursor_moved;

  int content_height(int width) override;
  void render(Canvas& canvas) override;
  bool on_key(const KeyEvent& key) override;
  bool on_mouse(const MouseEvent& event) override;
  bool on_paste(const PasteEvent& paste) override;
  std::optional<Point> cursor_position() const override;

 protected:
  /// Reports the changes since the last call to the callbacks.
  void notify(unsigned revision_before, TextPos cursor_before, TextPos anchor_before);

 private:
  void sync_width(int width);
  void keep_cursor_visible(int height);

  EditorModel model_{true};
  StyledText placeholder_;
  bool soft_wrap_ = true;
  bool tab_focus_ = true;
  int scroll_y_ = 0;
  // The wheel moved the view away from the cursor: frames keep that view
  // until the text or the cursor changes.
  bool wheel_scrolled_ = false;
  bool dragging_ = false;
};

/// A single-line editor. Enter submits.
class Input : public Widget {
 public:
  explicit Input(std::string id = {});

  EditorModel& model() { return model_; }
  std::string value() const { return model_.text(); }
  void set_value(std::string_view text);
  void set_placeholder(StyledText placeholder);

  /// Enter was pressed (UI thread).
  std::function<void(const std::string&)> on_submit;
  /// The text changed (UI thread).
  std::function<void(const std::string&)> on_change;

  int content_height(int width) override { (void)width; return 1; }
  void render(Canvas& canvas) override;
  bool on_key(const KeyEvent& key) override;
  bool on_mouse(const MouseEvent& event) override;
  bool on_paste(const PasteEvent& paste) override;
  std::optional<Point> cursor_position() const override;

 private:
  void changed(unsigned before);

  EditorModel model_{false};
  StyledText placeholder_;
  int scroll_x_ = 0;  // cells hidden at the left
  int cursor_x_ = 0;  // last drawn cursor column
};

}  // namespace kestrove::termkit
