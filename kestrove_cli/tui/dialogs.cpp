#include "kestrove_cli/tui/dialogs.hpp"

#include "kestrove_cli/console/ui.hpp"
#include "kestrove_cli/termkit/highlight.hpp"
#include "kestrove_cli/tui/look.hpp"

namespace kestrove::tui {

using termkit::Axis;
using termkit::Button;
using termkit::Container;
using termkit::Size;
using termkit::Static;
using termkit::StyledText;

namespace {

// The dialog's box; its border colour follows the theme's tone.
class Frame : public Container {
 public:
  Frame(std::string id, FrameLayout::Tone tone) : Container(Axis::vertical, std::move(id)), tone_(tone) {}
  void on_mount() override {
    const termkit::Theme& t = theme();
    props().border.color = tone_ == FrameLayout::Tone::warning  ? t.warning
                           : tone_ == FrameLayout::Tone::accent ? t.accent
                                                              : t.primary;
    props().style.bg = t.panel;
  }

 private:
  FrameLayout::Tone tone_;
};

// The yes and no buttons of a yes/no dialog, answering true and false;
// answers the yes button.
Button& yes_no_buttons(termkit::ModalView<bool>& view, Container& box, const std::string& yes_label,
                       const std::string& no_label) {
  auto& row = box.emplace<Container>(Axis::horizontal);
  row.props().height = Size::cells(1);
  row.props().margin.top = 1;
  auto& yes = row.emplace<Button>(yes_label, Button::Variant::success, "yes");
  yes.props().width = Size::automatic();
  yes.on_press = [&view] { view.dismiss(true); };
  auto& no = row.emplace<Button>(no_label, Button::Variant::error, "no");
  no.props().width = Size::automatic();
  no.props().margin.left = 2;
  no.on_press = [&view] { view.dismiss(false); };
  return yes;
}

}  // namespace

Container& dialog_frame(termkit::View& view, const std::string& id, const FrameLayout& frame) {
  view.props().align_h = termkit::AlignH::center;
  view.props().align_v = frame.align_v;
  view.props().padding.bottom = frame.bottom_gap;
  auto& box = static_cast<Container&>(view.add(std::make_unique<Frame>(id, frame.tone)));
  box.props().width = frame.width;
  box.props().height = frame.height;
  box.props().max_width = frame.max_width;
  box.props().max_height = frame.max_height;
  box.props().padding = termkit::Edges::xy(1, 2);
  box.props().border.kind = frame.border;
  return box;
}

ConfirmScreen::ConfirmScreen(const std::string& action, const std::string& detail)
    : termkit::ModalView<bool>("confirm") {
  FrameLayout f;
  f.width = Size::cells(70);
  f.max_width = Size::percent(100);
  f.max_height = Size::percent(90);
  f.tone = FrameLayout::Tone::warning;
  auto& box = dialog_frame(*this, "confirmdialog", f);
  StyledText text("Permission needed", fg(colors::YELLOW, termkit::ATTR_BOLD));
  text.append("\n\n");
  // What the user approves is shown whole: characters a terminal draws as
  // nothing, or uses to reorder text, appear as marks.
  text.append(console::revealed(action));
  text.append(": ");
  text.append(console::revealed(detail), fg(colors::CYAN));
  auto& body = box.emplace<Static>(text, "confirmtext");
  body.props().max_height = Size::cells(16);
  set_auto_focus(&yes_no_buttons(*this, box, "Allow  (y)", "Deny  (n)"));
  bind("y", [this] { dismiss(true); }, "Allow");
  bind("n", [this] { dismiss(false); }, "Deny");
  bind("escape", [this] { dismiss(false); }, "Deny", false);
}

DiffScreen::DiffScreen(const std::string& title, const std::string& diff) : termkit::ModalView<bool>("diff") {
  FrameLayout f;
  f.width = Size::percent(90);
  f.height = Size::percent(80);
  f.tone = FrameLayout::Tone::warning;
  auto& box = dialog_frame(*this, "diffdialog", f);
  StyledText head("Proposed change", fg(colors::YELLOW, termkit::ATTR_BOLD));
  head.append(" — ");
  head.append(console::revealed(title), fg(colors::CYAN));
  box.emplace<Static>(head, "difftitle");
  auto& scroll = box.emplace<termkit::ScrollView>("diffbody");
  scroll.props().height = Size::fr(1);
  scroll.props().margin.top = 1;
  scroll.props().border.kind = termkit::BorderKind::round;
  scroll.set_can_focus(true);
  auto& text = scroll.emplace<Static>(termkit::highlight_diff(diff, markdown_palette().code_theme));
  text.set_wrap(false);
  yes_no_buttons(*this, box, "Apply  (a)", "Reject  (r)");
  set_auto_focus(&scroll);
  bind("a", [this] { dismiss(true); }, "Apply");
  bind("y", [this] { dismiss(true); }, "Apply", false);
  bind("r", [this] { dismiss(false); }, "Reject");
  bind("n", [this] { dismiss(false); }, "Reject", false);
  bind("escape", [this] { dismiss(false); }, "Reject", false);
}

}  // namespace kestrove::tui
