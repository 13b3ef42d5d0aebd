#pragma once
// The session browser: saved sessions of this folder (and, on Ctrl+A, of
// the others), searchable, with forks grouped under their newest session.
// Enter answers the highlighted session's id, Escape none. UI thread only.
//
// It can open on the start of the list (what its first screen needs) and
// have the rest read by a worker: the first frame does not wait for every
// session file, and neither does any key. Until the rest arrives the list
// ends with a dimmed "Loading more sessions…" row, searches cover what has
// arrived, and the list is filled again, search and highlight kept, when
// the rest comes in.
#include <functional>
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
  /// Reads the whole list; runs on a worker thread.
  using Loader = std::function<std::vector<engine::session::SessionRecord>()>;

  /// sessions: the picker's rows; folder: the working folder; show_all:
  /// start with every folder's sessions; rest: when given, sessions is the
  /// start of the list and rest reads all of it on a worker started when
  /// the browser first shows.
  SessionBrowser(std::vector<engine::session::SessionRecord> sessions, std::string folder, bool show_all = false,
                 Loader rest = {});

  termkit::OptionList& list() { return *list_; }
  termkit::Input& search() { return *search_; }
  bool show_all() const { return show_all_; }
  /// True until the rest of the list has arrived.
  bool loading() const { return loading_; }
  /// The whole list, replacing the start (called on the UI thread when the
  /// worker is done; also by tests).
  void complete(std::vector<engine::session::SessionRecord> all);

  bool on_key(const termkit::KeyEvent& key) override;
  void on_show() override;

 private:
  void take(std::vector<engine::session::SessionRecord> sessions);
  void fill();
  void set_expanded(bool on);

  std::vector<engine::session::SessionRecord> sessions_;
  std::string folder_;
  bool show_all_;
  std::set<std::string> here_;  // ids of this folder's sessions
  std::set<std::string> expanded_;
  std::map<std::string, std::string> root_of_;
  std::map<std::string, std::string> canonical_;  // folder text -> canonical form
  Loader rest_;
  bool loading_ = false;
  termkit::Static* title_ = nullptr;
  termkit::Input* search_ = nullptr;
  termkit::OptionList* list_ = nullptr;
};

}  // namespace kestrove::tui
