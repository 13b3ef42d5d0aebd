#include "kestrove_cli/tui/transcript.hpp"

namespace kestrove::tui {

using termkit::StyledText;

ConversationLog::ConversationLog() {
  set_id("log");
  props().height = termkit::Size::fr(1);
  props().padding = termkit::Edges::xy(0, 2);
}

ConversationLog::ItemId ConversationLog::add_line(const StyledText& text, LineClass c) {
  return last_ = add_text(text, line_look(c));
}

ConversationLog::ItemId ConversationLog::add(std::unique_ptr<termkit::LogItem> item) {
  return last_ = LogView::add(std::move(item));
}

ConversationLog::ItemId ConversationLog::add_line(const std::string& text, LineClass c) {
  return add_text(StyledText(text), line_look(c));
}

JumpButton::JumpButton() {
  set_id("jumpbtn");
  props().layer = 1;
  props().dock = termkit::Dock::bottom;
  props().height = termkit::Size::cells(1);
  props().padding = termkit::Edges::xy(0, 2);
  set_text_align(termkit::AlignH::right);
  set_visible(false);
}

void JumpButton::show_unseen(bool scrolled_up, int unseen) {
  if (!scrolled_up) {
    set_visible(false);
    return;
  }
  termkit::Style s = fg(colors::CLAY, termkit::ATTR_BOLD);
  update(StyledText(unseen > 0 ? "↓ " + std::to_string(unseen) + " new · ctrl+end" : "↓ ctrl+end to jump to bottom", s));
  set_visible(true);
}

}  // namespace kestrove::tui
