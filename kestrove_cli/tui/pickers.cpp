#include "kestrove_cli/tui/pickers.hpp"

#include "common/utf8.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/termkit/widgets.hpp"
#include "kestrove_cli/tui/dialogs.hpp"
#include "kestrove_cli/tui/look.hpp"

namespace kestrove::tui {

using termkit::Size;
using termkit::StyledText;

namespace {

// The picker's box, title and list; Escape answers none.
template <class R>
termkit::OptionList& picker_frame(termkit::ModalView<R>& view, const std::string& id, Size width, const std::string& title,
                                  const std::string& hint, int max_rows) {
  FrameLayout f;
  f.width = width;
  f.max_height = Size::percent(70);
  termkit::Container& box = dialog_frame(view, id, f);
  StyledText head(title, fg({}, termkit::ATTR_BOLD));
  head.append(hint, fg(colors::DIM));
  box.emplace<termkit::Static>(head);
  auto& list = box.emplace<termkit::OptionList>(id + "list");
  list.props().margin.top = 1;
  if (max_rows > 0) list.props().max_height = Size::cells(max_rows);
  view.set_auto_focus(&list);
  view.bind("escape", [&view] { view.dismiss(std::nullopt); }, "Cancel");
  return list;
}

// A row "● name  · note" (two blanks in place of the mark when not current).
StyledText marked_row(const std::string& name, bool current, const std::string& note) {
  StyledText row(current ? "● " : "  ");
  row.append(name);
  row.append("  · " + note, fg(colors::DIM));
  return row;
}

}  // namespace

std::string_view mode_description(std::string_view mode) {
  if (mode == "auto") return "auto-approve actions (deny rules + dangerous-command guard still apply)";
  if (mode == "acceptEdits") return "auto-approve file edits; prompt for shell commands";
  if (mode == "plan") return "read-only — research + propose, make no changes";
  if (mode == "default") return "prompt before each side-effecting action";
  return {};
}

std::string rewind_preview(const std::string& text) {
  std::string flat;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !flat.empty()) flat += ' ';
    space = false;
    flat += c;
  }
  if (flat.empty()) return "(image)";
  return common::cp_prefix(flat, 80);
}

ModelPicker::ModelPicker(std::vector<std::string> models, const std::string& current)
    : termkit::ModalView<std::string>("modelpicker"), models_(std::move(models)) {
  list_ = &picker_frame(*this, "model", Size::percent(60), "Select a model", "  Enter select · Esc cancel", 0);
  for (const auto& m : models_) {
    std::string provider;
    try {
      provider = engine::provider_for(m);
    } catch (...) {
    }
    list_->add_option(termkit::Option{marked_row(m, m == current, provider), m, false, {}});
    if (m == current) list_->set_highlighted(static_cast<int>(list_->option_count()) - 1);
  }
  list_->on_selected = [this](int i) {
    if (i < 0 || static_cast<std::size_t>(i) >= models_.size()) return dismiss(std::nullopt);
    dismiss(models_[static_cast<std::size_t>(i)]);
  };
}

ModePicker::ModePicker(std::vector<std::string> modes, const std::string& current)
    : termkit::ModalView<std::string>("modepicker"), modes_(std::move(modes)) {
  list_ = &picker_frame(*this, "mode", Size::percent(60), "Approval mode", "  Enter select · Esc cancel", 20);
  for (const auto& m : modes_) {
    list_->add_option(termkit::Option{marked_row(m, m == current, std::string(mode_description(m))), m, false, {}});
    if (m == current) list_->set_highlighted(static_cast<int>(list_->option_count()) - 1);
  }
  list_->on_selected = [this](int i) {
    if (i < 0 || static_cast<std::size_t>(i) >= modes_.size()) return dismiss(std::nullopt);
    dismiss(modes_[static_cast<std::size_t>(i)]);
  };
}

RewindScreen::RewindScreen(std::vector<engine::UserTurn> turns)
    : termkit::ModalView<long>("rewind"), turns_(std::move(turns)) {
  list_ = &picker_frame(*this, "rewind", Size::percent(80), "Rewind to a message",
                        "  Enter select · Esc cancel — drops it and everything after", 20);
  // Newest first; the newest of N turns is number N.
  for (std::size_t k = turns_.size(); k-- > 0;) {
    StyledText row("#" + std::to_string(k + 1), fg(colors::DIM));
    row.append("  " + rewind_preview(turns_[k].typed.value_or(turns_[k].text)));
    list_->add_option(termkit::Option{row, std::to_string(k), false, {}});
  }
  list_->on_selected = [this](int i) {
    if (i < 0 || static_cast<std::size_t>(i) >= list_->option_count()) return dismiss(std::nullopt);
    const std::size_t k = static_cast<std::size_t>(std::stoul(list_->option(static_cast<std::size_t>(i)).id));
    if (k >= turns_.size()) return dismiss(std::nullopt);
    dismiss(turns_[k].index);
  };
}

}  // namespace kestrove::tui
