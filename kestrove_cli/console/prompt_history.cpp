#include "kestrove_cli/console/prompt_history.hpp"

#include <fcntl.h>
#include <unistd.h>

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

// The newest entry of the file, read backwards block by block so that a
// long history costs no more than its last lines. "" when there is none.
std::string newest_entry(const std::filesystem::path& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return "";
  off_t end = ::lseek(f.fd, 0, SEEK_END);
  if (end <= 0) return "";
  constexpr off_t BLOCK = 8192;
  std::string tail;  // the bytes from some offset to the end of the file
  off_t start = end;
  while (start > 0) {
    const off_t from = start > BLOCK ? start - BLOCK : 0;
    std::string block(static_cast<std::size_t>(start - from), '\0');
    if (::pread(f.fd, block.data(), block.size(), from) != static_cast<ssize_t>(block.size()))
      return "";
    tail.insert(0, block);
    start = from;
    // Take whole lines from the back while one starts inside what was read.
    for (;;) {
      const std::size_t cut = tail.find_last_of('\n', tail.size() - 1);
      const bool whole = cut != std::string::npos || start == 0;
      if (!whole) break;
      const std::size_t line_start = cut == std::string::npos ? 0 : cut + 1;
      const std::string entry = history_entry_of_line(tail.substr(line_start));
      if (!entry.empty()) return entry;
      if (cut == std::string::npos) return "";
      tail.resize(cut);
      if (tail.empty()) break;
    }
  }
  return "";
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
    std::string text;
    if (!common::read_file(history_file(), text)) return {};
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
