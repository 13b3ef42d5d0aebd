#include "kestrove_cli/engine/session.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ctime>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/json_compact.hpp"
#include "common/json_depth.hpp"
#include "common/json_forms.hpp"
#include "common/outside_json.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/regex.hpp"
#include "common/text_buffer.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/git_facts.hpp"
#include "kestrove_cli/engine/interop.hpp"
#include "kestrove_cli/engine/session_internal.hpp"

namespace kestrove::engine::session {
namespace fs = std::filesystem;
using common::TextBuffer;
using namespace internal;

namespace {

// Enough for every key before the conversation in all but freak records.
constexpr std::size_t kHeadBytes = 16 * 1024;
// What is kept of git's answer for the branch name.
constexpr std::size_t kMaxBranchBytes = 4096;
constexpr char kHex[] = "0123456789abcdef";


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

// The keys a listing row takes from the head of a record file.
struct Head {
  std::optional<std::string> id;
  std::optional<double> created;
  std::optional<double> updated;
  std::string model, provider, cwd, branch, root, title;
  std::optional<std::string> parent;
  bool saw_root = false;
};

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

// Where each message of a record's conversation lies in its text, and the
// conversation's array itself. None unless the text is an object whose
// "messages" key, given once, holds an array, with nothing after the
// closing brace: anything else is left to the full load.
struct MessageSpans {
  std::size_t array_begin = 0, array_end = 0;  // "[" to "]" inclusive
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // [begin, end)
};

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

std::int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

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

// The record of one file, or none when it is not a readable record.
std::optional<SessionRecord> listed_record(const fs::path& p, bool with_facts) {
  auto l = read_listed(p, with_facts);
  if (!l) return std::nullopt;
  SessionRecord r = record_from_head(std::move(l->head), p);
  if (!is_valid_session_id(r.id)) return std::nullopt;
  if (l->facts) seed_facts(r, std::move(*l->facts));
  return r;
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

std::optional<SessionRecord> record_of_tree(Json& j, const fs::path& path, const std::string& id);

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

namespace internal {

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
