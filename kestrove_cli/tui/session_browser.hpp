#pragma once
// The session browser: saved sessions of this folder (and, on Ctrl+A, of
// the others), searchable, with forks grouped under their newest session.
// Enter answers the highlighted session's id, Escape none. UI thread only.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kestrove_cli/engine/session.hpp"
#include "kestrove_cli/termkit/app.hpp"
#include "kestrove_cli/termkit/option_list.hpp"
#include "kestrove_cli/termkit/text_area.hpp"
#include "kestrove_cli/termkit/widgets.hpp"

namespace kestrove::tui {

class SessionBrowser : public termkit::ModalView<std::string> {
 public:
  /// sessions: the picker's rows; folder: the working folder; show_all:
  /// start with every folder's sessions.
  SessionBrowser(std::vector<engine::session::SessionRecord> sessions, std::string folder, bool show_all = false);

  termkit::OptionList& list() { return *list_; }
  termkit::Input& search() { return *search_; }
  bool show_all() const { return show_all_; }

  bool on_key(const termkit::KeyEvent& key) override;

 private:
  void fill();
  void set_expanded(bool on);

  std::vector<engine::session::SessionRecord> sessions_;
  std::string folder_;
  bool show_all_;
  std::set<std::string> here_;  // ids of this folder's sessions
  std::set<std::string> expanded_;
  std::map<std::string, std::string> root_of_;
  termkit::Static* title_ = nullptr;
  termkit::Input* search_ = nullptr;
  termkit::OptionList* list_ = nullptr;
};

}  // namespace kestrove::tui
