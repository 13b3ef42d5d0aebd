#include <unistd.h>

#include <system_error>

#include "desktop/framework/app.hpp"

#ifndef KESTROVE_DESKTOP_RESOURCE_DIR
#error "the build sets the resource folder relative to the program's folder"
#endif

namespace kestrove::desktop::framework {

std::filesystem::path default_resource_dir() {
  std::error_code ec;
  // The program's own file, wherever it was started from: a folder named on
  // PATH or in the current folder must not decide what it runs.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return (exe.parent_path() / KESTROVE_DESKTOP_RESOURCE_DIR).lexically_normal();
}

}  // namespace kestrove::desktop::framework
