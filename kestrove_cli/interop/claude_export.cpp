#include "kestrove_cli/interop/claude_export.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unordered_set>

#include <sys/stat.h>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/json_forms.hpp"
#include "common/paths.hpp"
#include "kestrove_cli/interop/json_lines.hpp"

namespace kestrove::interop {
namespace fs = std::filesystem;

namespace {

// The standard URL namespace of name-based UUIDs.
constexpr unsigned char kUrlNamespace[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDir = 0700;

constexpr char kHex[] = "0123456789abcdef";

void uuid_bytes_v5(const unsigned char* ns, std::string_view name, unsigned char out[16]) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw std::bad_alloc();
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, ns, 16) == 1 &&
            EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, digest, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len < 16) throw std::runtime_error("SHA-1 is not available");
  std::copy(digest, digest + 16, out);
  out[6] = static_cast<unsigned char>((out[6] & 0x0f) | 0x50);
  out[8] = static_cast<unsigned char>((out[8] & 0x3f) | 0x80);
}

std::string uuid_text(const unsigned char b[16]) {
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 15];
  }
  return s;
}

const unsigned char* namespace_bytes() {
  static const auto ns = [] {
    std::array<unsigned char, 16> b{};
    uuid_bytes_v5(kUrlNamespace, MIRROR_NAMESPACE_URL, b.data());
    return b;
  }();
  return ns.data();
}

std::string mirror_uuid(std::string_view name) {
  unsigned char b[16];
  uuid_bytes_v5(namespace_bytes(), name, b);
  return uuid_text(b);
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

Json text_block(std::string text) {
  Json b = Json::object();
  b["type"] = "text";
  b["text"] = std::move(text);
  return b;
}

std::optional<Json> image_block_from_url(const std::string& url) {
  if (url.empty()) return std::nullopt;
  static constexpr std::string_view kMarker = ";base64,";
  if (url.starts_with("data:")) {
    std::size_t cut = url.find(kMarker);
    if (cut == std::string::npos) return std::nullopt;
    std::string media = url.substr(5, cut - 5);
    if (media.empty()) media = "image/png";
    Json source = Json::object();
    source["type"] = "base64";
    source["media_type"] = media;
    source["data"] = url.substr(cut + kMarker.size());
    return Json{{"type", "image"}, {"source", std::move(source)}};
  }
  if (url.starts_with("http://") || url.starts_with("https://")) {
    Json source = Json::object();
    source["type"] = "url";
    source["url"] = url;
    return Json{{"type", "image"}, {"source", std::move(source)}};
  }
  return std::nullopt;
}

// A tool result's content as written: a text or a list as stored, else its
// text form.
Json result_content(const Json* content) {
  if (!content) return "";
  if (content->is_string() || content->is_array()) return *content;
  return text_form(*content);
}

const Json* find_key(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Json tool_use_block(std::string id, std::string name, Json input) {
  Json b = Json::object();
  b["type"] = "tool_use";
  b["id"] = std::move(id);
  b["name"] = std::move(name);
  b["input"] = std::move(input);
  return b;
}

Json normalize_content(const Json* content) {
  if (!content || content->is_null()) return "";
  if (content->is_string()) return *content;
  if (!content->is_array()) return text_form(*content);
  Json out = Json::array();
  for (const Json& item : *content) {
    if (item.is_string()) {
      if (!item.get_ref<const std::string&>().empty()) out.push_back(text_block(item.get<std::string>()));
      continue;
    }
    if (!item.is_object()) continue;
    const std::string type = string_at(item, "type");
    if (type == "text") {
      const Json* t = find_key(item, "text");
      if (!t || is_falsy(*t)) continue;
      out.push_back(text_block(text_form(*t)));
    } else if (type == "image_url") {
      const Json* iu = find_key(item, "image_url");
      std::string url;
      if (iu && iu->is_string()) url = iu->get<std::string>();
      else if (iu) url = string_at(*iu, "url");
      if (auto b = image_block_from_url(url)) out.push_back(std::move(*b));
    } else if (type == "image") {
      out.push_back(item);
    } else if (type == "tool_use") {
      const Json* id = find_key(item, "id");
      const Json* name = find_key(item, "name");
      const Json* input = find_key(item, "input");
      out.push_back(tool_use_block(id ? text_form(*id) : "",
                                   name && !is_falsy(*name) ? text_form(*name) : "tool",
                                   input && !is_falsy(*input) ? *input : Json::object()));
    } else if (type == "tool_result") {
      const Json* id = find_key(item, "tool_use_id");
      Json b = Json::object();
      b["type"] = "tool_result";
      b["tool_use_id"] = id ? text_form(*id) : "";
      b["content"] = result_content(find_key(item, "content"));
      if (true_at(item, "is_error")) b["is_error"] = true;
      out.push_back(std::move(b));
    }
  }
  return out;
}

Json tool_input_of(const Json& call) {
  const Json* fn = find_key(call, "function");
  const Json* args = fn ? find_key(*fn, "arguments") : nullptr;
  if (!args || args->is_null()) return Json::object();
  if (args->is_string()) {
    const std::string& s = args->get_ref<const std::string&>();
    if (!within_json_depth(s)) return Json::object();
    Json parsed = Json::parse(s, nullptr, false);
    // The messages interface takes an object as a tool's input.
    return parsed.is_object() ? parsed : Json::object();
  }
  return *args;
}

Json synthetic_result(const std::string& id) {
  Json b = Json::object();
  b["type"] = "tool_result";
  b["tool_use_id"] = id;
  b["content"] = std::string(INTERRUPTED_RESULT);
  b["is_error"] = true;
  return b;
}

std::string role_of(const Json& m) { return string_at(m, "role"); }

struct VersionCache {
  std::mutex mu;
  std::optional<std::string> value;
};
VersionCache& version_cache() {
  static VersionCache c;
  return c;
}

std::string find_version() {
  const fs::path root = projects_root();
  if (!is_dir(root)) return std::string(FALLBACK_VERSION);
  std::optional<fs::path> newest;
  std::int64_t newest_ns = 0;
  std::error_code ec;
  for (fs::directory_iterator dirs(root, ec), end; !ec && dirs != end; dirs.increment(ec)) {
    std::error_code ec2;
    if (!dirs->is_directory(ec2)) continue;
    for (fs::directory_iterator it(dirs->path(), ec2); !ec2 && it != end; it.increment(ec2)) {
      if (it->path().extension() != ".jsonl") continue;
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      if (!newest || ns > newest_ns) {
        newest = it->path();
        newest_ns = ns;
      }
    }
  }
  if (!newest) return std::string(FALLBACK_VERSION);
  LineReader reader(*newest);
  std::string line;
  while (reader.next(line)) {
    auto j = parse_object_line(line);
    if (!j || true_at(*j, "kestroveMirror")) continue;
    const Json* v = find_key(*j, "version");
    if (v && !is_falsy(*v)) return text_form(*v);
  }
  return std::string(FALLBACK_VERSION);
}

// Creates the missing folders from the store root down to dir, private.
bool make_private_dirs(const fs::path& dir) {
  const fs::path home = common::home_dir();
  std::vector<fs::path> chain;
  for (fs::path p = dir; !p.empty() && p != home && p != p.parent_path(); p = p.parent_path()) {
    if (is_dir(p)) break;
    chain.push_back(p);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateDir) != 0 && errno != EEXIST) return false;
  }
  return is_dir(dir);
}

engine::SavedRecord saved_record_of(const Json& record, std::span<const Json> messages) {
  engine::SavedRecord r;
  auto text = [&](const char* key) {
    const Json* v = find_key(record, key);
    return v ? text_form(*v) : std::string();
  };
  auto number = [&](const char* key) {
    const Json* v = find_key(record, key);
    return v && v->is_number() ? v->get<double>() : 0.0;
  };
  r.id = text("id");
  r.created = number("created");
  r.updated = number("updated");
  r.model = text("model");
  r.provider = text("provider");
  r.cwd = text("cwd");
  r.branch = text("branch");
  r.root = text("root");
  r.messages = messages;
  return r;
}

}  // namespace

std::string uuid_v5(const unsigned char (&namespace_uuid)[16], std::string_view name) {
  unsigned char b[16];
  uuid_bytes_v5(namespace_uuid, name, b);
  return uuid_text(b);
}

std::string mirror_namespace() { return uuid_text(namespace_bytes()); }

std::string claude_session_id(const std::string& session_id) { return mirror_uuid(session_id); }

std::string iso_utc(double t) {
  double whole = std::floor(t);
  long long secs = static_cast<long long>(whole);
  long long micros = std::llround((t - whole) * 1e6);
  if (micros >= 1000000) {
    secs += 1;
    micros -= 1000000;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06lld", micros);
    out += frac;
  }
  return out + "Z";
}

std::vector<Json> repair_tool_pairs(std::vector<Json> messages) {
  std::vector<Json> out;
  out.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::vector<std::string> ids;
    const Json& m = messages[i];
    const Json* content = find_key(m, "content");
    if (role_of(m) == "assistant" && content && content->is_array()) {
      for (const Json& b : *content) {
        if (!b.is_object() || string_at(b, "type") != "tool_use") continue;
        const Json* id = find_key(b, "id");
        std::string text = id ? text_form(*id) : "";
        if (!text.empty()) ids.push_back(std::move(text));
      }
    }
    out.push_back(std::move(messages[i]));
    if (ids.empty()) continue;

    if (i + 1 < messages.size() && role_of(messages[i + 1]) == "user") {
      Json& next = messages[i + 1];
      const Json* nc = find_key(next, "content");
      Json blocks = Json::array();
      if (nc && nc->is_array()) blocks = *nc;
      else if (nc && nc->is_string() && !nc->get_ref<const std::string&>().empty())
        blocks.push_back(text_block(nc->get<std::string>()));
      std::unordered_set<std::string> answered;
      for (const Json& b : blocks) {
        if (!b.is_object() || string_at(b, "type") != "tool_result") continue;
        const Json* id = find_key(b, "tool_use_id");
        if (id) answered.insert(text_form(*id));
      }
      Json fresh = Json::array();
      for (const auto& id : ids)
        if (!answered.count(id)) fresh.push_back(synthetic_result(id));
      if (!fresh.empty()) {
        for (Json& b : blocks) fresh.push_back(std::move(b));
        next["content"] = std::move(fresh);
      }
    } else {
      Json results = Json::array();
      for (const auto& id : ids) results.push_back(synthetic_result(id));
      out.push_back(Json{{"role", "user"}, {"content", std::move(results)}});
    }
  }
  return out;
}

std::vector<Json> to_anthropic_messages(std::span<const Json> messages) {
  std::vector<Json> out;
  Json pending = Json::array();
  auto flush = [&] {
    if (pending.empty()) return;
    out.push_back(Json{{"role", "user"}, {"content", std::move(pending)}});
    pending = Json::array();
  };
  for (const Json& m : messages) {
    if (!m.is_object()) continue;
    const std::string role = role_of(m);
    if (role == "tool") {
      const Json* id = find_key(m, "tool_call_id");
      Json b = Json::object();
      b["type"] = "tool_result";
      b["tool_use_id"] = id ? text_form(*id) : "";
      b["content"] = result_content(find_key(m, "content"));
      pending.push_back(std::move(b));
      continue;
    }
    flush();
    if (role == "system") continue;
    if (role == "assistant") {
      Json content = normalize_content(find_key(m, "content"));
      Json blocks = Json::array();
      if (content.is_array()) blocks = std::move(content);
      else if (content.is_string() && !content.get_ref<const std::string&>().empty())
        blocks.push_back(text_block(content.get<std::string>()));
      if (const Json* calls = find_key(m, "tool_calls"); calls && calls->is_array()) {
        for (const Json& call : *calls) {
          if (!call.is_object()) continue;
          const Json* id = find_key(call, "id");
          const Json* fn = find_key(call, "function");
          const Json* name = fn ? find_key(*fn, "name") : nullptr;
          blocks.push_back(tool_use_block(id ? text_form(*id) : "",
                                          name && !is_falsy(*name) ? text_form(*name) : "tool",
                                          tool_input_of(call)));
        }
      }
      out.push_back(Json{{"role", "assistant"}, {"content", std::move(blocks)}});
      continue;
    }
    out.push_back(Json{{"role", "user"}, {"content", normalize_content(find_key(m, "content"))}});
  }
  flush();
  return repair_tool_pairs(std::move(out));
}

std::string mirror_text(const engine::SavedRecord& record, const std::string& version) {
  std::vector<Json> converted = to_anthropic_messages(record.messages);
  if (converted.empty()) return "";
  const std::string cwd = common::resolve_path(record.cwd).string();
  const std::string sid = claude_session_id(record.id);
  double base = record.created != 0 ? record.created
                : record.updated != 0 ? record.updated
                                      : now_seconds();
  std::string text;
  std::string previous;
  for (std::size_t i = 0; i < converted.size(); ++i) {
    Json& msg = converted[i];
    const std::string uuid = mirror_uuid(sid + ":" + std::to_string(i));
    const std::string role = role_of(msg);
    Json line = Json::object();
    line["parentUuid"] = i == 0 ? Json(nullptr) : Json(previous);
    line["isSidechain"] = false;
    line["userType"] = "external";
    line["cwd"] = cwd;
    line["sessionId"] = sid;
    line["version"] = version;
    line["gitBranch"] = record.branch;
    line["type"] = role;
    line["uuid"] = uuid;
    line["timestamp"] = iso_utc(base + static_cast<double>(i) * 0.001);
    line["kestroveMirror"] = true;
    Json body = Json::object();
    Json content = std::move(msg["content"]);
    if (role == "assistant") {
      std::string hex;
      for (char c : uuid)
        if (c != '-') hex += c;
      body["id"] = "msg_" + hex.substr(0, 24);
      body["type"] = "message";
      body["role"] = "assistant";
      body["model"] = record.model;
      body["content"] = content.is_array() ? std::move(content) : Json::array();
      body["stop_reason"] = "end_turn";
      body["stop_sequence"] = nullptr;
      body["usage"] = Json::object();
    } else {
      body["role"] = "user";
      body["content"] = std::move(content);
    }
    line["message"] = std::move(body);
    text += common::dump_spaced(line);
    text += '\n';
    previous = uuid;
  }
  return text;
}

std::string claude_version() {
  VersionCache& c = version_cache();
  {
    std::lock_guard lock(c.mu);
    if (c.value) return *c.value;
  }
  // Looked up outside the lock: two threads at once each store what they found.
  std::string found = find_version();
  std::lock_guard lock(c.mu);
  if (!c.value) c.value = found;
  return *c.value;
}

void reset_version_cache() {
  VersionCache& c = version_cache();
  std::lock_guard lock(c.mu);
  c.value.reset();
}

std::optional<fs::path> mirror_path(const engine::SavedRecord& record) {
  if (record.id.empty() || record.cwd.empty()) return std::nullopt;
  const std::string cwd = common::resolve_path(record.cwd).string();
  return projects_root() / peer_project_dir(cwd) / (claude_session_id(record.id) + ".jsonl");
}

void mirror_session(const engine::SavedRecord& record) noexcept {
  try {
    if (!compat_enabled()) return;
    auto path = mirror_path(record);
    if (!path) return;
    const std::string text = mirror_text(record, claude_version());
    if (text.empty()) return;
    if (!make_private_dirs(path->parent_path())) return;
    common::atomic_write(*path, text, kPrivateFile);
  } catch (...) {
    // The session's own file is saved; its copy in the other store is a
    // convenience that must never fail a save.
  }
}

BackfillCounts backfill(bool dry_run) {
  BackfillCounts counts;
  if (!compat_enabled()) return counts;
  const fs::path dir = common::state_dir() / "sessions";
  if (!is_dir(dir)) return counts;
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string p = it->path().string();
    if (p.size() >= 5 && p.compare(p.size() - 5, 5, ".json") == 0) files.push_back(std::move(p));
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::string text;
    Json record;
    if (!common::read_file(file, text) || !within_json_depth(text) ||
        (record = Json::parse(text, nullptr, false)).is_discarded() || !record.is_object()) {
      ++counts.failed;
      continue;
    }
    text = std::string();
    std::vector<Json> messages;
    if (auto m = record.find("messages"); m != record.end() && m->is_array())
      messages.assign(m->begin(), m->end());
    if (to_anthropic_messages(messages).empty()) {
      ++counts.skipped;
      continue;
    }
    if (!dry_run) mirror_session(saved_record_of(record, messages));
    ++counts.mirrored;
  }
  return counts;
}

int run_backfill(const std::vector<std::string>& args, common::StyledWriter& out) {
  const bool dry_run = std::find(args.begin(), args.end(), "--dry-run") != args.end() ||
                       std::find(args.begin(), args.end(), "-n") != args.end();
  if (!compat_enabled()) {
    out.line({{"Claude Code interop is off (KESTROVE_NO_CLAUDE_COMPAT). Nothing to export.",
               "yellow", ""}});
    return 0;
  }
  const BackfillCounts counts = backfill(dry_run);
  out.line({{std::string(dry_run ? "Would mirror" : "Mirrored") + " " +
                 std::to_string(counts.mirrored) + " session(s)",
             "green", ""},
            {" into " + projects_root().string() + ".", "", ""}});
  if (counts.skipped)
    out.line({{"Skipped " + std::to_string(counts.skipped) + " empty session(s).", "dim", ""}});
  if (counts.failed)
    out.line({{"Could not read " + std::to_string(counts.failed) + " session file(s).", "yellow", ""}});
  if (!dry_run && counts.mirrored) out.line({{"Run `claude --resume` to see them.", "dim", ""}});
  return 0;
}

}  // namespace kestrove::interop
