#include "kestrove_cli/tools/file_io.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.hpp"
#include "kestrove_cli/engine/denied_files.hpp"
#include "kestrove_cli/engine/permissions.hpp"

namespace kestrove::tools {

namespace fs = std::filesystem;

FileKind file_kind(const std::string& path, std::string* reason) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileKind::missing;
    if (reason) *reason = std::strerror(errno);
    return FileKind::other;
  }
  if (S_ISREG(st.st_mode)) return FileKind::regular;
  if (S_ISDIR(st.st_mode)) return FileKind::directory;
  return FileKind::other;
}

bool read_bytes(const std::string& path, std::size_t limit, std::string& out, std::string& reason) {
  out.clear();
  // Non-blocking so that a FIFO without a writer cannot hang the agent.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    reason = std::strerror(EISDIR);
    return false;
  }
  // Judged by what was opened: a link put on the path since the call was
  // decided cannot lead to a covered file.
  if (engine::DeniedFiles* denied = engine::DeniedFiles::current(); denied && denied->keeps_out_open(fd)) {
    ::close(fd);
    reason = "a deny rule covers this file";
    return false;
  }
  // A regular file is read straight into the result, in as few reads as
  // the system gives; what lies beyond the size fstat gave (a file that
  // grows meanwhile) is read after it.
  std::size_t have = 0;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    const std::size_t want = limit ? std::min<std::size_t>(limit, static_cast<std::size_t>(st.st_size))
                                   : static_cast<std::size_t>(st.st_size);
    out.resize(want);
    while (have < want) {
      const ssize_t n = ::read(fd, out.data() + have, want - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) {
        reason = std::strerror(errno);
        ::close(fd);
        out.clear();
        return false;
      }
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    if (have < want) {
      ::close(fd);
      return true;
    }
  }
  char buf[65536];
  for (;;) {
    std::size_t want = sizeof buf;
    if (limit) {
      if (out.size() >= limit) break;
      want = std::min(want, limit - out.size());
    }
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      reason = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

std::string left_out_note(std::size_t n) {
  if (n == 0) return {};
  return "\n(" + std::to_string(n) + " left out by a deny rule)";
}

namespace {

/// Writes data as the whole content of the file a permission decision
/// judged (an absolute path that held no link then). Every folder on the
/// way is opened without following a link (missing ones are made) and the
/// file is replaced by a rename inside the folder so opened, so a link
/// swapped in anywhere after the decision fails the write instead of
/// moving it.
bool write_decided(const std::string& path, std::span<const common::WritePart> data, std::string& reason) {
  const auto changed = [&reason] {
    reason = "the path changed after the permission decision (a link now stands on it); nothing was written";
    return false;
  };
  if (path.empty() || path.front() != '/') return changed();
  std::vector<std::string> parts;
  for (const fs::path& part : fs::path(path).relative_path()) parts.push_back(part.string());
  if (parts.empty()) {
    reason = std::strerror(EISDIR);
    return false;
  }
  const std::string name = parts.back();
  parts.pop_back();
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    reason = std::strerror(errno);
    return false;
  }
  for (const std::string& part : parts) {
    int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && ::mkdirat(dir, part.c_str(), 0777) == 0)
      next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    ::close(dir);
    if (next < 0) {
      if (error == ELOOP || error == ENOTDIR) return changed();
      reason = std::strerror(error);
      return false;
    }
    dir = next;
  }
  std::optional<mode_t> mode;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      ::close(dir);
      return changed();
    }
    if (S_ISDIR(st.st_mode) || ::faccessat(dir, name.c_str(), W_OK, AT_EACCESS) != 0) {
      reason = std::strerror(S_ISDIR(st.st_mode) ? EISDIR : errno);
      ::close(dir);
      return false;
    }
    mode = st.st_mode & 07777;
  }
  static std::atomic<unsigned> counter{0};
  const std::string tmp = "." + name + ".kestrove-" + std::to_string(::getpid()) + "-" +
                          std::to_string(counter.fetch_add(1));
  const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          mode.value_or(0644));
  if (fd < 0) {
    reason = std::strerror(errno);
    ::close(dir);
    return false;
  }
  bool ok = (!mode || ::fchmod(fd, *mode) == 0) && common::write_parts(fd, data) && ::fsync(fd) == 0;
  if (!ok) reason = std::strerror(errno);
  ::close(fd);
  if (ok && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    reason = std::strerror(errno);
    ok = false;
  }
  if (!ok) ::unlinkat(dir, tmp.c_str(), 0);
  else ::fsync(dir);
  ::close(dir);
  return ok;
}

}  // namespace

bool write_bytes(const std::string& path, const std::string& data, std::string& reason) {
  const common::WritePart part{data};
  return write_bytes(path, std::span<const common::WritePart>(&part, 1), reason);
}

bool write_bytes(const std::string& path, std::span<const common::WritePart> parts, std::string& reason) {
  // Under a permission decision, the file it judged is the one written.
  if (const std::string& decided = engine::DecidedFile::current(); !decided.empty())
    return write_decided(decided, parts, reason);
  std::error_code ec;
  fs::path target = path;
  // Write through a link to the file it names, so the link stays a link.
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  std::optional<mode_t> mode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      reason = std::strerror(EISDIR);
      return false;
    }
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      reason = std::strerror(errno);
      return false;
    }
    mode = st.st_mode & 07777;
  }
  std::string error;
  if (!common::atomic_write_parts(target, parts, mode, &error)) {
    // The helper names its temporary file; keep only the system's reason.
    const std::size_t colon = error.rfind(": ");
    reason = colon == std::string::npos ? error : error.substr(colon + 2);
    return false;
  }
  return true;
}

}  // namespace kestrove::tools
