#pragma once
// The agent loop waits on the shared clock seam.
#include "common/clock.hpp"

namespace kestrove::engine {

using common::Clock;
using common::ManualClock;
using common::system_clock;
using common::SystemClock;

}  // namespace kestrove::engine
