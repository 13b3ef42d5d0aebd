#include "kestrove_cli/tui/session_browser.hpp"

#include <algorithm>
#include <any>
#include <cstdint>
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

const std::string& root_key(const session::SessionRecord& r) { return r.root.empty() ? r.id : r.root; }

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
  // Rows are made a page ahead of the highlight.
  list_->on_highlighted = [this](int index) {
    if (static_cast<std::size_t>(index) + kPage / 2 >= built_) extend(built_ + kPage);
  };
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
  root_of_.clear();
  // Thousands of sessions share a few folders: each is resolved once.
  auto canon = [this](const std::string& f) -> const std::string& {
    auto it = canonical_.find(f);
    if (it == canonical_.end()) it = canonical_.emplace(f, canonical(f)).first;
    return it->second;
  };
  const std::string here = canon(folder_);
  here_at_.assign(sessions_.size(), false);
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    const session::SessionRecord& r = sessions_[i];
    here_at_[i] = canon(r.cwd) == here;
    root_of_[r.id] = root_key(r);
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

  std::vector<std::size_t> mine, others;
  for (std::size_t i : session::filter_session_positions(sessions_, folder_, true, search_->value())) {
    if (here_at_[i]) mine.push_back(i);
    else if (show_all_) others.push_back(i);
  }
  parts_[0] = session::group_session_positions(sessions_, mine);
  parts_[1] = session::group_session_positions(sessions_, others);
  // The plan of every row; only those near the screen are made.
  entries_.clear();
  for (std::uint8_t p = 0; p < 2; ++p) {
    if (parts_[p].empty()) continue;
    entries_.push_back({Entry::Kind::heading, p, 0, 0});
    for (std::uint32_t g = 0; g < parts_[p].size(); ++g) {
      entries_.push_back({Entry::Kind::lead, p, g, 0});
      if (expanded_.count(root_key(sessions_[parts_[p][g].head])) == 0) continue;
      for (std::uint32_t b = 0; b < parts_[p][g].branches.size(); ++b) entries_.push_back({Entry::Kind::branch, p, g, b});
    }
  }
  built_ = 0;
  list_->set_options({});
  // The highlight stays on its session, or on its group's row when that
  // was folded away.
  std::size_t at = entries_.size(), same_group = entries_.size();
  if (!keep.empty()) {
    const std::string keep_root = root_of_[keep];
    for (std::size_t i = 0; i < entries_.size() && at == entries_.size(); ++i) {
      if (entries_[i].kind == Entry::Kind::heading) continue;
      const session::SessionRecord& r = record_of(entries_[i]);
      if (r.id == keep) at = i;
      else if (same_group == entries_.size() && root_key(r) == keep_root) same_group = i;
    }
  }
  const std::size_t target = at < entries_.size() ? at : same_group;
  extend(target < entries_.size() ? target + kPage : kPage);
  if (target < entries_.size()) list_->set_highlighted(static_cast<int>(target));
}

const session::SessionRecord& SessionBrowser::record_of(const Entry& e) const {
  const auto& g = parts_[e.part][e.group];
  return sessions_[e.kind == Entry::Kind::branch ? g.branches[e.branch] : g.head];
}

termkit::Option SessionBrowser::make_row(const Entry& e) {
  if (e.kind == Entry::Kind::heading)
    return termkit::Option{StyledText(e.part == 0 ? "This folder" : "Other folders", fg(colors::DIM, termkit::ATTR_BOLD)),
                           {}, true, {}};
  const session::SessionRecord& r = record_of(e);
  if (e.kind == Entry::Kind::branch) return termkit::Option{StyledText("    ↳ " + row_text(r)), r.id, false, {}};
  const std::size_t n = parts_[e.part][e.group].branches.size();
  const bool open = expanded_.count(root_key(r)) > 0;
  StyledText lead;
  if (n == 0) lead.append("  ");
  else lead.append(open ? "▾ " : "▸ ");
  lead.append(row_text(r));
  if (n > 0 && !open)
    lead.append("  (+" + std::to_string(n) + (n == 1 ? " branch)" : " branches)"), fg(colors::DIM));
  return termkit::Option{lead, r.id, false, {}};
}

void SessionBrowser::extend(std::size_t upto) {
  upto = std::min(upto, entries_.size());
  const bool first = list_->option_count() == 0;
  if (!first && built_ >= upto) return;
  std::vector<termkit::Option> rows;
  for (; built_ < upto; ++built_) rows.push_back(make_row(entries_[built_]));
  if (built_ == entries_.size()) {
    // While the rest is read, "no match" is not known yet: the loading row
    // says so instead.
    if (loading_)
      rows.push_back(termkit::Option{StyledText("Loading more sessions…", fg(colors::DIM)), {}, true, {}});
    else if (entries_.empty())
      rows.push_back(termkit::Option{StyledText("No matching sessions", fg(colors::DIM)), {}, true, {}});
  }
  if (first) {
    list_->set_options(std::move(rows));
  } else {
    for (auto& r : rows) list_->add_option(std::move(r));
  }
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
