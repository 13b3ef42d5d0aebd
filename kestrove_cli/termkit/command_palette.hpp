#pragma once
// The command palette: a modal view near the top with a search field over
// the application's commands; Enter runs the highlighted one, Escape
// closes.
#include <vector>

#include "kestrove_cli/termkit/app.hpp"
#include "kestrove_cli/termkit/option_list.hpp"
#include "kestrove_cli/termkit/text_area.hpp"

namespace kestrove::termkit {

class CommandPalette : public View {
 public:
  explicit CommandPalette(std::vector<Command> commands);
  bool modal() const override { return true; }

  Input& search() { return *search_; }
  OptionList& list() { return *list_; }
  /// Closes the palette and runs the highlighted command.
  void run_highlighted();

  bool on_key(const KeyEvent& key) override;
  void on_show() override;

 private:
  std::vector<Command> commands_;
  Input* search_ = nullptr;
  OptionList* list_ = nullptr;
};

}  // namespace kestrove::termkit
