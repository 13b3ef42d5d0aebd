#include "common/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrove::common {
namespace fs = std::filesystem;

namespace {

std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[64];
  std::snprintf(buf, sizeof buf, ".%d.%u.%08llx.tmp", static_cast<int>(getpid()),
                counter.fetch_add(1), static_cast<unsigned long long>(rng() & 0xffffffffULL));
  return buf;
}

bool write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void set_error(std::string* error, const std::string& what) {
  if (error) *error = what + ": " + std::strerror(errno);
}

}  // namespace

bool atomic_write(const fs::path& path, std::string_view data, std::optional<mode_t> mode,
                  std::string* error) {
  std::error_code ec;
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::create_directories(dir, ec);
  fs::path tmp = dir / ("." + path.filename().string() + unique_suffix());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0644));
  if (fd < 0) {
    set_error(error, "cannot create " + tmp.string());
    return false;
  }
  // open() applies the umask; the requested bits must hold exactly.
  if (mode && ::fchmod(fd, *mode) != 0) {
    set_error(error, "cannot set mode of " + tmp.string());
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  if (!write_all(fd, data) || ::fsync(fd) != 0) {
    set_error(error, "cannot write " + tmp.string());
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    set_error(error, "cannot replace " + path.string());
    ::unlink(tmp.c_str());
    return false;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool append_line(const fs::path& path, std::string_view data, std::optional<mode_t> mode) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode.value_or(0644));
  if (fd < 0) return false;
  bool ok = write_all(fd, data);
  ::close(fd);
  return ok;
}

}  // namespace kestrove::common
