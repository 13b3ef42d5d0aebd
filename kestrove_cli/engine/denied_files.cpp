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
  active_ = !denied_path_patterns(deny_, tool_, cwd_).empty();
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

bool DeniedFiles::keeps_out(const std::string& path) {
  if (!active_ || path.empty()) return false;
  if (path_rule_denies(deny_, tool_, path, cwd_)) return true;
  fs::path absolute(expand_home_forms(path));
  if (absolute.is_relative()) absolute = cwd_ / absolute;
  struct stat st {};
  if (::stat(absolute.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return same_as_covered(st.st_dev, st.st_ino, st.st_nlink);
}

bool DeniedFiles::keeps_out_open(int fd) {
  if (!active_) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;  // nothing known of it: not shown
  // Where the file lies now, as the kernel resolved the open.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char where[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), where, sizeof where - 1);
  if (n > 0 && where[0] == '/' && path_rule_denies(deny_, tool_, std::string(where, static_cast<std::size_t>(n)), cwd_))
    return true;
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
  for (const std::string& pattern : denied_path_patterns(deny_, tool_, cwd_)) {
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
