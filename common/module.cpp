#include "common/module.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <system_error>

namespace kestrove::common {
namespace fs = std::filesystem;
namespace {

std::mutex mu;

std::map<std::string, void*>& handles() {
  static std::map<std::string, void*> m;
  return m;
}

// Opens path once for the process; a module is never closed (its code may
// still run on a thread of its own). Called with mu held.
void* open_locked(const std::string& path) {
  void*& h = handles()[path];
  if (h) return h;
  // RTLD_LOCAL: the module's libraries stay out of the program's namespace.
  h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    throw ModuleError(why ? why : path + ": cannot be opened");
  }
  return h;
}

void* symbol_of(void* handle, const std::string& where, const char* symbol) {
  ::dlerror();
  void* s = ::dlsym(handle, symbol);
  if (!s) {
    const char* why = ::dlerror();
    throw ModuleError(why ? why : where + ": no " + symbol);
  }
  return s;
}

}  // namespace

std::vector<fs::path> module_candidates_for(const fs::path& exe, const std::string& name) {
  const fs::path bindir = exe.parent_path();
  const std::string file = name + ".so";
  return {bindir.parent_path() / "lib" / "kestrove" / file, bindir.parent_path() / "kestrove" / file,
          bindir / file};
}

std::vector<fs::path> module_candidates(const std::string& name) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return module_candidates_for(exe, name);
}

void* module_symbol(const std::string& name, const char* symbol) {
  std::lock_guard lock(mu);
  const auto candidates = module_candidates(name);
  std::string tried;
  for (const fs::path& p : candidates) {
    std::error_code ec;
    if (!fs::exists(p, ec)) {
      tried += (tried.empty() ? "" : ", ") + p.string();
      continue;
    }
    return symbol_of(open_locked(p.string()), p.string(), symbol);
  }
  throw ModuleError("the " + name + " module is not installed (looked for " + tried + ")");
}

void* module_file_symbol(const fs::path& path, const char* symbol) {
  std::lock_guard lock(mu);
  return symbol_of(open_locked(path.string()), path.string(), symbol);
}

}  // namespace kestrove::common
