/*
 * Converts between a monotonic instant and Unix seconds by measuring the age against now on each
 * clock, in whole seconds.
 */
#include "live/wrapper/launch_clock.hpp"

#include <algorithm>
#include <limits>

#include "platform/clock.hpp"

namespace kiv::wrapper {

std::int64_t instant_to_epoch(Instant instant) {
  using Ticks = std::chrono::steady_clock::duration;
  Ticks::rep passed = 0;
  // On overflow, an instant with a negative count counts as the largest age, any other as age
  // zero.
  if (__builtin_sub_overflow(std::chrono::steady_clock::now().time_since_epoch().count(),
                             instant.time_since_epoch().count(), &passed))
    passed = instant.time_since_epoch().count() < 0 ? std::numeric_limits<Ticks::rep>::max() : 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Ticks(std::max<Ticks::rep>(passed, 0))).count();
  return platform::unix_now() - secs;
}

Instant epoch_to_instant(std::int64_t epoch) {
  const auto now = std::chrono::steady_clock::now();
  std::int64_t age = 0;
  if (__builtin_sub_overflow(platform::unix_now(), epoch, &age) || age <= 0) return now;
  using Ticks = std::chrono::steady_clock::duration;
  const Ticks::rep per_second = std::chrono::duration_cast<Ticks>(std::chrono::seconds(1)).count();
  Ticks::rep age_ticks = 0, back = 0;
  // For example, a 10-second age with nanosecond ticks steps back 10,000,000,000 ticks; an
  // overflow gives now.
  if (__builtin_mul_overflow(age, per_second, &age_ticks) ||
      __builtin_sub_overflow(now.time_since_epoch().count(), age_ticks, &back))
    return now;
  return Instant(Ticks(back));
}

}  // namespace kiv::wrapper
