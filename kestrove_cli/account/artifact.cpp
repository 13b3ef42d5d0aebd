#include "kestrove_cli/account/artifact.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/http.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "kestrove_cli/account/auth.hpp"
#include "kestrove_cli/account/backend.hpp"
#include "kestrove_cli/engine/config.hpp"
#include "kestrove_cli/engine/context.hpp"

namespace kestrove::account {

namespace fs = std::filesystem;
using common::Json;

namespace {

constexpr std::size_t SLUG_MAX = 60;

// A field of a store answer as text: a string as it is, a number written
// out, anything else "".
std::string text_of(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return "";
}

// ---- the key map ------------------------------------------------------------------------------

struct KeyEntry {
  std::string id;
  std::uint64_t stamp = 0;  // order of recording: the newest entry wins a loose lookup
};

std::mutex g_keys_mu;
std::map<std::string, KeyEntry> g_keys;
std::uint64_t g_stamp = 0;

std::string map_key(const std::optional<std::string>& session_id, const std::string& key) {
  return session_id && !session_id->empty() ? *session_id + "::" + key : key;
}

std::optional<std::string> known_id(const std::string& mk) {
  std::lock_guard lock(g_keys_mu);
  auto it = g_keys.find(mk);
  if (it == g_keys.end()) return std::nullopt;
  return it->second.id;
}

void remember_id(const std::string& mk, const std::string& id) {
  std::lock_guard lock(g_keys_mu);
  g_keys[mk] = {id, ++g_stamp};
}

// The store id of a reference: the entry under the reference, else under its
// slug, else the newest entry any session recorded under either, else the
// reference itself (taken as a store id). Front ends pass the model's key
// without the session, so the loose lookup lets "/share plan" find the
// artifact this process produced as "plan".
std::string resolve_server_id(const std::string& reference) {
  const std::string slug = artifact_slug(reference);
  std::lock_guard lock(g_keys_mu);
  for (const std::string& k : {reference, slug})
    if (auto it = g_keys.find(k); it != g_keys.end()) return it->second.id;
  const KeyEntry* best = nullptr;
  for (const auto& [mk, entry] : g_keys) {
    const auto sep = mk.find("::");
    if (sep == std::string::npos) continue;
    const std::string_view key = std::string_view(mk).substr(sep + 2);
    if ((key == reference || key == slug) && (!best || entry.stamp > best->stamp)) best = &entry;
  }
  return best ? best->id : reference;
}

// ---- store calls -------------------------------------------------------------------------------

struct StoreAnswer {
  long status = 0;
  Json body = Json::object();
};

// One request to the store under "<api base>/api/v1". Never throws: signed
// out gives status 0 with {error: "signed out"} and sends nothing; no answer
// (or a success answer that is not JSON) gives status 0 with the error.
StoreAnswer authed(std::string_view method, const std::string& path, const Json* body = nullptr) {
  common::HttpRequest request;
  try {
    request = body ? backend_request(method, "/api/v1" + path, *body)
                   : backend_request(method, "/api/v1" + path);
  } catch (...) {
    return {0, Json{{"error", "signed out"}}};
  }
  bool typed = false;
  for (const auto& [name, value] : request.headers) {
    if (name == "Authorization" && value == "Bearer ") return {0, Json{{"error", "signed out"}}};
    typed |= name == "Content-Type";
  }
  if (!typed) request.headers.emplace_back("Content-Type", "application/json");
  try {
    const common::HttpResponse response = common::default_transport().send(request);
    Json parsed;
    const bool parses = common::try_parse(response.body, parsed);
    if (response.status >= 200 && response.status < 300) {
      if (common::is_blank(response.body)) return {response.status, Json::object()};
      if (!parses)
        return {0, Json{{"error", "the store answered " + std::to_string(response.status) +
                                      " with something that is not JSON"}}};
      return {response.status, std::move(parsed)};
    }
    return {response.status, parses ? std::move(parsed) : Json::object()};
  } catch (const std::exception& e) {
    return {0, Json{{"error", e.what()}}};
  }
}

// The path segment of a store id: percent-encoded, so that "/", "?", "#" in a
// reference cannot address another route with the user's token. None for an
// id that is empty or only dots, which an HTTP client would fold into the
// parent path.
std::optional<std::string> id_segment(const std::string& id) {
  if (id.find_first_not_of('.') == std::string::npos) return std::nullopt;
  return common::url_encode(id);
}

std::optional<std::string> render_link(const std::string& id) {
  const auto seg = id_segment(id);
  if (!seg) return std::nullopt;
  StoreAnswer a = authed("POST", "/artifacts/" + *seg + "/render-token");
  if (a.status != 200) return std::nullopt;
  std::string url = text_of(a.body, "url");
  if (url.empty()) return std::nullopt;
  return url;
}

// ---- local store -------------------------------------------------------------------------------

// A file address for the browser: every byte but unreserved ones and "/"
// percent-encoded, so a "#" or "?" in a folder name stays part of the path.
std::string file_url(const fs::path& path) {
  std::string out = "file://";
  std::string segment;
  for (char c : path.string()) {
    if (c != '/') {
      segment += c;
      continue;
    }
    out += common::url_encode(segment) + "/";
    segment.clear();
  }
  return out + common::url_encode(segment);
}

bool within(const fs::path& root, const fs::path& p) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end() && q != p.end();
}

// The project folder a call without one works in: the current folder's, so
// nothing lands in the root, whose plain files purge_legacy_flat_artifacts
// deletes.
std::optional<std::string> project_or_cwd(const std::optional<std::string>& project_dir) {
  if (project_dir && !project_dir->empty()) return project_dir;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd.string();
}

std::optional<fs::path> write_single(const fs::path& dir, const std::string& key, const std::string& ext,
                                     const std::string& content) {
  const fs::path file = dir / (artifact_slug(key) + "." + ext);
  if (!common::atomic_write(file, content)) return std::nullopt;
  return file;
}

// Writes a bundle into its own folder. A path that resolves outside that
// folder (absolute, "..", or through a link that points out) is skipped.
std::optional<fs::path> write_bundle(const fs::path& dir, const std::string& key,
                                     const std::vector<std::pair<std::string, std::string>>& files,
                                     const std::optional<std::string>& entry) {
  try {
    const fs::path folder = dir / artifact_slug(key);
    common::make_dirs(folder);
    const fs::path root = fs::canonical(folder);
    std::optional<fs::path> first, entry_path;
    for (const auto& [rel, text] : files) {
      const fs::path relative(rel);
      if (rel.empty() || relative.is_absolute()) continue;
      const fs::path target = (root / relative).lexically_normal();
      if (!within(root, target) || !target.has_filename()) continue;
      // Links already in the folder are followed as the file system would.
      if (!within(root, fs::weakly_canonical(target))) continue;
      common::make_dirs(target.parent_path());
      if (!within(root, fs::weakly_canonical(target))) continue;
      if (!common::atomic_write(target, text)) return std::nullopt;
      if (!first) first = target;
      if (entry && rel == *entry) entry_path = target;
    }
    if (entry_path) return entry_path;
    return first;
  } catch (...) {
    return std::nullopt;
  }
}

// ---- upload -----------------------------------------------------------------------------------

struct Uploaded {
  Json answer;
  std::string id;
  std::optional<std::string> web_url;
};

void put_version_fields(Json& body, const ArtifactRequest& r, bool bundle) {
  if (bundle) {
    Json files = Json::object();
    for (const auto& [path, text] : *r.files) files[path] = text;
    body["files"] = std::move(files);
    if (r.entry) body["entry"] = *r.entry;
  } else {
    body["content"] = r.content;
  }
}

std::optional<Uploaded> upload(const ArtifactRequest& r, const std::string& key, const std::string& type,
                               const std::string& title, bool bundle) {
  const std::string mk = map_key(r.session_id, key);
  const std::optional<std::string> known = known_id(mk);
  std::optional<Json> answer;
  if (known) {
    if (auto seg = id_segment(*known)) {
      Json body = {{"title", title}, {"note", r.note}};
      put_version_fields(body, r, bundle);
      StoreAnswer a = authed("PUT", "/artifacts/" + *seg, &body);
      if (a.status == 200) answer = std::move(a.body);
    }
  }
  if (!answer) {
    // Also when the update was refused: a new stored artifact keeps the work.
    Json body = {{"type", type},
                 {"title", title},
                 {"source", "cli"},
                 {"session_id", r.session_id && !r.session_id->empty() ? Json(*r.session_id) : Json()},
                 {"note", r.note}};
    put_version_fields(body, r, bundle);
    StoreAnswer a = authed("POST", "/artifacts", &body);
    const std::string id = text_of(a.body, "artifact_id");
    if ((a.status == 200 || a.status == 201) && !id.empty()) {
      remember_id(mk, id);
      answer = std::move(a.body);
    }
  }
  if (!answer) return std::nullopt;
  Uploaded up;
  up.id = text_of(*answer, "artifact_id");
  if (up.id.empty() && known) up.id = *known;
  up.answer = std::move(*answer);
  if (!up.id.empty()) {
    up.web_url = render_link(up.id);
    if (up.web_url && up.answer.is_object()) up.answer["web_url"] = *up.web_url;
  }
  return up;
}

// A Python-style quoted literal: single quotes, or double quotes when the
// text holds a single quote and no double quote.
std::string quoted(const std::string& text) {
  const bool sq = text.find('\'') != std::string::npos;
  const bool dq = text.find('"') != std::string::npos;
  const char q = (sq && !dq) ? '"' : '\'';
  std::string out(1, q);
  char hex[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(q)) (out += '\\') += q;
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 controls (U+0080..U+009F) are escaped like the C0 ones.
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[++i]));
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

}  // namespace

// ---- public -----------------------------------------------------------------------------------

std::string artifact_extension(std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> ext = {
      {"html", "html"}, {"react", "jsx"}, {"markdown", "md"}, {"code", "txt"}, {"svg", "svg"}, {"mermaid", "mmd"}};
  auto it = ext.find(type);
  return it == ext.end() ? "txt" : it->second;
}

std::string artifact_slug(std::string_view text) {
  std::string_view t = common::trim_view(text.empty() ? std::string_view("artifact") : text);
  std::string out;
  bool run = false;
  for (char c : t) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (keep) {
      out += c;
      run = false;
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  const auto b = out.find_first_not_of('-');
  if (b == std::string::npos) return "artifact";
  out = out.substr(b, out.find_last_not_of('-') - b + 1);
  common::lower_in_place(out);
  if (out.size() > SLUG_MAX) out.resize(SLUG_MAX);
  // Only dots would name the project folder itself or its parent.
  if (out.empty() || out.find_first_not_of('.') == std::string::npos) return "artifact";
  return out;
}

bool is_bare_file_pointer(std::string_view content) {
  if (content.find('<') != std::string_view::npos) return false;
  const std::string t = common::to_lower(common::trim_view(content));
  if (t.size() < 4 || t.compare(0, 3, "see") != 0 || !common::is_space(t[3])) return false;
  const std::string_view word = common::trim_view(std::string_view(t).substr(3));
  if (word.empty() || std::any_of(word.begin(), word.end(), common::is_space)) return false;
  for (std::string_view suffix : {".html", ".htm", ".md", ".txt"})
    if (word.ends_with(suffix)) return true;
  return false;
}

fs::path artifacts_dir(const std::optional<std::string>& project_dir) {
  fs::path dir = common::state_dir() / "artifacts";
  if (project_dir && !project_dir->empty()) dir /= engine::encode_project_dir(*project_dir);
  common::make_dirs(dir);
  return dir;
}

std::string artifacts_origin() {
  if (const char* env = std::getenv("KESTROVE_ARTIFACTS_ORIGIN")) {
    std::string origin(common::trim_view(env));
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    if (!origin.empty()) return origin;
  }
  const std::string base = engine::api_base();
  if (base.find(QA_API_HOST_FRAGMENT) != std::string::npos) return std::string(QA_ARTIFACTS_ORIGIN);
  if (base.find(PRODUCTION_API_HOST_FRAGMENT) != std::string::npos)
    return std::string(PRODUCTION_ARTIFACTS_ORIGIN);
  return base;
}

Json produce(const ArtifactRequest& r) {
  const std::string type =
      std::find(ARTIFACT_TYPES.begin(), ARTIFACT_TYPES.end(), r.type) != ARTIFACT_TYPES.end() ? r.type : "code";
  const std::string ext = artifact_extension(type);
  const std::string key = r.key.empty() ? artifact_slug(r.title) : r.key;
  const bool bundle = r.files && !r.files->empty();
  if (!bundle && is_bare_file_pointer(r.content)) throw ArtifactArgumentError(std::string(BARE_POINTER_MESSAGE));
  const std::string title = r.title.empty() ? "Untitled" : r.title;

  std::optional<fs::path> local;
  try {
    const fs::path dir = artifacts_dir(project_or_cwd(r.project_dir));
    local = bundle ? write_bundle(dir, key, *r.files, r.entry) : write_single(dir, key, ext, r.content);
  } catch (...) {
    local.reset();
  }

  const std::optional<Uploaded> up = upload(r, key, type, title, bundle);

  bool opened = false;
  if (type == "html" || type == "svg") {
    std::optional<std::string> address;
    if (up && up->web_url) address = up->web_url;
    else if (local) address = file_url(*local);
    if (address) opened = open_in_browser(*address);
  }

  std::string filename;
  Json files_list = nullptr;
  if (bundle) {
    std::vector<std::string> names;
    for (const auto& f : *r.files) names.push_back(f.first);
    filename = r.entry ? *r.entry : names.front();
    std::sort(names.begin(), names.end());
    files_list = names;
  } else {
    filename = key + "." + ext;
  }

  Json rec = Json::object();
  rec["ok"] = true;
  rec["action"] = r.action;
  rec["key"] = key;
  rec["ext"] = ext;
  rec["filename"] = filename;
  rec["multi_file"] = bundle;
  rec["files"] = files_list;
  rec["entry"] = bundle && r.entry ? Json(*r.entry) : Json();
  rec["artifact_id"] = up && !up->id.empty() ? Json(up->id) : Json();
  rec["type"] = type;
  rec["title"] = title;
  Json version;
  if (up && up->answer.is_object() && up->answer.contains("version")) version = up->answer["version"];
  rec["version"] = version;
  rec["url"] = up && up->web_url ? Json(*up->web_url) : Json();
  rec["local_path"] = local ? Json(local->string()) : Json();
  rec["uploaded"] = up.has_value();
  rec["opened"] = opened;
  return rec;
}

std::string summary_for_model(const Json& record) {
  const std::string version = record.is_object() ? text_of(record, "version") : "";
  std::string out = "Artifact " + text_of(record, "action") + "d: " + quoted(text_of(record, "title")) + " (" +
                    text_of(record, "type");
  if (!version.empty()) out += ", v" + version;
  out += ").";
  if (!text_of(record, "url").empty())
    out += " Opened in the browser and saved to your Kestrove library (private). It is not public; the user "
           "can run /share to create a public link.";
  else if (!text_of(record, "local_path").empty())
    out += " Saved locally — sign in with `kestrove login` to save it to your library.";
  return out;
}

std::optional<Json> list_remote() {
  StoreAnswer a = authed("GET", "/artifacts");
  if (a.status != 200) return std::nullopt;
  if (a.body.is_object()) {
    auto it = a.body.find("artifacts");
    if (it != a.body.end() && it->is_array()) return *it;
  }
  return Json::array();
}

std::vector<LocalArtifact> list_local(const std::optional<std::string>& project_dir) {
  std::vector<std::pair<fs::file_time_type, LocalArtifact>> found;
  try {
    const fs::path dir = artifacts_dir(project_or_cwd(project_dir));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::error_code fec;
      if (!e.is_regular_file(fec) || e.is_symlink(fec)) continue;
      const fs::path p = e.path();
      const std::string name = p.filename().string();
      // A temporary sibling of a write in progress is not an artifact.
      if (name.starts_with(".") && name.ends_with(".tmp")) continue;
      std::string ext = p.extension().string();
      if (!ext.empty()) ext.erase(0, 1);
      const auto when = e.last_write_time(fec);
      found.push_back({when, {p.stem().string(), p, ext}});
    }
  } catch (...) {
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<LocalArtifact> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::optional<std::string> open_ref(const std::string& reference, const std::optional<std::string>& project_dir) {
  const std::string id = resolve_server_id(reference);
  if (const auto seg = id_segment(id)) {
    StoreAnswer a = authed("GET", "/artifacts/" + *seg);
    if (a.status == 200) {
      std::optional<std::string> link = render_link(id);
      if (!link) {
        const std::string url = text_of(a.body, "url");
        if (!url.empty()) link = url;
      }
      if (link) {
        open_in_browser(*link);
        std::string title = text_of(a.body, "title");
        if (title.empty()) title = reference;
        return title + " — " + *link;
      }
    }
  }
  const std::string slug = artifact_slug(reference);
  for (const LocalArtifact& la : list_local(project_dir)) {
    if (la.key != reference && la.key != slug) continue;
    if (open_in_browser(file_url(la.path))) return la.key + " (local copy)";
    return la.path.string();
  }
  return std::nullopt;
}

std::optional<std::string> share(const std::string& reference, const std::optional<std::string>& project_dir) {
  (void)project_dir;
  const auto seg = id_segment(resolve_server_id(reference));
  if (!seg) return std::nullopt;
  if (authed("GET", "/artifacts/" + *seg).status != 200) return std::nullopt;
  StoreAnswer a = authed("POST", "/artifacts/" + *seg + "/publish");
  const std::string slug = text_of(a.body, "public_slug");
  if (a.status != 200 || slug.empty()) return std::nullopt;
  return artifacts_origin() + "/api/v1/artifacts/public/" + common::url_encode(slug);
}

bool unshare(const std::string& reference, const std::optional<std::string>& project_dir) {
  (void)project_dir;
  const auto seg = id_segment(resolve_server_id(reference));
  if (!seg) return false;
  return authed("POST", "/artifacts/" + *seg + "/unpublish").status == 200;
}

std::size_t purge_legacy_flat_artifacts() {
  std::size_t removed = 0;
  try {
    const fs::path root = artifacts_dir();
    std::error_code ec;
    std::vector<fs::path> doomed;
    for (const auto& e : fs::directory_iterator(root, ec)) {
      std::error_code fec;
      if (e.is_regular_file(fec) && !e.is_symlink(fec)) doomed.push_back(e.path());
    }
    for (const fs::path& p : doomed) {
      std::error_code rec;
      if (fs::remove(p, rec)) ++removed;
    }
  } catch (...) {
  }
  return removed;
}

void forget_artifact_keys() {
  std::lock_guard lock(g_keys_mu);
  g_keys.clear();
}

Json ArtifactService::produce(const engine::ArtifactRequest& request) { return account::produce(request); }

std::string ArtifactService::summary_for_model(const Json& meta) const { return account::summary_for_model(meta); }

}  // namespace kestrove::account
