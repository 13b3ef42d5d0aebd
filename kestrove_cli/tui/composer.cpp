#include "kestrove_cli/tui/composer.hpp"

#include "common/utf8.hpp"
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

bool PromptArea::on_key(const termkit::KeyEvent& key) {
  const std::string& k = key.key;
  if (k == "shift+tab") {
    if (on_cycle_mode) on_cycle_mode();
    return true;
  }
  if (k == "shift+enter" || k == "ctrl+j") {
    insert("\n");
    return true;
  }
  if (k == "enter") {
    // A backslash just before the cursor continues the prompt on a new line.
    const auto c = model().cursor();
    const std::string& line = model().line(c.row);
    const std::size_t byte = common::cp_offset(line, static_cast<std::size_t>(c.col));
    if (byte > 0 && byte <= line.size() && line[byte - 1] == '\\' && !model().has_selection()) {
      model().delete_backward();
      insert("\n");
      return true;
    }
    if (on_submit) on_submit(text());
    return true;
  }
  return TextArea::on_key(key);
}

void PromptArea::on_focus_changed(bool focused) {
  TextArea::on_focus_changed(focused);
  refresh();
}

}  // namespace kestrove::tui
