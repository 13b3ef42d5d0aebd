#pragma once
// A virtualised scroll view for an unbounded transcript. It holds items
// (lightweight entries, not widgets), measures each once per width (and
// again only when it changed), keeps running sums of their heights, and
// draws only the items that are on screen. A scroll bar with a whole-cell
// thumb, the mouse wheel, following new output at the bottom, clicks on
// items and mouse text selection with auto-scroll come with it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrove_cli/termkit/event_loop.hpp"
#include "kestrove_cli/termkit/text_layout.hpp"
#include "kestrove_cli/termkit/widget.hpp"

namespace kestrove::termkit {

class LogView;

/// One entry of a LogView. Not thread-safe (the UI thread owns it).
class LogItem {
 public:
  virtual ~LogItem() = default;

  /// Rows the item takes at width cells.
  virtual int measure(int width) = 0;
  /// Draws rows [first, first + count) of the item at width: canvas row 0
  /// is item row `first`.
  virtual void render(Canvas& canvas, int width, int first, int count, const Style& base) = 0;
  /// The plain text of one row at width, and through continues whether the
  /// row carries on the line of the row before it (soft wrap).
  virtual std::string row_text(int width, int row, bool* continues) const = 0;
  /// Column where row_text's first character is drawn.
  virtual int text_x(int width, int row) const {
    (void)width;
    (void)row;
    return 0;
  }
  /// A click on (row, col) of the item; answer whether it acted.
  virtual bool on_click(int row, int col) {
    (void)row;
    (void)col;
    return false;
  }

  /// Tells the view that this item must be measured and drawn again.
  void changed();
  /// The view holding the item (null before it is added).
  LogView* view() const { return view_; }
  /// The item's id in its view (0 before it is added).
  std::uint64_t id() const { return id_; }

 private:
  friend class LogView;
  LogView* view_ = nullptr;
  std::uint64_t id_ = 0;
};

/// Styled text as a transcript entry: wrapped to the view's width, with
/// rows of margin above and below, padding at the sides, an optional bar
/// down its left edge and a background. Appending re-wraps only its last
/// rows, so a streamed answer costs the same at any length.
/// How a TextItem looks.
struct TextLook {
  Style style;  // colours of the item (a set background fills its rows)
  Color bar;    // colour of a bar in the first column ("▌"); unset: no bar
  std::uint8_t margin_top = 0, margin_bottom = 0;
  std::uint8_t pad_left = 0, pad_right = 0;
  AlignH align = AlignH::left;
  bool wrap = true;
};

class TextItem : public LogItem {
 public:
  using Look = TextLook;

  explicit TextItem(StyledText text = {}, Look look = {});

  const StyledText& text() const { return text_; }
  void set_text(StyledText text);
  void append(std::string_view text, const Style& style = {});
  void append(const StyledText& text);
  const Look& look() const { return look_; }
  void set_look(const Look& look);

  int measure(int width) override;
  void render(Canvas& canvas, int width, int first, int count, const Style& base) override;
  std::string row_text(int width, int row, bool* continues) const override;
  int text_x(int width, int row) const override;

 private:
  static constexpr int CHECK_EVERY = 32;
  int text_width_for(int width) const;
  // Start byte of text row `row` (measured at width_).
  std::size_t row_start(int row) const;
  void wrap_from(int row);

  StyledText text_;
  Look look_;
  int width_ = -1;  // width of the last measure
  int rows_ = 0;    // text rows at width_
  std::vector<std::uint32_t> checkpoints_;  // start byte of rows 32, 64, ...
};

/// The virtualised view. Every member is for the UI thread.
class LogView : public Widget {
 public:
  using ItemId = std::uint64_t;

  explicit LogView(std::string id = {});
  ~LogView() override;

  /// Appends an item and answers its id.
  ItemId add(std::unique_ptr<LogItem> item);
  template <class T, class... Args>
  T& emplace(Args&&... args) {
    auto p = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *p;
    add(std::move(p));
    return ref;
  }
  /// The item with id, or null when it is gone.
  LogItem* item(ItemId id) const;
  template <class T>
  T* item_as(ItemId id) const {
    return dynamic_cast<T*>(item(id));
  }
  bool contains(ItemId id) const { return item(id) != nullptr; }
  /// Removes one item.
  void remove(ItemId id);
  /// Removes every item.
  void clear();
  std::size_t size() const { return items_.size(); }
  /// Called by LogItem::changed.
  void item_changed(LogItem& item);

  // --- scrolling, in rows ---
  int scroll_y() const { return scroll_y_; }
  /// Largest offset (as of the last layout).
  int max_scroll() const;
  /// Rows of all items (as of the last layout).
  long long total_rows() const;
  /// Scrolls as the user does: following turns on when the offset reaches
  /// the bottom (within one row) and off when the offset shrinks short of it.
  void scroll_to(int y);
  void scroll_by(int dy) { scroll_to(scroll_y_ + dy); }
  /// Whole pages (the view's height) up (negative) or down.
  void scroll_page(int pages);
  void scroll_home() { scroll_to(0); }
  /// To the end; following turns on.
  void scroll_end();
  /// True when the offset is within tolerance rows of the bottom.
  bool at_bottom(int tolerance = 1) const;
  /// While following, the view stays at the bottom as items grow.
  bool following() const { return following_; }
  void set_following(bool on);
  /// Called after every change of the offset, with the old and new value.
  std::function<void(int old_y, int new_y)> on_scroll;

  /// Rows the wheel scrolls per step (3 by default).
  void set_wheel_step(int rows) { wheel_step_ = std::max(1, rows); }
  /// Inverts the wheel (natural scrolling).
  void set_invert_wheel(bool on) { invert_wheel_ = on; }
  /// Shows the scroll bar (on by default) in these colours (unset: the
  /// theme's panel and primary).
  void set_scroll_bar(bool shown, Color track = {}, Color thumb = {});

  int content_height(int width) override;
  void render(Canvas& canvas) override;
  bool on_mouse(const MouseEvent& event) override;
  void on_unmount() override;

  SelectMode select_mode() const override { return SelectMode::custom; }
  void selection_start(Point p) override;
  void selection_update(Point p) override;
  std::string selection_text() const override;
  void selection_clear() override;
  void selection_end() override;

 private:
  struct Spot {
    std::size_t index;
    int row;
  };
  std::size_t index_of(ItemId id) const;  // npos when gone
  void measure_all(int width);
  void rebuild_prefix();
  // The item and item row at view row (content coordinates).
  bool locate(long long row, Spot& out) const;
  int inner_width() const;
  void set_offset(int y, bool user);
  void auto_scroll_tick();
  void stop_auto_scroll();

  std::vector<std::unique_ptr<LogItem>> items_;
  std::vector<ItemId> ids_;          // increasing
  std::vector<int> heights_;         // -1: not measured
  std::vector<long long> prefix_;    // prefix_[i]: rows before item i
  std::size_t prefix_valid_ = 0;     // prefix_ entries up to this index are right
  std::vector<std::size_t> pending_; // items to measure
  ItemId next_id_ = 1;
  int measured_width_ = -1;

  int scroll_y_ = 0;
  bool following_ = true;
  int wheel_step_ = 3;
  bool invert_wheel_ = false;
  bool bar_ = true;
  Color bar_track_, bar_thumb_;
  bool thumb_drag_ = false;
  int thumb_grab_ = 0;

  // A press that may become a click on an item.
  bool pressed_ = false;
  bool press_moved_ = false;
  Point press_{};

  // Selection in content rows and view columns.
  bool selecting_ = false;
  long long sel_anchor_row_ = 0, sel_head_row_ = 0;
  int sel_anchor_x_ = 0, sel_head_x_ = 0;
  Point drag_point_{};
  TimerId auto_timer_ = 0;
};

}  // namespace kestrove::termkit
