#pragma once
// Resumable downloads into a partial file, file digests, and the lock that
// keeps two downloads of one file (two threads or two processes) from
// appending to the same partial file at once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "kestrove_cli/engine/local_models.hpp"

namespace kestrove::offline {

using engine::ProgressCb;

/// Size of one piece of a download or of a digest's read.
inline constexpr std::uint64_t PIECE_SIZE = 1048576;

/// How a download talks to the network.
struct DownloadOptions {
  /// Limit for the connection, and for each silence while the body streams.
  std::chrono::milliseconds timeout{60000};
  std::uint64_t piece = PIECE_SIZE;
};

/// Fetches url into part, resuming from what part already holds: a partial
/// file larger than total is discarded (with a total of 0, any leftover); one
/// of exactly total bytes (not 0) is taken as complete without a request.
/// Sends `Range` when resuming and starts over when the server answers 200
/// instead of a part. Bytes reach part as they arrive; progress gets (bytes
/// done, total) after every whole piece, for bytes short of a piece once
/// they have waited 0.6 s, and for all that arrived when
/// the transfer ends, however it ends. Redirects are followed with both headers. Throws
/// common::HttpStatusError for an error status and common::NetworkError for
/// a network failure; what arrived stays in part. A stop of the caller's
/// thread work (engine::ThreadCancelScope) ends the transfer within a tenth
/// of a second, however slow or silent the server, with a NetworkError of
/// kind cancelled. Blocks the caller's thread; callers hold a PartLock on
/// part.
void download_resumable(const std::string& url, const std::filesystem::path& part,
                        std::uint64_t total, const ProgressCb& progress,
                        const DownloadOptions& options = {});

/// SHA-256 of a file as 64 lower-case hexadecimal digits, read a piece at a
/// time; progress (when given) gets (bytes hashed, file size) after each
/// piece. Throws std::runtime_error when the file cannot be read or the
/// thread's work is asked to stop.
std::string sha256_file(const std::filesystem::path& path, const ProgressCb& progress = {});

/// An exclusive lock on "<part>.lock" (flock), held for the object's life;
/// the lock file is removed when it is let go. Waits while another thread
/// or process holds it, unless the thread's work is asked to stop. Throws
/// std::runtime_error when the lock file cannot be created, or on that stop.
class PartLock {
 public:
  explicit PartLock(const std::filesystem::path& part);
  ~PartLock();
  PartLock(const PartLock&) = delete;
  PartLock& operator=(const PartLock&) = delete;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace kestrove::offline
