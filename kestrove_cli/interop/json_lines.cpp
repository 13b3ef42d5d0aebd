#include "kestrove_cli/interop/json_lines.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "common/outside_json.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "kestrove_cli/engine/interop.hpp"

namespace kestrove::interop {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::atomic<std::uint64_t> g_bytes_read{0};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool within_json_depth(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    char c = *p;
    if (c == '"') {
      // Skip the string; a backslash escapes the next byte.
      ++p;
      while (p < end && *p != '"') p += (*p == '\\') ? 2 : 1;
      ++p;
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    ++p;
  }
  return true;
}

std::optional<Json> parse_object_line(std::string_view line) {
  std::string_view t = trim_ws(line);
  if (t.empty() || t.front() != '{') return std::nullopt;
  if (!within_json_depth(t)) return std::nullopt;
  // Other programs write these files: a string cut inside a surrogate pair
  // reads as U+FFFD rather than costing the whole line.
  Json j;
  const bool parsed = common::is_valid_utf8(t) ? common::parse_outside_json(t, j)
                                               : common::parse_outside_json(common::lossy_utf8(t), j);
  if (!parsed || !j.is_object()) return std::nullopt;
  return j;
}

// ---- LineReader ------------------------------------------------------------------

LineReader::LineReader(const fs::path& path, std::uint64_t max_bytes) : budget_(max_bytes) {
  // Without blocking: a FIFO in a session file's place would hang the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::fill() {
  if (eof_ || failed_ || fd_ < 0) return false;
  // Keep the unread tail, then read one chunk after it.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t old = buf_.size();
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, budget_));
  if (want == 0) {
    eof_ = true;
    return false;
  }
  buf_.resize(old + want);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + old, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed_ = true;
      buf_.resize(old);
      return false;
    }
    buf_.resize(old + static_cast<std::size_t>(n));
    budget_ -= static_cast<std::uint64_t>(n);
    count_bytes_read(static_cast<std::uint64_t>(n));
    if (n == 0) eof_ = true;
    return n > 0;
  }
}

bool LineReader::next(std::string& line, bool* too_long) {
  if (too_long) *too_long = false;
  if (fd_ < 0) return false;
  bool skipping = false;  // inside a line that is too long to keep
  std::size_t scan_from = pos_;
  for (;;) {
    const char* base = buf_.data();
    const void* nl = scan_from < buf_.size()
                         ? std::memchr(base + scan_from, '\n', buf_.size() - scan_from)
                         : nullptr;
    if (nl) {
      std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
      if (skipping) {
        line.clear();
        if (too_long) *too_long = true;
      } else {
        line.assign(base + pos_, at - pos_);
      }
      pos_ = at + 1;
      return true;
    }
    if (skipping || buf_.size() - pos_ > MAX_LINE_BYTES) {
      // Drop what is held of the long line and read on to its end.
      skipping = true;
      buf_.clear();
      pos_ = 0;
    }
    const std::size_t held = buf_.size() - pos_;
    if (!fill()) {
      if (failed_) return false;
      // A line the read bound cut is no line.
      if (budget_ == 0) return false;
      // End of file: the rest, when there is any, is the last line.
      if (skipping) {
        line.clear();
        if (too_long) *too_long = true;
        return true;
      }
      if (pos_ >= buf_.size()) return false;
      line.assign(buf_.data() + pos_, buf_.size() - pos_);
      pos_ = buf_.size();
      return true;
    }
    scan_from = held;  // fill() moved the unread bytes to the front
  }
}

// ---- small forms ------------------------------------------------------------------

std::uint64_t session_bytes_read() { return g_bytes_read.load(std::memory_order_relaxed); }

void count_bytes_read(std::uint64_t n) { g_bytes_read.fetch_add(n, std::memory_order_relaxed); }

std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return common::dump_compact(value);
}

std::string string_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return (it != object.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

bool true_at(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool is_falsy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>() == 0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return value.empty() || (value.is_string() && value.get_ref<const std::string&>().empty());
  }
  return false;
}

bool compat_enabled() { return engine::interop_enabled(); }

fs::path projects_root() { return common::home_dir() / ".claude" / "projects"; }

std::string peer_project_dir(const std::string& folder) {
  std::string s = common::resolve_path(folder).string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      out += keep ? static_cast<char>(c) : '-';
      ++pos;
      continue;
    }
    std::size_t before = pos;
    char32_t cp = common::decode_cp(s, pos);
    if (cp == U'\uFFFD' && pos == before + 1) {
      out += '-';  // an invalid byte
    } else {
      out += cp > 0xFFFF ? "--" : "-";
    }
  }
  return out;
}

}  // namespace kestrove::interop
