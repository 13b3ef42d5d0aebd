#include "kestrove_cli/tui/composer.hpp"

#include "kestrove_cli/tui/look.hpp"

namespace kestrove::tui {

PromptArea::PromptArea() {
  set_id("prompt");
  set_soft_wrap(true);
  set_tab_moves_focus(true);
  set_placeholder(termkit::StyledText(std::string(PROMPT_PLACEHOLDER)));
  auto& p = props();
  p.dock = termkit::Dock::bottom;
  p.max_height = termkit::Size::cells(10);
  p.margin = {0, 1, 1, 1};
  p.border.kind = termkit::BorderKind::round;
  p.border.color = termkit::darken(colors::CLAY, 0.35);
  p.border.focus_color = colors::CLAY;
}

void PromptArea::edit(const std::function<void(termkit::EditorModel&)>& fn) {
  const unsigned rev = model().revision();
  const auto c = model().cursor(), a = model().anchor();
  fn(model());
  notify(rev, c, a);
}

bool PromptArea::on_key(const termkit::KeyEvent& key) {
  if (on_composer_key && on_composer_key(key)) return true;
  // Enter without the application's handlers would insert a line break.
  if (key.key == "enter") return false;
  return TextArea::on_key(key);
}

bool PromptArea::on_paste(const termkit::PasteEvent& paste) {
  if (on_paste_text && on_paste_text(paste.text)) return true;
  return TextArea::on_paste(paste);
}

bool PromptArea::on_mouse(const termkit::MouseEvent& event) {
  if (event.button == termkit::MouseButton::left && event.action == termkit::MouseAction::press && on_click)
    on_click();
  return TextArea::on_mouse(event);
}

void PromptArea::on_focus_changed(bool focused) {
  TextArea::on_focus_changed(focused);
  refresh();
}

std::unique_ptr<termkit::Static> make_slash_menu_panel() {
  auto w = std::make_unique<termkit::Static>(termkit::StyledText(), "slashmenu");
  auto& p = w->props();
  p.max_height = termkit::Size::cells(SLASH_MENU_ROWS + 2);
  p.border.kind = termkit::BorderKind::round;
  p.border.color = termkit::darken(colors::CLAY, 0.35);
  p.margin = {0, 1, 0, 1};
  w->set_wrap(false);
  w->set_visible(false);
  return w;
}

std::unique_ptr<termkit::OptionList> make_at_menu_list() {
  auto w = std::make_unique<termkit::OptionList>("atmenu");
  auto& p = w->props();
  p.dock = termkit::Dock::bottom;
  p.max_height = termkit::Size::cells(16);
  p.margin = {0, 1, 0, 1};
  w->set_can_focus(false);
  w->set_visible(false);
  return w;
}

}  // namespace kestrove::tui
