// The reader of stored records: the skimmer that finds a record file's head
// and what a picker row shows of its conversation without parsing it whole,
// whole-file reads, the facts remembered per file, and the record made of a
// file's parsed tree.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/json_compact.hpp"
#include "common/json_forms.hpp"
#include "common/outside_json.hpp"
#include "common/text.hpp"
#include "common/text_buffer.hpp"
#include "kestrove_cli/engine/session.hpp"
#include "kestrove_cli/engine/session_internal.hpp"

namespace kestrove::engine::session::internal {
namespace fs = std::filesystem;
using common::TextBuffer;

namespace {

// Enough for every key before the conversation in all but freak records.
constexpr std::size_t kHeadBytes = 16 * 1024;

// ---- skimming record files --------------------------------------------------
//
// A listing must not parse whole conversations. The skimmer walks the JSON
// text finding token boundaries only; the few strings a row needs are decoded
// on their own. It checks the structure (balanced containers, terminated
// strings) but not every scalar: the full load parses strictly.

class Skimmer {
 public:
  explicit Skimmer(std::string_view text) : s_(text) {}

  bool truncated() const { return truncated_; }
  /// Where the next token starts (blanks skipped).
  std::size_t token_start() {
    ws();
    return pos_;
  }
  /// Whether only blanks are left.
  bool at_end() {
    ws();
    return pos_ >= s_.size();
  }
  bool at(char c) {
    ws();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  bool eat(char c) {
    if (!at(c)) {
      if (pos_ >= s_.size()) truncated_ = true;
      return false;
    }
    ++pos_;
    return true;
  }
  char peek() {
    ws();
    if (pos_ >= s_.size()) {
      truncated_ = true;
      return '\0';
    }
    return s_[pos_];
  }

  // A string token, quotes included.
  bool string_span(std::string_view& raw) {
    if (!at('"')) return fail_at_end();
    std::size_t start = pos_;
    std::size_t i = pos_ + 1;
    for (;;) {
      const void* q = std::memchr(s_.data() + i, '"', s_.size() - i);
      if (!q) {
        truncated_ = true;
        return false;
      }
      std::size_t at_q = static_cast<std::size_t>(static_cast<const char*>(q) - s_.data());
      std::size_t bs = 0;
      while (at_q - bs > start + 1 && s_[at_q - bs - 1] == '\\') ++bs;
      i = at_q + 1;
      if (bs % 2 == 0) break;
    }
    raw = s_.substr(start, i - start);
    pos_ = i;
    return true;
  }

  bool skip_value() {
    char c = peek();
    if (c == '"') {
      std::string_view raw;
      return string_span(raw);
    }
    if (c == '{' || c == '[') return skip_container();
    std::string_view tok;
    return scalar(tok);
  }

  // A number, true, false or null.
  bool scalar(std::string_view& tok) {
    ws();
    std::size_t start = pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ',' || c == '}' || c == ']' || common::is_space(c)) break;
      ++pos_;
    }
    if (pos_ >= s_.size()) truncated_ = true;
    tok = s_.substr(start, pos_ - start);
    if (tok == "true" || tok == "false" || tok == "null") return true;
    if (tok.empty()) return false;
    return tok[0] == '-' || (tok[0] >= '0' && tok[0] <= '9');
  }

 private:
  void ws() {
    while (pos_ < s_.size() && common::is_space(s_[pos_])) ++pos_;
  }
  bool fail_at_end() {
    if (pos_ >= s_.size()) truncated_ = true;
    return false;
  }

  // Skips a whole object or array by bracket matching alone: this is the
  // loop that runs over every byte of a conversation.
  bool skip_container() {
    std::string closers;
    const char* d = s_.data();
    std::size_t n = s_.size();
    std::size_t i = pos_;
    while (i < n) {
      char c = d[i];
      switch (c) {
        case '"': {
          pos_ = i;
          std::string_view raw;
          if (!string_span(raw)) return false;
          i = pos_;
          continue;
        }
        case '{':
          closers.push_back('}');
          break;
        case '[':
          closers.push_back(']');
          break;
        case '}':
        case ']':
          if (closers.empty() || closers.back() != c) return false;
          closers.pop_back();
          if (closers.empty()) {
            pos_ = i + 1;
            return true;
          }
          break;
        default:
          break;
      }
      ++i;
    }
    truncated_ = true;
    return false;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool truncated_ = false;
};

// Decodes a string token. Plain tokens are copied; escapes go through the
// JSON parser so every escape form is handled exactly.
std::optional<std::string> decode_string(std::string_view raw) {
  if (raw.size() < 2) return std::nullopt;
  std::string_view inner = raw.substr(1, raw.size() - 2);
  bool plain = std::none_of(inner.begin(), inner.end(), [](char c) {
    return c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
  if (plain) return std::string(inner);
  Json j;
  if (!common::parse_outside_json(raw, j) || !j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

std::optional<double> decode_number(std::string_view tok) {
  double v = 0;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (ec != std::errc() || p != tok.data() + tok.size()) return std::nullopt;
  return v;
}

enum class HeadStatus { ok, bad, need_more };

// Reads the keys before the conversation. Stops at "messages" once "root"
// was seen (the save order puts every head key first); a file in another
// order is read to its end.
HeadStatus parse_head(std::string_view text, bool whole, Head& h) {
  Skimmer sk(text);
  auto result = [&](bool ok) {
    if (ok) return HeadStatus::ok;
    return (!whole && sk.truncated()) ? HeadStatus::need_more : HeadStatus::bad;
  };
  if (!sk.eat('{')) return result(false);
  if (sk.at('}')) return HeadStatus::ok;
  for (;;) {
    std::string_view raw;
    if (!sk.string_span(raw)) return result(false);
    auto key = decode_string(raw);
    if (!key || !sk.eat(':')) return result(false);
    const std::string& k = *key;
    if (k == "messages" && h.saw_root) return HeadStatus::ok;
    char c = sk.peek();
    if (c == '"' && (k == "id" || k == "model" || k == "provider" || k == "cwd" ||
                     k == "branch" || k == "root" || k == "title" || k == "parent")) {
      if (!sk.string_span(raw)) return result(false);
      auto v = decode_string(raw);
      if (!v) return result(false);
      if (k == "id") h.id = *v;
      else if (k == "model") h.model = *v;
      else if (k == "provider") h.provider = *v;
      else if (k == "cwd") h.cwd = *v;
      else if (k == "branch") h.branch = *v;
      else if (k == "title") h.title = *v;
      else if (k == "parent") h.parent = *v;
      else {
        h.root = *v;
        h.saw_root = true;
      }
    } else if ((c == '-' || (c >= '0' && c <= '9')) && (k == "created" || k == "updated")) {
      std::string_view tok;
      if (!sk.scalar(tok)) return result(false);
      auto v = decode_number(tok);
      if (k == "created") h.created = v;
      else h.updated = v;
    } else {
      if (!sk.skip_value()) return result(false);
      if (k == "root") h.saw_root = true;
    }
    if (sk.eat(',')) continue;
    return result(sk.eat('}'));
  }
}

// Whole-file read from an open regular file of the given size into a buffer
// sized once, so a large conversation is not copied while the buffer grows.
bool read_open_file(int fd, off_t size, TextBuffer& out) {
  // One byte more than the size: reaching it means the file grew meanwhile,
  // and only then does the buffer have to grow. A read that stops short
  // with all the bytes the size promised is the end: no read is spent
  // being told so.
  const std::size_t expected = static_cast<std::size_t>(size);
  out.resize(expected + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() * 2);
    const std::size_t want = out.size() - got;
    ssize_t n = ::read(fd, out.data() + got, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == expected && static_cast<std::size_t>(n) < want) break;
  }
  out.resize(got);
  return true;
}

// A descriptor of the regular file at path, with its stat; -1 for anything
// else. Opened without blocking, so a FIFO put in a record's place cannot
// hang a listing.
int open_regular(const fs::path& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool read_whole(const fs::path& path, TextBuffer& out) {
  struct stat st {};
  int fd = open_regular(path, st);
  if (fd < 0) return false;
  bool ok = read_open_file(fd, st.st_size, out);
  ::close(fd);
  return ok;
}

// The head of a record file: a first block, then the whole file if the head
// runs past it. None when the file is missing or is not a readable record.
std::optional<Head> read_head(const fs::path& path) {
  struct stat st {};
  int fd = open_regular(path, st);
  if (fd < 0) return std::nullopt;
  // A record always ends with its closing brace: a cut-off file (the usual
  // damage) is caught here without reading the conversation.
  char tail[64];
  std::size_t tail_len = static_cast<std::size_t>(std::min<off_t>(st.st_size, sizeof tail));
  ssize_t tn = ::pread(fd, tail, tail_len, st.st_size - static_cast<off_t>(tail_len));
  std::size_t t = tn > 0 ? static_cast<std::size_t>(tn) : 0;
  while (t > 0 && common::is_space(tail[t - 1])) --t;
  if (t == 0 || tail[t - 1] != '}') {
    ::close(fd);
    return std::nullopt;
  }
  std::string buf(kHeadBytes, '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
  bool whole = got < kHeadBytes;
  Head h;
  HeadStatus st1 = parse_head(buf, whole, h);
  if (st1 == HeadStatus::need_more) {
    TextBuffer all;
    if (!read_whole(path, all)) return std::nullopt;
    h = Head{};
    st1 = parse_head(all.view(), true, h);
  }
  if (st1 != HeadStatus::ok) return std::nullopt;
  return h;
}

namespace {

SessionRecord::Facts unreadable_facts() {
  SessionRecord::Facts f;
  f.readable = false;
  return f;
}

// What a row shows of the conversation, from the whole file's text.
SessionRecord::Facts skim_facts(std::string_view text) {
  SessionRecord::Facts f;
  Skimmer sk(text);
  auto bad = [&f] {
    f = SessionRecord::Facts{};
    f.readable = false;
    return f;
  };
  if (!sk.eat('{')) return bad();
  if (sk.eat('}')) return f;
  for (;;) {
    std::string_view raw;
    if (!sk.string_span(raw)) return bad();
    auto key = decode_string(raw);
    if (!key || !sk.eat(':')) return bad();
    if (*key == "messages" && sk.peek() == '[') {
      sk.eat('[');
      f = SessionRecord::Facts{};  // a repeated key: the last one counts
      if (!sk.eat(']')) {
        for (;;) {
          ++f.message_count;
          if (sk.peek() == '{') {
            sk.eat('{');
            std::optional<std::string> role;
            std::string_view content;
            if (!sk.eat('}')) {
              for (;;) {
                std::string_view kraw;
                if (!sk.string_span(kraw)) return bad();
                // Keys are compared as they stand unless escaped: no string
                // is made for each key of every message.
                std::optional<std::string> escaped;
                std::string_view mk = kraw.substr(1, kraw.size() - 2);
                if (std::any_of(mk.begin(), mk.end(),
                                [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20; })) {
                  escaped = decode_string(kraw);
                  if (!escaped) return bad();
                  mk = *escaped;
                }
                if (!sk.eat(':')) return bad();
                if ((mk == "role" || mk == "content") && sk.peek() == '"') {
                  std::string_view vraw;
                  if (!sk.string_span(vraw)) return bad();
                  if (mk == "role") role = decode_string(vraw);
                  else content = vraw;
                } else if (!sk.skip_value()) {
                  return bad();
                }
                if (sk.eat(',')) continue;
                if (!sk.eat('}')) return bad();
                break;
              }
            }
            if (!content.empty()) {
              bool want_preview = f.first_user_text.empty() && role && *role == "user";
              if (want_preview || mentions_forge(content)) {
                auto text_value = decode_string(content);
                if (!text_value) return bad();
                if (want_preview && !common::is_blank(*text_value)) f.first_user_text = *text_value;
                collect_pr_links(*text_value, f.pr_urls);
              }
            }
          } else if (!sk.skip_value()) {
            return bad();
          }
          if (sk.eat(',')) continue;
          if (!sk.eat(']')) return bad();
          break;
        }
      }
    } else if (!sk.skip_value()) {
      return bad();
    }
    if (sk.eat(',')) continue;
    if (!sk.eat('}')) return bad();
    break;
  }
  sort_unique(f.pr_urls);
  return f;
}

}  // namespace

std::optional<MessageSpans> message_spans(std::string_view text) {
  MessageSpans out;
  bool seen = false;
  Skimmer sk(text);
  if (!sk.eat('{')) return std::nullopt;
  if (sk.eat('}')) return std::nullopt;
  for (;;) {
    std::string_view raw;
    if (!sk.string_span(raw)) return std::nullopt;
    auto key = decode_string(raw);
    if (!key || !sk.eat(':')) return std::nullopt;
    if (*key == "messages") {
      if (seen || sk.peek() != '[') return std::nullopt;
      seen = true;
      out.array_begin = sk.token_start();
      sk.eat('[');
      if (!sk.eat(']')) {
        for (;;) {
          const std::size_t begin = sk.token_start();
          if (!sk.skip_value()) return std::nullopt;
          out.spans.emplace_back(begin, sk.token_start());
          if (sk.eat(',')) continue;
          if (!sk.at(']')) return std::nullopt;
          break;
        }
        // A blank between the last message and "]" is no part of it.
        auto& last = out.spans.back();
        while (last.second > last.first && common::is_space(text[last.second - 1])) --last.second;
      } else {
        out.array_end = sk.token_start();
        if (out.array_end == 0) return std::nullopt;
        out.array_end -= 1;  // back on the "]" just eaten
      }
      if (!out.spans.empty()) {
        out.array_end = sk.token_start();
        sk.eat(']');
      }
      out.array_end += 1;
    } else if (!sk.skip_value()) {
      return std::nullopt;
    }
    if (sk.eat(',')) continue;
    if (!sk.eat('}')) return std::nullopt;
    break;
  }
  if (!seen || !sk.at_end()) return std::nullopt;
  return out;
}

Json parse_record_text(std::string_view text) {
  Json j;
  if (common::fast_parse(text, j)) return j;
  // What the fast parser is unsure of (deep nesting, a lone surrogate
  // another program wrote) is read like any outside JSON.
  if (!common::parse_outside_json(text, j)) return Json(Json::value_t::discarded);
  return j;
}

// Below this a record's text is not worth giving back while it is parsed.
constexpr std::size_t kGiveBackFrom = std::size_t{1} << 20;

// The tree of the record at path, whose text has been read into text. A
// long record's text is given back to the system page by page as the
// parser leaves it behind, so that the text and the tree it becomes are not
// held whole together; should the parser then give up, the file is read
// again for the library parser.
Json parse_record_file(const fs::path& path, TextBuffer& text) {
  if (text.size() < kGiveBackFrom) return parse_record_text(text.view());
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(text.data());
  std::uintptr_t given = (base + page - 1) / page * page;  // given back below this
  const std::uintptr_t first = given;
  const std::function<void(std::size_t)> consumed = [&](std::size_t n) {
    const std::uintptr_t upto = (base + n) / page * page;
    if (upto <= given) return;
    if (::madvise(reinterpret_cast<void*>(given), upto - given, MADV_DONTNEED) == 0) given = upto;
  };
  Json j;
  if (common::fast_parse(text.view(), j, consumed)) return j;
  if (given == first) return parse_record_text(text.view());
  TextBuffer again;
  if (!read_whole(path, again)) return Json(Json::value_t::discarded);
  return parse_record_text(again.view());
}

namespace {

// The facts of record files skimmed in this process, by path, with the
// file's identity when skimmed: a picker opened again, or a listing made
// again, reads a file's facts once while it stays the same.
struct SkimmedFile {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  SessionRecord::Facts facts;
};

}  // namespace

std::int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

namespace {

bool same_file(const SkimmedFile& f, const struct stat& st) {
  return f.dev == st.st_dev && f.ino == st.st_ino && f.size == st.st_size && f.mtime_ns == mtime_ns_of(st);
}

std::mutex& skimmed_mu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, SkimmedFile>& skimmed_files() {
  static std::map<std::string, SkimmedFile> m;
  return m;
}

const SessionRecord::Facts& remember_skim(const fs::path& path, const struct stat& st, SessionRecord::Facts facts) {
  std::lock_guard lock(skimmed_mu());
  return (skimmed_files()[path.string()] = SkimmedFile{st.st_dev, st.st_ino, st.st_size, mtime_ns_of(st),
                                                       std::move(facts)})
      .facts;
}

std::optional<SessionRecord::Facts> remembered(const fs::path& path, const struct stat& st) {
  std::lock_guard lock(skimmed_mu());
  auto it = skimmed_files().find(path.string());
  if (it != skimmed_files().end() && same_file(it->second, st)) return it->second.facts;
  return std::nullopt;
}

}  // namespace

// A file seen before costs one stat. One not seen is opened once and
// checked through that descriptor after the read, against what the stat
// said: the same file, still regular, not changed meanwhile (a picker over
// thousands of files spends its time in these calls, not in the skim).
SessionRecord::Facts remembered_skim(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return unreadable_facts();
  if (auto f = remembered(path, st)) return std::move(*f);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not hang it
  if (fd < 0) return unreadable_facts();
  TextBuffer text;
  const bool read = read_open_file(fd, st.st_size, text);
  struct stat after {};
  const bool statted = ::fstat(fd, &after) == 0;
  ::close(fd);
  if (!read || !statted || !S_ISREG(after.st_mode)) return unreadable_facts();
  SessionRecord::Facts f = skim_facts(text.view());
  // A file replaced or changed while it was read is read again next time.
  SkimmedFile was{st.st_dev, st.st_ino, st.st_size, mtime_ns_of(st), {}};
  if (!same_file(was, after)) return f;
  return remember_skim(path, st, std::move(f));
}

namespace {

// Up to this size a listing that wants the facts reads the whole file once
// for head and facts together; a larger one gets its head read alone and its
// facts on first use.
constexpr off_t kOnePassBytes = 512 * 1024;

bool ends_with_brace(std::string_view text) {
  std::size_t t = text.size();
  while (t > 0 && common::is_space(text[t - 1])) --t;
  return t > 0 && text[t - 1] == '}';
}

struct Listed {
  Head head;
  std::optional<SessionRecord::Facts> facts;
};

// The head of a record file and, with want_facts, its facts in the same
// read: four system calls for a file of ordinary size, where reading them
// apart took about ten.
std::optional<Listed> read_listed(const fs::path& path, bool want_facts) {
  if (!want_facts) {
    auto h = read_head(path);
    if (!h) return std::nullopt;
    return Listed{std::move(*h), std::nullopt};
  }
  struct stat st {};
  int fd = open_regular(path, st);
  if (fd < 0) return std::nullopt;
  if (st.st_size > kOnePassBytes) {
    ::close(fd);
    auto h = read_head(path);
    if (!h) return std::nullopt;
    return Listed{std::move(*h), std::nullopt};
  }
  TextBuffer text;
  const bool read = read_open_file(fd, st.st_size, text);
  ::close(fd);
  // The same tests as read_head: a record ends with its closing brace, and
  // its head parses.
  if (!read || !ends_with_brace(text.view())) return std::nullopt;
  Listed out;
  if (parse_head(text.view(), true, out.head) != HeadStatus::ok) return std::nullopt;
  // Keyed by what fstat said before the read: a file changed since has
  // another modification time, so the next look misses and reads it again.
  if (auto f = remembered(path, st)) out.facts = std::move(*f);
  else out.facts = remember_skim(path, st, skim_facts(text.view()));
  return out;
}

// ---- records ------------------------------------------------------------------

SessionRecord record_from_head(Head h, const fs::path& path) {
  SessionRecord r;
  r.id = h.id.value_or(path.stem().string());
  r.created = h.created;
  r.updated = h.updated.value_or(0);
  r.model = std::move(h.model);
  r.provider = std::move(h.provider);
  r.cwd = std::move(h.cwd);
  r.branch = std::move(h.branch);
  r.parent = std::move(h.parent);
  r.root = std::move(h.root);
  r.title = std::move(h.title);
  r.path = path;
  return r;
}

std::string text_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

// The record of one file, or none when it is not a readable record.
std::optional<SessionRecord> listed_record(const fs::path& p, bool with_facts) {
  auto l = read_listed(p, with_facts);
  if (!l) return std::nullopt;
  SessionRecord r = record_from_head(std::move(l->head), p);
  if (!is_valid_session_id(r.id)) return std::nullopt;
  if (l->facts) seed_facts(r, std::move(*l->facts));
  return r;
}

std::optional<SessionRecord> load_own(const fs::path& path, const std::string& id) {
  Json j;
  {
    TextBuffer text;
    if (!read_whole(path, text)) return std::nullopt;
    j = parse_record_file(path, text);
  }  // the parsed tree replaces the text
  return record_of_tree(j, path, id);
}

std::optional<SessionRecord> record_of_tree(Json& j, const fs::path& path, const std::string& id) {
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  SessionRecord r;
  auto idv = j.find("id");
  r.id = (idv != j.end() && idv->is_string()) ? idv->get<std::string>() : id;
  if (!is_valid_session_id(r.id)) return std::nullopt;
  if (auto c = j.find("created"); c != j.end() && c->is_number()) r.created = c->get<double>();
  if (auto u = j.find("updated"); u != j.end() && u->is_number()) r.updated = u->get<double>();
  r.model = text_of(j, "model");
  r.provider = text_of(j, "provider");
  r.cwd = text_of(j, "cwd");
  r.branch = text_of(j, "branch");
  if (auto p = j.find("parent"); p != j.end() && p->is_string()) r.parent = p->get<std::string>();
  r.root = text_of(j, "root");
  r.title = text_of(j, "title");
  r.path = path;
  // The array is taken over whole: no second vector of the messages, and
  // the rest of the tree is freed without walking them again.
  std::vector<Json> messages;
  if (auto m = j.find("messages"); m != j.end() && m->is_array())
    messages = std::move(m->get_ref<Json::array_t&>());
  r.messages = std::move(messages);
  return r;
}

}  // namespace kestrove::engine::session::internal
