#include "kestrove_cli/console/prompt_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/json_forms.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kestrove::console {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

/// The most of the file's end that is read: the newest prompts, however
/// long the history (or a sparse file put in its place) grows.
constexpr std::size_t MAX_HISTORY_READ = 8 << 20;

/// Opens the history for reading: without blocking (a FIFO in its place
/// must not hang the prompt) and only when it is a regular file. Returns
/// its size through size.
bool open_history(const std::filesystem::path& path, Fd& f, off_t& size) {
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (f.fd < 0) return false;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = st.st_size;
  return true;
}

/// The bytes [from, end) of the file; false when they cannot all be read.
bool read_range(const Fd& f, off_t from, off_t end, std::string& out) {
  out.assign(static_cast<std::size_t>(end - from), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(f.fd, out.data() + done, out.size() - done, from + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The newest entry of the file, read backwards in windows that double
// until one holds it, so that a long history costs no more than its last
// lines and the whole search stays linear. "" when there is none within
// MAX_HISTORY_READ.
std::string newest_entry(const std::filesystem::path& path) {
  Fd f;
  off_t end = 0;
  if (!open_history(path, f, end) || end <= 0) return "";
  std::string tail;
  for (off_t window = 8192;; window *= 2) {
    window = std::min<off_t>(window, static_cast<off_t>(MAX_HISTORY_READ));
    const off_t from = end > window ? end - window : 0;
    if (!read_range(f, from, end, tail)) return "";
    // Whole lines from the back: each begins after a line break, or at the
    // start of the file.
    std::size_t stop = tail.size();
    while (stop > 0) {
      const std::size_t cut = tail.rfind('\n', stop - 1);
      if (cut == std::string::npos && from > 0) break;  // it began before the window
      const std::size_t start = cut == std::string::npos ? 0 : cut + 1;
      if (start < stop) {
        const std::string entry = history_entry_of_line(tail.substr(start, stop - start));
        if (!entry.empty()) return entry;
      }
      if (cut == std::string::npos) break;
      stop = cut;
    }
    if (from == 0 || window >= static_cast<off_t>(MAX_HISTORY_READ)) return "";
  }
}

}  // namespace

std::filesystem::path history_file() { return common::state_dir() / "prompt_history"; }

std::string history_entry_of_line(const std::string& raw) {
  const std::string line = common::trim(raw);
  if (line.empty()) return "";
  common::Json j;
  if (!common::try_parse(line, j)) return line;
  if (j.is_string()) return j.get<std::string>();
  return "";
}

std::vector<std::string> load_history(std::size_t limit) {
  std::vector<std::string> entries;
  try {
    // The end of the file only: a line cut at the window's start is no entry.
    Fd f;
    off_t end = 0;
    if (!open_history(history_file(), f, end)) return {};
    const off_t from = end > static_cast<off_t>(MAX_HISTORY_READ) ? end - static_cast<off_t>(MAX_HISTORY_READ) : 0;
    std::string text;
    if (!read_range(f, from, end, text)) return {};
    if (from > 0) {
      const std::size_t first_break = text.find('\n');
      text.erase(0, first_break == std::string::npos ? text.size() : first_break + 1);
    }
    if (!common::is_valid_utf8(text)) return {};
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      std::string entry = history_entry_of_line(text.substr(pos, nl - pos));
      if (!entry.empty()) entries.push_back(std::move(entry));
      pos = nl + 1;
    }
    if (entries.size() > limit) entries.erase(entries.begin(), entries.end() - limit);
  } catch (...) {
    return {};
  }
  return entries;
}

void append_history(const std::string& prompt) {
  try {
    const std::string p = common::trim(common::lossy_utf8(prompt));
    if (p.empty()) return;
    const std::filesystem::path file = history_file();
    if (newest_entry(file) == p) return;
    common::append_line(file, common::dump_compact(common::Json(p)) + "\n");
  } catch (...) {
  }
}

}  // namespace kestrove::console
