#include "desktop/runner/timing.hpp"

#include <atomic>

namespace kestrove::desktop::runner {

namespace {
std::atomic<double> time_scale{1.0};
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(d.count()) * time_scale.load()));
}

void set_time_scale_for_tests(double scale) { time_scale.store(scale); }

}  // namespace kestrove::desktop::runner
