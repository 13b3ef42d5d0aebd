#include "kestrove_cli/account/device.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "common/file_lock.hpp"
#include "common/atomic_file.hpp"
#include "common/json_forms.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/state_file.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/git_facts.hpp"

namespace kestrove::account {

namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::seconds GIT_TIMEOUT = 5s;
/// The device record is a few hundred bytes; a larger file is refused unread.
constexpr std::size_t MAX_DEVICE_FILE_BYTES = 1 << 20;
constexpr std::chrono::seconds PR_TIMEOUT = 90s;
// A process that hangs while holding the record's lock must not stop every
// other one for ever; past this wait the caller goes on without the lock.
constexpr std::chrono::seconds LOCK_WAIT = 5s;

std::mutex g_record_mu;

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---- text helpers -------------------------------------------------------------

// The white space that surrounding trims remove: ASCII and Unicode spaces and
// line separators.
bool is_space(char32_t cp) {
  switch (cp) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) ||
             (cp >= 0x2000 && cp <= 0x200A);
  }
}

bool is_printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

// Code points of s; bytes that are not UTF-8 are dropped (a real U+FFFD is
// kept).
std::u32string decode(std::string_view s) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const char32_t cp = common::decode_cp(s, pos);
    if (cp == 0xFFFD && s.substr(at, pos - at) != "\xEF\xBF\xBD") continue;
    out.push_back(cp);
  }
  return out;
}

std::u32string trim(const std::u32string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string encode(const std::u32string& s) {
  std::string out;
  for (char32_t cp : s) common::append_utf8(out, cp);
  return out;
}

// ---- the record file ----------------------------------------------------------

fs::path lock_file() { return common::state_dir() / "device.json.lock"; }

// This process's mutex plus an exclusive lock on a file beside the record
// (the record itself is replaced by renames, so it cannot carry the lock).
class RecordLock : public common::FileLock {
 public:
  RecordLock() : common::FileLock(g_record_mu, lock_file(), LOCK_WAIT) {}
};

std::string new_device_id() {
  std::random_device rd;
  std::array<unsigned char, 16> b{};
  for (auto& byte : b) byte = static_cast<unsigned char>(rd() & 0xFF);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char byte : b) {
    id.push_back(hex[byte >> 4]);
    id.push_back(hex[byte & 0x0F]);
  }
  return id;
}

// unreadable: there, but the read failed (no access, out of descriptors, an
// I/O error): it may hold a good id, so it is never moved or replaced.
enum class FileState { missing, valid, unusable, unreadable };

struct FileRead {
  FileState state = FileState::missing;
  std::string text;
  Json record;
  std::string why;  // unusable: what is wrong, as words after the file's name
};

bool has_id(const Json& r) {
  if (!r.is_object()) return false;
  auto it = r.find("device_id");
  return it != r.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

FileRead read_record() {
  FileRead f;
  const fs::path path = device_file();
  // The name itself counts: a dangling link or a link loop in its place is
  // something there, not a missing record.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return f;
    f.state = FileState::unreadable;
    f.why = std::string("it cannot be read: ") + std::strerror(errno);
    return f;
  }
  // A link that leads nowhere (dangling, a loop) is damage, not a failed read.
  struct stat target {};
  const bool broken_link = S_ISLNK(st.st_mode) && ::stat(path.c_str(), &target) != 0 &&
                           (errno == ENOENT || errno == ELOOP || errno == ENOTDIR);
  std::string error;
  f.state = FileState::unusable;
  if (!common::read_file_capped(path, f.text, MAX_DEVICE_FILE_BYTES, &error)) {
    f.why = common::read_failure_words(path, error, MAX_DEVICE_FILE_BYTES);
    if (!broken_link && f.why.starts_with("it cannot be read")) f.state = FileState::unreadable;
  } else if (!common::try_parse(f.text, f.record))
    f.why = "it is not valid JSON";
  else if (!has_id(f.record))
    f.why = "it holds no device id";
  else
    f.state = FileState::valid;
  return f;
}

// A whole device id still readable in the text of a torn or damaged record,
// or "".
std::string salvage_id(const std::string& text) {
  static constexpr std::string_view key = "\"device_id\"";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    std::size_t p = at + key.size();
    auto skip_ws = [&] {
      while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r')) ++p;
    };
    skip_ws();
    if (p >= text.size() || text[p] != ':') continue;
    ++p;
    skip_ws();
    if (p + 34 > text.size() || text[p] != '"' || text[p + 33] != '"') continue;
    const std::string id = text.substr(p + 1, 32);
    bool ok = true;
    for (char c : id) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (ok) return id;
  }
  return "";
}

bool write_record(const Json& record) {
  return common::atomic_write(device_file(), common::dump_compact(record), 0600);
}

Json fresh_record(const std::string& id) {
  Json r = Json::object();
  r["device_id"] = id.empty() ? new_device_id() : id;
  r["name"] = default_name();
  r["platform"] = platform_name();
  return r;
}

// The record of this run while its file cannot hold it (a damaged file that
// could not be moved aside, a folder that cannot be written): every load of
// the run gives this one id rather than a new one each time. Guarded by
// g_record_mu; tied to the file's path, which follows HOME.
struct RunRecord {
  fs::path file;
  Json record;
};
std::optional<RunRecord> g_run_record;
// What the user has not yet been told about a damaged record file.
std::string g_notice;

const Json* run_record() {
  return g_run_record && g_run_record->file == device_file() ? &g_run_record->record : nullptr;
}

struct Working {
  Json record;
  bool writable = true;  // false: the file on disk must not be replaced
  bool stored = true;    // the file holds this record
};

// Writes the record when it may be; one that could not be stored stays the
// run's record.
void store(Working& w) {
  w.stored = w.writable && write_record(w.record);
  if (w.stored) {
    if (run_record()) g_run_record.reset();
  } else {
    g_run_record = RunRecord{device_file(), w.record};
  }
}

// The record as load_or_create_device finds or makes it; call with the lock.
Working load_locked() {
  FileRead f = read_record();
  if (f.state == FileState::valid) {
    Json& r = f.record;
    const auto it = r.find("name");
    const std::string stored_name = it != r.end() && it->is_string() ? it->get<std::string>() : "";
    std::string want = clean_name(env_value("KESTROVE_DEVICE_NAME"));
    if (want.empty()) want = clean_name(stored_name);
    if (want.empty()) want = default_name();
    Working w{r, true, true};
    if (it == r.end() || !it->is_string() || stored_name != want) {
      w.record["name"] = want;
      store(w);
    }
    return w;
  }
  // Already told, and already working with a record of its own.
  if (f.state == FileState::unusable || f.state == FileState::unreadable)
    if (const Json* r = run_record()) return Working{*r, false, false};
  if (f.state == FileState::unreadable) {
    Working w{fresh_record(""), false, false};
    store(w);
    g_notice = "Could not read " + device_file().string() + " (" + f.why +
               "); left it as it is, and this run uses a device id of its own.";
    return w;
  }

  std::string id;
  if (f.state == FileState::unusable) {
    id = salvage_id(f.text);
    // What could not be used is kept aside rather than written over: it may
    // be the user's to look into, and a torn record may still show its id.
    const std::string name = device_file().string();
    std::string error;
    const auto aside = common::keep_aside(device_file(), &error);
    if (!aside) {
      Working w{fresh_record(id), false, false};
      store(w);
      g_notice = "Could not use " + name + " (" + f.why + ") nor move it aside (" + error +
                 "); this run uses a device id of its own.";
      return w;
    }
    g_notice = "Could not use " + name + " (" + f.why + "); kept it as " + aside->string() +
               (id.empty() ? " and made a new device record." : " and made a new device record with its id.");
  }
  const Json* kept = run_record();
  Working w{kept ? *kept : fresh_record(id), true, true};
  store(w);
  return w;
}

DeviceRecord to_device(const Working& w) {
  const Json& r = w.record;
  DeviceRecord d;
  d.device_id = r.value("device_id", "");
  if (auto it = r.find("name"); it != r.end() && it->is_string()) d.name = it->get<std::string>();
  if (auto it = r.find("platform"); it != r.end() && it->is_string()) d.platform = it->get<std::string>();
  if (d.platform.empty()) d.platform = platform_name();
  if (auto it = r.find("name_set"); it != r.end()) d.name_set = it->is_boolean() && it->get<bool>();
  if (auto it = r.find("connected"); it != r.end()) d.connected = !(it->is_boolean() && !it->get<bool>());
  d.stored = w.stored;
  return d;
}

// ---- git ----------------------------------------------------------------------

common::ProcessOptions git_options(std::vector<std::string> args, const std::string& folder,
                                   std::chrono::seconds limit) {
  common::ProcessOptions o;
  o.argv.reserve(args.size() + 1);
  o.argv.push_back("git");
  for (auto& a : args) o.argv.push_back(std::move(a));
  o.cwd = folder;
  o.timeout = limit;
  // The child sits in a background process group: a credential question on
  // the terminal would stop it until the time-out instead of failing.
  o.env_add["GIT_TERMINAL_PROMPT"] = "0";
  return o;
}

// Standard output when git exits with 0 (trimmed unless raw), else nullopt.
std::optional<std::string> run_git(std::vector<std::string> args, const std::string& folder,
                                   bool raw = false) {
  const auto r = common::run_process(git_options(std::move(args), folder, GIT_TIMEOUT));
  if (r.spawn_failed || r.timed_out || r.exit_code != 0) return std::nullopt;
  return raw ? r.out : common::trim(r.out);
}

std::string first_nonempty(std::initializer_list<std::string> texts, std::string fallback) {
  for (const auto& t : texts)
    if (!t.empty()) return t;
  return fallback;
}

}  // namespace

// ---- the record -------------------------------------------------------------

fs::path device_file() { return common::state_dir() / "device.json"; }

DeviceRecord load_or_create_device() {
  RecordLock lock;
  return to_device(load_locked());
}

DeviceRecord set_name(std::string_view name, bool mark_chosen) {
  RecordLock lock;
  Working w = load_locked();
  const std::string clean = clean_name(name);
  if (!clean.empty()) w.record["name"] = clean;
  if (mark_chosen) w.record["name_set"] = true;
  store(w);
  return to_device(w);
}

std::string take_device_notice() {
  std::lock_guard lock(g_record_mu);
  return std::exchange(g_notice, std::string());
}

bool is_connected() {
  std::string text;
  Json r;
  if (!common::read_file_capped(device_file(), text, MAX_DEVICE_FILE_BYTES) ||
      !common::try_parse(text, r) || !r.is_object()) {
    // A run that keeps its record in memory keeps its choice too.
    std::lock_guard lock(g_record_mu);
    const Json* run = run_record();
    if (!run) return true;
    r = *run;
  }
  const auto it = r.find("connected");
  return !(it != r.end() && it->is_boolean() && !it->get<bool>());
}

void set_connected(bool value) {
  RecordLock lock;
  Working w = load_locked();
  w.record["connected"] = value;
  store(w);
}

// ---- naming -------------------------------------------------------------------

std::string clean_name(std::string_view raw) {
  const std::u32string trimmed = trim(decode(raw));
  if (trimmed.empty() || trimmed.front() == U'-' || trimmed.front() == U'/') return "";
  std::u32string kept;
  for (char32_t cp : trimmed)
    if (is_printable(cp)) kept.push_back(cp);
  kept = trim(kept);
  if (kept.size() > DEVICE_NAME_MAX) kept.resize(DEVICE_NAME_MAX);
  return encode(kept);
}

std::string platform_name() {
  struct utsname u {};
  std::string name;
  if (::uname(&u) == 0) name = common::to_lower(u.sysname);
  return name.empty() ? "unknown" : name;
}

std::string default_name_from(std::string_view env_name, std::string_view host_name,
                              std::string_view platform) {
  std::string name = clean_name(env_name);
  if (name.empty()) name = clean_name(host_name);
  if (!name.empty()) return name;
  name = std::string(platform.empty() ? "unknown" : platform) + " device";
  common::lower_in_place(name);
  return name;
}

std::string default_name() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return default_name_from(env_value("KESTROVE_DEVICE_NAME"), host, platform_name());
}

// ---- repository helpers ---------------------------------------------------------

std::optional<std::string> parse_repo_from_remote(std::string_view url) {
  std::string s = common::trim(url);
  if (s.empty()) return std::nullopt;
  // An optional ".git" and then an optional "/" at the very end are not part
  // of the name.
  if (!s.empty() && s.back() == '/') s.pop_back();
  if (s.size() > 5 && s.compare(s.size() - 4, 4, ".git") == 0 && s[s.size() - 5] != '/' &&
      s[s.size() - 5] != ':')
    s.resize(s.size() - 4);
  const std::size_t slash = s.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string name = s.substr(slash + 1);
  const std::size_t lead = s.find_last_of("/:", slash == 0 ? std::string::npos : slash - 1);
  if (slash == 0 || lead == std::string::npos) return std::nullopt;
  const std::string owner = s.substr(lead + 1, slash - lead - 1);
  if (owner.empty() || name.empty() || name.find(':') != std::string::npos) return std::nullopt;
  return owner + "/" + name;
}

DiffStats parse_numstat(std::string_view text) {
  DiffStats stats;
  const auto count = [](std::string_view field, std::int64_t& total) {
    if (field.empty()) return;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
    if (ec == std::errc() && end == field.data() + field.size() && field.front() != '-' &&
        field.front() != '+')
      total += n;
  };
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const std::size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) continue;
    const std::size_t t2 = line.find('\t', t1 + 1);
    count(line.substr(0, t1), stats.added);
    count(line.substr(t1 + 1, t2 == std::string_view::npos ? std::string_view::npos : t2 - t1 - 1),
          stats.removed);
  }
  return stats;
}

std::string repo(const std::string& folder) {
  if (auto url = run_git({"remote", "get-url", "origin"}, folder)) {
    if (auto parsed = parse_repo_from_remote(*url)) return *parsed;
  }
  try {
    fs::path p = common::resolve_path(folder);
    std::string name = p.filename().string();
    if (name.empty()) name = p.parent_path().filename().string();
    if (!name.empty()) return name;
  } catch (...) {
  }
  return "workspace";
}

std::string branch(const std::string& folder) { return engine::git_facts(folder).branch; }

DiffStats diff_stats(const std::string& folder) {
  auto out = run_git({"diff", "--numstat", "HEAD"}, folder);
  if (!out) out = run_git({"diff", "--numstat"}, folder);
  return out ? parse_numstat(*out) : DiffStats{};
}

std::string diff_patch(const std::string& folder) {
  // Kept untrimmed: trimming would cut a hunk's trailing blank context line
  // (" ") and corrupt the patch.
  auto out = run_git({"diff", "HEAD"}, folder, true);
  if (!out) out = run_git({"diff"}, folder, true);
  if (!out || common::trim(*out).empty()) return "";
  return *out;
}

bool github_connected(const std::string& folder) {
  if (!run_git({"remote", "get-url", "origin"}, folder)) return false;
  common::ProcessOptions o;
  o.argv = {"gh", "auth", "status"};
  o.timeout = GIT_TIMEOUT;
  const auto r = common::run_process(o);
  return !r.spawn_failed && !r.timed_out && r.exit_code == 0;
}

PrResult create_pr(const std::string& folder, const std::optional<std::string>& title,
                   const std::optional<std::string>& body) {
  if (!github_connected(folder)) return {false, std::string(GITHUB_NOT_CONNECTED_MESSAGE)};
  std::string br = branch(folder);
  if (br.empty()) br = "HEAD";

  const auto push = common::run_process(git_options({"push", "-u", "origin", br}, folder, PR_TIMEOUT));
  if (push.spawn_failed) throw std::runtime_error("git push could not start: " + push.error);
  if (push.timed_out)
    throw std::runtime_error("git push timed out after " + std::to_string(PR_TIMEOUT.count()) + " seconds");
  // A pull request opened after a rejected push would lack the local
  // commits, so a failed push ends here.
  if (push.exit_code != 0) {
    const std::string why = first_nonempty({common::trim(push.err), common::trim(push.out)}, "");
    return {false, why.empty() ? "git push failed." : "git push failed: " + why};
  }

  common::ProcessOptions o;
  o.argv = {"gh", "pr", "create", "--fill"};
  if (title && !title->empty()) {
    o.argv.push_back("--title");
    o.argv.push_back(*title);
  }
  if (body && !body->empty()) {
    o.argv.push_back("--body");
    o.argv.push_back(*body);
  }
  o.cwd = folder;
  o.timeout = PR_TIMEOUT;
  const auto r = common::run_process(o);
  if (r.spawn_failed) return {false, r.error};
  if (r.timed_out)
    return {false, "gh pr create timed out after " + std::to_string(PR_TIMEOUT.count()) + " seconds"};
  if (r.exit_code == 0) return {true, first_nonempty({common::trim(r.out)}, "Pull request created.")};
  return {false, first_nonempty({common::trim(r.err), common::trim(r.out)}, "gh pr create failed.")};
}

}  // namespace kestrove::account
