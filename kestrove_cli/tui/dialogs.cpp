#include "kestrove_cli/tui/dialogs.hpp"

#include "kestrove_cli/termkit/widgets.hpp"
#include "kestrove_cli/tui/look.hpp"

namespace kestrove::tui {

using termkit::AlignH;
using termkit::AlignV;
using termkit::Axis;
using termkit::BorderKind;
using termkit::Button;
using termkit::Container;
using termkit::Size;
using termkit::Static;
using termkit::StyledText;

namespace {

// A centred dialog box of the given width with a thick primary border.
Container& dialog_box(termkit::View& view, const std::string& id, int width) {
  view.props().align_h = AlignH::center;
  view.props().align_v = AlignV::middle;
  auto& box = view.emplace<Container>(Axis::vertical, id);
  box.props().width = Size::cells(width);
  box.props().max_width = Size::percent(95);
  box.props().height = Size::automatic();
  box.props().max_height = Size::percent(90);
  box.props().padding = termkit::Edges::xy(1, 2);
  box.props().border.kind = BorderKind::thick;
  box.props().style.bg = colors::PANEL;
  return box;
}

}  // namespace

ConfirmScreen::ConfirmScreen(const std::string& action, const std::string& detail)
    : ConfirmScreen(action, StyledText(detail, fg(colors::DIM))) {}

ConfirmScreen::ConfirmScreen(const std::string& action, const StyledText& detail)
    : termkit::ModalView<bool>("confirm") {
  auto& box = dialog_box(*this, "confirmdialog", 84);
  StyledText title;
  title.append("Allow ", fg({}, termkit::ATTR_BOLD));
  title.append(action, fg(colors::CLAY, termkit::ATTR_BOLD));
  title.append("?", fg({}, termkit::ATTR_BOLD));
  box.emplace<Static>(title);
  if (!detail.empty()) {
    auto& d = box.emplace<Static>(detail);
    d.props().margin.top = 1;
    d.props().max_height = Size::cells(12);
  }
  auto& row = box.emplace<Container>(Axis::horizontal);
  row.props().height = Size::cells(1);
  row.props().margin.top = 1;
  auto& yes = row.emplace<Button>("Allow (y)", Button::Variant::success, "allow");
  yes.on_press = [this] { dismiss(true); };
  auto& no = row.emplace<Button>("Deny (n)", Button::Variant::error, "deny");
  no.props().margin.left = 2;
  no.on_press = [this] { dismiss(false); };
  set_auto_focus(&yes);
  bind("y", [this] { dismiss(true); }, "Allow");
  bind("n", [this] { dismiss(false); }, "Deny");
  bind("escape", [this] { dismiss(false); }, "Deny", false);
}

SessionBrowser::SessionBrowser(std::vector<engine::session::SessionRecord> sessions)
    : termkit::ModalView<std::string>("sessions"), sessions_(std::move(sessions)) {
  auto& box = dialog_box(*this, "sessiondialog", 100);
  StyledText title;
  title.append("Resume a session", fg({}, termkit::ATTR_BOLD));
  title.append(" — ");
  title.append("this folder only · Enter resume · Esc cancel", fg(colors::DIM));
  box.emplace<Static>(title);
  list_ = &box.emplace<termkit::OptionList>("sessionlist");
  list_->props().margin.top = 1;
  list_->props().max_height = Size::cells(15);
  for (const auto& s : sessions_) {
    std::string row;
    try {
      row = engine::session::session_row(s);
    } catch (...) {
      row = s.id;
    }
    list_->add_option(termkit::Option{StyledText(row), s.id, false, {}});
  }
  list_->on_selected = [this](int index) {
    if (index >= 0 && static_cast<std::size_t>(index) < sessions_.size())
      dismiss(sessions_[static_cast<std::size_t>(index)].id);
  };
  set_auto_focus(list_);
  bind("escape", [this] { dismiss(std::nullopt); }, "Cancel");
}

}  // namespace kestrove::tui
