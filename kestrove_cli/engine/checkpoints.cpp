#include "kestrove_cli/engine/checkpoints.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.hpp"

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

Checkpoint::File record(const fs::path& path) {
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
  if (read_whole(path, file.content, file.reason)) {
    file.state = Checkpoint::State::content;
  } else {
    file.state = Checkpoint::State::unknown;
    file.content.clear();
  }
  return file;
}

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
  for (const auto& path : paths) {
    bool seen = false;
    for (const auto& f : cp.files) seen = seen || f.path == path;
    if (!seen) cp.files.push_back(record(path));
  }
  std::lock_guard lock(mu_);
  stack_.push_back(std::move(cp));
}

std::optional<std::string> CheckpointStore::undo() {
  Checkpoint cp;
  {
    std::lock_guard lock(mu_);
    if (stack_.empty()) return std::nullopt;
    cp = std::move(stack_.back());
    stack_.pop_back();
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
