#include "kestrove_cli/agents/workflow_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_forms.hpp"
#include "common/outside_json.hpp"
#include "common/paths.hpp"

namespace kestrove::agents {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// What one read takes of a cache file.
constexpr std::size_t kReadChunk = 1u << 20;

void merge_line(std::string_view line, std::unordered_map<std::string, Json>& out) {
  Json parsed;
  if (!common::parse_outside_json(line, parsed) || !parsed.is_object()) return;
  for (auto& [key, value] : parsed.items())
    if (value.is_object()) out[key] = std::move(value);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string line_of(int index, const std::string& digest, const std::string& report) {
  Json line = Json::object();
  line[std::to_string(index)] = {{"h", digest}, {"report", report}};
  return common::dump_compact(line) + "\n";
}

}  // namespace

std::unordered_map<std::string, Json> read_resume_cache(const fs::path& path) {
  std::unordered_map<std::string, Json> out;
  // Without blocking: a FIFO in the file's place must not hang a run.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  // Line by line, so that the text is never held whole beside the entries.
  std::string buf;
  std::size_t scanned = 0;  // no line end in buf before this
  bool skipping = false;    // in a line over the limit
  for (;;) {
    const std::size_t had = buf.size();
    buf.resize(had + kReadChunk);
    const ssize_t n = ::read(fd, buf.data() + had, kReadChunk);
    if (n < 0 && errno == EINTR) {
      buf.resize(had);
      continue;
    }
    buf.resize(had + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n <= 0) break;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = buf.find('\n', scanned);
      if (end == std::string::npos) {
        scanned = buf.size();
        break;
      }
      if (!skipping) merge_line(std::string_view(buf).substr(start, end - start), out);
      skipping = false;
      start = scanned = end + 1;
    }
    buf.erase(0, start);
    scanned -= start;
    if (buf.size() > MAX_RESUME_LINE) {
      skipping = true;
      buf.clear();
      scanned = 0;
    }
  }
  ::close(fd);
  // The last line without its line end: the whole map of the older form, or
  // a line cut short (which does not parse).
  if (!skipping && !buf.empty()) merge_line(buf, out);
  return out;
}

ResumeCacheWriter::ResumeCacheWriter(fs::path path) : path_(std::move(path)) {}

ResumeCacheWriter::~ResumeCacheWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void ResumeCacheWriter::add(int index, const std::string& digest, const std::string& report, bool ran) {
  if (failed_) return;
  std::string line = line_of(index, digest, report);
  if (started_) {
    append(line);
    return;
  }
  held_ += line;
  if (ran) start();
}

bool ResumeCacheWriter::start() {
  started_ = true;
  const std::string text = std::exchange(held_, std::string());
  std::error_code ec;
  common::make_dirs(path_.parent_path());
  fs::path temp = path_;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
  // The reports are the user's conversations: owner-only whatever the
  // umask, like every other file of the state folder.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    failed_ = true;
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, text);
  if (ok) {
    fs::rename(temp, path_, ec);
    ok = !ec;
  }
  if (!ok) {
    ::close(fd);
    fs::remove(temp, ec);
    failed_ = true;
    return false;
  }
  fd_ = fd;
  size_ = text.size();
  return true;
}

void ResumeCacheWriter::append(const std::string& line) {
  if (fd_ < 0) return;
  if (write_all(fd_, line)) {
    size_ += line.size();
    return;
  }
  // A line cut short (a full disk) is taken back, so that no later line
  // follows a torn one; and nothing more is written.
  (void)!::ftruncate(fd_, static_cast<off_t>(size_));
  ::close(fd_);
  fd_ = -1;
  failed_ = true;
}

void ResumeCacheWriter::remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  failed_ = true;
  std::error_code ec;
  fs::remove(path_, ec);
}

}  // namespace kestrove::agents
