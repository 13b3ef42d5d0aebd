#pragma once
// Work that must not hold up the link's event thread (an approval wait, a
// child process) runs as a task of its own.
#include <functional>

namespace kestrove::desktop::runner {

/// Runs fn on a new detached thread. fn must own (share) everything it uses.
void spawn_task(std::function<void()> fn);

}  // namespace kestrove::desktop::runner
