#include "common/best_effort.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <string>

namespace kestrove::common {

void note_ignored(std::string_view what) noexcept {
  static const bool debug = [] {
    const char* v = std::getenv("KESTROVE_DEBUG");
    return v && *v;
  }();
  if (!debug) return;
  try {
    static std::mutex mu;
    static std::set<std::string, std::less<>> seen;
    {
      std::lock_guard lock(mu);
      if (!seen.emplace(what).second) return;
    }
    std::string why = "unknown failure";
    try {
      throw;
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    const std::string line = "kestrove: " + std::string(what) + " failed and was skipped: " + why + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
  }
}

}  // namespace kestrove::common
