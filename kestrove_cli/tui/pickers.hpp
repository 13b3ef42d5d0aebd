#pragma once
// The list pickers: models, approval modes, and the user turn to rewind
// to. Enter answers the highlighted row, Escape none. UI thread only.
#include <string>
#include <vector>

#include "kestrove_cli/engine/agent.hpp"
#include "kestrove_cli/termkit/app.hpp"
#include "kestrove_cli/termkit/option_list.hpp"

namespace kestrove::tui {

/// The description of a mode in the mode picker ("" for a mode it does not
/// know). Pure.
std::string_view mode_description(std::string_view mode);

/// A rewind row's preview: white space runs made one blank, at most 80
/// characters, "(image)" for an empty text. Pure.
std::string rewind_preview(const std::string& text);

/// Picks a model id; the current one is marked "● ".
class ModelPicker : public termkit::ModalView<std::string> {
 public:
  ModelPicker(std::vector<std::string> models, const std::string& current);
  termkit::OptionList& list() { return *list_; }

 private:
  std::vector<std::string> models_;
  termkit::OptionList* list_ = nullptr;
};

/// Picks an approval mode; the current one is marked "● ".
class ModePicker : public termkit::ModalView<std::string> {
 public:
  ModePicker(std::vector<std::string> modes, const std::string& current);
  termkit::OptionList& list() { return *list_; }

 private:
  std::vector<std::string> modes_;
  termkit::OptionList* list_ = nullptr;
};

/// Picks the user turn to rewind to, newest first and numbered from the
/// oldest; answers the turn's message index.
class RewindScreen : public termkit::ModalView<long> {
 public:
  explicit RewindScreen(std::vector<engine::UserTurn> turns);
  termkit::OptionList& list() { return *list_; }

 private:
  std::vector<engine::UserTurn> turns_;
  termkit::OptionList* list_ = nullptr;
};

}  // namespace kestrove::tui
