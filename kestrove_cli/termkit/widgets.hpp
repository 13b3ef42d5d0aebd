#pragma once
// The small widgets: static styled text (labels, status and mode lines),
// the header with the application's title, the footer that lists the
// bindings in force, and buttons.
#include <algorithm>
#include <functional>
#include <string>

#include "kestrove_cli/termkit/text_layout.hpp"
#include "kestrove_cli/termkit/widget.hpp"

namespace kestrove::termkit {

/// Styled text, wrapped to the width it gets (or cut at it). Its height
/// fits its rows unless set otherwise. Text is always literal.
class Static : public Widget {
 public:
  explicit Static(StyledText text = {}, std::string id = {});

  /// Replaces the text.
  void update(StyledText text);
  const StyledText& text() const { return text_; }
  /// Wrapping on (the default) or off (rows are cut at the edge).
  void set_wrap(bool on);
  /// How each row sits across the width.
  void set_text_align(AlignH align);

  int content_height(int width) override;
  int content_width() override;
  void render(Canvas& canvas) override;

 private:
  StyledText text_;
  bool wrap_ = true;
  AlignH align_ = AlignH::left;
};

/// One row at the top: an optional icon, then the application's title and,
/// dimmed after " — ", its subtitle, centred.
class Header : public Widget {
 public:
  explicit Header(std::string id = "header");
  void set_icon(std::string icon);
  int content_height(int width) override { (void)width; return 1; }
  void render(Canvas& canvas) override;

 private:
  std::string icon_;
};

/// One row at the bottom listing the shown bindings in force ("^q Quit"),
/// and the palette key at the right.
class Footer : public Widget {
 public:
  explicit Footer(std::string id = "footer");
  int content_height(int width) override { (void)width; return 1; }
  void render(Canvas& canvas) override;
  /// How the footer writes a key: "ctrl+q" as "^q", "escape" as "esc",
  /// "pageup" as "pgup", "pagedown" as "pgdn"; other names as they are.
  static std::string key_label(const std::string& key);
};

/// A container whose children stack vertically at their natural heights
/// and scroll when they are taller than it: wheel, the scroll bar, and the
/// arrow and page keys that its children leave unused.
class ScrollView : public Widget {
 public:
  explicit ScrollView(std::string id = {});
  int scroll_y() const { return scroll_y_; }
  void scroll_to(int y);
  void scroll_by(int dy) { scroll_to(scroll_y_ + dy); }
  int max_scroll() const { return std::max(0, virtual_height_ - content_region().h); }
  /// Scrolls so that w (a descendant, as of the last layout) is in view.
  void scroll_into_view(const Widget& w);

  Rect children_area(const Rect& content) override;
  int content_height(int width) override;
  void render(Canvas& canvas) override;
  bool on_key(const KeyEvent& key) override;
  bool on_mouse(const MouseEvent& event) override;

 private:
  int scroll_y_ = 0;
  int virtual_height_ = 0;
  bool dragging_ = false;
  int grab_ = 0;
};

/// A one-row button. Enter, Space or a click presses it.
class Button : public Widget {
 public:
  enum class Variant { normal, primary, success, warning, error };
  Button(std::string label, Variant variant = Variant::normal, std::string id = {});

  void set_label(std::string label);
  const std::string& label() const { return label_; }
  /// Called on the UI thread when the button is pressed.
  std::function<void()> on_press;
  void press();

  int content_height(int width) override { (void)width; return 1; }
  int content_width() override;
  void render(Canvas& canvas) override;
  bool on_key(const KeyEvent& key) override;
  bool on_mouse(const MouseEvent& event) override;

 private:
  std::string label_;
  Variant variant_;
};

}  // namespace kestrove::termkit
