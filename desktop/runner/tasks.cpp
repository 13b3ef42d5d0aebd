#include "desktop/runner/tasks.hpp"

#include <thread>

namespace kestrove::desktop::runner {

void spawn_task(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      // A task answers its own failures; nothing may end the program here.
    }
  }).detach();
}

}  // namespace kestrove::desktop::runner
