#include "common/file_lock.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/paths.hpp"

namespace kestrove::common {

namespace {

/// A blocking flock(2) on a thread of its own, so that the caller can stop
/// waiting at a deadline. A wait given up on leaves the thread blocked until
/// the lock comes free; it then closes the file, which lets the lock go.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  int fd = -1;
  bool done = false;
  bool locked = false;
  bool abandoned = false;
  int error = 0;
};

std::string seconds_text(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

FileLock::FileLock(std::mutex& mu, const std::filesystem::path& path,
                   std::chrono::milliseconds wait)
    : guard_(mu) {
  if (path.has_parent_path()) make_dirs(path.parent_path());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    throw LockUnavailable("cannot open the lock file " + path.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    fd_ = fd;
    return;
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->fd = fd;
  std::thread([waiter] {
    int rc;
    do {
      rc = ::flock(waiter->fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    const int error = rc == 0 ? 0 : errno;
    std::lock_guard lock(waiter->mu);
    if (waiter->abandoned) {
      ::close(waiter->fd);
      return;
    }
    waiter->done = true;
    waiter->locked = rc == 0;
    waiter->error = error;
    waiter->cv.notify_all();
  }).detach();
  std::unique_lock lock(waiter->mu);
  if (!waiter->cv.wait_for(lock, wait, [&] { return waiter->done; })) {
    waiter->abandoned = true;
    throw LockUnavailable("could not lock " + path.string() + " within " + seconds_text(wait) +
                          ": another process holds it");
  }
  if (!waiter->locked) {
    ::close(fd);
    throw LockUnavailable("cannot lock " + path.string() + ": " + std::strerror(waiter->error));
  }
  fd_ = fd;
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace kestrove::common
