// The store and its files: ids, saving a record, loading one whole or
// newest first, and listing the sessions folder for the pickers.
#include "kestrove_cli/engine/session.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include <dirent.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/json_compact.hpp"
#include "common/json_forms.hpp"
#include "common/paths.hpp"
#include "common/text_buffer.hpp"
#include "kestrove_cli/engine/git_facts.hpp"
#include "kestrove_cli/engine/interop.hpp"
#include "kestrove_cli/engine/session_internal.hpp"

namespace kestrove::engine::session {
namespace fs = std::filesystem;
using common::TextBuffer;
using namespace internal;

namespace {

// What is kept of git's answer for the branch name.
constexpr std::size_t kMaxBranchBytes = 4096;
constexpr char kHex[] = "0123456789abcdef";


SessionRecord record_from_claude_row(const ClaudeSession& s) {
  SessionRecord r;
  r.id = s.session_id;
  r.title = s.title;
  r.cwd = s.cwd;
  r.updated = s.updated;
  r.branch = s.git_branch;
  r.source = kClaudeSource;
  r.path = s.path;
  return r;
}

// A name in the sessions folder that may be a record (temporary files of a
// save in progress start with "." and end ".tmp").
bool record_file_name(std::string_view name) {
  return name.size() > 5 && name[0] != '.' && name.substr(name.size() - 5) == ".json";
}

// Every own record, heads only (with_facts: and their facts), in file-name
// order.
std::vector<SessionRecord> own_heads(bool with_facts = false) {
  std::vector<SessionRecord> out;
  fs::path dir = sessions_dir();
  std::error_code ec;
  common::make_dirs(dir);
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (record_file_name(p.filename().native())) files.push_back(p);
  }
  std::sort(files.begin(), files.end());
  out.reserve(files.size());
  for (const auto& p : files)
    if (auto r = listed_record(p, with_facts)) out.push_back(std::move(*r));
  return out;
}



std::string git_branch(const std::string& cwd) {
  if (cwd.empty()) return "";
  std::string b = git_facts(cwd).branch;
  return b.size() <= kMaxBranchBytes ? b : "";
}

// The path of an id in the sessions folder; the id has been checked.
fs::path file_of(const std::string& id) { return sessions_dir() / (id + ".json"); }

std::optional<SessionRecord> load_claude(const std::string& id) {
  try {
    auto interop = session_interop();
    auto file = interop->find_session(id);
    if (!file) return std::nullopt;
    ClaudeConversation conv = interop->load_session(*file);
    SessionRecord r;
    r.id = conv.session_id.empty() ? id : conv.session_id;
    r.source = kClaudeSource;
    r.title = std::move(conv.title);
    r.cwd = std::move(conv.cwd);
    r.root = r.id;
    r.path = *file;
    r.messages = std::move(conv.messages);
    return r;
  } catch (...) {
    return std::nullopt;
  }
}


}  // namespace

// ---- ids ----------------------------------------------------------------------

fs::path sessions_dir() { return common::state_dir() / "sessions"; }

bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id[0] == '.') return false;
  if (id.find("..") != std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

std::string random_session_id();

// Three random bytes a second can repeat (about once in 370 runs of 300 ids
// a second): an id this process already gave out in the same second is
// drawn again, so two sessions never share a file.
std::string make_session_id() {
  static std::mutex mu;
  static std::set<std::string> issued;  // ids of the current second
  std::lock_guard lock(mu);
  for (;;) {
    std::string id = random_session_id();
    if (!issued.empty() && issued.begin()->compare(0, 15, id, 0, 15) != 0) issued.clear();
    if (issued.insert(id).second) return id;
  }
}

std::string random_session_id() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // getrandom rather than a seeded engine: forked processes must not share
  // a sequence.
  unsigned char bytes[3] = {0, 0, 0};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    got += static_cast<std::size_t>(n);
  }
  std::string id = std::string(stamp) + "-";
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// ---- Session ------------------------------------------------------------------

Session::Session(std::string id, std::optional<std::string> parent, std::optional<std::string> root)
    : id_(std::move(id)), parent_(std::move(parent)) {
  if (!is_valid_session_id(id_))
    throw std::invalid_argument("invalid session id: " + common::dump_compact(Json(id_)));
  root_ = root.value_or(id_);
  path_ = file_of(id_);
}

void Session::save(const std::vector<Json>& messages, const std::string& model,
                   const std::string& provider, const std::string& cwd) const {
  const double now = now_seconds();
  double created = now;
  std::error_code ec;
  common::make_dirs(path_.parent_path());
  if (fs::exists(path_, ec)) {
    if (auto h = read_head(path_)) created = h->created.value_or(now);
    TextBuffer old;
    if (messages.empty() && read_whole(path_, old) &&
        !Json::accept(old.data(), old.data() + old.size())) {
      // A record that does not parse may still be recovered by hand; an empty
      // conversation must not take its place.
      throw std::runtime_error("session file " + path_.string() +
                               " cannot be read; not replacing it with an empty session");
    }
  }
  // git takes tens of milliseconds to start; it runs while the conversation
  // is written out, and the head (which holds the branch) goes in front last.
  std::future<std::string> branch_job = std::async(std::launch::async, [cwd] {
    try {
      return git_branch(cwd);
    } catch (...) {
      return std::string();
    }
  });
  std::size_t head_room = 512 + 6 * (id_.size() + model.size() + provider.size() + cwd.size() +
                                     root_.size() + (parent_ ? parent_->size() : 0) +
                                     kMaxBranchBytes);
  std::size_t hint = head_room + 16;
  for (const Json& m : messages) hint += 1 + common::compact_size_hint(m);

  TextBuffer out;
  out.reserve(hint);
  out.resize(head_room);
  out.append(std::string_view(",\"messages\":["));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out.push_back(',');
    common::append_compact(messages[i], out);
  }
  out.append(std::string_view("]}"));

  const std::string branch = branch_job.get();
  std::string head;
  head += "{\"id\":";
  common::append_compact_string(id_, head);
  head += ",\"created\":" + common::dump_compact(Json(created));
  head += ",\"updated\":" + common::dump_compact(Json(now));
  head += ",\"model\":";
  common::append_compact_string(model, head);
  head += ",\"provider\":";
  common::append_compact_string(provider, head);
  head += ",\"cwd\":";
  common::append_compact_string(cwd, head);
  head += ",\"branch\":";
  common::append_compact_string(branch, head);
  head += ",\"parent\":";
  if (parent_) common::append_compact_string(*parent_, head);
  else head += "null";
  head += ",\"root\":";
  common::append_compact_string(root_, head);
  if (head.size() > head_room) throw std::logic_error("session head larger than its room");
  char* begin = out.data() + (head_room - head.size());
  std::memcpy(begin, head.data(), head.size());

  std::string error;
  if (!common::atomic_write(path_, std::string_view(begin, out.size() - (head_room - head.size())),
                            std::nullopt, &error))
    throw std::runtime_error("cannot save session " + id_ + ": " + error);

  if (interop_enabled()) {
    try {
      SavedRecord rec{id_,  created, now,   model, provider, cwd,
                      branch, parent_, root_, std::span<const Json>(messages)};
      session_interop()->mirror_session(rec);
    } catch (...) {
      // The other store is a convenience; our own file is already saved.
    }
  }
}

Session new_session(std::optional<std::string> parent, std::optional<std::string> root) {
  std::string id = make_session_id();
  std::string r = root.value_or(id);
  return Session(std::move(id), std::move(parent), std::move(r));
}

Session fork(const SessionRecord& record) {
  return new_session(record.id, record.root.empty() ? record.id : record.root);
}

// ---- loading newest first ------------------------------------------------------

namespace {

// The older messages of a record, parsed from the file's text read for the
// newest ones. The text is given back to the system page by page as the
// parser leaves it behind (as a whole record's is).
class OlderFromText final : public OlderMessages {
 public:
  OlderFromText(std::unique_ptr<TextBuffer> text, std::vector<std::pair<std::size_t, std::size_t>> spans)
      : text_(std::move(text)), spans_(std::move(spans)) {}

  std::size_t count() const override { return spans_.size(); }
  std::size_t bytes() const override { return spans_.empty() ? 0 : spans_.back().second - spans_.front().first; }

  std::optional<std::vector<Json>> parse() override {
    if (!text_) return std::nullopt;
    std::unique_ptr<TextBuffer> text = std::move(text_);
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(text->data());
    std::uintptr_t given = (base + page - 1) / page * page;
    std::vector<Json> out;
    out.reserve(spans_.size());
    for (const auto& [begin, end] : spans_) {
      Json m = parse_record_text(text->view().substr(begin, end - begin));
      if (m.is_discarded()) return std::nullopt;
      out.push_back(std::move(m));
      const std::uintptr_t upto = (base + end) / page * page;
      if (upto > given && ::madvise(reinterpret_cast<void*>(given), upto - given, MADV_DONTNEED) == 0) given = upto;
    }
    spans_.clear();
    spans_.shrink_to_fit();
    return out;
  }

 private:
  std::unique_ptr<TextBuffer> text_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

}  // namespace

std::optional<SessionRecord> load_newest(const std::string& session_id, std::size_t newest) {
  if (!is_valid_session_id(session_id)) return std::nullopt;
  const fs::path path = file_of(session_id);
  std::error_code ec;
  if (!fs::exists(path, ec)) return load(session_id);
  auto text = std::make_unique<TextBuffer>();
  if (!read_whole(path, *text)) return std::nullopt;
  std::optional<MessageSpans> spans = message_spans(text->view());
  if (!spans || spans->spans.size() <= newest) {
    // A short conversation, or a file of another shape: read as a whole.
    Json j = parse_record_file(path, *text);
    text.reset();
    return record_of_tree(j, path, session_id);
  }
  const std::string_view all = text->view();
  // Every key but the conversation, parsed as the whole file would be.
  std::string head;
  head.reserve(spans->array_begin + 2 + (all.size() - spans->array_end));
  head.append(all.substr(0, spans->array_begin));
  head.append("[]");
  head.append(all.substr(spans->array_end));
  Json j = parse_record_text(head);
  std::optional<SessionRecord> r = record_of_tree(j, path, session_id);
  if (!r) return std::nullopt;
  const std::size_t split = spans->spans.size() - newest;
  std::vector<Json> tail;
  tail.reserve(newest);
  for (std::size_t i = split; i < spans->spans.size(); ++i) {
    const auto [begin, end] = spans->spans[i];
    Json m = parse_record_text(all.substr(begin, end - begin));
    if (m.is_discarded()) return std::nullopt;  // the whole file would not parse either
    tail.push_back(std::move(m));
  }
  r->messages = std::move(tail);
  spans->spans.resize(split);
  r->older = std::make_shared<OlderFromText>(std::move(text), std::move(spans->spans));
  return r;
}

// ---- loading and listing -------------------------------------------------------

std::optional<SessionRecord> load(const std::string& session_id) {
  if (!is_valid_session_id(session_id)) return std::nullopt;
  fs::path path = file_of(session_id);
  std::error_code ec;
  common::make_dirs(path.parent_path());
  if (fs::exists(path, ec)) return load_own(path, session_id);
  if (!interop_enabled()) return std::nullopt;
  return load_claude(session_id);
}

namespace {

std::vector<SessionRecord> claude_rows(const std::string& folder, bool all_dirs, std::size_t limit) {
  std::vector<SessionRecord> out;
  if (!interop_enabled()) return out;
  try {
    for (const auto& s : session_interop()->discover_sessions(folder, all_dirs, limit))
      out.push_back(record_from_claude_row(s));
  } catch (...) {
    out.clear();
  }
  return out;
}

std::vector<SessionRecord> list_from(const std::vector<SessionRecord>& own, std::size_t limit) {
  std::vector<SessionRecord> all = own;
  const std::size_t twice = limit > SIZE_MAX / 2 ? SIZE_MAX : limit * 2;
  auto rows = claude_rows("", true, twice);
  all.insert(all.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  sort_newest_first(all);
  if (all.size() > limit) all.resize(limit);
  return all;
}

}  // namespace

std::vector<SessionRecord> list_sessions(std::size_t limit) { return list_from(own_heads(), limit); }

namespace {

// sessions_for_picker over the given own records.
std::vector<SessionRecord> picker_rows(std::vector<SessionRecord> own, const std::string& folder,
                                       std::size_t limit) {
  std::vector<SessionRecord> out = list_from(own, limit);
  if (folder.empty()) return out;
  std::unordered_set<std::string> ids;
  for (const auto& r : out) ids.insert(r.id);
  const std::size_t before = out.size();
  const std::string want = common::canonical_folder(folder);
  CwdCache cache;
  for (auto& r : own) {
    if (ids.count(r.id) || cache.norm(r.cwd) != want) continue;
    out.push_back(std::move(r));
  }
  // The other store's ids are checked against the starting list only.
  for (auto& r : claude_rows(want, false, 50)) {
    if (ids.count(r.id)) continue;
    out.push_back(std::move(r));
  }
  if (out.size() != before) sort_newest_first(out);
  return out;
}

}  // namespace

std::vector<SessionRecord> sessions_for_picker(const std::string& folder, std::size_t limit, bool with_facts) {
  return picker_rows(own_heads(with_facts), folder, limit);
}

PickerStart picker_start(const std::string& folder, std::size_t groups, std::size_t limit) {
  PickerStart out;
  const fs::path dir = sessions_dir();
  common::make_dirs(dir);
  // One pass over the folder: names and modification times, no file opened.
  struct Candidate {
    std::string name;
    std::int64_t mtime_ns;
  };
  std::vector<Candidate> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    const int dfd = ::dirfd(d);
    while (const struct dirent* e = ::readdir(d)) {
      if (!record_file_name(e->d_name)) continue;
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      files.push_back({e->d_name, mtime_ns_of(st)});
    }
    ::closedir(d);
  }
  std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
    return a.mtime_ns != b.mtime_ns ? a.mtime_ns > b.mtime_ns : a.name > b.name;
  });

  const std::string want = folder.empty() ? std::string() : common::canonical_folder(folder);
  CwdCache cache;
  std::vector<SessionRecord> own;
  // This folder's families: the newest `updated` of each, and those values
  // in order, so the groups-th newest family is found without a sort.
  std::map<std::string, double> family_newest;
  std::multiset<double> newest;
  // A coarse file system may stamp a save up to a second before its own
  // clock read; a second of slack covers it.
  constexpr double kSlack = 1.0;
  auto settled = [&](std::int64_t next_mtime_ns) {
    if (groups == 0) return true;
    if (newest.size() < groups) return false;
    const double bound = static_cast<double>(next_mtime_ns) / 1e9 + kSlack;
    auto it = newest.rbegin();
    std::advance(it, static_cast<std::ptrdiff_t>(groups - 1));
    return *it > bound;
  };
  std::size_t i = 0;
  for (; i < files.size(); ++i) {
    if (!folder.empty() && settled(files[i].mtime_ns)) break;
    auto r = listed_record(dir / files[i].name, false);
    if (!r) continue;
    if (!folder.empty() && cache.norm(r->cwd) == want) {
      const std::string& key = r->root.empty() ? r->id : r->root;
      auto [it, fresh] = family_newest.try_emplace(key, r->updated);
      if (fresh) {
        newest.insert(r->updated);
      } else if (r->updated > it->second) {
        newest.erase(newest.find(it->second));
        newest.insert(it->second = r->updated);
      }
    }
    own.push_back(std::move(*r));
  }
  out.complete = i == files.size();
  // The full listing goes in file-name order; ties in `updated` then sort
  // alike.
  std::sort(own.begin(), own.end(),
            [](const SessionRecord& a, const SessionRecord& b) { return a.path < b.path; });
  out.records = picker_rows(std::move(own), folder, limit);
  return out;
}

std::optional<SessionRecord> latest_for_cwd(const std::string& folder) {
  const std::string want = common::canonical_folder(folder);
  CwdCache cache;
  std::vector<SessionRecord> mine;
  for (auto& r : own_heads()) {
    if (cache.norm(r.cwd) == want) mine.push_back(std::move(r));
  }
  sort_newest_first(mine);
  // The newest whose whole file still loads.
  std::optional<SessionRecord> best;
  for (const auto& r : mine) {
    if (auto full = load_own(r.path, r.id)) {
      best = std::move(full);
      break;
    }
  }
  if (interop_enabled()) {
    for (const auto& c : claude_rows(want, false, 5)) {
      if (best && !(c.updated > best->updated)) break;
      if (auto full = load_claude(c.id)) return full;
    }
  }
  return best;
}



}  // namespace kestrove::engine::session
