#include "kestrove_cli/tui/transcript.hpp"

#include <algorithm>
#include <chrono>

#include "kestrove_cli/termkit/app.hpp"
#include "kestrove_cli/termkit/markdown.hpp"

namespace kestrove::tui {

using termkit::ATTR_BOLD;
using termkit::ATTR_STRIKE;
using termkit::StyledText;

// ---------------------------------------------------------------- ConversationLog

ConversationLog::ConversationLog() {
  set_id("log");
  props().height = termkit::Size::fr(1);
  props().padding = termkit::Edges::xy(0, 2);
  set_wheel_step(WHEEL_STEP);
  // Following follows the offset (the view's own rule: on within one row of
  // the bottom, off when the user scrolls up); the indicator follows both.
  on_scroll = [this](int, int) {
    update_jump_indicator();
    // Lines of the past near the view are made now.
    if (want_older && !inserting()) want_older(false);
  };
  on_text_click = [this](ItemId id, int, int) { return press_copy(id); };
}

// ---------------------------------------------------------------- copy buttons

ConversationLog::ItemId ConversationLog::add_copy_button(ItemId source, const std::string& label) {
  std::uint32_t index = 0;
  while (index < copy_labels_.size() && copy_labels_[index] != label) ++index;
  if (index == copy_labels_.size()) copy_labels_.push_back(label);
  const ItemId id = add_line(StyledText(label, fg(colors::DIM)), LineClass::copybtn);
  // Buttons of inserted lines are put in order when the insertion ends.
  copies_.push_back({id, source, index});
  return id;
}

ConversationLog::ItemId ConversationLog::add_copy_button(std::string text, const std::string& label) {
  const ItemId id = add_copy_button(ItemId{0}, label);
  copy_own_[id] = std::move(text);
  return id;
}

const ConversationLog::CopySpot* ConversationLog::copy_spot(ItemId button) const {
  auto it = std::lower_bound(copies_.begin(), copies_.end(), button,
                             [](const CopySpot& c, ItemId v) { return c.button < v; });
  if (it == copies_.end() || it->button != button || !contains(button)) return nullptr;
  return &*it;
}

std::string ConversationLog::copy_text(ItemId button) const {
  const CopySpot* c = copy_spot(button);
  if (!c) return {};
  if (!c->source) {
    auto own = copy_own_.find(button);
    return own == copy_own_.end() ? std::string() : own->second;
  }
  if (!contains(c->source)) return {};
  std::string t;
  if (auto* md = item_as<termkit::MarkdownItem>(c->source)) t = md->markdown();
  else t = text(c->source).text();
  const auto b = t.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
}

void ConversationLog::show_copy_label(ItemId button, const std::string& t, termkit::Style style) {
  if (contains(button)) set_text(button, StyledText(t, style));
}

bool ConversationLog::press_copy(ItemId button) {
  const CopySpot* c = copy_spot(button);
  if (!c) return false;
  const std::string label = copy_labels_[c->label];
  const std::string t = copy_text(button);
  if (t.empty() || !copier_) {
    show_copy_label(button, "copy failed", fg(colors::RED));
    return true;
  }
  copier_(t, [this, button, label](bool ok) {
    if (!ok) {
      show_copy_label(button, "copy failed", fg(colors::RED));
      return;
    }
    show_copy_label(button, "✓ copied", fg(colors::GREEN));
    if (termkit::App* a = app())
      a->set_timer(std::chrono::milliseconds(1600), [this, button, label] {
        show_copy_label(button, label, fg(colors::DIM));
      });
  });
  return true;
}

std::size_t ConversationLog::insert_at(ItemId first, const std::function<void()>& add, bool keep_below) {
  const std::size_t before = copies_.size();
  // The new buttons were appended in the order of their ids, all below the
  // ids of the buttons after them: one rotation puts them in their place.
  auto sort_buttons = [&] {
    const auto added = copies_.begin() + static_cast<std::ptrdiff_t>(before);
    const auto to = std::lower_bound(copies_.begin(), added, first,
                                     [](const CopySpot& c, ItemId v) { return c.button < v; });
    std::rotate(to, added, copies_.end());
  };
  std::size_t n = 0;
  try {
    n = LogView::insert_at(first, add, keep_below);
  } catch (...) {
    sort_buttons();
    throw;
  }
  sort_buttons();
  return n;
}

std::size_t ConversationLog::remove_range(ItemId from, ItemId to) {
  const std::size_t n = LogView::remove_range(from, to);
  auto by_button = [](const CopySpot& c, ItemId v) { return c.button < v; };
  copies_.erase(std::lower_bound(copies_.begin(), copies_.end(), from, by_button),
                std::lower_bound(copies_.begin(), copies_.end(), to, by_button));
  std::erase_if(copy_own_, [&](const auto& kv) { return kv.first >= from && kv.first < to; });
  return n;
}

void ConversationLog::count_or_follow() {
  // Lines of the past are no new output.
  if (inserting()) return;
  // While following, the view stays at the bottom as it is drawn.
  if (!following()) ++unseen_;
  update_jump_indicator();
}

ConversationLog::ItemId ConversationLog::add_line(const StyledText& text, LineClass c) {
  const ItemId id = add_text(text, line_look(c));
  if (!inserting()) last_ = id;
  count_or_follow();
  return id;
}

ConversationLog::ItemId ConversationLog::add_line(const std::string& text, LineClass c) {
  return add_line(StyledText(text), c);
}

ConversationLog::ItemId ConversationLog::add(std::unique_ptr<termkit::LogItem> item) {
  const ItemId id = LogView::add(std::move(item));
  if (!inserting()) last_ = id;
  count_or_follow();
  return id;
}

void ConversationLog::scroll_log() { count_or_follow(); }

void ConversationLog::jump_to_latest() {
  scroll_end();
  unseen_ = 0;
  update_jump_indicator();
}

void ConversationLog::scroll_transcript(std::string_view how) {
  if (how == "pageup") scroll_page(-1);
  else if (how == "pagedown") scroll_page(1);
  else if (how == "up") scroll_by(-1);
  else if (how == "down") scroll_by(1);
  else if (how == "home") {
    if (want_older) want_older(true);
    scroll_home();
  }
  update_jump_indicator();
}

void ConversationLog::wheel_step(bool down) {
  if (natural_) down = !down;
  scroll_by(down ? WHEEL_STEP : -WHEEL_STEP);
  update_jump_indicator();
}

void ConversationLog::set_natural_scroll(bool on) { natural_ = on; }

void ConversationLog::clear_lines() {
  clear();
  copies_.clear();
  copy_own_.clear();
  last_ = 0;
  unseen_ = 0;
  update_jump_indicator();
}

void ConversationLog::update_jump_indicator() {
  // While following, the view is at the bottom whatever the last layout
  // measured.
  const bool bottom = following() || at_latest();
  if (bottom) unseen_ = 0;
  if (jump_) jump_->show_unseen(bottom, unseen_);
}

bool ConversationLog::on_mouse(const termkit::MouseEvent& e) {
  if (e.button == termkit::MouseButton::wheel_up || e.button == termkit::MouseButton::wheel_down) {
    wheel_step(e.button == termkit::MouseButton::wheel_down);
    return true;
  }
  return LogView::on_mouse(e);
}

// ---------------------------------------------------------------- JumpButton

JumpButton::JumpButton() {
  set_id("jumpbtn");
  props().layer = 1;
  props().dock = termkit::Dock::bottom;
  props().height = termkit::Size::cells(1);
  props().padding = termkit::Edges::xy(0, 2);
  set_text_align(termkit::AlignH::right);
  set_wrap(false);
  set_visible(false);
}

void JumpButton::show_unseen(bool at_bottom, int unseen) {
  if (at_bottom) {
    if (visible()) set_visible(false);
    return;
  }
  update(StyledText(unseen > 0 ? "↓ " + std::to_string(unseen) + " new · jump to latest" : "↓ jump to latest",
                    fg(colors::CLAY, ATTR_BOLD)));
  if (!visible()) set_visible(true);
}

bool JumpButton::on_mouse(const termkit::MouseEvent& e) {
  if (e.button != termkit::MouseButton::left) return false;
  if (e.action == termkit::MouseAction::release && on_press) {
    auto fn = on_press;
    fn();
  }
  return true;
}

// ---------------------------------------------------------------- PlanPanel

PlanPanel::PlanPanel() {
  set_id("todos");
  set_visible(false);
}

StyledText PlanPanel::render_items(const std::vector<Item>& items, bool collapsed) {
  int done = 0;
  for (const auto& it : items)
    if (it.status == "completed") ++done;
  const std::string count = std::to_string(done) + "/" + std::to_string(items.size()) + " done";
  const termkit::Style dim = fg(colors::DIM);
  StyledText t;
  if (collapsed) {
    const Item* active = nullptr;
    for (const auto& it : items)
      if (!active && it.status == "in_progress") active = &it;
    for (const auto& it : items)
      if (!active && it.status == "pending") active = &it;
    t.append("▸ Plan", fg({}, ATTR_BOLD));
    t.append(" ");
    t.append("· " + count, dim);
    if (active) t.append(" — " + active->content, dim);
    t.append("  ");
    t.append("(Ctrl+O to expand)", dim);
    return t;
  }
  t.append("▾ Plan", fg({}, ATTR_BOLD));
  t.append(" ");
  t.append("· " + count + " · Ctrl+O to collapse", dim);
  for (const auto& it : items) {
    t.append("\n  ");
    if (it.status == "completed") {
      t.append("✔", fg(colors::GREEN));
      t.append(" ");
      t.append(it.content, fg(colors::DIM, ATTR_STRIKE));
    } else if (it.status == "in_progress") {
      t.append("▸", fg(colors::YELLOW));
      t.append(" ");
      t.append(it.content, fg({}, ATTR_BOLD));
    } else {
      t.append("○", dim);
      t.append(" ");
      t.append(it.content);
    }
  }
  return t;
}

void PlanPanel::redraw() {
  if (items_.empty()) {
    update(StyledText());
    set_visible(false);
    return;
  }
  update(render_items(items_, collapsed_));
  set_visible(true);
}

void PlanPanel::set_items(std::vector<Item> items) {
  items_ = std::move(items);
  redraw();
}

void PlanPanel::toggle() {
  if (items_.empty()) return;
  collapsed_ = !collapsed_;
  redraw();
}

void PlanPanel::finalize() {
  bool any = false;
  for (auto& it : items_)
    if (it.status == "in_progress") {
      it.status = "completed";
      any = true;
    }
  if (any) redraw();
}

bool PlanPanel::on_mouse(const termkit::MouseEvent& e) {
  if (e.button == termkit::MouseButton::left && e.action == termkit::MouseAction::release) toggle();
  // The wheel goes on to the application, which scrolls the transcript.
  return e.button == termkit::MouseButton::left;
}

}  // namespace kestrove::tui
