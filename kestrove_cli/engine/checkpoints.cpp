#include "kestrove_cli/engine/checkpoints.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.hpp"
#include "common/paths.hpp"

namespace kestrove::engine {

namespace fs = std::filesystem;

namespace {

// Reads a regular file whole; false with the system's reason on failure.
bool read_whole(const fs::path& path, std::string& out, std::string& reason) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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

// The file a write or removal through path reaches: the target of a
// symbolic link (the file tools write through links), else path itself.
fs::path through_link(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) return path;
  return target.is_absolute() ? target : path.parent_path() / target;
}

// Appends the rest of src to dst at offset: the kernel copies (or shares)
// the bytes where it can, else they pass through a small buffer. The number
// of bytes appended, or -1 with errno set.
long long append_copy(int src, int dst, std::size_t offset) {
  long long total = 0;
  off64_t out = static_cast<off64_t>(offset);
  for (;;) {
    const ssize_t n = ::copy_file_range(src, nullptr, dst, &out, std::size_t{1} << 30, 0);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n == 0) return total;
    if (errno == EINTR) continue;
    if (total == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
    return -1;
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return total;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(dst, buf + done, static_cast<std::size_t>(n - done), out);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return -1;
      done += w;
      out += w;
      total += w;
    }
  }
}

// Reads length bytes at offset of fd.
bool read_at(int fd, std::size_t offset, std::size_t length, std::string& out, std::string& reason) {
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reason = n < 0 ? std::strerror(errno) : "the recorded bytes are gone";
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

CheckpointStore::~CheckpointStore() {
  if (store_fd_ >= 0) ::close(store_fd_);
}

bool CheckpointStore::open_store() {
  if (store_tried_) return store_fd_ >= 0;
  store_tried_ = true;
  const fs::path dir = common::state_dir() / "checkpoints";
  try {
    common::make_dirs(dir);
  } catch (...) {
    return false;
  }
  store_fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (store_fd_ < 0) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = (dir / "store.XXXXXX").string();
    store_fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (store_fd_ >= 0) ::unlink(name.c_str());
  }
  return store_fd_ >= 0;
}

Checkpoint::File CheckpointStore::record(const fs::path& path) {
  Checkpoint::File file;
  file.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      file.state = Checkpoint::State::absent;
    } else {
      file.state = Checkpoint::State::unknown;
      file.reason = std::strerror(errno);
    }
    return file;
  }
  file.mode = st.st_mode & 07777;
  if (!S_ISREG(st.st_mode)) {
    file.state = Checkpoint::State::unknown;
    file.reason = "not a regular file";
    return file;
  }
  if (open_store()) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      file.state = Checkpoint::State::unknown;
      file.reason = std::strerror(errno);
      return file;
    }
    const long long n = append_copy(fd, store_fd_, store_end_);
    const int copy_errno = errno;
    ::close(fd);
    if (n >= 0) {
      file.state = Checkpoint::State::content;
      file.stored = true;
      file.offset = store_end_;
      file.length = static_cast<std::size_t>(n);
      store_end_ += file.length;
      return file;
    }
    // What was partly copied is overwritten by the next record.
    file.state = Checkpoint::State::unknown;
    file.reason = std::strerror(copy_errno);
    return file;
  }
  if (read_whole(path, file.content, file.reason)) {
    file.state = Checkpoint::State::content;
  } else {
    file.state = Checkpoint::State::unknown;
    file.content.clear();
  }
  return file;
}

namespace {

// The system's reason at the end of an atomic_write error text.
std::string short_reason(const std::string& error) {
  auto pos = error.rfind(": ");
  return pos == std::string::npos ? error : error.substr(pos + 2);
}

std::string put_back(const Checkpoint::File& file) {
  const std::string name = file.path.filename().string();
  switch (file.state) {
    case Checkpoint::State::absent: {
      fs::path target = through_link(file.path);
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return "failed " + name + ": " + std::strerror(EISDIR);
      if (::unlink(target.c_str()) != 0 && errno != ENOENT)
        return "failed " + name + ": " + std::strerror(errno);
      return "removed " + name;
    }
    case Checkpoint::State::content: {
      fs::path target = through_link(file.path);
      std::optional<mode_t> mode = file.mode;
      struct stat st {};
      if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
      std::string error;
      if (!common::atomic_write(target, file.content, mode, &error))
        return "failed " + name + ": " + short_reason(error);
      return "restored " + name;
    }
    case Checkpoint::State::unknown:
      break;
  }
  // What was there could not be recorded: deleting or overwriting it now
  // could destroy the user's file.
  return "failed " + name + ": its content before the change could not be read (" + file.reason +
         ")";
}

}  // namespace

void CheckpointStore::snapshot(const std::vector<fs::path>& paths, const std::string& label) {
  Checkpoint cp;
  cp.label = label;
  // One writer of the store's file at a time; undo cuts it back.
  std::lock_guard lock(mu_);
  cp.stored_from = store_end_;
  for (const auto& path : paths) {
    bool seen = false;
    for (const auto& f : cp.files) seen = seen || f.path == path;
    if (!seen) cp.files.push_back(record(path));
  }
  stack_.push_back(std::move(cp));
}

std::optional<std::string> CheckpointStore::undo() {
  Checkpoint cp;
  {
    std::lock_guard lock(mu_);
    if (stack_.empty()) return std::nullopt;
    cp = std::move(stack_.back());
    stack_.pop_back();
    // The newest checkpoint's bytes are the end of the store's file: read
    // them back, then give the space back.
    for (auto& file : cp.files) {
      if (!file.stored) continue;
      file.stored = false;
      if (!read_at(store_fd_, file.offset, file.length, file.content, file.reason)) {
        file.state = Checkpoint::State::unknown;
        file.content.clear();
      }
    }
    if (store_fd_ >= 0 && cp.stored_from < store_end_) {
      if (::ftruncate(store_fd_, static_cast<off_t>(cp.stored_from)) == 0) store_end_ = cp.stored_from;
    }
  }
  std::string notes;
  for (const auto& file : cp.files) {
    if (!notes.empty()) notes += ", ";
    notes += put_back(file);
  }
  return "Undid: " + cp.label + " — " + notes;
}

std::size_t CheckpointStore::size() const {
  std::lock_guard lock(mu_);
  return stack_.size();
}

}  // namespace kestrove::engine
