#include "kestrove_cli/tui/session_browser.hpp"

#include <any>
#include <memory>
#include <optional>

#include "common/paths.hpp"
#include "kestrove_cli/tui/dialogs.hpp"
#include "kestrove_cli/tui/look.hpp"

namespace kestrove::tui {

namespace session = engine::session;
using termkit::Size;
using termkit::StyledText;

namespace {

std::string row_text(const session::SessionRecord& r) {
  try {
    return session::session_row(r);
  } catch (...) {
    return r.id;
  }
}

std::string canonical(const std::string& folder) {
  try {
    return common::canonical_folder(folder);
  } catch (...) {
    return folder;
  }
}

}  // namespace

SessionBrowser::SessionBrowser(std::vector<session::SessionRecord> sessions, std::string folder, bool show_all,
                               Loader rest)
    : termkit::ModalView<std::string>("sessions"),
      folder_(std::move(folder)),
      show_all_(show_all),
      rest_(std::move(rest)),
      loading_(static_cast<bool>(rest_)) {
  take(std::move(sessions));
  FrameLayout f;
  f.width = Size::percent(90);
  f.height = Size::percent(70);
  auto& box = dialog_frame(*this, "sessiondialog", f);
  title_ = &box.emplace<termkit::Static>(StyledText(), "sessiontitle");
  search_ = &box.emplace<termkit::Input>("sessionsearch");
  search_->props().margin.top = 1;
  search_->set_placeholder(StyledText("type to search (name, or paste a PR URL)…", fg(colors::DIM)));
  search_->on_change = [this](const std::string&) { fill(); };
  list_ = &box.emplace<termkit::OptionList>("sessionlist");
  list_->props().margin.top = 1;
  list_->props().height = Size::fr(1);
  list_->on_selected = [this](int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= list_->option_count()) return;
    const termkit::Option& o = list_->option(static_cast<std::size_t>(index));
    if (!o.disabled && !o.id.empty()) dismiss(o.id);
  };
  // Ctrl+A acts in the search field too, whose editing keys would take it.
  bind(
      "ctrl+a",
      [this] {
        show_all_ = !show_all_;
        fill();
      },
      "Scope", true, true);
  set_auto_focus(list_);
  fill();
}

void SessionBrowser::take(std::vector<session::SessionRecord> sessions) {
  sessions_ = std::move(sessions);
  here_.clear();
  root_of_.clear();
  // Thousands of sessions share a few folders: each is resolved once.
  auto canon = [this](const std::string& f) -> const std::string& {
    auto it = canonical_.find(f);
    if (it == canonical_.end()) it = canonical_.emplace(f, canonical(f)).first;
    return it->second;
  };
  const std::string here = canon(folder_);
  for (const auto& r : sessions_) {
    if (canon(r.cwd) == here) here_.insert(r.id);
    root_of_[r.id] = r.root.empty() ? r.id : r.root;
  }
}

void SessionBrowser::complete(std::vector<session::SessionRecord> all) {
  loading_ = false;
  take(std::move(all));
  fill();
}

void SessionBrowser::on_show() {
  termkit::ModalView<std::string>::on_show();
  if (!rest_ || !app()) return;
  // Once: the worker owns the loader from here on.
  Loader rest = std::move(rest_);
  rest_ = nullptr;
  termkit::App* app = this->app();
  const termkit::ViewHandle self = app->handle_of(*this);
  std::shared_ptr<termkit::EventLoop> loop = app->loop();
  app->run_worker("session-list", [rest = std::move(rest), loop, app, self](termkit::Worker& w) -> std::any {
    // A list that cannot be read leaves the start as the whole list.
    auto all = std::make_shared<std::optional<std::vector<session::SessionRecord>>>();
    try {
      *all = rest();
    } catch (...) {
    }
    if (w.is_cancelled()) return {};
    // The browser may have closed meanwhile: it is looked up by its handle
    // on the UI thread, and the list dropped when it is gone.
    loop->post([app, self, all] {
      if (auto* b = dynamic_cast<SessionBrowser*>(app->find_view(self))) {
        app->refresh();
        b->complete(*all ? std::move(**all) : b->sessions_);
      }
    });
    return {};
  });
}

void SessionBrowser::fill() {
  StyledText title("Resume a session", fg({}, termkit::ATTR_BOLD));
  title.append(" — ");
  title.append(std::string(show_all_ ? "this folder + others" : "this folder only") +
                   " · Enter resume · →/← expand · / search · Ctrl+A scope · Esc cancel",
               fg(colors::DIM));
  title_->update(title);

  std::string keep;
  if (int h = list_->highlighted(); h >= 0) keep = list_->option(static_cast<std::size_t>(h)).id;

  std::vector<session::SessionRecord> mine, others;
  for (auto& r : session::filter_sessions(sessions_, folder_, true, search_->value())) {
    if (here_.count(r.id)) mine.push_back(std::move(r));
    else if (show_all_) others.push_back(std::move(r));
  }
  std::vector<termkit::Option> rows;
  auto heading = [&](const char* text) {
    rows.push_back(termkit::Option{StyledText(text, fg(colors::DIM, termkit::ATTR_BOLD)), {}, true, {}});
  };
  auto part = [&](const std::vector<session::SessionRecord>& records) {
    for (const auto& g : session::group_sessions(records)) {
      const std::string root = root_of_[g.head.id];
      const bool open = expanded_.count(root) > 0;
      StyledText lead;
      if (g.branches.empty()) lead.append("  ");
      else lead.append(open ? "▾ " : "▸ ");
      lead.append(row_text(g.head));
      if (!g.branches.empty() && !open) {
        const std::size_t n = g.branches.size();
        lead.append("  (+" + std::to_string(n) + (n == 1 ? " branch)" : " branches)"), fg(colors::DIM));
      }
      rows.push_back(termkit::Option{lead, g.head.id, false, {}});
      if (open)
        for (const auto& b : g.branches) rows.push_back(termkit::Option{StyledText("    ↳ " + row_text(b)), b.id, false, {}});
    }
  };
  if (!mine.empty()) {
    heading("This folder");
    part(mine);
  }
  if (!others.empty()) {
    heading("Other folders");
    part(others);
  }
  // While the rest is read, "no match" is not known yet: the loading row
  // says so instead.
  if (loading_) rows.push_back(termkit::Option{StyledText("Loading more sessions…", fg(colors::DIM)), {}, true, {}});
  else if (rows.empty())
    rows.push_back(termkit::Option{StyledText("No matching sessions", fg(colors::DIM)), {}, true, {}});
  list_->set_options(std::move(rows));
  if (keep.empty()) return;
  // The highlight stays on its session, or on its group's row when that
  // was folded away.
  int same_group = -1;
  for (std::size_t i = 0; i < list_->option_count(); ++i) {
    const std::string& id = list_->option(i).id;
    if (id == keep) return list_->set_highlighted(static_cast<int>(i));
    if (same_group < 0 && !id.empty() && root_of_[id] == root_of_[keep]) same_group = static_cast<int>(i);
  }
  if (same_group >= 0) list_->set_highlighted(same_group);
}

void SessionBrowser::set_expanded(bool on) {
  const int h = list_->highlighted();
  if (h < 0) return;
  const std::string& id = list_->option(static_cast<std::size_t>(h)).id;
  auto it = root_of_.find(id);
  if (id.empty() || it == root_of_.end()) return;
  if (on == (expanded_.count(it->second) > 0)) return;
  if (on) expanded_.insert(it->second);
  else expanded_.erase(it->second);
  fill();
}

bool SessionBrowser::on_key(const termkit::KeyEvent& key) {
  const std::string& k = key.key;
  const bool in_search = search_->has_focus();
  if (k == "escape") {
    if (in_search) list_->focus();
    else dismiss(std::nullopt);
    return true;
  }
  if (in_search) return false;
  if (k == "right") set_expanded(true);
  else if (k == "left") set_expanded(false);
  else if (k == "/") search_->focus();
  else return false;
  return true;
}

}  // namespace kestrove::tui
