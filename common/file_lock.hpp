#pragma once
// An exclusive lock shared by threads and processes: a process-local mutex
// plus flock(2) on a lock file. State files are replaced by renames, so the
// lock lives on a separate file beside them.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace kestrove::common {

/// The lock could not be had in time (another process holds it) or its
/// file could not be opened. The message names the lock file.
class LockUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FileLock {
 public:
  /// Takes mu, then waits up to wait for the lock on path (created 0600
  /// with its folder), blocked in the kernel's queue of waiters rather than
  /// polling, so a busy writer cannot starve the others. Throws
  /// LockUnavailable, with mu released, when the lock cannot be had in
  /// time: the caller's update then fails instead of writing unlocked.
  FileLock(std::mutex& mu, const std::filesystem::path& path, std::chrono::milliseconds wait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::unique_lock<std::mutex> guard_;
  int fd_ = -1;
};

}  // namespace kestrove::common
