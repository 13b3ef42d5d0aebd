#include "common/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace kestrove::common {
namespace fs = std::filesystem;

fs::path home_dir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return fs::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/");
}

std::string expand_user(const std::string& path) {
  if (path == "~") return home_dir().string();
  if (path.rfind("~/", 0) == 0) return (home_dir() / path.substr(2)).string();
  return path;
}

fs::path state_dir() { return home_dir() / ".kestrove"; }

fs::path resolve_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(expand_user(path)), ec);
  if (ec) p = fs::path(expand_user(path));
  fs::path r = fs::weakly_canonical(p, ec);
  if (ec) return p.lexically_normal();
  return r;
}

bool read_file(const fs::path& path, std::string& out) {
  // Plain read(2): a folder opens fine as a stream and then reads as empty,
  // which must count as a failure, not as an empty file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  out = std::move(data);
  return true;
}

}  // namespace kestrove::common
