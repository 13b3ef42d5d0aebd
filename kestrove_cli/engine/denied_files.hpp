#pragma once
// The files that deny rules keep from a read-only tool. Such a tool runs
// without a question, but a deny rule of its own kind, or a `Read` rule,
// refuses the file it would read and leaves out of a listing or a search
// every file it covers.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kestrove_cli/engine/permissions.hpp"

namespace kestrove::engine {

/// Most entries read to find the files that wildcard deny rules cover on
/// disk; past it, every file with more than one name counts as covered.
inline constexpr std::size_t MAX_DENIED_WALK = 100000;

/// For the read tool call running on this thread (one of READ_TOOLS),
/// which files the deny rules keep from it. A file is kept out when a rule
/// the tool shares by path matches it, spelt any way (path_rule_denies:
/// ".", "..", links, home forms), or when it is the very file (device and
/// inode) that such a rule matches where it lies: a hard link gives the
/// file a second name no rule names. Set for the scope of one call, as
/// DecidedFile is; current() is null outside any. The methods may be called
/// from several threads at once.
class DeniedFiles {
 public:
  DeniedFiles(std::vector<std::string> deny, std::string tool, std::filesystem::path cwd);
  ~DeniedFiles();
  DeniedFiles(const DeniedFiles&) = delete;
  DeniedFiles& operator=(const DeniedFiles&) = delete;
  /// The scope of this thread's call, or nullptr.
  static DeniedFiles* current();

  /// Whether the call is refused whole: the deny rules refuse it (denies)
  /// or the file or folder it reads is kept out.
  bool refuses(const nlohmann::ordered_json& input);
  /// Whether the file at path (absolute, or from cwd; a home form is
  /// expanded) is kept out: judged where it lies, every link on the way
  /// resolved (a folder's resolution is kept for its next file).
  bool keeps_out(const std::string& path);
  /// Whether the file open as fd is kept out, judged by where the kernel
  /// says it lies and by its device and inode: a link swapped in after the
  /// path was judged cannot lead to a covered file.
  bool keeps_out_open(int fd);

 private:
  bool covers(std::string_view real_path) const;
  std::string real_folder(const std::string& folder);
  bool same_as_covered(std::uint64_t dev, std::uint64_t ino, std::uint64_t links);
  void find_covered();

  std::vector<std::string> deny_;
  std::string tool_;
  std::filesystem::path cwd_;
  std::vector<PathRule> rules_;  // the rules the tool shares by path; none: nothing is kept out
  DeniedFiles* previous_ = nullptr;

  std::mutex mu_;  // guards what follows
  std::map<std::string, std::string> real_folders_;  // folder as listed -> with links resolved
  bool searched_ = false;
  bool incomplete_ = false;  // the walk stopped at MAX_DENIED_WALK
  std::set<std::pair<std::uint64_t, std::uint64_t>> covered_;  // device, inode
};

}  // namespace kestrove::engine
