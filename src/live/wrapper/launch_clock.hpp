#pragma once
// The wrapper keeps the start of its `claude` session as a monotonic
// instant (a clock set back or forward must not bring the daily refresh
// nearer or push it away); a handoff carries it to the successor as Unix
// seconds. These convert between the two.

#include <chrono>
#include <cstdint>

namespace kiv::wrapper {

using Instant = std::chrono::steady_clock::time_point;

// Now in Unix seconds, less the whole seconds that have passed since the
// instant (an instant still to come counts as now).
std::int64_t instant_to_epoch(Instant instant);

// Now, moved back by the age of the epoch in whole seconds; now itself for
// an epoch that is now or still to come, and for an age the monotonic clock
// cannot go back by.
Instant epoch_to_instant(std::int64_t epoch);

}  // namespace kiv::wrapper
