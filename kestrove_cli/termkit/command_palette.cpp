#include "kestrove_cli/termkit/command_palette.hpp"

namespace kestrove::termkit {

CommandPalette::CommandPalette(std::vector<Command> commands)
    : View("command-palette"), commands_(std::move(commands)) {
  props().align_h = AlignH::center;
  auto& box = emplace<Container>(Axis::vertical, "command-palette-box");
  box.props().width = Size::percent(60);
  box.props().max_width = Size::cells(90);
  box.props().min_width = Size::cells(30);
  box.props().height = Size::automatic();
  box.props().max_height = Size::percent(70);
  box.props().margin = {2, 0, 0, 0};
  box.props().border.kind = BorderKind::round;

  search_ = &box.emplace<Input>("command-palette-search");
  search_->set_placeholder(StyledText("Search for commands…"));
  search_->props().margin = {0, 1, 0, 1};
  list_ = &box.emplace<OptionList>("command-palette-list");
  list_->props().margin = {1, 0, 0, 0};
  list_->set_can_focus(false);  // the search field keeps the keys

  std::vector<Option> options;
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    Option o;
    Style bold;
    bold.attrs = ATTR_BOLD;
    o.prompt.append(commands_[i].title, bold);
    if (!commands_[i].help.empty()) {
      Style dim;
      dim.attrs = ATTR_DIM;
      o.prompt.append("\n", {});
      o.prompt.append(commands_[i].help, dim);
    }
    o.search_text = commands_[i].title;
    o.id = std::to_string(i);
    options.push_back(std::move(o));
  }
  list_->set_options(std::move(options));
  search_->on_change = [this](const std::string& q) { list_->set_filter(q, true); };
  search_->on_submit = [this](const std::string&) { run_highlighted(); };
  list_->on_selected = [this](int) { run_highlighted(); };
  set_auto_focus(search_);
}

void CommandPalette::on_show() {
  // The box covers what lies under it, in the theme of the moment.
  if (Widget* box = find("command-palette-box")) box->props().style.bg = theme().surface;
}

void CommandPalette::run_highlighted() {
  const int h = list_->highlighted();
  App* a = app();
  std::function<void()> action;
  if (h >= 0 && static_cast<std::size_t>(h) < commands_.size()) action = commands_[static_cast<std::size_t>(h)].run;
  // Close first, so that a command may open a view of its own.
  if (a) a->pop_view(*this);
  if (action) action();
}

bool CommandPalette::on_key(const KeyEvent& key) {
  if (key.key == "escape") {
    if (App* a = app()) a->pop_view(*this);
    return true;
  }
  if (key.key == "up" || key.key == "down" || key.key == "pageup" || key.key == "pagedown") return list_->on_key(key);
  return false;
}

}  // namespace kestrove::termkit
