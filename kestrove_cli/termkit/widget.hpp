#pragma once
// The widget tree. A widget has layout properties (sizes in cells,
// fractions or percentages, docking, margins, padding, border), children,
// key bindings, and hooks for drawing and input. One UI thread owns every
// widget: other threads reach them only through App::call and App::post.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove_cli/termkit/canvas.hpp"
#include "kestrove_cli/termkit/input.hpp"
#include "kestrove_cli/termkit/theme.hpp"

namespace kestrove::termkit {

class App;
class View;

/// A size along one axis: automatic (fits the content), a number of cells,
/// a fraction of the space left over, or a percentage of the parent's
/// content size.
struct Size {
  enum class Unit : std::uint8_t { automatic, cells, fraction, percent };
  Unit unit = Unit::automatic;
  double value = 0;

  static Size automatic() { return {}; }
  static Size cells(int n) { return {Unit::cells, static_cast<double>(n)}; }
  static Size fr(double n = 1) { return {Unit::fraction, n}; }
  static Size percent(double p) { return {Unit::percent, p}; }
  bool is_auto() const { return unit == Unit::automatic; }
  bool operator==(const Size&) const = default;
};

/// Widths of the four sides, in the order top, right, bottom, left.
struct Edges {
  int top = 0, right = 0, bottom = 0, left = 0;
  static Edges all(int n) { return {n, n, n, n}; }
  /// vertical for top and bottom, horizontal for left and right.
  static Edges xy(int vertical, int horizontal) { return {vertical, horizontal, vertical, horizontal}; }
  bool operator==(const Edges&) const = default;
};

enum class BorderKind : std::uint8_t { none, round, solid, heavy, double_line, thick };

/// A frame around a widget (inside its margin, outside its padding).
struct Border {
  BorderKind kind = BorderKind::none;
  Color color;        // the frame's colour (the theme's primary when unset)
  Color focus_color;  // while the widget has the focus (color when unset)
  bool top = true, right = true, bottom = true, left = true;
  std::string title;  // shown in the top edge, taken literally
  Style title_style;

  bool any() const { return kind != BorderKind::none && (top || right || bottom || left); }
};

enum class Dock : std::uint8_t { none, top, bottom, left, right };
enum class Axis : std::uint8_t { vertical, horizontal };
enum class AlignH : std::uint8_t { left, center, right };
enum class AlignV : std::uint8_t { top, middle, bottom };

/// How a widget is placed. Sizes are of the border box (border and padding
/// included, margin not).
struct LayoutProps {
  Size width = Size::fr(1);
  Size height = Size::automatic();
  Size min_width, max_width, min_height, max_height;  // automatic: no limit
  Dock dock = Dock::none;
  Edges margin;
  Edges padding;
  Border border;
  Axis axis = Axis::vertical;      // how the children flow
  AlignH align_h = AlignH::left;   // where the children sit across...
  AlignV align_v = AlignV::top;    // ...and along the flow, when there is room
  int layer = 0;                   // higher layers are drawn over lower ones
  Style style;  // colours and attributes; a set background fills the widget
};

/// A key binding. The action runs on the UI thread.
struct Binding {
  std::string key;  // as the input decoder names keys: "ctrl+q", "pageup", "y"
  std::function<void()> action;
  std::string description;  // the footer's label
  bool show = true;         // listed in the footer
  bool priority = false;    // acts before the focused widget sees the key
  std::string key_display;  // how the footer writes the key ("" for the default)
  /// Used instead of action when set: answers false to decline the key,
  /// which then goes on as if this binding did not exist (a priority
  /// binding can so leave a key to the dialog on top).
  std::function<bool()> handler;
};

/// A widget. Not thread-safe: the UI thread owns it.
class Widget {
 public:
  Widget() = default;
  explicit Widget(std::string id) : id_(std::move(id)) {}
  virtual ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  // --- identity ---
  const std::string& id() const { return id_; }
  void set_id(std::string id) { id_ = std::move(id); }
  void add_class(std::string_view name);
  void remove_class(std::string_view name);
  bool has_class(std::string_view name) const;
  void set_class(std::string_view name, bool on) { on ? add_class(name) : remove_class(name); }

  // --- tree ---
  Widget* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Widget>>& children() const { return children_; }
  /// Adds child as the last child (or at index) and answers it.
  Widget& add(std::unique_ptr<Widget> child);
  Widget& insert(std::size_t index, std::unique_ptr<Widget> child);
  template <class W, class... Args>
  W& emplace(Args&&... args) {
    return static_cast<W&>(add(std::make_unique<W>(std::forward<Args>(args)...)));
  }
  /// Removes a child. Inside an application its destruction waits until the
  /// event being handled is done, so a widget may remove itself.
  void remove(Widget& child);
  void remove_children();
  /// Takes a child out of the tree and hands it over.
  std::unique_ptr<Widget> detach(Widget& child);
  /// The first widget with this id in this subtree (this one included).
  Widget* find(std::string_view id);
  template <class W>
  W* find_as(std::string_view id) {
    return dynamic_cast<W*>(find(id));
  }

  /// The application this widget is mounted in (null when not mounted).
  App* app() const { return app_; }
  /// The view (screen) this widget belongs to.
  View* view();

  // --- layout ---
  LayoutProps& props() { return props_; }
  const LayoutProps& props() const { return props_; }
  /// The border box on the screen, as of the last layout.
  const Rect& region() const { return region_; }
  /// The content box (inside border and padding), as of the last layout.
  const Rect& content_region() const { return content_; }
  bool visible() const { return visible_; }
  /// A hidden widget takes no space and draws nothing.
  void set_visible(bool on);
  /// Visible, and every ancestor too.
  bool shown() const;

  /// Height of the content at the given content width, for an automatic
  /// height. The default stacks the children.
  virtual int content_height(int width);
  /// Width of the content for an automatic width. The default fits the
  /// children.
  virtual int content_width();
  /// Draws the content; canvas (0,0) is the content box's corner. Children
  /// are drawn after, by the framework.
  virtual void render(Canvas& canvas);
  /// Called after a layout that changed the region.
  virtual void on_resize() {}
  /// Where the children are laid out, given the content box (a scrolling
  /// container answers a taller box moved by its offset).
  virtual Rect children_area(const Rect& content) { return content; }

  /// Asks for a new frame.
  void refresh();
  /// The style text is drawn in: the inherited foreground and background
  /// with this widget's own style over it (valid while drawing).
  const Style& base_style() const { return base_style_; }
  /// The application's theme (the default theme when not mounted).
  const Theme& theme() const;

  // --- focus and input ---
  bool can_focus() const { return can_focus_; }
  void set_can_focus(bool on) { can_focus_ = on; }
  /// True while this widget is the focused one of the active view.
  bool has_focus() const;
  /// Gives this widget the focus.
  void focus();

  /// A key for this widget; answer true to consume it (nothing else sees
  /// it). Called for the focused widget, then its ancestors.
  virtual bool on_key(const KeyEvent& key);
  /// A mouse event in local coordinates (relative to the content box);
  /// answer true to consume it. Presses go to the widget under the pointer
  /// and its ancestors; drags and releases to the widget that took the
  /// press.
  virtual bool on_mouse(const MouseEvent& event);
  /// Pasted text for the focused widget (then its ancestors).
  virtual bool on_paste(const PasteEvent& paste);
  virtual void on_focus_changed(bool focused);
  /// Called when the widget joins (or leaves) a running application.
  virtual void on_mount() {}
  virtual void on_unmount() {}
  /// Where the terminal cursor shows while this widget has the focus
  /// (content coordinates), or nothing to hide it.
  virtual std::optional<Point> cursor_position() const { return std::nullopt; }

  /// Bindings of this widget (they act while it or a descendant has the
  /// focus; a view's act while it is on top).
  void bind(Binding binding);
  void bind(std::string key, std::function<void()> action, std::string description = {}, bool show = true,
            bool priority = false);
  const std::vector<Binding>& bindings() const { return bindings_; }

  // --- mouse text selection ---
  enum class SelectMode : std::uint8_t { none, cells, custom };
  /// cells: the framework selects the drawn cells of this widget; custom:
  /// the widget keeps its own selection through the hooks below.
  virtual SelectMode select_mode() const { return selectable_ ? SelectMode::cells : SelectMode::none; }
  void set_selectable(bool on) { selectable_ = on; }
  virtual void selection_start(Point) {}
  virtual void selection_update(Point) {}
  virtual std::string selection_text() const { return {}; }
  virtual void selection_clear() {}
  /// The drag that made the selection has ended.
  virtual void selection_end() {}

 private:
  friend class App;
  friend struct LayoutEngine;

  void attach(App* app);
  void detach_app();

  std::string id_;
  std::vector<std::string> classes_;
  Widget* parent_ = nullptr;
  std::vector<std::unique_ptr<Widget>> children_;
  App* app_ = nullptr;
  LayoutProps props_;
  Rect region_;
  Rect content_;
  Style base_style_;
  bool visible_ = true;
  bool can_focus_ = false;
  bool selectable_ = false;
  std::vector<Binding> bindings_;
};

/// A plain container: children flow vertically (the default) or
/// horizontally; it fills the space it is given.
class Container : public Widget {
 public:
  explicit Container(Axis axis = Axis::vertical, std::string id = {});
};

/// A full-screen view: the root of a widget tree that the application
/// shows. Views stack; the top one takes the keys and the mouse.
class View : public Widget {
 public:
  explicit View(std::string id = {});
  /// A modal view is drawn over the views below it and keeps them from
  /// input (and from the application's bindings that are not priority
  /// ones); the views below stay visible.
  virtual bool modal() const { return false; }
  /// A number no other view of this process has had, so that a kept
  /// reference can tell this view from a later one at the same address.
  std::uint64_t serial() const { return serial_; }
  /// Closes the view from outside (a handle, the application leaving):
  /// a view with a result hands "no result" to its callback; any other is
  /// taken off the stack. UI thread.
  virtual void close_from_outside();
  /// The widget focused when the view shows (the first focusable one when
  /// none is set).
  void set_auto_focus(Widget* w) { auto_focus_ = w; }
  Widget* auto_focus() const { return auto_focus_; }
  /// The focused widget of this view (kept while other views are on top).
  Widget* focused() const { return focused_; }
  /// Called when the view becomes the top one, and when it stops being it.
  virtual void on_show() {}
  virtual void on_hide() {}
  /// Keys that reach this view within grace of its first frame on screen
  /// are not its own (the application's priority bindings still act): a
  /// dialog that appears under the user's typing must not take a letter
  /// meant for what was focused before. Each such key starts the grace
  /// again, so a person still typing never answers the dialog; only a key
  /// after a pause of grace does. The keys and pastes go to pass when set,
  /// else they are dropped. Mouse presses, drags and wheel turns are kept
  /// from the view the same way (and start the grace again) but always
  /// dropped: they were aimed at what the dialog now covers. Zero (the
  /// default) keeps nothing from the view.
  void set_key_grace(std::chrono::milliseconds grace, std::function<void(const Event&)> pass = {}) {
    key_grace_ = grace;
    grace_pass_ = std::move(pass);
  }
  std::chrono::milliseconds key_grace() const { return key_grace_; }
  /// True while keys are kept from the view. UI thread.
  bool in_key_grace() const;

 private:
  friend class App;
  Widget* auto_focus_ = nullptr;
  Widget* focused_ = nullptr;
  std::uint64_t serial_;
  std::chrono::milliseconds key_grace_{0};
  std::function<void(const Event&)> grace_pass_;
  /// When the grace runs from: the view's becoming the top one, then its
  /// first frame written, then each key kept from it.
  std::chrono::steady_clock::time_point shown_at_{};
  bool drawn_since_shown_ = false;
};

}  // namespace kestrove::termkit
