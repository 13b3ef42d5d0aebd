#include "kestrove_cli/tui/main_screen.hpp"

#include "kestrove_cli/tui/look.hpp"

namespace kestrove::tui {

using termkit::Dock;
using termkit::Edges;
using termkit::Size;
using termkit::Static;
using termkit::StyledText;

namespace {

// The main view fits its rows to its height before its children are laid
// out, so that a short terminal keeps the composer's input row.
class MainView : public termkit::View {
 public:
  explicit MainView(MainScreen& w) : View("main"), w_(w) {}
  void on_resize() override { fit_main_screen(w_, content_region().h); }

 private:
  MainScreen& w_;
};

}  // namespace

void fit_main_screen(MainScreen& w, int rows) {
  // Bottom up the composer takes its margin, two border rows and the input
  // row; the footer, the mode line and the header each one more. The rows
  // the user needs least go first.
  if (w.header) w.header->set_visible(rows >= 9);
  if (w.modeline) w.modeline->set_visible(rows >= 8);
  if (w.prompt) w.prompt->props().margin.bottom = rows >= 7 ? 1 : 0;
  if (w.footer) w.footer->set_visible(rows >= 4);
}

std::unique_ptr<termkit::View> compose_main_screen(MainScreen& w) {
  auto view = std::make_unique<MainView>(w);

  w.header = &view->emplace<termkit::Header>();
  w.header->props().dock = Dock::top;
  w.header->set_icon("");

  // The footer and the lines under the composer are docked at the bottom
  // in this order, so the footer is the last row.
  w.footer = &view->emplace<termkit::Footer>();
  w.footer->props().dock = Dock::bottom;

  w.modeline = &view->emplace<Static>(StyledText(), "modeline");
  w.modeline->props().dock = Dock::bottom;
  w.modeline->props().padding = Edges::xy(0, 2);
  w.modeline->props().style.fg = colors::DIM;
  w.modeline->set_wrap(false);

  w.prompt = &view->emplace<PromptArea>();

  w.statusbar = &view->emplace<Static>(StyledText(), "statusbar");
  w.statusbar->props().dock = Dock::bottom;
  w.statusbar->props().margin = Edges::xy(0, 1);
  w.statusbar->props().style.fg = colors::DIM;
  w.statusbar->set_wrap(false);
  w.statusbar->set_visible(false);

  // The @ picker is docked; the slash menu flows under the transcript, so
  // that a change of its height lays the transcript out again.
  w.at_menu = static_cast<termkit::OptionList*>(&view->add(make_at_menu_list()));

  // Docks take their rows in this order: the plan panel comes after the
  // bottom ones, so that on a short screen it gives way before the composer
  // and the rows under it. It still sits under the header.
  w.plan = &view->emplace<PlanPanel>();
  w.plan->props().dock = Dock::top;
  w.plan->props().padding = Edges::xy(0, 2);
  w.plan->props().style.bg = colors::PANEL;
  w.plan->props().border.kind = termkit::BorderKind::solid;
  w.plan->props().border.top = w.plan->props().border.left = w.plan->props().border.right = false;
  w.plan->props().border.color = termkit::darken(colors::CLAY, 0.35);

  w.logwrap = &view->emplace<termkit::Container>(termkit::Axis::vertical, "logwrap");
  w.logwrap->props().height = Size::fr(1);
  w.logwrap->props().margin.top = 1;
  w.log = &w.logwrap->emplace<ConversationLog>();
  w.jump = &w.logwrap->emplace<JumpButton>();
  w.log->set_jump_button(w.jump);
  w.slash_menu = static_cast<Static*>(&view->add(make_slash_menu_panel()));

  view->set_auto_focus(w.prompt);
  return view;
}

void show_status_bar(MainScreen& w, const StyledText& text) {
  if (!w.statusbar) return;
  w.statusbar->update(text);
  w.statusbar->set_visible(!text.empty());
}

}  // namespace kestrove::tui
