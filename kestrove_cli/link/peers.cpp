#include "kestrove_cli/link/peers.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "kestrove_cli/account/device.hpp"
#include "kestrove_cli/engine/git_facts.hpp"
#include "kestrove_cli/link/peer_name.hpp"

namespace kestrove::link {

namespace fs = std::filesystem;
using common::Json;

namespace {

std::string last_component(const std::string& path) {
  fs::path p(path);
  while (!p.empty() && p.filename().empty() && p.has_parent_path() && p != p.parent_path()) p = p.parent_path();
  return p.filename().string();
}

std::string text_of(const Json& j, const char* key, const std::string& fallback = "") {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool required_texts(const Json& j, std::initializer_list<const char*> keys) {
  if (!j.is_object()) return false;
  for (const char* k : keys) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return false;
  }
  return true;
}

double number_of(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::optional<Json> read_json(const fs::path& path) {
  std::string text;
  Json j;
  if (!common::read_state_file(path, text) || !common::try_parse(text, j)) return std::nullopt;
  return j;
}

fs::path presence_path(const std::string& id) { return agents_dir() / (id + ".json"); }

void write_presence(const Presence& p) {
  if (!is_safe_id(p.id)) throw std::runtime_error("unsafe session id");
  std::string error;
  // The record goes with the run (unregister_presence), and a crash leaves
  // one whose process is gone either way: never worth a sync.
  if (!common::replace_unsynced(presence_path(p.id), p.to_json().dump(), std::nullopt, &error))
    throw std::runtime_error("cannot write the presence file: " + error);
}

std::optional<Presence> read_presence(const fs::path& path) {
  auto j = read_json(path);
  return j ? Presence::from_json(*j) : std::nullopt;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

// ---- records ------------------------------------------------------------------

std::string Presence::row() const {
  std::string out = name + " — " + repo;
  if (!branch.empty()) out += " · " + branch;
  out += " · " + status;
  if (scope == "remote") out += " · on another device";
  return out + " (id " + id + ")";
}

Json Presence::to_json() const {
  return Json{{"id", id},         {"name", name},     {"cwd", cwd},
              {"repo", repo},     {"branch", branch}, {"model", model},
              {"pid", pid},       {"device_id", device_id}, {"scope", scope},
              {"status", status}, {"started_at", started_at}, {"last_seen", last_seen}};
}

std::optional<Presence> Presence::from_json(const Json& j) {
  if (!required_texts(j, {"id", "name", "cwd", "repo"})) return std::nullopt;
  Presence p;
  p.id = j["id"];
  p.name = j["name"];
  p.cwd = j["cwd"];
  p.repo = j["repo"];
  p.branch = text_of(j, "branch");
  p.model = text_of(j, "model");
  if (auto it = j.find("pid"); it != j.end() && it->is_number_integer()) p.pid = it->get<std::int64_t>();
  p.device_id = text_of(j, "device_id");
  p.scope = text_of(j, "scope", "local");
  p.status = text_of(j, "status", "idle");
  p.started_at = number_of(j, "started_at");
  p.last_seen = number_of(j, "last_seen");
  return p;
}

Json PeerMessage::to_json() const {
  return Json{{"text", text},       {"from_id", from_id}, {"from_name", from_name}, {"to_id", to_id},
              {"to_name", to_name}, {"scope", scope},     {"id", id},               {"ts", ts}};
}

std::optional<PeerMessage> PeerMessage::from_json(const Json& j) {
  if (!required_texts(j, {"text", "from_id", "from_name", "to_id", "to_name"})) return std::nullopt;
  PeerMessage m;
  m.text = j["text"];
  m.from_id = j["from_id"];
  m.from_name = j["from_name"];
  m.to_id = j["to_id"];
  m.to_name = j["to_name"];
  m.scope = text_of(j, "scope", "local");
  m.id = text_of(j, "id");
  m.ts = number_of(j, "ts");
  return m;
}

// ---- places and names ------------------------------------------------------------

fs::path agents_dir() {
  const fs::path dir = common::state_dir() / "agents";
  common::make_dirs(dir);
  return dir;
}

fs::path inbox_dir(const std::string& session_id) { return agents_dir() / "inbox" / session_id; }

bool is_safe_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || !std::isalnum(static_cast<unsigned char>(id[0]))) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string repo_label(const std::string& folder) {
  if (std::string top = engine::git_facts(folder).top; !top.empty()) {
    std::string last = last_component(top);
    if (!last.empty()) return last;
  }
  try {
    std::string last = last_component(common::resolve_path(folder).string());
    if (!last.empty()) return last;
  } catch (...) {
  }
  return "session";
}

std::string branch_of(const std::string& folder) { return account::branch(folder); }

std::string derive_name(const std::string& folder, const std::string& session_id) {
  return name_from(repo_label(folder), session_id);
}

bool process_alive(std::int64_t pid) {
  if (pid == 0) return true;
  if (pid < 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// ---- presence ------------------------------------------------------------------

Presence register_presence(const std::string& session_id, const std::string& name, const std::string& cwd,
                           const std::string& model, const std::string& device_id, const std::string& scope) {
  Presence p;
  p.id = session_id;
  p.name = name;
  p.cwd = cwd;
  p.repo = repo_label(cwd);
  p.branch = branch_of(cwd);
  p.model = model;
  p.pid = ::getpid();
  p.device_id = device_id;
  p.scope = scope;
  p.started_at = p.last_seen = now_seconds();
  write_presence(p);
  return p;
}

void heartbeat(const std::string& session_id, const std::optional<std::string>& status,
               const std::optional<std::string>& model) {
  if (!is_safe_id(session_id)) return;
  std::optional<Presence> p = read_presence(presence_path(session_id));
  if (!p) return;
  p->last_seen = now_seconds();
  if (status) p->status = *status;
  if (model) p->model = *model;
  write_presence(*p);
}

void unregister_presence(const std::string& session_id) {
  if (!is_safe_id(session_id)) return;
  std::error_code ec;
  fs::remove(presence_path(session_id), ec);
  const fs::path inbox = inbox_dir(session_id);
  for (fs::directory_iterator it(inbox, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") fs::remove(it->path(), ec);
  fs::remove(inbox, ec);  // fails, and stays, while other files remain
}

std::vector<Presence> list_local(const std::string& exclude_id) {
  std::vector<Presence> out;
  const double now = now_seconds();
  // A run killed while writing its record left a copy that no later write
  // of that record (its id is never used again) would clear.
  common::remove_stale_temps_in(agents_dir());
  std::error_code ec;
  for (fs::directory_iterator it(agents_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json" || !it->is_regular_file(ec)) continue;
    std::optional<Presence> p = read_presence(it->path());
    if (!p) continue;
    const double age = now - p->last_seen;
    const bool alive = process_alive(p->pid);
    if (!(age < STALE_SECONDS && alive)) {
      if (age > PRUNE_SECONDS || !alive) {
        std::error_code rm;
        fs::remove(it->path(), rm);
      }
      continue;
    }
    if (!exclude_id.empty() && p->id == exclude_id) continue;
    out.push_back(std::move(*p));
  }
  std::stable_sort(out.begin(), out.end(), [](const Presence& a, const Presence& b) { return a.last_seen > b.last_seen; });
  return out;
}

// ---- messages ------------------------------------------------------------------

PeerMessage make_message(const std::string& text, const std::string& from_id, const std::string& from_name,
                         const std::string& to_id, const std::string& to_name, const std::string& scope) {
  PeerMessage m;
  m.text = text;
  m.from_id = from_id;
  m.from_name = from_name;
  m.to_id = to_id;
  m.to_name = to_name;
  m.scope = scope;
  m.id = random_hex(32);
  m.ts = now_seconds();
  return m;
}

void deliver_local(const PeerMessage& m) {
  if (!is_safe_id(m.to_id)) throw std::runtime_error("invalid recipient id");
  if (!is_safe_id(m.id)) throw std::runtime_error("invalid message id");
  const fs::path dir = inbox_dir(m.to_id);
  common::make_dirs(dir);
  const auto ms = static_cast<long long>(std::floor(m.ts * 1000.0));
  std::string error;
  // Synced and renamed into place before this returns: a message reported
  // as delivered survives a crash of either side.
  if (!common::atomic_write(dir / (std::to_string(ms) + "-" + m.id + ".json"), m.to_json().dump(), std::nullopt,
                            &error))
    throw std::runtime_error(error.empty() ? "cannot write the message" : error);
}

std::vector<PeerMessage> drain_inbox(const std::string& session_id) {
  std::vector<PeerMessage> out;
  if (!is_safe_id(session_id)) return out;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(inbox_dir(session_id), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json" && it->path().filename().string()[0] != '.') files.push_back(it->path());
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const fs::path& f : files) {
    std::optional<Json> j = read_json(f);
    std::error_code rm;
    fs::remove(f, rm);
    if (!j) continue;
    if (auto m = PeerMessage::from_json(*j)) out.push_back(std::move(*m));
  }
  return out;
}

// ---- addresses ------------------------------------------------------------------

std::optional<Presence> resolve(const std::string& reference, const std::string& exclude_id,
                                const RemoteDirectory* remote) {
  const std::string ref = common::trim(reference);
  if (ref.empty()) return std::nullopt;
  std::vector<Presence> candidates = list_local(exclude_id);
  if (remote && remote->list_remote) {
    try {
      for (Presence& p : remote->list_remote()) candidates.push_back(std::move(p));
    } catch (...) {
    }
  }
  for (const Presence& p : candidates)
    if (p.name == ref || p.id == ref) return p;
  std::optional<Presence> found;
  for (const Presence& p : candidates) {
    if (!starts_with(p.name, ref) && !starts_with(p.id, ref)) continue;
    if (found) return std::nullopt;  // ambiguous
    found = p;
  }
  return found;
}

}  // namespace kestrove::link
