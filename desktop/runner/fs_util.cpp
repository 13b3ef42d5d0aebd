#include "desktop/runner/fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/paths.hpp"

namespace kestrove::desktop::runner {

namespace fs = std::filesystem;

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::optional<std::string> read_whole(const fs::path& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = os_error_text(errno);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = os_error_text(errno);
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes all of bytes to fd and closes it; the error's text, if any.
static std::optional<std::string> write_and_close(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return os_error_text(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return os_error_text(errno);
  return std::nullopt;
}

std::optional<std::string> write_whole(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error_text(errno);
  return write_and_close(fd, bytes);
}

std::optional<std::string> make_folders(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return std::nullopt;
}

namespace {

bool starts_with_path(const fs::path& p, const fs::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (bi->empty()) continue;  // the trailing "" of "/a/b/"
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

// The folder real_dir opened from real_root one component at a time, never
// through a link; missing folders made when create. A descriptor, or -errno.
int open_dir_beneath(const fs::path& real_root, const fs::path& real_dir, bool create) {
  if (!starts_with_path(real_dir, real_root)) return -EXDEV;
  int fd = ::open(real_root.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  for (const auto& part : real_dir.lexically_relative(real_root)) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      ::close(fd);
      return -EXDEV;
    }
    int next = ::openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
        const int err = errno;
        ::close(fd);
        return -err;
      }
      next = ::openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    const int err = errno;
    ::close(fd);
    if (next < 0) return -err;
    fd = next;
  }
  return fd;
}

}  // namespace

std::optional<fs::path> real_path_inside(const fs::path& real_root, const fs::path& target) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(target, ec);
  if (ec || !starts_with_path(real, real_root)) return std::nullopt;
  return real;
}

std::optional<std::string> write_beneath(const fs::path& real_root, const fs::path& real_target,
                                         std::string_view bytes, bool make_parents) {
  if (real_target.lexically_relative(real_root).empty() || real_target == real_root) return os_error_text(EISDIR);
  const int dir = open_dir_beneath(real_root, real_target.parent_path(), make_parents);
  if (dir < 0) return os_error_text(-dir);
  const int fd = ::openat(dir, real_target.filename().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0666);
  const int open_err = errno;
  ::close(dir);
  if (fd < 0) return os_error_text(open_err);
  return write_and_close(fd, bytes);
}

std::optional<std::string> make_folders_beneath(const fs::path& real_root, const fs::path& real_dir) {
  const int dir = open_dir_beneath(real_root, real_dir, true);
  if (dir < 0) return os_error_text(-dir);
  ::close(dir);
  return std::nullopt;
}

namespace {
bool has_git_component(const fs::path& p) {
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.size() == 4 && s[0] == '.' && (s[1] | 0x20) == 'g' && (s[2] | 0x20) == 'i' && (s[3] | 0x20) == 't')
      return true;
  }
  return false;
}
}  // namespace

bool inside_git_folder(const fs::path& path) {
  if (has_git_component(path)) return true;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  return !ec && has_git_component(real);
}

bool looks_binary(std::string_view bytes) {
  return bytes.substr(0, 8000).find('\0') != std::string_view::npos;
}

}  // namespace kestrove::desktop::runner
