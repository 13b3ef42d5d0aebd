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
#include <cstddef>
#include <cstdint>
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
  // A row of the list as planned: a part's heading, a family's leading
  // row or one of its branches (part 0 this folder, 1 the others).
  struct Entry {
    enum class Kind : std::uint8_t { heading, lead, branch } kind;
    std::uint8_t part;
    std::uint32_t group, branch;
  };
  // Rows are made this many at a time, as the highlight comes near the
  // last one made: thousands of sessions cost a screenful of rows.
  static constexpr std::size_t kPage = 200;

  void take(std::vector<engine::session::SessionRecord> sessions);
  void fill();
  void extend(std::size_t upto);
  const engine::session::SessionRecord& record_of(const Entry& e) const;
  termkit::Option make_row(const Entry& e);
  void set_expanded(bool on);

  std::vector<engine::session::SessionRecord> sessions_;
  std::string folder_;
  bool show_all_;
  std::vector<bool> here_at_;  // by position in sessions_: of this folder
  std::set<std::string> expanded_;
  std::map<std::string, std::string> root_of_;
  std::map<std::string, std::string> canonical_;  // folder text -> canonical form
  std::vector<engine::session::SessionGroupPositions> parts_[2];  // positions in sessions_
  std::vector<Entry> entries_;
  std::size_t built_ = 0;  // entries_ made into rows so far
  Loader rest_;
  bool loading_ = false;
  termkit::Static* title_ = nullptr;
  termkit::Input* search_ = nullptr;
  termkit::OptionList* list_ = nullptr;
};

}  // namespace kestrove::tui
