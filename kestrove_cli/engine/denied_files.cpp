#include "kestrove_cli/engine/denied_files.hpp"

#include <climits>
#include <system_error>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrove_cli/engine/permissions.hpp"

namespace kestrove::engine {

namespace fs = std::filesystem;

namespace {

thread_local DeniedFiles* current_scope = nullptr;

/// The folder a pattern's matches all lie under: the part before the
/// first wildcard, up to its last "/".
std::string fixed_folder(const std::string& pattern) {
  const std::size_t wild = pattern.find_first_of("*?[");
  if (wild == std::string::npos) return {};
  const std::size_t slash = pattern.rfind('/', wild);
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : pattern.substr(0, slash);
}

}  // namespace

DeniedFiles::DeniedFiles(std::vector<std::string> deny, std::string tool, fs::path cwd)
    : deny_(std::move(deny)), tool_(std::move(tool)), cwd_(std::move(cwd)), previous_(current_scope) {
  rules_ = denied_path_rules(deny_, tool_, cwd_);
  current_scope = this;
}

DeniedFiles::~DeniedFiles() { current_scope = previous_; }

DeniedFiles* DeniedFiles::current() { return current_scope; }

bool DeniedFiles::refuses(const nlohmann::ordered_json& input) {
  if (denies(deny_, tool_, input, cwd_)) return true;
  std::string path = ".";
  if (tool_ != "glob" && input.is_object()) {
    const auto it = input.find("path");
    if (it != input.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      path = it->get<std::string>();
  }
  return keeps_out(path);
}

bool DeniedFiles::covers(std::string_view real_path) const {
  for (const PathRule& rule : rules_)
    if (path_rule_covers(rule, real_path)) return true;
  return false;
}

std::string DeniedFiles::real_folder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = real_folders_.find(folder);
  if (it != real_folders_.end()) return it->second;
  // A listing meets the same few folders again and again.
  if (real_folders_.size() > 4096) real_folders_.clear();
  return real_folders_[folder] = reached_path(folder, cwd_);
}

bool DeniedFiles::keeps_out(const std::string& path) {
  if (rules_.empty() || path.empty()) return false;
  fs::path absolute(expand_home_forms(path));
  if (absolute.is_relative()) absolute = cwd_ / absolute;
  // Where the file lies: its folder resolved (once per folder), and the
  // file itself when it is a link.
  const std::string name = absolute.filename().string();
  std::string real;
  struct stat st {};
  bool known = false;  // st describes the file at real
  if (!name.empty() && name != "." && name != ".." && absolute.has_parent_path()) {
    real = real_folder(absolute.parent_path().string());
    real = real == "/" ? "/" + name : real + "/" + name;
    known = ::lstat(real.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
    if (!known) real = reached_path(real, cwd_);
  } else {
    real = reached_path(absolute.string(), cwd_);
  }
  if (covers(real)) return true;
  if (!known && ::stat(real.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && same_as_covered(st.st_dev, st.st_ino, st.st_nlink);
}

bool DeniedFiles::keeps_out_open(int fd) {
  if (rules_.empty()) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;  // nothing known of it: not shown
  // Where the file lies now, as the kernel resolved the open.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char where[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), where, sizeof where - 1);
  if (n > 0 && where[0] == '/' && covers(std::string_view(where, static_cast<std::size_t>(n)))) return true;
  return S_ISREG(st.st_mode) && same_as_covered(st.st_dev, st.st_ino, st.st_nlink);
}

bool DeniedFiles::same_as_covered(std::uint64_t dev, std::uint64_t ino, std::uint64_t links) {
  // A file with one name is judged by that name alone.
  if (links < 2) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (!searched_) find_covered();
  return incomplete_ || covered_.count({dev, ino}) > 0;
}

void DeniedFiles::find_covered() {
  searched_ = true;
  std::size_t seen = 0;
  const auto note = [this](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
      covered_.insert({st.st_dev, st.st_ino});
  };
  for (const PathRule& rule : rules_) {
    const std::string& pattern = rule.pattern;
    const std::string folder = fixed_folder(pattern);
    if (folder.empty()) {
      if (pattern.find_first_of("*?[") == std::string::npos) note(pattern);
      continue;
    }
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (++seen > MAX_DENIED_WALK) {
        incomplete_ = true;
        return;
      }
      const std::string p = it->path().string();
      if (path_pattern_matches(pattern, p)) note(p);
    }
  }
}

}  // namespace kestrove::engine
