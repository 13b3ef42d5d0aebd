#include "kestrove_cli/interop/claude_export.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/json_compact.hpp"
#include "common/json_forms.hpp"
#include "common/outside_json.hpp"
#include "common/paths.hpp"
#include "common/sha1.hpp"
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
  common::Sha1 sha;
  sha.update(std::string_view(reinterpret_cast<const char*>(ns), 16));
  sha.update(name);
  const auto digest = sha.finish();
  std::copy(digest.begin(), digest.begin() + 16, out);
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
    // The model wrote these: read in time linear in the text however many
    // keys it holds (this runs on every save), and what the fast reader is
    // unsure of (a lone surrogate, a number past a double) as outside JSON.
    const std::string& text = args->get_ref<const std::string&>();
    Json parsed;
    if (!common::fast_parse(text, parsed) && !common::parse_outside_json(text, parsed)) return Json::object();
    // The messages interface takes an object as a tool's input.
    return parsed.is_object() ? parsed : Json::object();
  }
  return *args;
}

// The key under which a stored message keeps the time the other program
// wrote it with (messages resumed from its files); other messages have none.
constexpr const char* kTimeKey = "timestamp";

// A message's kept time: a short text, else "".
std::string message_time(const Json& m) {
  const Json* t = find_key(m, kTimeKey);
  if (!t || !t->is_string()) return "";
  const std::string& s = t->get_ref<const std::string&>();
  return s.size() <= 64 ? s : std::string();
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

// When a file or folder last changed, in nanoseconds.
std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
std::int64_t ctime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// What the last look found, kept in the state folder: for each project
// folder when it last changed and its newest session file, and the newest
// file of all with when it last changed (its status change time, which
// every write moves) and the version read from it.
fs::path version_record_path() { return common::state_dir() / "interop-version.json"; }

struct FolderNewest {
  std::int64_t changed = 0;  // the folder's modification time
  std::string name;          // its newest session file ("" when none)
};

// The newest "<something>.jsonl" regular file of folder fd (by modification
// time): its name, modification and status change times.
void newest_in_folder(int fd, std::string& name, std::int64_t& mtime, std::int64_t& ctime) {
  DIR* sub = ::fdopendir(::dup(fd));
  if (sub == nullptr) return;
  ::rewinddir(sub);
  while (const dirent* e = ::readdir(sub)) {
    // A bare ".jsonl" has no extension.
    const std::string_view file = e->d_name;
    if (file.size() <= 6 || !file.ends_with(".jsonl")) continue;
    if (e->d_type != DT_REG && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    if (name.empty() || mtime_ns(st) > mtime) {
      name.assign(file);
      mtime = mtime_ns(st);
      ctime = ctime_ns(st);
    }
  }
  ::closedir(sub);
}

// How much of the newest session file is looked through for the version.
constexpr std::size_t MAX_VERSION_SCAN_BYTES = 4u << 20;

std::string find_version() {
  // A store of thousands of sessions is not stat'ed file by file on every
  // run that mirrors one: the last look is kept, and only the project
  // folders that changed since (a session file added, removed or replaced
  // changes its folder; a run's own mirror changes its project's) are looked
  // through again; of the others only the newest file is checked. A session
  // continued in place in an older file of an unchanged folder is noticed
  // once its folder changes. Listed with readdir and stat'ed relative to each
  // folder: a path object per entry cost more than the system calls.
  const fs::path root = projects_root();
  DIR* top = ::opendir(root.c_str());
  if (top == nullptr) return std::string(FALLBACK_VERSION);
  const int root_fd = ::dirfd(top);

  // File times come from a clock that moves a tick (a few milliseconds) at a
  // time: a time recorded within a margin of the last look may hide a change
  // made in the same tick, and is not relied on.
  constexpr std::int64_t kMarginNs = 25'000'000;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t looked = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  std::unordered_map<std::string, FolderNewest> kept;
  std::string kept_newest, kept_version;
  std::int64_t kept_newest_changed = -1, kept_looked = 0;
  {
    // A record of a few hundred bytes per project folder: anything else in
    // its place (a FIFO, a folder, a file grown huge) is refused unread and
    // the record is written afresh.
    std::string text;
    const auto record = common::read_state_file(version_record_path(), text)
                            ? parse_object_line(std::string_view(text).substr(0, text.find('\n')))
                            : std::nullopt;
    const Json* r = record ? find_key(*record, "root") : nullptr;
    const Json* dirs = record ? find_key(*record, "dirs") : nullptr;
    const Json* l = record ? find_key(*record, "looked") : nullptr;
    if (l && l->is_number_integer()) kept_looked = l->get<std::int64_t>();
    if (r && r->is_string() && r->get_ref<const std::string&>() == root.string() && dirs && dirs->is_object()) {
      for (const auto& [name, d] : dirs->items()) {
        if (!d.is_array() || d.size() != 2 || !d[0].is_number_integer() || !d[1].is_string()) continue;
        kept[name] = {d[0].get<std::int64_t>(), d[1].get<std::string>()};
      }
      const Json* n = find_key(*record, "newest");
      const Json* c = find_key(*record, "newest_changed");
      const Json* v = find_key(*record, "version");
      if (n && n->is_string() && c && c->is_number_integer() && v && v->is_string()) {
        kept_newest = n->get<std::string>();
        kept_newest_changed = c->get<std::int64_t>();
        kept_version = v->get<std::string>();
      }
    }
  }

  std::string newest;  // relative to root
  std::int64_t newest_ns = 0, newest_changed = 0;
  Json dirs = Json::object();
  while (const dirent* d = ::readdir(top)) {
    const std::string dir_name = d->d_name;
    if (dir_name == "." || dir_name == "..") continue;
    if (d->d_type != DT_DIR && d->d_type != DT_LNK && d->d_type != DT_UNKNOWN) continue;
    const int fd = ::openat(root_fd, d->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;  // not a folder (nor a link to one)
    struct stat dst {};
    if (::fstat(fd, &dst) != 0) {
      ::close(fd);
      continue;
    }
    std::string name;
    std::int64_t mtime = 0, ctime = 0;
    const auto known = kept.find(dir_name);
    bool scanned = false;
    if (known != kept.end() && known->second.changed == mtime_ns(dst) &&
        mtime_ns(dst) < kept_looked - kMarginNs) {
      struct stat st {};
      if (known->second.name.empty()) {
        scanned = true;  // no session file, and none added since
      } else if (::fstatat(fd, known->second.name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) {
        name = known->second.name;
        mtime = mtime_ns(st);
        ctime = ctime_ns(st);
        scanned = true;
      }
    }
    if (!scanned) newest_in_folder(fd, name, mtime, ctime);
    ::close(fd);
    dirs[dir_name] = Json::array({mtime_ns(dst), name});
    if (!name.empty() && (newest.empty() || mtime > newest_ns)) {
      newest = dir_name + "/" + name;
      newest_ns = mtime;
      newest_changed = ctime;
    }
  }
  ::closedir(top);

  std::string version(FALLBACK_VERSION);
  if (!newest.empty() && newest == kept_newest && newest_changed == kept_newest_changed &&
      newest_changed < kept_looked - kMarginNs) {
    version = kept_version;
  } else if (!newest.empty()) {
    // The version sits on one of a session's first lines: only the file's
    // head is read, so a file of any size (or a FIFO, or a device) in the
    // newest one's place costs no more than that.
    std::string head;
    if (common::read_file_head(root / newest, head, MAX_VERSION_SCAN_BYTES)) {
      // A line cut by the bound is no line; a shorter file's last one is.
      std::string_view rest(head);
      if (head.size() == MAX_VERSION_SCAN_BYTES) rest = rest.substr(0, rest.rfind('\n') + 1);
      count_bytes_read(head.size());
      while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        auto j = parse_object_line(line);
        if (!j || true_at(*j, "kestroveMirror")) continue;
        const Json* v = find_key(*j, "version");
        if (v && !is_falsy(*v)) {
          version = text_form(*v);
          break;
        }
      }
    }
  }
  Json record = Json::object();
  record["root"] = root.string();
  record["looked"] = looked;
  record["dirs"] = std::move(dirs);
  record["newest"] = newest;
  record["newest_changed"] = newest_changed;
  record["version"] = version;
  common::replace_unsynced(version_record_path(), common::dump_compact(record) + "\n");
  return version;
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

// What every line of one mirror shares.
struct MirrorHead {
  std::string sid, cwd, version, branch, model;
  double base = 0;
  bool operator==(const MirrorHead&) const = default;
};

MirrorHead head_of(const engine::SavedRecord& record, const std::string& version) {
  MirrorHead h;
  h.sid = claude_session_id(record.id);
  h.cwd = common::resolve_path(record.cwd).string();
  h.version = version;
  h.branch = record.branch;
  h.model = record.model;
  h.base = record.created != 0 ? record.created : record.updated != 0 ? record.updated : now_seconds();
  return h;
}

// Appends the lines of converted messages, the first being the mirror's
// line number `first` (previous: the uuid of the line before it, updated to
// the last line's); answers how many.
std::size_t write_lines(std::vector<Json> converted, const MirrorHead& head, std::size_t first,
                        std::string& previous, std::string& text) {
  for (std::size_t n = 0; n < converted.size(); ++n) {
    const std::size_t i = first + n;
    Json& msg = converted[n];
    const std::string uuid = mirror_uuid(head.sid + ":" + std::to_string(i));
    const std::string role = role_of(msg);
    Json line = Json::object();
    line["parentUuid"] = i == 0 ? Json(nullptr) : Json(previous);
    line["isSidechain"] = false;
    line["userType"] = "external";
    line["cwd"] = head.cwd;
    line["sessionId"] = head.sid;
    line["version"] = head.version;
    line["gitBranch"] = head.branch;
    line["type"] = role;
    line["uuid"] = uuid;
    // A message read from the other program's own file keeps its time.
    const std::string kept = message_time(msg);
    line["timestamp"] = kept.empty() ? iso_utc(head.base + static_cast<double>(i) * 0.001) : kept;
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
      body["model"] = head.model;
      const bool ends_in_call = content.is_array() && !content.empty() && content.back().is_object() &&
                                string_at(content.back(), "type") == "tool_use";
      body["content"] = content.is_array() ? std::move(content) : Json::array();
      body["stop_reason"] = ends_in_call ? "tool_use" : "end_turn";
      body["stop_sequence"] = nullptr;
      // The other program reads these as numbers; what a turn cost is not
      // kept per message, so 0.
      body["usage"] = Json{{"input_tokens", 0},
                           {"cache_creation_input_tokens", 0},
                           {"cache_read_input_tokens", 0},
                           {"output_tokens", 0}};
    } else {
      body["role"] = "user";
      body["content"] = std::move(content);
    }
    line["message"] = std::move(body);
    text += common::dump_spaced(line);
    text += '\n';
    previous = uuid;
  }
  return converted.size();
}

// Whether the lines of the stored messages up to and including m are final:
// m is a user's message or an assistant's without tool calls, so that no
// later message joins it or answers a call before it.
bool final_after(const Json& m) {
  if (!m.is_object()) return false;
  const std::string role = role_of(m);
  if (role == "user") return true;
  if (role != "assistant") return false;
  if (const Json* calls = find_key(m, "tool_calls"); calls && calls->is_array() && !calls->empty()) return false;
  if (const Json* content = find_key(m, "content"); content && content->is_array())
    for (const Json& b : *content)
      if (b.is_object() && string_at(b, "type") == "tool_use") return false;
  return true;
}

// A file as last seen: any other writer changes one of these.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{}, ctime{};
  bool operator==(const FileId& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

std::optional<FileId> file_id(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return file_id(st);
}

// What this process last wrote to one mirror, so that the next save of a
// grown session converts and writes only what is new: the stored messages
// whose lines are final (their hashes, to see that none changed), the
// number and bytes of those lines, and the lines after them.
struct MirrorMemo {
  std::mutex mu;
  bool valid = false;
  MirrorHead head;
  std::vector<std::size_t> hashes;
  std::size_t lines = 0;
  std::string previous;  // uuid of the last final line
  std::uint64_t bytes = 0;
  std::string tail;
  FileId file;
};

std::shared_ptr<MirrorMemo> memo_for(const fs::path& path) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<MirrorMemo>> memos;
  std::lock_guard lock(mu);
  auto it = memos.find(path.string());
  if (it != memos.end()) return it->second;
  // A program mirrors a few sessions at a time; an export of every session
  // passes through and need not be remembered.
  if (memos.size() >= 16) memos.erase(memos.begin());
  return memos[path.string()] = std::make_shared<MirrorMemo>();
}

// An open file descriptor, closed on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether the file's first size bytes are exactly text's first size bytes.
bool file_starts_text(int fd, std::size_t size, std::string_view text) {
  std::string buf(std::min<std::size_t>(size, std::size_t{1} << 20), '\0');
  std::size_t at = 0;
  while (at < size) {
    const ssize_t n = ::pread(fd, buf.data(), std::min(buf.size(), size - at), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (std::memcmp(buf.data(), text.data() + at, static_cast<std::size_t>(n)) != 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Opens the mirror at path for an append, taking turns with other programs
// saving the same session; -1 when it is not a regular file of this user or
// was replaced while this waited.
int open_for_append(const fs::path& path, struct stat& st) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd < 0) return -1;
  while (::flock(f.fd, LOCK_EX) != 0)
    if (errno != EINTR) return -1;
  struct stat now {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return -1;
  if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return -1;
  if ((st.st_mode & 07777) != kPrivateFile && ::fchmod(f.fd, kPrivateFile) != 0) return -1;
  const int fd = f.fd;
  f.fd = -1;
  return fd;
}

// Appends more after the file's size bytes and syncs; an append that fails
// is cut back off, so that the file never keeps part of a line from it.
// Answers the file as written, or none.
std::optional<FileId> append_at(int fd, off_t size, std::string_view more) {
  std::size_t done = 0;
  while (done < more.size()) {
    const ssize_t n = ::pwrite(fd, more.data() + done, more.size() - done, size + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  struct stat st {};
  if (done == more.size() && ::fdatasync(fd) == 0 && ::fstat(fd, &st) == 0) return file_id(st);
  if (::ftruncate(fd, size) == 0) ::fdatasync(fd);
  return std::nullopt;
}

// Brings an existing mirror up to text by appending, when the file holds
// exactly the start of text (the session grew since it was written).
// Answers none when it did not (no file, other content: a rewind, a
// compaction, another version of the other program, a tail torn by a
// crash), and the caller rewrites the file whole. An append cut short by a
// crash leaves whole lines before it, and the next save makes the file
// whole again.
std::optional<FileId> append_mirror(const fs::path& path, std::string_view text) {
  struct stat st {};
  Fd f;
  f.fd = open_for_append(path, st);
  if (f.fd < 0) return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0 || size > text.size() || !file_starts_text(f.fd, size, text)) return std::nullopt;
  return append_at(f.fd, st.st_size, text.substr(size));
}

// Appends more to a mirror that is still exactly as this process last
// wrote it (known).
std::optional<FileId> append_known(const fs::path& path, const FileId& known, std::string_view more) {
  struct stat st {};
  Fd f;
  f.fd = open_for_append(path, st);
  if (f.fd < 0 || file_id(st) != known) return std::nullopt;
  return append_at(f.fd, st.st_size, more);
}

// The first bytes of a mirror still as this process last wrote it (known).
std::optional<std::string> read_known(const fs::path& path, const FileId& known, std::uint64_t bytes) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || file_id(st) != known) return std::nullopt;
  std::string out(bytes, '\0');
  std::size_t at = 0;
  while (at < out.size()) {
    const ssize_t n = ::pread(f.fd, out.data() + at, out.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    at += static_cast<std::size_t>(n);
  }
  return out;
}

std::optional<FileId> rewrite(const fs::path& path, std::string_view text) {
  if (!common::atomic_write(path, text, kPrivateFile)) return std::nullopt;
  auto id = file_id(path);
  if (!id || id->size != static_cast<off_t>(text.size())) return std::nullopt;
  return id;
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
  std::string pending_time;
  auto flush = [&] {
    if (pending.empty()) return;
    out.push_back(Json{{"role", "user"}, {"content", std::move(pending)}});
    if (!pending_time.empty()) out.back()[kTimeKey] = std::move(pending_time);
    pending = Json::array();
    pending_time.clear();
  };
  for (const Json& m : messages) {
    if (!m.is_object()) continue;
    const std::string role = role_of(m);
    if (role == "tool") {
      if (pending.empty()) pending_time = message_time(m);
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
      // A reply that kept nothing (thinking alone) is left out: the other
      // program sends an empty message back to a provider that refuses it.
      if (blocks.empty()) continue;
      out.push_back(Json{{"role", "assistant"}, {"content", std::move(blocks)}});
      if (std::string t = message_time(m); !t.empty()) out.back()[kTimeKey] = std::move(t);
      continue;
    }
    out.push_back(Json{{"role", "user"}, {"content", normalize_content(find_key(m, "content"))}});
    if (std::string t = message_time(m); !t.empty()) out.back()[kTimeKey] = std::move(t);
  }
  flush();
  return repair_tool_pairs(std::move(out));
}

std::string mirror_text(const engine::SavedRecord& record, const std::string& version) {
  const MirrorHead head = head_of(record, version);
  std::string text, previous;
  write_lines(to_anthropic_messages(record.messages), head, 0, previous, text);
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
    const MirrorHead head = head_of(record, claude_version());
    const std::span<const Json> messages = record.messages;
    std::vector<std::size_t> hashes(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) hashes[i] = std::hash<Json>{}(messages[i]);

    auto memo = memo_for(*path);
    std::lock_guard lock(memo->mu);
    // Resume after the final lines of the last save when none of their
    // messages changed and the file is still as it was written.
    const bool resume = memo->valid && memo->head == head && memo->hashes.size() <= hashes.size() &&
                        std::equal(memo->hashes.begin(), memo->hashes.end(), hashes.begin()) &&
                        file_id(*path) == memo->file;
    std::size_t cut = 0, lines = 0;
    std::uint64_t bytes = 0;
    std::string previous;
    if (resume) {
      cut = memo->hashes.size();
      lines = memo->lines;
      bytes = memo->bytes;
      previous = memo->previous;
    }
    memo->valid = false;
    // Lines up to the last message whose lines are final, then the rest.
    std::size_t final_cut = cut;
    for (std::size_t i = messages.size(); i > cut; --i)
      if (final_after(messages[i - 1])) {
        final_cut = i;
        break;
      }
    std::string fresh;
    const std::size_t final_lines =
        write_lines(to_anthropic_messages(messages.subspan(cut, final_cut - cut)), head, lines, previous, fresh);
    const std::size_t final_bytes = fresh.size();
    const std::string final_previous = previous;
    const std::size_t tail_lines =
        write_lines(to_anthropic_messages(messages.subspan(final_cut)), head, lines + final_lines, previous, fresh);
    if (lines + final_lines + tail_lines == 0) return;  // nothing converts
    if (!make_private_dirs(path->parent_path())) return;

    std::optional<FileId> written;
    if (resume) {
      if (std::string_view(fresh).starts_with(memo->tail)) {
        written = append_known(*path, memo->file, std::string_view(fresh).substr(memo->tail.size()));
      } else if (auto start = read_known(*path, memo->file, bytes)) {
        // A line written last time changed (a call answered since):
        // the file is rewritten whole, from what it holds before it.
        *start += fresh;
        written = rewrite(*path, *start);
      }
    }
    if (!written) {
      const std::string text = resume ? mirror_text(record, head.version) : fresh;
      written = append_mirror(*path, text);
      if (!written) written = rewrite(*path, text);
      if (resume) return;  // the memo starts again at the next save
    }
    if (!written) return;
    memo->head = head;
    memo->hashes.assign(hashes.begin(), hashes.begin() + static_cast<std::ptrdiff_t>(final_cut));
    memo->lines = lines + final_lines;
    memo->bytes = bytes + final_bytes;
    memo->previous = final_previous;
    memo->tail = fresh.substr(final_bytes);
    memo->file = *written;
    memo->valid = true;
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
    // Read as the session store reads its records: in time linear in the
    // text, and another program's lone surrogate costs a character.
    if (!common::read_file(file, text) ||
        !(common::fast_parse(text, record) || common::parse_outside_json(text, record)) || !record.is_object()) {
      ++counts.failed;
      continue;
    }
    text = std::string();
    std::vector<Json> messages;
    // Taken over, not copied: the rest of the record is read for its
    // scalar fields alone.
    if (auto m = record.find("messages"); m != record.end() && m->is_array())
      messages = std::move(m->get_ref<Json::array_t&>());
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
