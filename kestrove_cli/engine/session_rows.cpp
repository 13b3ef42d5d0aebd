// The rows of the resume pickers: a record's preview, age and one-line
// summary, the picker's filter, and the grouping of forks by their root.
#include <cmath>
#include <ctime>
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <string>
#include <vector>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/session.hpp"
#include "kestrove_cli/engine/session_internal.hpp"

namespace kestrove::engine::session {

using namespace internal;

namespace {

constexpr std::size_t kPreviewChars = 60;

std::string preview_text(const std::string& text) {
  std::string t = common::trim(text);
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
    out += (t[i] == '\n' || t[i] == '\r') ? ' ' : t[i];
  }
  return common::cp_prefix(out, kPreviewChars);
}

std::string last_component(const std::string& cwd) {
  std::string s = cwd;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  auto slash = s.rfind('/');
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  return name;
}

}  // namespace

// ---- rows ---------------------------------------------------------------------

std::string preview(const SessionRecord& record) {
  if (!record.facts().readable) return "(unreadable)";
  const std::string& first = record.facts().first_user_text;
  if (!first.empty()) return preview_text(first);
  if (!common::is_blank(record.title)) return preview_text(record.title);
  return "(no messages)";
}

std::string relative_time(double epoch_seconds) {
  double diff = now_seconds() - epoch_seconds;
  long long secs = diff > 0 ? static_cast<long long>(std::floor(diff)) : 0;
  if (secs < 60) return "just now";
  if (secs < 3600) return std::to_string(secs / 60) + "m ago";
  if (secs < 86400) return std::to_string(secs / 3600) + "h ago";
  if (secs < 604800) return std::to_string(secs / 86400) + "d ago";
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%b %d", &local);
  return buf;
}

std::string session_row(const SessionRecord& record) {
  std::vector<std::string> parts;
  parts.push_back(relative_time(record.updated));
  std::string name = last_component(record.cwd);
  parts.push_back(name.empty() || name == "/" ? "?" : name);
  if (!record.branch.empty()) parts.push_back(record.branch);
  if (record.source == kClaudeSource) {
    parts.push_back("Claude Code");
  } else {
    if (!record.model.empty()) parts.push_back(record.model);
    parts.push_back(std::to_string(record.facts().message_count) + " msgs");
  }
  parts.push_back(preview(record));
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += "  \xC2\xB7  ";
    out += p;
  }
  return out;
}

std::vector<std::string> session_pr_urls(const SessionRecord& record) {
  return record.facts().pr_urls;
}

std::vector<std::size_t> filter_session_positions(const std::vector<SessionRecord>& records,
                                                  const std::string& folder, bool show_all,
                                                  const std::string& query) {
  const std::string q = common::to_lower(common::trim(query));
  const bool pr_mode = !q.empty() && looks_like_pr_query(q);
  const bool by_folder = !show_all && !folder.empty();
  const std::string want = by_folder ? common::canonical_folder(folder) : std::string();
  CwdCache cache;
  std::vector<std::size_t> out;
  std::string hay;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const SessionRecord& r = records[i];
    if (by_folder && cache.norm(r.cwd) != want) continue;
    if (!q.empty()) {
      bool keep = false;
      if (pr_mode) {
        for (const auto& link : r.facts().pr_urls) {
          if (link.find(q) != std::string::npos || q.find(link) != std::string::npos) {
            keep = true;
            break;
          }
        }
      } else {
        hay = preview(r);
        ((((hay += ' ') += last_component(r.cwd)) += ' ') += r.branch) += ' ';
        hay += r.model;
        common::lower_in_place(hay);
        keep = hay.find(q) != std::string::npos;
      }
      if (!keep) continue;
    }
    out.push_back(i);
  }
  return out;
}

std::vector<SessionRecord> filter_sessions(const std::vector<SessionRecord>& records,
                                           const std::string& folder, bool show_all,
                                           const std::string& query) {
  std::vector<SessionRecord> out;
  for (std::size_t i : filter_session_positions(records, folder, show_all, query)) out.push_back(records[i]);
  return out;
}

std::vector<SessionGroupPositions> group_session_positions(const std::vector<SessionRecord>& records,
                                                           const std::vector<std::size_t>& positions) {
  std::unordered_map<std::string_view, std::size_t> family;
  std::vector<std::vector<std::size_t>> members;
  for (std::size_t i : positions) {
    const SessionRecord& r = records[i];
    auto [it, fresh] = family.try_emplace(r.root.empty() ? std::string_view(r.id) : std::string_view(r.root),
                                          members.size());
    if (fresh) members.emplace_back();
    members[it->second].push_back(i);
  }
  auto newer = [&](std::size_t a, std::size_t b) { return records[a].updated > records[b].updated; };
  for (auto& m : members) std::stable_sort(m.begin(), m.end(), newer);
  std::vector<std::size_t> order(members.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return newer(members[a].front(), members[b].front()); });
  std::vector<SessionGroupPositions> groups;
  groups.reserve(order.size());
  for (std::size_t k : order) {
    auto& m = members[k];
    SessionGroupPositions g{m.front(), {}};
    g.branches.assign(m.begin() + 1, m.end());
    groups.push_back(std::move(g));
  }
  return groups;
}

std::vector<SessionGroup> group_sessions(const std::vector<SessionRecord>& records) {
  std::vector<std::size_t> all(records.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<SessionGroup> groups;
  for (const auto& p : group_session_positions(records, all)) {
    SessionGroup g;
    g.head = records[p.head];
    g.branches.reserve(p.branches.size());
    for (std::size_t b : p.branches) g.branches.push_back(records[b]);
    groups.push_back(std::move(g));
  }
  return groups;
}

}  // namespace kestrove::engine::session
