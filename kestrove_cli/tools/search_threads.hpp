#pragma once
// The helper threads that grep's search and the tree walk share: how they
// start and how they are stopped.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kestrove_cli/tools/search.hpp"

namespace kestrove::tools {

// Starts search_helper_count() helpers running fn; fewer than asked for
// still help when the system refuses more.
inline void start_helpers(std::vector<std::thread>& pool, const std::function<void()>& fn) {
  const unsigned n = search_helper_count();
  try {
    for (unsigned t = 0; t < n; ++t) pool.emplace_back(fn);
  } catch (const std::system_error&) {
  }
}

// Sets stop under mu, wakes the helpers waiting on cv and joins them.
inline void stop_and_join(std::mutex& mu, bool& stop, std::condition_variable& cv, std::vector<std::thread>& pool) {
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  cv.notify_all();
  for (auto& t : pool)
    if (t.joinable()) t.join();
}

}  // namespace kestrove::tools
