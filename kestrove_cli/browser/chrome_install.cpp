#include "kestrove_cli/browser/chrome_install.hpp"

#include <unistd.h>

#include <array>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/json_forms.hpp"
#include "common/paths.hpp"
#include "kestrove_cli/browser/chrome_bridge.hpp"

namespace kestrove::browser {

namespace fs = std::filesystem;

Json native_host_manifest(const std::string& host_path, const std::string& extension_id) {
  Json m = Json::object();
  m["name"] = std::string(HOST_NAME);
  m["description"] = "Kestrove CLI \u2014 Chrome control bridge";
  m["path"] = host_path;
  m["type"] = "stdio";
  m["allowed_origins"] = Json::array({"chrome-extension://" + extension_id + "/"});
  return m;
}

std::vector<fs::path> manifest_paths_for(std::string_view platform, const fs::path& home) {
  static constexpr std::array<const char*, 6> MACOS = {
      "Google/Chrome", "Google/Chrome Beta", "Microsoft Edge", "BraveSoftware/Brave-Browser",
      "Arc/User Data", "Chromium"};
  static constexpr std::array<const char*, 5> LINUX = {
      "google-chrome", "google-chrome-beta", "microsoft-edge", "BraveSoftware/Brave-Browser",
      "chromium"};
  const std::string file = std::string(HOST_NAME) + ".json";
  std::vector<fs::path> out;
  if (platform == "macos") {
    for (const char* b : MACOS)
      out.push_back(home / "Library/Application Support" / b / "NativeMessagingHosts" / file);
  } else if (platform == "linux") {
    for (const char* b : LINUX) out.push_back(home / ".config" / b / "NativeMessagingHosts" / file);
  }
  return out;
}

namespace {

constexpr std::string_view this_platform() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "other";
#endif
}

}  // namespace

std::vector<fs::path> manifest_paths() {
  return manifest_paths_for(this_platform(), common::home_dir());
}

bool extension_installed() {
  std::error_code ec;
  for (const auto& p : manifest_paths())
    if (fs::exists(p, ec)) return true;
  return false;
}

bool is_extension_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (c < 'a' || c > 'p') return false;
  return true;
}

std::string host_launcher() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return self.string();
  return fs::absolute("kestrove", ec).string();
}

std::vector<fs::path> install_native_host(const std::string& extension_id,
                                          const std::string& host_path) {
  const std::string path = host_path.empty() ? host_launcher() : host_path;
  const std::string text = common::dump_indent2(native_host_manifest(path, extension_id));
  std::vector<fs::path> written;
  for (const fs::path& target : manifest_paths()) {
    std::error_code ec;
    // The browser's own folder says it is installed here.
    if (!fs::is_directory(target.parent_path().parent_path(), ec)) continue;
    fs::create_directories(target.parent_path(), ec);
    if (ec) continue;
    if (common::atomic_write(target, text, 0644)) written.push_back(target);
  }
  return written;
}

fs::path extension_dir() {
  // Found from the program's own file only, never from where it was built:
  // <prefix>/bin/kestrove, or the desktop program's copy in
  // <prefix>/lib/kestrove-desktop/, both with <prefix>/share/kestrove. (A
  // build tree stages the folder the same way beside its programs.)
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return {};
  const fs::path prefix = self.parent_path().parent_path();
  const fs::path relative = fs::path("share") / "kestrove" / "chrome-extension";
  for (const fs::path& dir : {prefix / relative, prefix.parent_path() / relative}) {
    if (fs::is_directory(dir, ec)) return dir;
  }
  return prefix / relative;
}

}  // namespace kestrove::browser
