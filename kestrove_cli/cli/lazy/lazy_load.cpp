#include "kestrove_cli/cli/lazy/lazy_load.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace kestrove::cli {

void* lazy_symbol(const char* library, const char* name) {
  static std::mutex mu;
  static std::map<std::string, void*> handles;
  std::lock_guard lock(mu);
  void*& handle = handles[library];
  if (!handle) {
    handle = ::dlopen(library, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      throw MissingDependency(why ? why : std::string(library) + ": cannot be opened");
    }
  }
  ::dlerror();
  void* symbol = ::dlsym(handle, name);
  if (!symbol) {
    const char* why = ::dlerror();
    throw MissingDependency(why ? why : std::string(library) + ": no " + name);
  }
  return symbol;
}

}  // namespace kestrove::cli
