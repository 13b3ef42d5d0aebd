#pragma once
// An exclusive lock shared by threads and processes: a process-local mutex
// plus flock(2) on a lock file. State files are replaced by renames, so the
// lock lives on a separate file beside them.
#include <chrono>
#include <filesystem>
#include <mutex>

namespace kestrove::common {

class FileLock {
 public:
  /// Takes mu, then the lock on path (created 0600 with its folder). When the
  /// file lock cannot be had within wait, goes on without it: a hung process
  /// must not stop every other one for ever.
  FileLock(std::mutex& mu, const std::filesystem::path& path, std::chrono::milliseconds wait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  /// Whether the file lock (not only the mutex) is held.
  bool held() const { return fd_ >= 0; }

 private:
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

}  // namespace kestrove::common
