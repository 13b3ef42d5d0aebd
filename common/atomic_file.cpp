#include "common/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/paths.hpp"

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

/// The mode of a file written at path: inside the state folder at most the
/// owner's bits (0600 when none is asked for).
std::optional<mode_t> effective_mode(const fs::path& path, std::optional<mode_t> mode) {
  if (!in_state_dir(path)) return mode;
  return mode ? (*mode & 0700) : 0600;
}

/// The writer's process id of a temporary sibling of target
/// (".<target>.<pid>.<n>.<8 hex>.tmp"); 0 for any other name.
pid_t temp_writer(const std::string& name, const std::string& target) {
  const std::string prefix = "." + target + ".";
  if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - 4, 4, ".tmp") != 0)
    return 0;
  const std::string rest = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  // pid "." counter "." hex
  const auto dot1 = rest.find('.');
  const auto dot2 = dot1 == std::string::npos ? dot1 : rest.find('.', dot1 + 1);
  if (dot1 == 0 || dot2 == std::string::npos || dot2 == dot1 + 1 || rest.size() - dot2 - 1 != 8 ||
      rest.find('.', dot2 + 1) != std::string::npos)
    return 0;
  auto all = [&](std::size_t from, std::size_t to, bool hex) {
    for (std::size_t i = from; i < to; ++i) {
      const char c = rest[i];
      if (!((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  };
  if (!all(0, dot1, false) || !all(dot1 + 1, dot2, false) || !all(dot2 + 1, rest.size(), true) ||
      dot1 > 9)
    return 0;
  return static_cast<pid_t>(std::stol(rest.substr(0, dot1)));
}

/// The writer of a temporary sibling of any target in its folder; 0 for a
/// name of another form.
pid_t any_temp_writer(const std::string& name) {
  if (name.size() < 2 || name[0] != '.' || !name.ends_with(".tmp")) return 0;
  // ".<target>.<pid>.<n>.<8 hex>.tmp": the target is what precedes the
  // last three dotted parts.
  std::size_t at = name.size() - 4;
  for (int part = 0; part < 3; ++part) {
    at = name.rfind('.', at - 1);
    if (at == std::string::npos || at == 0) return 0;
  }
  return temp_writer(name, name.substr(1, at - 1));
}

}  // namespace

namespace {

// Calls remove(name) for every entry of dir whose name starts with prefix
// (a temporary sibling's names all start with "."); returns how many it
// removed. Listed with readdir: the folder may hold thousands of sessions,
// and it is listed at every write of one of them.
template <class Remove>
int remove_matching(const fs::path& dir, std::string_view prefix, const Remove& remove) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    removed += remove(::dirfd(d), std::string(name));
  }
  ::closedir(d);
  return removed;
}

// Unlinks the temporary sibling name (of dir_fd's folder) when its writer
// is gone: one that still runs (or that we may not signal, so runs) keeps
// its file.
int remove_if_gone(int dir_fd, const std::string& name, pid_t writer) {
  if (writer <= 0) return 0;
  if (::kill(writer, 0) == 0 || errno != ESRCH) return 0;
  return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 1 : 0;
}

}  // namespace

int remove_stale_temps_in(const fs::path& dir) {
  return remove_matching(dir, ".", [](int dir_fd, const std::string& name) {
    return remove_if_gone(dir_fd, name, any_temp_writer(name));
  });
}

int remove_stale_temps(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string target = path.filename().string();
  return remove_matching(dir, "." + target + ".", [&](int dir_fd, const std::string& name) {
    return remove_if_gone(dir_fd, name, temp_writer(name, target));
  });
}

namespace {

// True the first time this process writes path whole.
bool first_write_here(const fs::path& path) {
  static std::mutex mu;
  static std::unordered_set<std::string> written;
  std::lock_guard lock(mu);
  return written.insert(path.string()).second;
}

// Copies length bytes of src from offset to the end of dst: by the kernel
// where it can, else through a buffer. False when they cannot all be read.
bool copy_range(int src, off_t offset, std::size_t length, int dst) {
  off64_t in = offset;
  bool kernel = true;
  std::vector<char> buf;
  while (length > 0) {
    ssize_t n = -1;
    if (kernel) {
      n = ::copy_file_range(src, &in, dst, nullptr, length, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel = false;
        continue;
      }
    } else {
      buf.resize(std::min<std::size_t>(length, std::size_t{1} << 20));
      n = ::pread(src, buf.data(), buf.size(), in);
      if (n > 0 && !write_all(dst, std::string_view(buf.data(), static_cast<std::size_t>(n)))) return false;
      if (n > 0) in += n;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool write_parts(int fd, std::span<const WritePart> parts) {
  for (const WritePart& part : parts)
    if (!(part.fd < 0 ? write_all(fd, part.text) : copy_range(part.fd, part.offset, part.length, fd))) return false;
  return true;
}

namespace {

bool replace_whole(const fs::path& path, std::span<const WritePart> parts,
                   std::optional<mode_t> mode, std::string* error, bool durable) {
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  make_dirs(dir);
  mode = effective_mode(path, mode);
  // Copies left by a writer killed mid-write may hold whole old records
  // (tokens among them); the next process to write the file clears them,
  // at its first write of it: a session's folder holds thousands of files
  // and is written at every turn.
  if (first_write_here(path)) remove_stale_temps(path);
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
  const bool written = write_parts(fd, parts);
  if (!written || (durable && ::fsync(fd) != 0)) {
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
  if (!durable) return true;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace

bool atomic_write(const fs::path& path, std::string_view data, std::optional<mode_t> mode,
                  std::string* error) {
  const WritePart part{data};
  return replace_whole(path, {&part, 1}, mode, error, true);
}

bool atomic_write_parts(const fs::path& path, std::span<const WritePart> parts, std::optional<mode_t> mode,
                        std::string* error) {
  return replace_whole(path, parts, mode, error, true);
}

bool replace_unsynced(const fs::path& path, std::string_view data, std::optional<mode_t> mode,
                      std::string* error) {
  const WritePart part{data};
  return replace_whole(path, {&part, 1}, mode, error, false);
}

bool append_line(const fs::path& path, std::string_view data, std::optional<mode_t> mode) {
  if (path.has_parent_path()) make_dirs(path.parent_path());
  const bool private_file = in_state_dir(path);
  mode = effective_mode(path, mode);
  // Without blocking: a FIFO in the file's place would hang the open until
  // a reader came along; anything but a regular file is refused.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK,
                  mode.value_or(0644));
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  if (private_file && ::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
    ::fchmod(fd, st.st_mode & 0700);
  bool ok = write_all(fd, data);
  ::close(fd);
  return ok;
}

}  // namespace kestrove::common
