#pragma once
// The resume cache of script workflows: the steps a run finished, kept so
// that a failed or interrupted run, started again, reuses them. The file is
// a series of lines, each a JSON object {"<step index>": {"h": <input
// digest>, "report": <report text>}}. A step is one line appended as it
// finishes, so a run of N steps writes each report once, and a run killed
// at any moment leaves every step whose line was written. Reading merges the
// lines in order (a later line for an index wins) and passes over a line
// that does not parse, such as one torn by a crash; a file holding the
// whole map as one object reads the same way.
#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

namespace kestrove::agents {

/// The longest line of a cache file that is read; a longer one is passed
/// over like a torn one.
inline constexpr std::size_t MAX_RESUME_LINE = 256u << 20;

/// The steps a cache file holds: index text -> {h, report}. Values that are
/// not objects are dropped; a missing or unreadable file, or anything but a
/// regular file, reads as empty. Thread-safe.
std::unordered_map<std::string, nlohmann::ordered_json> read_resume_cache(const std::filesystem::path& path);

/// The cache file of one run. The file is started anew by the first step
/// that ran in this run: written whole through a unique sibling (owner-only)
/// and renamed over the old one, holding every step the run finished so far,
/// those taken from the old file included; from then on each step is
/// appended as one line by one write. Steps taken from the cache before
/// that are held until then, so the old file stays whole meanwhile. Errors
/// only lose the resume ability: the file is left as it was before the
/// failed write. Not synced: the cache is an aid to a re-run, and the
/// system keeps what was written when the program is killed. Owned by one
/// thread.
class ResumeCacheWriter {
 public:
  explicit ResumeCacheWriter(std::filesystem::path path);
  ~ResumeCacheWriter();
  ResumeCacheWriter(const ResumeCacheWriter&) = delete;
  ResumeCacheWriter& operator=(const ResumeCacheWriter&) = delete;

  /// A step of this run finished; ran: it ran here rather than being taken
  /// from the cache.
  void add(int index, const std::string& digest, const std::string& report, bool ran);
  /// Deletes the file (the run succeeded); nothing is written after.
  void remove();

 private:
  bool start();
  void append(const std::string& line);

  std::filesystem::path path_;
  int fd_ = -1;
  std::size_t size_ = 0;  // of the file, as written here
  bool started_ = false;
  bool failed_ = false;
  std::string held_;  // lines of the steps taken from the cache before the start
};

}  // namespace kestrove::agents
