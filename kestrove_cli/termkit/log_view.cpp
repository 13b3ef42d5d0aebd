#include "kestrove_cli/termkit/log_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <stdexcept>

#include "kestrove_cli/termkit/app.hpp"
#include "kestrove_cli/termkit/scroll_bar.hpp"

namespace kestrove::termkit {

namespace {

constexpr int CHECK_EVERY = 32;  // a row start is kept every this many rows
// Past this many entries to measure at once (a resumed session of
// thousands of messages, Markdown among them), the first frame measures only
// what it shows and guesses the rest; slices of this many entries are
// measured between frames until none is a guess.
constexpr std::size_t EAGER_MEASURE = 1024;
constexpr std::size_t MEASURE_SLICE = 512;
constexpr std::size_t NPOS = static_cast<std::size_t>(-1);

bool has_bg(const Style& s) { return s.bg.kind != Color::Kind::none; }

// --- wrapped text blocks, shared by text entries and TextItem ---

int block_width(const TextLook& l, int width) {
  return std::max(1, width - (l.bar.kind != Color::Kind::none ? 1 : 0) - l.pad_left - l.pad_right);
}

int block_x(const TextLook& l) { return (l.bar.kind != Color::Kind::none ? 1 : 0) + l.pad_left; }

// Wraps t from row `from` on (the rows before it are unchanged because only
// text after them changed) and answers the number of rows. cps holds the
// start byte of rows 32, 64, ... and is brought up to date.
int wrap_block(std::string_view t, const TextLook& l, int width, int from, std::vector<std::uint32_t>& cps) {
  const int tw = block_width(l, width);
  const int k = std::min(from / CHECK_EVERY, static_cast<int>(cps.size()));
  std::size_t pos = k == 0 ? 0 : cps[static_cast<std::size_t>(k - 1)];
  cps.resize(static_cast<std::size_t>(k));
  int n = k * CHECK_EVERY;
  for (;;) {
    if (n > 0 && n % CHECK_EVERY == 0) {
      cps.resize(static_cast<std::size_t>(n / CHECK_EVERY - 1));
      cps.push_back(static_cast<std::uint32_t>(pos));
    }
    RowSpan r = next_row(t, pos, tw, l.wrap);
    ++n;
    if (r.next >= t.size()) {
      if (r.end < t.size()) {
        // The empty row after a final line break.
        if (n % CHECK_EVERY == 0) cps.push_back(static_cast<std::uint32_t>(t.size()));
        ++n;
      }
      return n;
    }
    pos = r.next;
  }
}

std::size_t block_row_start(std::string_view t, const TextLook& l, int width, const std::vector<std::uint32_t>& cps,
                            int row) {
  const int k = std::min(row / CHECK_EVERY, static_cast<int>(cps.size()));
  std::size_t pos = k == 0 ? 0 : cps[static_cast<std::size_t>(k - 1)];
  const int tw = block_width(l, width);
  for (int r = k * CHECK_EVERY; r < row; ++r) pos = next_row(t, pos, tw, l.wrap).next;
  return pos;
}

// Draws rows [first, first+count) (margins included) of a block of `rows`
// text rows; draw(canvas, x, y, begin, end, style) draws styled bytes.
template <class Draw>
void render_block(Canvas& canvas, std::string_view t, const TextLook& l, int width, int rows,
                  const std::vector<std::uint32_t>& cps, int first, int count, const Style& base, Draw&& draw) {
  const Style st = StyledText::merge(base, l.style);
  const bool bar = l.bar.kind != Color::Kind::none;
  const int tw = block_width(l, width);
  int text_row = first - l.margin_top;
  std::size_t pos = 0;
  bool positioned = false;
  for (int i = 0; i < count; ++i, ++text_row) {
    if (text_row < 0 || text_row >= rows) continue;
    if (!positioned) {
      pos = block_row_start(t, l, width, cps, text_row);
      positioned = true;
    }
    RowSpan r = next_row(t, pos, tw, l.wrap);
    if (has_bg(st)) canvas.fill(0, i, width, 1, st);
    if (bar) {
      Style bs = st;
      bs.fg = l.bar;
      canvas.put_text(0, i, "▌", bs);
    }
    std::size_t end = r.end;
    int x = block_x(l);
    if (l.align != AlignH::left) {
      while (end > r.begin && t[end - 1] == ' ') --end;
      const int w = text_width(t.substr(r.begin, end - r.begin));
      x += l.align == AlignH::center ? std::max(0, (tw - w) / 2) : std::max(0, tw - w);
    }
    draw(canvas, x, i, r.begin, end, st);
    pos = r.next;
  }
}

std::string block_row_text(std::string_view t, const TextLook& l, int width, int rows,
                           const std::vector<std::uint32_t>& cps, int row, bool* continues) {
  if (continues) *continues = false;
  const int text_row = row - l.margin_top;
  if (text_row < 0 || text_row >= rows) return {};
  const std::size_t start = block_row_start(t, l, width, cps, text_row);
  RowSpan r = next_row(t, start, block_width(l, width), l.wrap);
  if (continues) *continues = r.begin > 0 && t[r.begin - 1] != '\n';
  return std::string(t.substr(r.begin, r.end - r.begin));
}

// Grows a container's capacity by a quarter at a time, so that a long
// transcript does not hold up to twice its size in spare room.
template <class C>
void reserve_for(C& c, std::size_t extra) {
  const std::size_t need = c.size() + extra;
  if (need > c.capacity()) c.reserve(std::max(need, c.capacity() + c.capacity() / 4 + 64));
}

// Makes room for need items in the block [off, off+cap) of pool that holds
// len items. The last block of the pool grows where it is; any other moves
// to the end with room to grow, and its old room becomes garbage that
// compact() collects.
template <class T>
void grow_block(std::vector<T>& pool, std::uint32_t& off, std::uint32_t& cap, std::size_t len, std::size_t need,
                std::size_t& garbage) {
  if (need <= cap) return;
  if (off + cap == pool.size()) {
    reserve_for(pool, need - cap);
    pool.resize(off + need);
    cap = static_cast<std::uint32_t>(need);
    return;
  }
  const std::size_t room = std::max(need, len * 2);
  reserve_for(pool, room);
  const std::size_t at = pool.size();
  pool.resize(at + room);
  std::copy(pool.begin() + off, pool.begin() + off + static_cast<std::ptrdiff_t>(len),
            pool.begin() + static_cast<std::ptrdiff_t>(at));
  garbage += cap;
  off = static_cast<std::uint32_t>(at);
  cap = static_cast<std::uint32_t>(room);
}

}  // namespace

// ---------------------------------------------------------------- LogItem

void LogItem::changed() {
  if (view_) view_->item_changed(*this);
}

void LogItem::touch_drawn() {
  if (view_) view_->touch_drawn(*this);
}

// ---------------------------------------------------------------- TextItem

TextItem::TextItem(StyledText text, Look look) : text_(std::move(text)), look_(look) {}

void TextItem::set_text(StyledText text) {
  text_ = std::move(text);
  width_ = -1;
  changed();
}

void TextItem::set_look(const Look& look) {
  look_ = look;
  width_ = -1;
  changed();
}

void TextItem::rewrap_tail() {
  if (width_ >= 0)
    rows_ = wrap_block(text_.text(), look_, width_, std::max(0, rows_ - 1) / CHECK_EVERY * CHECK_EVERY, checkpoints_);
}

void TextItem::append(std::string_view text, const Style& style) {
  if (text.empty()) return;
  text_.append(text, style);
  rewrap_tail();
  changed();
}

void TextItem::append(const StyledText& text) {
  if (text.empty()) return;
  text_.append(text);
  rewrap_tail();
  changed();
}

int TextItem::measure(int width) {
  if (width != width_) {
    width_ = width;
    rows_ = wrap_block(text_.text(), look_, width_, 0, checkpoints_);
  }
  return look_.margin_top + rows_ + look_.margin_bottom;
}

void TextItem::render(Canvas& canvas, int width, int first, int count, const Style& base) {
  if (width != width_) measure(width);
  render_block(canvas, text_.text(), look_, width, rows_, checkpoints_, first, count, base,
               [&](Canvas& c, int x, int y, std::size_t b, std::size_t e, const Style& st) {
                 text_.draw(c, x, y, b, e, st);
               });
}

namespace {

// A row of a block measured at measured_width (rows, cps), or wrapped
// afresh at another width.
std::string any_width_row_text(std::string_view t, const TextLook& l, int width, int measured_width, int rows,
                               const std::vector<std::uint32_t>& cps, int row, bool* continues) {
  if (width != measured_width) {
    std::vector<std::uint32_t> fresh;
    const int n = wrap_block(t, l, width, 0, fresh);
    return block_row_text(t, l, width, n, fresh, row, continues);
  }
  return block_row_text(t, l, width, rows, cps, row, continues);
}

}  // namespace

std::string TextItem::row_text(int width, int row, bool* continues) const {
  return any_width_row_text(text_.text(), look_, width, width_, rows_, checkpoints_, row, continues);
}

int TextItem::text_x(int, int) const { return block_x(look_); }

// ---------------------------------------------------------------- LazyTextItem

LazyTextItem::LazyTextItem(TextLook look) : look_(look) {}

void LazyTextItem::evict_drawn() { cache_.reset(); }

const StyledText& LazyTextItem::built() {
  if (!cache_) cache_ = std::make_unique<StyledText>(build());
  touch_drawn();
  return *cache_;
}

void LazyTextItem::rebuild() {
  cache_.reset();
  width_ = -1;
  changed();
}

int LazyTextItem::measure(int width) {
  if (width != width_) {
    width_ = width;
    rows_ = wrap_block(built().text(), look_, width_, 0, checkpoints_);
  }
  return look_.margin_top + rows_ + look_.margin_bottom;
}

void LazyTextItem::render(Canvas& canvas, int width, int first, int count, const Style& base) {
  if (width != width_) measure(width);
  const StyledText& t = built();
  render_block(canvas, t.text(), look_, width, rows_, checkpoints_, first, count, base,
               [&](Canvas& c, int x, int y, std::size_t b, std::size_t e, const Style& st) { t.draw(c, x, y, b, e, st); });
}

std::string LazyTextItem::row_text(int width, int row, bool* continues) const {
  const StyledText t = cache_ ? *cache_ : build();
  return any_width_row_text(t.text(), look_, width, width_, rows_, checkpoints_, row, continues);
}

int LazyTextItem::text_x(int, int) const { return block_x(look_); }

// ---------------------------------------------------------------- LogView

LogView::LogView(std::string id) : Widget(std::move(id)) {
  props().height = Size::fr(1);
  prefix_.push_back(0);
}

LogView::~LogView() {
  stop_auto_scroll();
  if (estimate_timer_ && app()) app()->cancel_timer(estimate_timer_);
  for (auto& [id, it] : items_) it->view_ = nullptr;
}

void LogView::on_unmount() {
  stop_auto_scroll();
  if (estimate_timer_ && app()) app()->cancel_timer(estimate_timer_);
  estimate_timer_ = 0;
}

std::size_t LogView::index_of(ItemId id) const {
  auto find = [&](auto from, auto to) -> std::size_t {
    auto it = std::lower_bound(from, to, id, [](const Entry& e, ItemId v) { return e.id < v; });
    if (it == to || it->id != id) return NPOS;
    return static_cast<std::size_t>(it - entries_.begin());
  };
  if (!inserting_) return find(entries_.begin(), entries_.end());
  // While insert_at runs, its entries wait at the end, in order among
  // themselves.
  const auto split = entries_.begin() + static_cast<std::ptrdiff_t>(insert_old_);
  const std::size_t i = find(entries_.begin(), split);
  return i != NPOS ? i : find(split, entries_.end());
}

std::uint32_t LogView::look_index(const TextLook& look) {
  for (std::size_t i = 0; i < looks_.size(); ++i)
    if (looks_[i] == look) return static_cast<std::uint32_t>(i);
  looks_.push_back(look);
  return static_cast<std::uint32_t>(looks_.size() - 1);
}

namespace {

// Styles of text runs, interned once for every view: a run keeps a number.
struct StyleTable {
  std::mutex mu;
  std::vector<std::pair<Style, std::uint32_t>> styles{{Style{}, 0}};
  std::unordered_map<std::string, std::uint32_t> ids{{std::string(sizeof(Style) + 4, '\0'), 0}};
};

StyleTable& style_table() {
  static StyleTable t;
  return t;
}

std::string style_key(const Style& s, std::uint32_t link) {
  std::string k(sizeof(Style) + 4, '\0');
  k[0] = static_cast<char>(s.fg.kind), k[1] = static_cast<char>(s.fg.r), k[2] = static_cast<char>(s.fg.g);
  k[3] = static_cast<char>(s.fg.b), k[4] = static_cast<char>(s.bg.kind), k[5] = static_cast<char>(s.bg.r);
  k[6] = static_cast<char>(s.bg.g), k[7] = static_cast<char>(s.bg.b), k[8] = static_cast<char>(s.attrs);
  std::memcpy(&k[sizeof(Style)], &link, 4);
  return k;
}

std::uint32_t intern_style(const Style& s, std::uint32_t link) {
  if (s == Style{} && link == 0) return 0;
  StyleTable& t = style_table();
  std::string key = style_key(s, link);
  std::lock_guard lock(t.mu);
  auto it = t.ids.find(key);
  if (it != t.ids.end()) return it->second;
  t.styles.emplace_back(s, link);
  const auto id = static_cast<std::uint32_t>(t.styles.size() - 1);
  t.ids.emplace(std::move(key), id);
  return id;
}

std::pair<Style, std::uint32_t> style_of(std::uint32_t id) {
  StyleTable& t = style_table();
  std::lock_guard lock(t.mu);
  return id < t.styles.size() ? t.styles[id] : std::make_pair(Style{}, 0u);
}

}  // namespace

void LogView::grow_text(Entry& e, std::size_t need) {
  grow_block(arena_, e.off, e.cap, e.len, need, arena_garbage_);
}

void LogView::grow_runs(Entry& e, std::size_t need) {
  grow_block(runs_, e.roff, e.rcap, e.nruns, need, runs_garbage_);
}

void LogView::compact() {
  if (arena_garbage_ > 65536 && arena_garbage_ * 4 > arena_.size()) {
    std::vector<char> fresh;
    std::size_t live = 0;
    for (const Entry& e : entries_) live += e.len;
    fresh.reserve(live + live / 8 + 64);
    for (Entry& e : entries_) {
      if (e.look == ITEM) continue;
      const std::size_t off = fresh.size();
      fresh.insert(fresh.end(), arena_.data() + e.off, arena_.data() + e.off + e.len);
      e.off = static_cast<std::uint32_t>(off);
      e.cap = e.len;
    }
    arena_.swap(fresh);
    arena_garbage_ = 0;
  }
  if (runs_garbage_ > 8192 && runs_garbage_ * 4 > runs_.size()) {
    std::vector<Run> fresh;
    std::size_t live = 0;
    for (const Entry& e : entries_) live += e.nruns;
    fresh.reserve(live + live / 8 + 16);
    for (Entry& e : entries_) {
      const std::size_t off = fresh.size();
      fresh.insert(fresh.end(), runs_.begin() + e.roff, runs_.begin() + e.roff + e.nruns);
      e.roff = static_cast<std::uint32_t>(off);
      e.rcap = e.nruns;
    }
    runs_.swap(fresh);
    runs_garbage_ = 0;
  }
}

void LogView::put_text(Entry& e, std::string_view text, std::uint32_t style, bool replace) {
  if (replace) {
    e.len = 0;
    e.nruns = 0;
  }
  if (text.empty()) return;
  if (e.nruns == 0 || runs_[e.roff + e.nruns - 1].style != style) {
    grow_runs(e, e.nruns + 1);
    runs_[e.roff + e.nruns] = Run{e.len, style};
    ++e.nruns;
  }
  grow_text(e, e.len + text.size());
  std::memcpy(arena_.data() + e.off + e.len, text.data(), text.size());
  e.len += static_cast<std::uint32_t>(text.size());
}

LogView::ItemId LogView::add_text(const StyledText& text, const TextLook& look) {
  Entry e;
  e.id = take_id();
  e.look = look_index(look);
  // A new entry's room is exactly its text: most entries never grow.
  reserve_for(arena_, text.size());
  e.off = static_cast<std::uint32_t>(arena_.size());
  arena_.insert(arena_.end(), text.text().begin(), text.text().end());
  e.len = e.cap = static_cast<std::uint32_t>(text.size());
  reserve_for(runs_, text.runs().size());
  e.roff = static_cast<std::uint32_t>(runs_.size());
  for (const auto& r : text.runs()) runs_.push_back(Run{r.begin, intern_style(r.style, r.link)});
  e.nruns = e.rcap = static_cast<std::uint32_t>(text.runs().size());
  const std::size_t index = entries_.size();
  reserve_for(entries_, 1);
  entries_.push_back(e);
  if (!inserting_) pending_.push_back(index);
  prefix_valid_ = std::min(prefix_valid_, index);
  refresh();
  return e.id;
}

void LogView::append_text(ItemId id, std::string_view text, const Style& style) {
  const std::size_t i = index_of(id);
  if (i == NPOS || entries_[i].look == ITEM || text.empty()) return;
  put_text(entries_[i], text, intern_style(style, 0), false);
  entry_changed(i, true);
  compact();
}

void LogView::append_text(ItemId id, const StyledText& text) {
  const std::size_t i = index_of(id);
  if (i == NPOS || entries_[i].look == ITEM || text.empty()) return;
  text.for_each_piece(0, text.size(), [&](std::string_view piece, const Style& st, std::uint32_t link) {
    put_text(entries_[i], piece, intern_style(st, link), false);
  });
  entry_changed(i, true);
  compact();
}

void LogView::set_text(ItemId id, const StyledText& text) {
  const std::size_t i = index_of(id);
  if (i == NPOS || entries_[i].look == ITEM) return;
  Entry& e = entries_[i];
  e.len = 0;
  e.nruns = 0;
  text.for_each_piece(0, text.size(), [&](std::string_view piece, const Style& st, std::uint32_t link) {
    put_text(e, piece, intern_style(st, link), false);
  });
  entry_changed(i, false);
  compact();
}

void LogView::set_look(ItemId id, const TextLook& look) {
  const std::size_t i = index_of(id);
  if (i == NPOS || entries_[i].look == ITEM) return;
  entries_[i].look = look_index(look);
  entry_changed(i, false);
}

StyledText LogView::text(ItemId id) const {
  StyledText out;
  const std::size_t i = index_of(id);
  if (i == NPOS || entries_[i].look == ITEM) return out;
  const Entry& e = entries_[i];
  const std::string_view t = entry_text(e);
  for (std::uint32_t r = 0; r < e.nruns; ++r) {
    const Run& run = runs_[e.roff + r];
    const std::uint32_t end = r + 1 < e.nruns ? runs_[e.roff + r + 1].begin : e.len;
    auto [style, link] = style_of(run.style);
    out.append(t.substr(run.begin, end - run.begin), style, StyledText::link_target_ref(link));
  }
  return out;
}

LogView::ItemId LogView::add(std::unique_ptr<LogItem> item) {
  Entry e;
  e.id = take_id();
  e.look = ITEM;
  item->view_ = this;
  item->id_ = e.id;
  items_[e.id] = std::move(item);
  const std::size_t index = entries_.size();
  reserve_for(entries_, 1);
  entries_.push_back(e);
  if (!inserting_) pending_.push_back(index);
  prefix_valid_ = std::min(prefix_valid_, index);
  refresh();
  return e.id;
}

LogView::ItemId LogView::take_id() {
  if (!inserting_) return next_id_++;
  if (insert_next_ >= insert_limit_) throw std::logic_error("no reserved id left for an inserted entry");
  return insert_next_++;
}

LogView::ItemId LogView::reserve_ids(std::uint32_t n) {
  if (n > std::numeric_limits<ItemId>::max() - next_id_) throw std::length_error("too many entry ids");
  const ItemId first = next_id_;
  next_id_ += n;
  return first;
}

std::size_t LogView::insert_at(ItemId first, const std::function<void()>& add, bool keep_below) {
  if (inserting_) throw std::logic_error("insert_at runs inside insert_at");
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), first,
                                   [](const Entry& e, ItemId v) { return e.id < v; });
  if (first == 0 || first >= next_id_ || (at != entries_.end() && at->id == first))
    throw std::logic_error("insert_at needs a reserved id");
  const auto pos = static_cast<std::size_t>(at - entries_.begin());
  const std::size_t old = entries_.size();
  inserting_ = true;
  insert_old_ = old;
  insert_next_ = first;
  insert_limit_ = pos < old ? entries_[pos].id : next_id_;
  try {
    add();
  } catch (...) {
    place_inserted(pos, old, keep_below);
    throw;
  }
  return place_inserted(pos, old, keep_below);
}

std::size_t LogView::place_inserted(std::size_t pos, std::size_t old, bool keep_below) {
  inserting_ = false;
  const std::size_t m = entries_.size() - old;
  if (m == 0) return 0;
  std::rotate(entries_.begin() + static_cast<std::ptrdiff_t>(pos), entries_.begin() + static_cast<std::ptrdiff_t>(old),
              entries_.end());
  for (std::size_t& p : pending_) {
    if (p >= old) p = pos + (p - old);  // an inserted entry changed meanwhile
    else if (p >= pos) p += m;
  }
  if (estimate_cursor_ >= pos) estimate_cursor_ += m;
  prefix_valid_ = std::min(prefix_valid_, pos);
  if (measured_width_ < 0) {
    for (std::size_t i = pos; i < pos + m; ++i) pending_.push_back(i);
    refresh();
    return m;
  }
  // Measured now, so that the offset can move by exactly their rows: what
  // is on screen stays in its place. Past EAGER_MEASURE (a jump to the top
  // of a long transcript) their rows are guessed and measured in slices
  // after the frame, as for many new entries at the end.
  const bool guess = app() != nullptr && m > EAGER_MEASURE;
  long long rows = 0;
  for (std::size_t i = pos; i < pos + m; ++i) {
    if (guess) {
      estimate_entry(i, measured_width_);
      rows += entry_height(entries_[i]);
    } else {
      rows += measure_entry(i, measured_width_, false);
    }
  }
  rebuild_prefix();
  if (guess) {
    estimate_cursor_ = entries_.size();
    schedule_estimates();
  }
  const long long row = prefix_[pos];
  if (!following_ && keep_below && row <= static_cast<long long>(scroll_y_) + content_region().h)
    scroll_y_ = static_cast<int>(std::clamp<long long>(scroll_y_ + rows, 0, max_scroll()));
  if (sel_anchor_row_ >= row) sel_anchor_row_ += rows;
  if (sel_head_row_ >= row) sel_head_row_ += rows;
  refresh();
  return m;
}

void LogView::drop_item(ItemId id) {
  auto it = items_.find(id);
  if (it == items_.end() || !it->second) return;
  forget_drawn(it->second.get());
  it->second->view_ = nullptr;
  // An item may remove (or replace) itself from its own click handler: it
  // is destroyed once the event is over.
  if (App* a = app()) {
    auto holder = std::make_shared<std::unique_ptr<LogItem>>(std::move(it->second));
    a->post([holder] {});
  }
}

bool LogView::replace(ItemId id, std::unique_ptr<LogItem> item) {
  const std::size_t i = index_of(id);
  if (i == NPOS || !item) return false;
  Entry& e = entries_[i];
  if (e.look == ITEM) {
    drop_item(id);
  } else {
    arena_garbage_ += e.cap;
    runs_garbage_ += e.rcap;
    e.len = e.cap = e.nruns = e.rcap = 0;
    checkpoints_.erase(id);
  }
  e.look = ITEM;
  item->view_ = this;
  item->id_ = id;
  items_[id] = std::move(item);
  selection_clear();
  entry_changed(i, false);
  compact();
  return true;
}

LogItem* LogView::item(ItemId id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second.get();
}

bool LogView::contains(ItemId id) const { return index_of(id) != NPOS; }

void LogView::remove(ItemId id) {
  const std::size_t i = index_of(id);
  if (i != NPOS) erase_entries(i, i + 1);
}

std::size_t LogView::remove_range(ItemId from, ItemId to) {
  if (inserting_) throw std::logic_error("remove_range runs inside insert_at");
  auto by_id = [](const Entry& e, ItemId v) { return e.id < v; };
  const auto i0 = static_cast<std::size_t>(std::lower_bound(entries_.begin(), entries_.end(), from, by_id) - entries_.begin());
  const auto i1 = static_cast<std::size_t>(std::lower_bound(entries_.begin(), entries_.end(), to, by_id) - entries_.begin());
  if (i0 >= i1) return 0;
  erase_entries(i0, i1);
  return i1 - i0;
}

void LogView::erase_entries(std::size_t i0, std::size_t i1) {
  const std::size_t n = i1 - i0;
  // Their rows above the first one shown go with the offset: what is shown
  // stays in its place.
  if (!following_ && i1 <= prefix_valid_ && i1 < prefix_.size()) {
    const long long y = std::max(0, scroll_y_);
    const long long top = prefix_[i0], bottom = prefix_[i1];
    if (top < y) scroll_y_ -= static_cast<int>(std::min(bottom, y) - top);
  }
  for (std::size_t i = i0; i < i1; ++i) {
    const Entry& e = entries_[i];
    if (e.look == ITEM) {
      drop_item(e.id);
      items_.erase(e.id);
    } else {
      arena_garbage_ += e.cap;
      runs_garbage_ += e.rcap;
    }
    checkpoints_.erase(e.id);
    if (e.estimated) --estimated_;
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i0), entries_.begin() + static_cast<std::ptrdiff_t>(i1));
  std::vector<std::size_t> keep;
  for (std::size_t p : pending_)
    if (p < i0 || p >= i1) keep.push_back(p >= i1 ? p - n : p);
  pending_ = std::move(keep);
  if (estimate_cursor_ >= i1) estimate_cursor_ -= n;
  else if (estimate_cursor_ > i0) estimate_cursor_ = i0;
  prefix_valid_ = std::min(prefix_valid_, i0);
  selection_clear();
  compact();
  refresh();
}

LogView::ItemId LogView::first_from(ItemId id) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                                   [](const Entry& e, ItemId v) { return e.id < v; });
  return it == entries_.end() ? 0 : it->id;
}

void LogView::clear() {
  drawn_.clear();
  drawn_at_.clear();
  for (auto& [id, it] : items_) it->view_ = nullptr;
  if (App* a = app(); a && !items_.empty()) {
    auto holder = std::make_shared<std::unordered_map<ItemId, std::unique_ptr<LogItem>>>(std::move(items_));
    a->post([holder] {});
  }
  items_.clear();
  entries_.clear();
  std::vector<char>().swap(arena_);
  std::vector<Run>().swap(runs_);
  arena_garbage_ = runs_garbage_ = 0;
  checkpoints_.clear();
  pending_.clear();
  estimated_ = 0;
  prefix_.assign(1, 0);
  prefix_valid_ = 0;
  selection_clear();
  const int old = scroll_y_;
  scroll_y_ = 0;
  following_ = true;
  if (old != 0 && on_scroll) on_scroll(old, 0);
  refresh();
}

void LogView::entry_changed(std::size_t i, bool tail_only) {
  Entry& e = entries_[i];
  if (!tail_only) e.rows = -1;  // wrap it whole next time
  // An entry may be listed twice; measuring it again re-wraps only its
  // last rows.
  if (pending_.empty() || pending_.back() != i) pending_.push_back(i);
  prefix_valid_ = std::min(prefix_valid_, i);
  refresh();
}

int LogView::entry_height(const Entry& e) const {
  if (e.rows < 0) return 0;
  if (e.look == ITEM) return e.rows;
  const TextLook& l = looks_[e.look];
  return l.margin_top + e.rows + l.margin_bottom;
}

void LogView::touch_drawn(LogItem& item) {
  auto it = drawn_at_.find(&item);
  if (it != drawn_at_.end()) {
    drawn_.splice(drawn_.end(), drawn_, it->second);
    return;
  }
  drawn_.push_back(&item);
  drawn_at_[&item] = std::prev(drawn_.end());
  while (drawn_.size() > DRAWN_KEPT) {
    LogItem* oldest = drawn_.front();
    drawn_.pop_front();
    drawn_at_.erase(oldest);
    oldest->evict_drawn();
  }
}

void LogView::forget_drawn(LogItem* item) {
  auto it = drawn_at_.find(item);
  if (it == drawn_at_.end()) return;
  drawn_.erase(it->second);
  drawn_at_.erase(it);
}

void LogView::item_changed(LogItem& item) {
  const std::size_t i = index_of(item.id());
  if (i != NPOS) entry_changed(i, false);
}

int LogView::measure_entry(std::size_t i, int width, bool tail_only) {
  Entry& e = entries_[i];
  if (e.estimated) {
    e.estimated = false;
    --estimated_;
    tail_only = false;
  }
  if (e.look == ITEM) {
    auto it = items_.find(e.id);
    e.rows = it == items_.end() ? 0 : std::max(0, it->second->measure(width));
    return e.rows;
  }
  const TextLook& l = looks_[e.look];
  std::vector<std::uint32_t> cps;
  auto found = checkpoints_.find(e.id);
  if (found != checkpoints_.end()) cps = std::move(found->second);
  const int from = tail_only && e.rows >= 0 ? std::max(0, e.rows - 1) / CHECK_EVERY * CHECK_EVERY : 0;
  e.rows = wrap_block(entry_text(e), l, width, from, cps);
  if (cps.empty()) {
    if (found != checkpoints_.end()) checkpoints_.erase(found);
  } else {
    checkpoints_[e.id] = std::move(cps);
  }
  return entry_height(e);
}

void LogView::render_entry(std::size_t i, Canvas& canvas, int width, int first, int count, const Style& base) {
  const Entry& e = entries_[i];
  if (e.look == ITEM) {
    auto it = items_.find(e.id);
    if (it != items_.end()) it->second->render(canvas, width, first, count, base);
    return;
  }
  static const std::vector<std::uint32_t> none;
  auto found = checkpoints_.find(e.id);
  const auto& cps = found == checkpoints_.end() ? none : found->second;
  const std::string_view t = entry_text(e);
  const Run* runs = runs_.data() + e.roff;
  const std::uint32_t n = e.nruns;
  render_block(canvas, t, looks_[e.look], width, e.rows, cps, first, count, base,
               [&](Canvas& c, int x, int y, std::size_t b, std::size_t end, const Style& st) {
                 // The last run that starts at or before b, then onwards.
                 std::uint32_t r = 0;
                 while (r + 1 < n && runs[r + 1].begin <= b) ++r;
                 while (b < end) {
                   const std::size_t run_end = r + 1 < n ? runs[r + 1].begin : t.size();
                   const std::size_t stop = std::min(run_end, end);
                   auto [style, link] = n ? style_of(runs[r].style) : std::make_pair(Style{}, 0u);
                   if (stop > b)
                     x = c.put_text(x, y, t.substr(b, stop - b), StyledText::merge(st, style),
                                    StyledText::link_target_ref(link));
                   b = stop;
                   if (++r >= n) break;
                 }
               });
}

std::string LogView::entry_row_text(std::size_t i, int width, int row, bool* continues) const {
  const Entry& e = entries_[i];
  if (e.look == ITEM) {
    auto it = items_.find(e.id);
    if (continues) *continues = false;
    return it == items_.end() ? std::string() : it->second->row_text(width, row, continues);
  }
  static const std::vector<std::uint32_t> none;
  auto found = checkpoints_.find(e.id);
  return block_row_text(entry_text(e), looks_[e.look], width, e.rows,
                        found == checkpoints_.end() ? none : found->second, row, continues);
}

int LogView::entry_text_x(std::size_t i) const {
  const Entry& e = entries_[i];
  if (e.look == ITEM) {
    auto it = items_.find(e.id);
    return it == items_.end() ? 0 : it->second->text_x(measured_width_, 0);
  }
  return block_x(looks_[e.look]);
}

int LogView::inner_width() const { return std::max(1, content_region().w - (bar_ ? 1 : 0)); }

void LogView::measure_all(int width) {
  const bool new_width = width != measured_width_;
  // Without an application there are no idle slices: measure all.
  const bool lazy = app() != nullptr && (new_width ? entries_.size() : pending_.size()) > EAGER_MEASURE;
  auto measure = [&](std::size_t i, bool tail_only) {
    if (lazy && (entries_[i].rows < 0 || entries_[i].estimated)) estimate_entry(i, width);
    else measure_entry(i, width, tail_only);
  };
  if (new_width) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      entries_[i].rows = -1;
      measure(i, false);
    }
    measured_width_ = width;
    pending_.clear();
    prefix_valid_ = 0;
  } else {
    for (std::size_t i : pending_)
      if (i < entries_.size()) measure(i, entries_[i].rows >= 0);
    pending_.clear();
  }
  if (lazy) estimate_cursor_ = entries_.size();
  // A long list of new entries leaves no spare room behind.
  if (pending_.capacity() > 4096) std::vector<std::size_t>().swap(pending_);
  rebuild_prefix();
  if (estimated_ > 0) schedule_estimates();
}

void LogView::estimate_entry(std::size_t i, int width) {
  Entry& e = entries_[i];
  if (!e.estimated) {
    e.estimated = true;
    ++estimated_;
  }
  if (e.look == ITEM) {
    e.rows = 1;
    return;
  }
  const std::string_view t = entry_text(e);
  std::size_t lines = 1;
  for (const char* p = t.data(); (p = static_cast<const char*>(std::memchr(p, '\n', t.data() + t.size() - p)));
       ++p)
    ++lines;
  const std::size_t per_row = static_cast<std::size_t>(block_width(looks_[e.look], width));
  e.rows = static_cast<std::int32_t>(std::min<std::size_t>(lines + t.size() / per_row, 1 << 20));
}

void LogView::measure_shown(int width, int height) {
  // Each pass measures what the offset shows; measuring changes the rows
  // and so the offset (at the bottom) and what it shows, a few times at most.
  for (int pass = 0; pass < 16 && estimated_ > 0; ++pass) {
    const int max = max_scroll();
    if (following_) scroll_y_ = max;
    scroll_y_ = std::clamp(scroll_y_, 0, max);
    Spot spot{};
    if (!locate(scroll_y_, spot)) return;
    std::size_t first_changed = NPOS;
    long long y = -spot.row;
    for (std::size_t i = spot.index; i < entries_.size() && y < height; ++i) {
      if (entries_[i].estimated) {
        measure_entry(i, width, false);
        first_changed = std::min(first_changed, i);
      }
      y += entry_height(entries_[i]);
    }
    if (first_changed == NPOS) return;
    prefix_valid_ = std::min(prefix_valid_, first_changed);
    rebuild_prefix();
  }
}

void LogView::schedule_estimates() {
  App* a = app();
  if (estimate_timer_ || a == nullptr) return;
  estimate_timer_ = a->set_timer(std::chrono::milliseconds(1), [this] {
    estimate_timer_ = 0;
    measure_estimated_slice();
  });
}

void LogView::measure_estimated_slice() {
  if (estimated_ == 0 || measured_width_ < 0) return;
  // Entries above the first one shown move it when their rows change: the
  // offset moves with them, so that what is shown stays (unless following).
  Spot spot{};
  const std::size_t shown = locate(scroll_y_, spot) ? spot.index : entries_.size();
  long long shift = 0;
  std::size_t i = std::min(estimate_cursor_, entries_.size()), done = 0;
  while (i > 0 && done < MEASURE_SLICE) {
    --i;
    if (!entries_[i].estimated) continue;
    const int before = entry_height(entries_[i]);
    measure_entry(i, measured_width_, false);
    if (i < shown) shift += entry_height(entries_[i]) - before;
    ++done;
  }
  estimate_cursor_ = i == 0 ? entries_.size() : i;
  prefix_valid_ = std::min(prefix_valid_, i);
  rebuild_prefix();
  if (!following_ && shift != 0)
    scroll_y_ = static_cast<int>(std::clamp<long long>(scroll_y_ + shift, 0, max_scroll()));
  refresh();
  if (estimated_ > 0) schedule_estimates();
}

void LogView::rebuild_prefix() {
  const std::size_t n = entries_.size();
  if (prefix_.size() < n + 1) reserve_for(prefix_, n + 1 - prefix_.size());
  prefix_.resize(n + 1);
  prefix_[0] = 0;
  for (std::size_t i = prefix_valid_; i < n; ++i)
    prefix_[i + 1] = prefix_[i] + static_cast<std::uint32_t>(entry_height(entries_[i]));
  prefix_valid_ = n;
}

long long LogView::total_rows() const { return prefix_.back(); }

bool LogView::entry_span(ItemId id, long long& top, int& rows) const {
  const std::size_t i = index_of(id);
  if (i == NPOS || i + 1 > prefix_valid_ || i + 1 >= prefix_.size() || entries_[i].rows < 0) return false;
  top = prefix_[i];
  rows = static_cast<int>(prefix_[i + 1] - prefix_[i]);
  return true;
}

int LogView::max_scroll() const {
  return static_cast<int>(std::max<long long>(0, total_rows() - content_region().h));
}

bool LogView::at_bottom(int tolerance) const { return scroll_y_ >= max_scroll() - tolerance; }

void LogView::set_following(bool on) {
  following_ = on;
  refresh();
}

void LogView::set_offset(int y, bool user) {
  const int old = scroll_y_;
  const int max = max_scroll();
  y = std::clamp(y, 0, max);
  scroll_y_ = y;
  if (user) {
    if (y >= max - 1) following_ = true;
    else if (y < old) following_ = false;
  }
  refresh();
  if (old != y && on_scroll) {
    auto fn = on_scroll;
    fn(old, y);
  }
}

void LogView::scroll_to(int y) { set_offset(y, true); }

void LogView::scroll_page(int pages) { scroll_to(scroll_y_ + pages * std::max(1, content_region().h)); }

void LogView::scroll_end() {
  following_ = true;
  set_offset(max_scroll(), false);
}

void LogView::set_scroll_bar(bool shown, Color track, Color thumb) {
  bar_ = shown;
  bar_track_ = track;
  bar_thumb_ = thumb;
  refresh();
}

int LogView::content_height(int width) {
  measure_all(std::max(1, width - (bar_ ? 1 : 0)));
  return static_cast<int>(std::min<long long>(total_rows(), 1 << 30));
}

bool LogView::locate(long long row, Spot& out) const {
  if (row < 0 || row >= total_rows() || entries_.empty()) return false;
  auto it = std::upper_bound(prefix_.begin() + 1, prefix_.end(), static_cast<std::uint32_t>(row));
  const std::size_t i = static_cast<std::size_t>(it - (prefix_.begin() + 1));
  if (i >= entries_.size()) return false;
  out = {i, static_cast<int>(row - prefix_[i])};
  return true;
}

void LogView::render(Canvas& canvas) {
  const int height = content_region().h;
  const int inner = inner_width();
  if (height <= 0) return;
  measure_all(inner);
  measure_shown(inner, height);
  const int max = max_scroll();
  if (following_) scroll_y_ = max;  // stay at the bottom as items grow
  scroll_y_ = std::clamp(scroll_y_, 0, max);
  const Style base = base_style();

  Spot spot{};
  if (locate(scroll_y_, spot)) {
    int y = 0;
    std::size_t i = spot.index;
    int off = spot.row;
    while (y < height && i < entries_.size()) {
      const int h = entry_height(entries_[i]);
      const int count = std::min(h - off, height - y);
      if (count > 0) {
        Canvas c = canvas.sub({0, y, inner, count});
        render_entry(i, c, inner, off, count, base);
        y += count;
      }
      off = 0;
      ++i;
    }
  }

  if (selecting_) {
    long long r0 = sel_anchor_row_, r1 = sel_head_row_;
    int x0 = sel_anchor_x_, x1 = sel_head_x_;
    if (r1 < r0 || (r1 == r0 && x1 < x0)) {
      std::swap(r0, r1);
      std::swap(x0, x1);
    }
    Style rev;
    rev.attrs = ATTR_REVERSE;
    for (int y = 0; y < height; ++y) {
      const long long row = scroll_y_ + y;
      if (row < r0 || row > r1) continue;
      const int a = row == r0 ? x0 : 0;
      const int b = row == r1 ? x1 + 1 : inner;
      if (b > a) canvas.restyle(a, y, b - a, 1, rev);
    }
  }

  if (bar_) {
    const Theme& t = theme();
    const Thumb thumb = scroll_thumb(height, static_cast<double>(total_rows()), height, scroll_y_);
    draw_scroll_bar(canvas, inner, 0, height, 1, true, thumb,
                    bar_track_.kind != Color::Kind::none ? bar_track_ : t.panel,
                    bar_thumb_.kind != Color::Kind::none ? bar_thumb_ : t.primary);
  }
}

}  // namespace kestrove::termkit
