#include "kestrove_cli/tui/question_screen.hpp"

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "kestrove_cli/tui/dialogs.hpp"
#include "kestrove_cli/tui/look.hpp"

namespace kestrove::tui {

using termkit::Size;
using termkit::StyledText;

namespace {

termkit::Style reverse() {
  termkit::Style s;
  s.attrs = termkit::ATTR_REVERSE;
  return s;
}

}  // namespace

std::vector<QuestionItem> question_items(const engine::Json& questions) {
  std::vector<QuestionItem> out;
  for (const auto& q : engine::ask_question_list(questions)) {
    QuestionItem item;
    item.question = engine::ask_question_text(q);
    if (q.is_object())
      if (auto it = q.find("header"); it != q.end() && it->is_string()) item.header = it->get<std::string>();
    item.multi = engine::ask_multi_select(q);
    int first_recommended = -1;
    for (const auto& o : engine::ask_options(q)) {
      if (o.recommended && first_recommended < 0) first_recommended = static_cast<int>(item.rows.size());
      item.rows.push_back({o.label, o.description, o.recommended, false});
    }
    item.rows.push_back({std::string(CUSTOM_ROW_LABEL), {}, false, true});
    item.highlight = first_recommended < 0 ? 0 : first_recommended;
    out.push_back(std::move(item));
  }
  return out;
}

QBody::QBody() : termkit::Static(StyledText(), "qbody") { set_can_focus(true); }

QuestionScreen::QuestionScreen(const engine::Json& questions)
    : termkit::ModalView<std::vector<engine::AskAnswer>>("question"), items_(question_items(questions)) {
  FrameLayout f;
  f.width = Size::percent(80);
  f.max_width = Size::cells(100);
  f.max_height = Size::percent(80);
  f.align_v = termkit::AlignV::bottom;
  f.bottom_gap = 4;
  f.border = termkit::BorderKind::round;
  f.tone = FrameLayout::Tone::accent;
  auto& box = dialog_frame(*this, "questiondialog", f);
  nav_ = &box.emplace<termkit::Static>(StyledText(), "qnav");
  nav_->props().margin.bottom = 1;
  nav_->set_visible(items_.size() >= 2);
  body_ = &box.emplace<QBody>();
  input_ = &box.emplace<termkit::Input>("qinput");
  input_->props().margin.top = 1;
  input_->set_placeholder(StyledText("…or Tab here and type your own answer, then Enter", fg(colors::DIM)));
  input_->on_submit = [this](const std::string& text) { submit_typed(text); };
  set_auto_focus(body_);
  paint();
}

void QuestionScreen::paint() {
  if (items_.empty()) return;
  const QuestionItem& q = items_[current_];
  if (items_.size() >= 2) {
    StyledText nav("←", fg(colors::DIM));
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const QuestionItem& it = items_[i];
      const std::string label = it.header.empty() ? "Q" + std::to_string(i + 1) : it.header;
      nav.append("  ");
      if (i == current_) nav.append(" ▣ " + label + " ", reverse());
      else if (!it.chosen.empty()) nav.append("✓ " + label, fg(colors::GREEN_ANSI));
      else nav.append("☐ " + label, fg(colors::DIM));
    }
    nav.append("  ");
    nav.append("Submit →", fg(colors::DIM));
    nav_->update(nav);
  }
  StyledText b(q.question, fg({}, termkit::ATTR_BOLD));
  b.append("\n");
  for (std::size_t r = 0; r < q.rows.size(); ++r) {
    const auto& row = q.rows[r];
    b.append("\n");
    const bool hl = static_cast<int>(r) == q.highlight;
    StyledText line;
    if (row.custom) line.append("✎", fg(colors::CYAN));
    else if (q.multi && q.chosen.count(static_cast<int>(r))) line.append("◉", fg(colors::GREEN_ANSI));
    else if (q.multi) line.append("○");
    else line.append(" ");
    line.append(" " + std::to_string(r + 1) + ". " + row.label);
    if (row.recommended) line.append(" (Recommended)", fg(colors::YELLOW));
    if (hl) {
      // The whole row, marks included, in reverse video.
      b.append(" " + line.text() + " ", reverse());
    } else {
      b.append("  ");
      b.append(line);
    }
    if (!row.description.empty()) b.append("\n      " + row.description, fg(colors::DIM));
  }
  if (!common::is_blank(q.typed)) {
    b.append("\n\n");
    b.append("✎ your answer:", fg(colors::GREEN_ANSI));
    b.append(" " + q.typed);
  }
  b.append("\n\n");
  b.append(q.multi ? "↑↓ move · space toggle · 1-9 toggle · ⏎ confirm · tab type your own · esc cancel"
                   : "↑↓ move · 1-9 pick · ⏎ select · tab type your own · esc cancel",
           fg(colors::DIM));
  body_->update(b);
}

void QuestionScreen::go_to(std::size_t index) {
  current_ = index;
  paint();
}

void QuestionScreen::toggle(int row) {
  QuestionItem& q = items_[current_];
  if (!q.chosen.erase(row)) q.chosen.insert(row);
  paint();
}

void QuestionScreen::advance(bool take_highlighted) {
  QuestionItem& q = items_[current_];
  if (take_highlighted) {
    if (q.rows[static_cast<std::size_t>(q.highlight)].custom) {
      input_->focus();
      return;
    }
    if (!q.multi) q.chosen = {q.highlight};
  }
  if (current_ + 1 < items_.size()) go_to(current_ + 1);
  else submit();
}

void QuestionScreen::submit_typed(const std::string& text) {
  QuestionItem& q = items_[current_];
  q.typed = common::trim(text);
  input_->set_value("");
  body_->focus();
  if (q.typed.empty() || q.multi) {
    paint();
    return;
  }
  q.chosen.clear();
  advance(false);
}

void QuestionScreen::submit() {
  std::vector<engine::AskAnswer> out;
  for (const auto& q : items_) {
    engine::AskAnswer a;
    a.question = q.question;
    for (int r : q.chosen)  // a set: row order
      if (!q.rows[static_cast<std::size_t>(r)].custom) a.answers.push_back(q.rows[static_cast<std::size_t>(r)].label);
    if (!common::is_blank(q.typed)) a.answers.push_back(q.typed);
    out.push_back(std::move(a));
  }
  dismiss(std::move(out));
}

bool QuestionScreen::on_key(const termkit::KeyEvent& key) {
  const std::string& k = key.key;
  if (k == "escape") {
    dismiss(std::nullopt);
    return true;
  }
  if (items_.empty() || !body_->has_focus()) return false;
  QuestionItem& q = items_[current_];
  const int rows = static_cast<int>(q.rows.size());
  if (k == "up" || k == "down") {
    q.highlight = (q.highlight + (k == "up" ? rows - 1 : 1)) % rows;
    paint();
  } else if (k == "left") {
    if (current_ > 0) go_to(current_ - 1);
  } else if (k == "right") {
    if (current_ + 1 < items_.size()) go_to(current_ + 1);
  } else if (k == "space") {
    if (!q.multi) return true;
    if (q.rows[static_cast<std::size_t>(q.highlight)].custom) input_->focus();
    else toggle(q.highlight);
  } else if (k == "enter") {
    advance(true);
  } else if (k.size() == 1 && k[0] >= '1' && k[0] <= '9') {
    const int n = k[0] - '0';
    if (n > rows) return false;
    q.highlight = n - 1;
    if (q.rows[static_cast<std::size_t>(n - 1)].custom) {
      paint();
      input_->focus();
    } else if (q.multi) {
      toggle(n - 1);
    } else {
      advance(true);
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace kestrove::tui
