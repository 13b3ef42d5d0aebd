#pragma once
// A virtualised scroll view for an unbounded transcript. It holds entries,
// measures each once per width (and again only when it changed), keeps
// running sums of their heights, and draws only the entries on screen.
// Plain styled-text entries are stored compactly (their text in one arena,
// their style runs in another, a small record each), so a long transcript
// costs little more than its text; entries that need behaviour of their own
// (expanding, buttons) are LogItem objects. A scroll bar with a whole-cell
// thumb, the mouse wheel, following new output at the bottom, clicks on
// entries and mouse text selection with auto-scroll come with it.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrove_cli/termkit/event_loop.hpp"
#include "kestrove_cli/termkit/text_layout.hpp"
#include "kestrove_cli/termkit/widget.hpp"

namespace kestrove::termkit {

class LogView;

/// How a text entry looks.
struct TextLook {
  Style style;  // colours of the entry (a set background fills its rows)
  Color bar;    // colour of a bar in the first column ("▌"); unset: no bar
  std::uint8_t margin_top = 0, margin_bottom = 0;
  std::uint8_t pad_left = 0, pad_right = 0;
  AlignH align = AlignH::left;
  bool wrap = true;
  bool operator==(const TextLook&) const = default;
};

/// An entry with behaviour of its own. Not thread-safe (the UI thread owns
/// it).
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
  /// Drops a drawn form the item can build again (rendered rows). The view
  /// calls it for all but its most recently used items.
  virtual void evict_drawn() {}
  /// The view holding the item (null before it is added).
  LogView* view() const { return view_; }
  /// The item's id in its view (0 before it is added).
  std::uint32_t id() const { return id_; }

 protected:
  /// The item's drawn form was used: the view keeps it among the forms it
  /// keeps (the most recent DRAWN_KEPT) and drops the oldest.
  void touch_drawn();

 private:
  friend class LogView;
  LogView* view_ = nullptr;
  std::uint32_t id_ = 0;
};

/// Styled text as an item object, for entries that add behaviour to text
/// (subclass it). Appending re-wraps only its last rows.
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
  void rewrap_tail();

  StyledText text_;
  Look look_;
  int width_ = -1;  // width of the last measure
  int rows_ = 0;    // text rows at width_
  std::vector<std::uint32_t> checkpoints_;
};

/// Styled text built on demand from a source the subclass keeps; only its
/// row count per width and a few row starts stay between frames.
class LazyTextItem : public LogItem {
 public:
  explicit LazyTextItem(TextLook look = {});
  /// The text as it is drawn now (built from the source).
  StyledText text() const { return build(); }
  const TextLook& look() const { return look_; }

  int measure(int width) override;
  void render(Canvas& canvas, int width, int first, int count, const Style& base) override;
  std::string row_text(int width, int row, bool* continues) const override;
  int text_x(int width, int row) const override;
  void evict_drawn() override;

 protected:
  /// The styled text from the source. Pure.
  virtual StyledText build() const = 0;
  /// The source changed: build again and tell the view.
  void rebuild();

 private:
  const StyledText& built();
  TextLook look_;
  std::unique_ptr<StyledText> cache_;  // the built text, while kept
  int width_ = -1;
  int rows_ = 0;
  std::vector<std::uint32_t> checkpoints_;
};

/// The virtualised view. Every member is for the UI thread.
class LogView : public Widget {
 public:
  using ItemId = std::uint32_t;

  explicit LogView(std::string id = {});
  ~LogView() override;

  // --- text entries (compact) ---
  /// Appends a text entry and answers its id.
  ItemId add_text(const StyledText& text, const TextLook& look = {});
  /// Appends to a text entry (a streamed answer grows this way).
  void append_text(ItemId id, std::string_view text, const Style& style = {});
  void append_text(ItemId id, const StyledText& text);
  /// Replaces a text entry's text or look.
  void set_text(ItemId id, const StyledText& text);
  void set_look(ItemId id, const TextLook& look);
  /// A text entry's text (empty for other ids).
  StyledText text(ItemId id) const;
  /// Called for a click on a text entry (id, row in the entry, column);
  /// answer whether it acted.
  std::function<bool(ItemId id, int row, int col)> on_text_click;

  // --- item entries ---
  /// Appends an item and answers its id.
  ItemId add(std::unique_ptr<LogItem> item);
  template <class T, class... Args>
  T& emplace(Args&&... args) {
    auto p = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *p;
    add(std::move(p));
    return ref;
  }
  /// Puts item in the place of entry id (a text entry or another item),
  /// keeping its id and position; false when id is gone.
  bool replace(ItemId id, std::unique_ptr<LogItem> item);
  /// The item with id, or null when it is gone (or is a text entry).
  LogItem* item(ItemId id) const;
  template <class T>
  T* item_as(ItemId id) const {
    return dynamic_cast<T*>(item(id));
  }

  // --- entries placed among others ---
  /// Leaves n ids unused and answers the first of them. Entries added later
  /// through insert_at take these ids, so they go before every entry added
  /// after this call (the older part of a long transcript, made only when
  /// it is scrolled to).
  ItemId reserve_ids(std::uint32_t n);
  /// Runs add, which adds entries as usual (add_text, add, emplace); they
  /// take the ids first, first + 1, ... (from reserve_ids) and go where those
  /// ids belong instead of at the end. The rows on screen stay where they
  /// are (with keep_below false: the rows above the place stay, and those
  /// below it move down, as when lines are added under what is read).
  /// Answers how many entries were added. Throws std::logic_error when
  /// first is no reserved id or an entry would take the id of one already
  /// there (the entries added up to then stay, in their place).
  std::size_t insert_at(ItemId first, const std::function<void()>& add, bool keep_below = true);
  /// Whether insert_at is running (its entries are not new output).
  bool inserting() const { return inserting_; }

  // --- every entry ---
  bool contains(ItemId id) const;
  /// Removes one entry. Its rows above those on screen take the offset
  /// with them, so that what is shown stays.
  void remove(ItemId id);
  /// Removes the entries whose ids are in [from, to) and answers how many
  /// there were; their rows above those on screen take the offset with
  /// them.
  std::size_t remove_range(ItemId from, ItemId to);
  /// The first row of entry id and its rows, as of the last layout; false
  /// when it is gone or not measured yet.
  bool entry_span(ItemId id, long long& top, int& rows) const;
  /// The id of the first entry whose id is id or more; 0 when none.
  ItemId first_from(ItemId id) const;
  /// Removes every entry.
  void clear();
  std::size_t size() const { return entries_.size(); }
  /// Called by LogItem::changed.
  void item_changed(LogItem& item);
  /// Items that keep their drawn form (the most recently used).
  static constexpr std::size_t DRAWN_KEPT = 256;
  /// Called by LogItem::touch_drawn.
  void touch_drawn(LogItem& item);

  // --- scrolling, in rows ---
  int scroll_y() const { return scroll_y_; }
  /// Largest offset (as of the last layout).
  int max_scroll() const;
  /// Rows of all entries (as of the last layout).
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
  /// While following, the view stays at the bottom as entries grow.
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
  static constexpr std::uint32_t ITEM = 0xFFFFFFFF;  // look of an item entry

  // One entry: a text entry's bytes [off, off+len) of arena_ (cap bytes
  // reserved) and its runs [roff, roff+nruns) of runs_ (rcap reserved).
  struct Entry {
    std::uint32_t id = 0;
    std::uint32_t off = 0, len = 0, cap = 0;
    std::uint32_t roff = 0, nruns = 0, rcap = 0;
    std::uint32_t look = 0;  // index into looks_, or ITEM
    // Text rows at the measured width (an item's height); -1: wrap it whole.
    std::int32_t rows = -1;
    // rows is a guess: measured when shown, or a slice at a time when idle.
    bool estimated = false;
  };
  struct Run {
    std::uint32_t begin;  // byte within the entry's text
    std::uint32_t style;  // interned style and link
  };
  struct Spot {
    std::size_t index;
    int row;
  };

  std::size_t index_of(ItemId id) const;  // npos when gone
  ItemId take_id();
  // Puts the entries added at the end since index old in front of index pos.
  std::size_t place_inserted(std::size_t pos, std::size_t old, bool keep_below);
  // Removes entries [i0, i1); their rows above the first one shown leave
  // the offset with them.
  void erase_entries(std::size_t i0, std::size_t i1);
  std::uint32_t look_index(const TextLook& look);
  std::string_view entry_text(const Entry& e) const { return {arena_.data() + e.off, e.len}; }
  void put_text(Entry& e, std::string_view text, std::uint32_t style, bool replace);
  void grow_text(Entry& e, std::size_t need);
  void grow_runs(Entry& e, std::size_t need);
  void compact();
  void entry_changed(std::size_t index, bool tail_only);
  int measure_entry(std::size_t index, int width, bool tail_only);
  void render_entry(std::size_t index, Canvas& canvas, int width, int first, int count, const Style& base);
  std::string entry_row_text(std::size_t index, int width, int row, bool* continues) const;
  int entry_text_x(std::size_t index) const;
  void measure_all(int width);
  // Guesses entry index's rows at width from its text's length, without
  // wrapping it (an item: one row).
  void estimate_entry(std::size_t index, int width);
  // Measures the entries on screen (height rows from the offset, or the
  // bottom while following) whose rows are guesses.
  void measure_shown(int width, int height);
  // Measures a slice of the guessed entries, newest first, after the frame;
  // again until none is left.
  void schedule_estimates();
  void measure_estimated_slice();
  void rebuild_prefix();
  bool locate(long long row, Spot& out) const;
  int inner_width() const;
  void set_offset(int y, bool user);
  void auto_scroll_tick();
  void stop_auto_scroll();

  std::vector<Entry> entries_;  // ids increasing
  std::vector<char> arena_;  // a vector: a string would double its room on growth
  std::size_t arena_garbage_ = 0;
  std::vector<Run> runs_;
  std::size_t runs_garbage_ = 0;
  std::vector<TextLook> looks_;
  std::unordered_map<ItemId, std::unique_ptr<LogItem>> items_;
  // Items holding a drawn form, most recent last.
  std::list<LogItem*> drawn_;
  std::unordered_map<LogItem*, std::list<LogItem*>::iterator> drawn_at_;
  void forget_drawn(LogItem* item);
  // Detaches the item of entry id; it is destroyed after the current event.
  void drop_item(ItemId id);
  // Where rows 32, 64, ... of long text entries start.
  std::unordered_map<ItemId, std::vector<std::uint32_t>> checkpoints_;
  int entry_height(const Entry& e) const;
  std::vector<std::uint32_t> prefix_;  // prefix_[i]: rows before entry i
  std::size_t prefix_valid_ = 0;     // prefix_ entries up to this index are right
  std::vector<std::size_t> pending_; // entries to measure
  std::size_t estimated_ = 0;         // entries whose rows are guesses
  std::size_t estimate_cursor_ = 0;   // the idle slices measure below this index
  TimerId estimate_timer_ = 0;
  ItemId next_id_ = 1;
  int measured_width_ = -1;
  bool inserting_ = false;
  ItemId insert_next_ = 0, insert_limit_ = 0;  // ids insert_at gives out: [next, limit)
  std::size_t insert_old_ = 0;                   // insert_at's entries are from this index on

  int scroll_y_ = 0;
  bool following_ = true;
  int wheel_step_ = 3;
  bool invert_wheel_ = false;
  bool bar_ = true;
  Color bar_track_, bar_thumb_;
  bool thumb_drag_ = false;
  int thumb_grab_ = 0;

  // A press that may become a click on an entry.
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
