#include "kestrove_cli/tui/remote_control_screen.hpp"

#include "common/qr_text.hpp"
#include "kestrove_cli/tui/dialogs.hpp"
#include "kestrove_cli/tui/look.hpp"

namespace kestrove::tui {

using termkit::Size;
using termkit::StyledText;

StyledText remote_control_header(const RemoteControlInput& in) {
  StyledText t("Remote Control", fg({}, termkit::ATTR_BOLD));
  t.append("\n\n");
  if (in.address) {
    t.append("This session is available in the Kestrove mobile app and at\n");
    t.append(*in.address, fg(colors::CYAN));
  } else if (in.signed_in) {
    t.append("This session isn't in Code (disconnected).");
  } else {
    t.append("This session isn't in Code.\nSign in with ");
    t.append("kestrove login", fg(colors::CYAN));
    t.append(" to make it available.");
  }
  return t;
}

RemoteControlScreen::RemoteControlScreen(RemoteControlInput input)
    : termkit::ModalView<std::string>("remotecontrol"), input_(std::move(input)) {
  FrameLayout f;
  f.width = Size::cells(84);
  f.max_width = Size::percent(100);
  f.max_height = Size::percent(90);
  termkit::Container& box = dialog_frame(*this, "rcdialog", f);
  header_ = &box.emplace<termkit::Static>(remote_control_header(input_), "rchdr");

  list_ = &box.emplace<termkit::OptionList>("rcopts");
  list_->props().margin.top = 1;
  list_->props().max_height = Size::cells(6);
  auto add = [this](StyledText prompt, const char* id) {
    list_->add_option(termkit::Option{std::move(prompt), id, false, {}});
  };
  if (input_.address) {
    add(StyledText("Disconnect this session"), "disconnect");
    StyledText qr("Show QR code");
    qr.append("  ");
    qr.append("Scan with your phone to open this session", fg(colors::DIM));
    add(std::move(qr), "qr");
  } else if (input_.signed_in) {
    add(StyledText("Reconnect this session"), "reconnect");
  }
  add(StyledText("Continue"), "continue");
  list_->set_highlighted(0);
  list_->on_selected = [this](int i) {
    if (i < 0 || static_cast<std::size_t>(i) >= list_->option_count()) return;
    choose(list_->option(static_cast<std::size_t>(i)).id);
  };

  qr_ = &box.emplace<termkit::Static>(StyledText(), "rcqr");
  qr_->props().margin.top = 1;
  qr_->set_wrap(false);
  qr_->set_visible(false);

  set_auto_focus(list_);
  bind("escape", [this] { dismiss(std::nullopt); }, "Continue");
}

void RemoteControlScreen::choose(const std::string& id) {
  if (id == "qr") {
    show_qr();
    return;
  }
  if (id == "disconnect" && input_.disconnect) input_.disconnect();
  if (id == "reconnect" && input_.reconnect) input_.reconnect();
  dismiss(id);
}

void RemoteControlScreen::show_qr() {
  if (!input_.address) return;
  std::string drawn;
  try {
    drawn = input_.draw_qr ? input_.draw_qr(*input_.address) : common::qr_text(*input_.address);
  } catch (...) {
    drawn.clear();
  }
  while (!drawn.empty() && drawn.back() == '\n') drawn.pop_back();
  if (drawn.empty()) qr_->update(StyledText(*input_.address, fg(colors::DIM)));
  else qr_->update(StyledText(drawn));
  qr_->set_visible(true);
}

}  // namespace kestrove::tui
