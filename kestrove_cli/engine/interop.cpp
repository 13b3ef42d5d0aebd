#include "kestrove_cli/engine/interop.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace kestrove::engine {

bool interop_enabled() {
  const char* raw = std::getenv("KESTROVE_NO_CLAUDE_COMPAT");
  if (!raw) return true;
  const std::string v = common::to_lower(common::trim_view(raw));
  return !(v == "1" || v == "true" || v == "yes");
}

Json ClaudeSession::row() const {
  Json r = Json::object();
  r["id"] = session_id;
  r["title"] = title;
  r["cwd"] = cwd;
  r["updated"] = updated;
  r["branch"] = git_branch;
  r["source"] = "claude-code";
  r["path"] = path.string();
  return r;
}

// ---- null -------------------------------------------------------------------

std::vector<ClaudeSession> NullSessionInterop::discover_sessions(const std::string&, bool,
                                                                 std::size_t) {
  return {};
}

std::optional<std::filesystem::path> NullSessionInterop::find_session(const std::string&) {
  return std::nullopt;
}

ClaudeConversation NullSessionInterop::load_session(const std::filesystem::path& path) {
  ClaudeConversation c;
  c.title = "(imported Claude Code session)";
  c.session_id = path.stem().string();
  return c;
}

void NullSessionInterop::mirror_session(const SavedRecord&) {}

int NullSessionInterop::run_backfill(const std::vector<std::string>&) { return 0; }

int NullSessionInterop::run_import(const std::filesystem::path&, bool) {
  std::fputs("kestrove: importing chat exports is not available in this build\n", stderr);
  return 1;
}

// ---- fake -------------------------------------------------------------------

void FakeSessionInterop::add(ClaudeSession session, ClaudeConversation conversation) {
  std::lock_guard lock(mu_);
  sessions_.emplace_back(std::move(session), std::move(conversation));
}

void FakeSessionInterop::set_failing(bool failing) {
  std::lock_guard lock(mu_);
  failing_ = failing;
}

std::vector<ClaudeSession> FakeSessionInterop::discover_sessions(const std::string& folder,
                                                                 bool all_dirs,
                                                                 std::size_t limit) {
  std::lock_guard lock(mu_);
  ++read_calls_;
  if (failing_) throw std::runtime_error("fake interop failure");
  std::vector<ClaudeSession> out;
  for (const auto& [s, conv] : sessions_) {
    if (all_dirs || s.cwd.empty() || s.cwd == folder) out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ClaudeSession& a, const ClaudeSession& b) { return a.updated > b.updated; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::optional<std::filesystem::path> FakeSessionInterop::find_session(const std::string& session_id) {
  std::lock_guard lock(mu_);
  ++read_calls_;
  if (failing_) throw std::runtime_error("fake interop failure");
  for (const auto& [s, conv] : sessions_) {
    if (s.session_id == session_id) return s.path;
  }
  return std::nullopt;
}

ClaudeConversation FakeSessionInterop::load_session(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  ++read_calls_;
  if (failing_) throw std::runtime_error("fake interop failure");
  for (const auto& [s, conv] : sessions_) {
    if (s.path == path) return conv;
  }
  ClaudeConversation empty;
  empty.title = "(imported Claude Code session)";
  empty.session_id = path.stem().string();
  return empty;
}

void FakeSessionInterop::mirror_session(const SavedRecord& record) {
  if (!interop_enabled() || record.id.empty() || record.cwd.empty()) return;
  std::lock_guard lock(mu_);
  mirrored_.push_back({record.id, record.cwd, record.model, record.branch, record.created,
                       record.updated, record.messages.size()});
}

int FakeSessionInterop::run_backfill(const std::vector<std::string>&) { return 0; }

int FakeSessionInterop::run_import(const std::filesystem::path&, bool) { return 1; }

std::vector<FakeSessionInterop::Mirrored> FakeSessionInterop::mirrored() const {
  std::lock_guard lock(mu_);
  return mirrored_;
}

int FakeSessionInterop::read_calls() const {
  std::lock_guard lock(mu_);
  return read_calls_;
}

// ---- installed implementation ---------------------------------------------

namespace {
std::mutex g_interop_mu;
std::shared_ptr<SessionInterop>& installed() {
  static std::shared_ptr<SessionInterop> interop = std::make_shared<NullSessionInterop>();
  return interop;
}
}  // namespace

std::shared_ptr<SessionInterop> session_interop() {
  std::lock_guard lock(g_interop_mu);
  return installed();
}

void set_session_interop(std::shared_ptr<SessionInterop> interop) {
  std::lock_guard lock(g_interop_mu);
  installed() = interop ? std::move(interop) : std::make_shared<NullSessionInterop>();
}

}  // namespace kestrove::engine
