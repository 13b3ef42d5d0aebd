#include "common/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

namespace kestrove::common {
namespace fs = std::filesystem;

fs::path home_dir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return fs::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/");
}

std::string expand_user(const std::string& path) {
  if (path == "~") return home_dir().string();
  if (path.rfind("~/", 0) == 0) return (home_dir() / path.substr(2)).string();
  return path;
}

fs::path state_dir() { return home_dir() / ".kestrove"; }

fs::path resolve_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(expand_user(path)), ec);
  if (ec) p = fs::path(expand_user(path));
  fs::path r = fs::weakly_canonical(p, ec);
  if (ec) return p.lexically_normal();
  return r;
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

}  // namespace kestrove::common
