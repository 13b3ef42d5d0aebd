#include "kestrove_cli/tui/worker_table.hpp"

#include <array>
#include <string>

namespace kestrove::tui {

namespace {
constexpr std::array<std::string_view, 5> RUN_WORKERS = {"agent", "bash", "research", "workflow", "local-setup"};
}

bool is_run_worker(std::string_view name) {
  for (auto n : RUN_WORKERS)
    if (n == name) return true;
  return false;
}

termkit::WorkerOptions worker_options(std::string_view name) {
  termkit::WorkerOptions o;
  if (is_run_worker(name)) {
    o.group = std::string(RUN_GROUP);
    o.exclusive = true;
  } else {
    // Each background worker in a group of its own: nothing cancels it as
    // a side effect.
    o.group = "bg:" + std::string(name);
    o.exclusive = false;
  }
  return o;
}

bool ends_a_run(std::string_view name) {
  return name == "agent" || name == "bash" || name == "research" || name == "workflow";
}

}  // namespace kestrove::tui
