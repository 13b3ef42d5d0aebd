#pragma once
// The question dialog of the agent's interviews: one tab per question,
// numbered choices (single or multiple), and a typed answer of the user's
// own for each question. UI thread only.
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kestrove_cli/engine/agent_ui.hpp"
#include "kestrove_cli/termkit/app.hpp"
#include "kestrove_cli/termkit/text_area.hpp"
#include "kestrove_cli/termkit/widgets.hpp"

namespace kestrove::tui {

/// The label of the row appended to every question for a typed answer.
inline constexpr std::string_view CUSTOM_ROW_LABEL = "Other — type your own";

/// One question as the dialog keeps it.
struct QuestionItem {
  struct Row {
    std::string label;
    std::string description;
    bool recommended = false;
    bool custom = false;  ///< the "type your own" row
  };
  std::string question;
  std::string header;
  bool multi = false;
  std::vector<Row> rows;  ///< the options, then the custom row
  int highlight = 0;
  std::set<int> chosen;
  std::string typed;
};

/// The questions of an `ask` call as the dialog starts with them (a
/// non-list reads as none; the highlight on the first recommended row).
/// Pure.
std::vector<QuestionItem> question_items(const engine::Json& questions);

/// The dialog's focusable body: it has no keys of its own, so every key
/// reaches the dialog.
class QBody : public termkit::Static {
 public:
  QBody();
};

/// The interview. Answers one record per question in order (the chosen
/// labels in row order, then the typed answer), or none when cancelled.
class QuestionScreen : public termkit::ModalView<std::vector<engine::AskAnswer>> {
 public:
  explicit QuestionScreen(const engine::Json& questions);

  const std::vector<QuestionItem>& items() const { return items_; }
  std::size_t current() const { return current_; }
  QBody& body() { return *body_; }
  termkit::Input& input() { return *input_; }

  bool on_key(const termkit::KeyEvent& key) override;

 private:
  void paint();
  void go_to(std::size_t index);
  void advance(bool take_highlighted);
  void toggle(int row);
  void submit_typed(const std::string& text);
  void submit();

  std::vector<QuestionItem> items_;
  std::size_t current_ = 0;
  termkit::Static* nav_ = nullptr;
  QBody* body_ = nullptr;
  termkit::Input* input_ = nullptr;
};

}  // namespace kestrove::tui
