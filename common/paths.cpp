#include "common/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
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

bool in_state_dir(const fs::path& path) {
  const fs::path root = state_dir().lexically_normal();
  const fs::path p = path.lexically_normal();
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    // A trailing separator of the root is an empty last component.
    if (r->empty() && std::next(r) == root.end()) break;
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

namespace {

// One folder of the state tree: created 0700, or made 0700 when it exists
// with group or other bits and belongs to this user.
void private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    ::chmod(dir.c_str(), 0700);  // the umask may have taken owner bits too
    return;
  }
  struct stat st {};
  if (errno != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::chmod(dir.c_str(), 0700);
}

}  // namespace

void make_dirs(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty()) return;
  if (!in_state_dir(dir)) {
    fs::create_directories(dir, ec);
    return;
  }
  const fs::path root = state_dir().lexically_normal();
  fs::create_directories(root.parent_path(), ec);
  fs::path current = root;
  private_dir(current);
  for (const fs::path& part : dir.lexically_normal().lexically_relative(root)) {
    if (part.empty() || part == ".") continue;
    current /= part;
    private_dir(current);
  }
}

fs::path resolve_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(expand_user(path)), ec);
  if (ec) p = fs::path(expand_user(path));
  fs::path r = fs::weakly_canonical(p, ec);
  if (ec) return p.lexically_normal();
  return r;
}

std::string canonical_folder(const std::string& folder) {
  if (folder.empty()) return folder;
  try {
    std::string s = folder;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    std::string out = resolve_path(s).string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  } catch (...) {
    return folder;
  }
}

bool read_file(const fs::path& path, std::string& out, std::string* error) {
  return read_file_capped(path, out, std::string().max_size(), error);
}

namespace {

// read_file_capped, or with head_only the first max_bytes of a longer file.
bool read_regular(const fs::path& path, std::string& out, std::size_t max_bytes, std::string* error,
                  bool head_only) {
  // Plain read(2): a folder opens fine as a stream and then reads as empty,
  // which must count as a failure, not as an empty file. Opened without
  // blocking: a FIFO put in a file's place would hang the open (and the
  // read) until some writer came along.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (error) *error = path.string() + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = path.string() + " is not a regular file";
    ::close(fd);
    return false;
  }
  auto too_large = [&] {
    if (error) *error = path.string() + " is larger than " + std::to_string(max_bytes) + " bytes";
    ::close(fd);
    return false;
  };
  if (!head_only && static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
  std::string data;
  char buf[65536];
  for (;;) {
    const std::size_t room = max_bytes - data.size();
    if (head_only && room == 0) break;
    ssize_t n = ::read(fd, buf, head_only ? std::min(room, sizeof buf) : sizeof buf);
    if (n > 0) {
      // The file may have grown since it was measured.
      if (static_cast<std::size_t>(n) > room) return too_large();
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      if (error) *error = path.string() + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  out = std::move(data);
  return true;
}

}  // namespace

bool read_file_capped(const fs::path& path, std::string& out, std::size_t max_bytes,
                      std::string* error) {
  return read_regular(path, out, max_bytes, error, false);
}

bool read_file_head(const fs::path& path, std::string& out, std::size_t max_bytes, std::string* error) {
  return read_regular(path, out, max_bytes, error, true);
}

void tighten_state_dir() {
  const fs::path dir = state_dir();
  const fs::path marker = dir / ".private-v1";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec)) || fs::exists(fs::symlink_status(marker, ec)))
    return;
  const uid_t self = ::geteuid();
  auto tighten = [self](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != self) return;
    if ((st.st_mode & 077) == 0) return;
    ::chmod(path.c_str(), (st.st_mode & 0700) | (S_ISDIR(st.st_mode) ? 0700 : 0));
  };
  tighten(dir);
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec))
    tighten(it->path());
  // Written 0600 through the state folder's rule; its presence ends the
  // pass for good.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace kestrove::common
