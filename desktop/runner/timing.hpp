#pragma once
// The runner's fixed waits, which the tests shorten by one scale factor.
#include <chrono>

namespace kestrove::desktop::runner {

/// How long an approval is waited for.
inline constexpr std::chrono::milliseconds APPROVAL_LIMIT{600'000};
/// Pause between the heartbeats of a waiting approval.
inline constexpr std::chrono::milliseconds HEARTBEAT_EVERY{5'000};

/// d times the scale in force (1 unless a test set another). Any thread.
std::chrono::milliseconds scaled(std::chrono::milliseconds d);
/// Tests only: every wait above lasts scale times as long.
void set_time_scale_for_tests(double scale);

}  // namespace kestrove::desktop::runner
