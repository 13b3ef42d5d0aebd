#include "desktop/runner/fs_util.hpp"

#include <fcntl.h>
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

std::optional<std::string> write_whole(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error_text(errno);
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

std::optional<std::string> make_folders(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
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
