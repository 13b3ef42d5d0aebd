// The conversation's records: SessionRecord and the facts a picker row
// shows of its conversation, the pull-request links found in it, and the
// small helpers the store's files share.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "kestrove_cli/engine/session.hpp"
#include "kestrove_cli/engine/session_internal.hpp"

namespace kestrove::engine::session {

namespace internal {

namespace {

// ---- pull-request links -----------------------------------------------------

// The public web hosts of GitHub and GitLab.
constexpr std::string_view kGithubHost = "github.com";
constexpr std::string_view kGitlabHost = "gitlab.com";

const common::Regex& pr_link_regex() {
  static const common::Regex re = [] {
    common::RegexOptions o;
    o.caseless = true;
    auto r = common::Regex::compile(
        R"(https?://(?:www\.)?(?:github\.com|gitlab\.com)/[A-Za-z0-9_./-]+?/(?:pull|-/merge_requests)/[0-9]+)",
        o);
    if (!r) throw std::logic_error("pull-request pattern does not compile");
    return std::move(*r);
  }();
  return re;
}

// Whether text names GitHub's or GitLab's host, in any case. Only the dots
// are looked at (found sixteen bytes at a time by memchr), then the host's
// name before and "com" after: conversations are long and rarely name one.
}  // namespace

bool mentions_forge(std::string_view text) {
  static_assert(kGithubHost.size() == 10 && kGitlabHost.size() == 10);
  auto same = [](std::string_view t, std::string_view lower) {
    for (std::size_t k = 0; k < lower.size(); ++k)
      if (common::lower_ascii(t[k]) != lower[k]) return false;
    return true;
  };
  const char* p = text.data();
  const std::size_t n = text.size();
  for (std::size_t i = 6; i + 4 <= n;) {
    const void* q = std::memchr(p + i, '.', n - 3 - i);
    if (q == nullptr) return false;
    const std::size_t dot = static_cast<std::size_t>(static_cast<const char*>(q) - p);
    const std::string_view host = text.substr(dot - 6, 10);
    if (same(host.substr(6), ".com") &&
        (same(host.substr(0, 6), kGithubHost.substr(0, 6)) || same(host.substr(0, 6), kGitlabHost.substr(0, 6))))
      return true;
    i = dot + 1;
  }
  return false;
}

void collect_pr_links(std::string_view text, std::vector<std::string>& out) {
  if (!mentions_forge(text)) return;
  for (const auto& m : pr_link_regex().find_all(text)) {
    std::string link(text.substr(m.begin, m.end - m.begin));
    while (!link.empty() && link.back() == '/') link.pop_back();
    out.push_back(common::to_lower(link));
  }
}

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void sort_newest_first(std::vector<SessionRecord>& v) {
  std::stable_sort(v.begin(), v.end(), [](const SessionRecord& a, const SessionRecord& b) {
    return a.updated > b.updated;
  });
}

bool looks_like_pr_query(std::string_view q) {
  return pr_link_regex().search(q) || q.find("/pull/") != std::string_view::npos ||
         q.find("/merge_requests/") != std::string_view::npos;
}

}  // namespace internal

using namespace internal;

namespace {

SessionRecord::Facts facts_of_messages(const std::vector<Json>& messages) {
  SessionRecord::Facts f;
  f.message_count = messages.size();
  for (const Json& m : messages) {
    if (!m.is_object()) continue;
    auto c = m.find("content");
    if (c == m.end() || !c->is_string()) continue;
    const std::string& text = c->get_ref<const std::string&>();
    auto r = m.find("role");
    if (f.first_user_text.empty() && r != m.end() && r->is_string() && *r == "user" &&
        !common::is_blank(text))
      f.first_user_text = text;
    collect_pr_links(text, f.pr_urls);
  }
  sort_unique(f.pr_urls);
  return f;
}

}  // namespace

// ---- SessionRecord ------------------------------------------------------------

struct SessionRecord::FactsCache {
  std::once_flag once;
  Facts facts;
};

SessionRecord::SessionRecord() : facts_cache_(std::make_shared<FactsCache>()) {}

void seed_facts(SessionRecord& record, SessionRecord::Facts facts) {
  if (!record.facts_cache_) return;
  std::call_once(record.facts_cache_->once, [&] { record.facts_cache_->facts = std::move(facts); });
}
SessionRecord::~SessionRecord() = default;
SessionRecord::SessionRecord(const SessionRecord&) = default;
SessionRecord::SessionRecord(SessionRecord&&) noexcept = default;
SessionRecord& SessionRecord::operator=(const SessionRecord&) = default;
SessionRecord& SessionRecord::operator=(SessionRecord&&) noexcept = default;

const SessionRecord::Facts& SessionRecord::facts() const {
  static const Facts empty;
  if (!facts_cache_) return empty;
  std::call_once(facts_cache_->once, [this] {
    if (messages) {
      facts_cache_->facts = facts_of_messages(*messages);
    } else if (source.empty() && !path.empty()) {
      facts_cache_->facts = remembered_skim(path);
    }
  });
  return facts_cache_->facts;
}

}  // namespace kestrove::engine::session
