/*
 * Checks the conversion between Unix epoch seconds and steady_clock instants in both directions,
 * measured against the current time within about a second and a half. Epochs in the future, and
 * epochs too far back for the monotonic clock, both come out as now.
 */
#include "live/wrapper/launch_clock.hpp"

#include <gmock/gmock.h>

#include <limits>

#include "platform/clock.hpp"

namespace kiv::wrapper {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// How far the instant lies from now, in seconds (positive: in the past).
double age_of(Instant instant) {
  return std::chrono::duration<double>(steady_clock::now() - instant).count();
}

TEST(LaunchClockTest, EpochToInstant) {
  const std::int64_t now = platform::unix_now();
  struct Case {
    std::int64_t epoch;
    double age;
  };
  // An epoch 5000 seconds ahead, or one far in the future, maps to now (age 0); 90000 seconds ago
  // maps to an age of 90000.
  const std::vector<Case> cases = {
      {now, 0},
      {now + 5000, 0},
      {9999999999, 0},
      {now - 90000, 90000},
      {now - 3600, 3600},
      // Further back than the monotonic clock reaches, or than an age fits.
      {std::numeric_limits<std::int64_t>::min(), 0},
      {now - std::numeric_limits<std::int64_t>::max() / 2, 0},
  };
  for (const Case& c : cases) EXPECT_NEAR(age_of(epoch_to_instant(c.epoch)), c.age, 1.5) << c.epoch;
}

TEST(LaunchClockTest, InstantToEpochAndBack) {
  const std::int64_t now = platform::unix_now();
  EXPECT_NEAR(static_cast<double>(instant_to_epoch(steady_clock::now())), static_cast<double>(now), 1.5);
  EXPECT_NEAR(static_cast<double>(instant_to_epoch(steady_clock::now() - seconds(90000))),
              static_cast<double>(now - 90000), 1.5);
  // An instant 500 seconds in the future converts to the current epoch, not a later one.
  EXPECT_NEAR(static_cast<double>(instant_to_epoch(steady_clock::now() + seconds(500))), static_cast<double>(now), 1.5);
  EXPECT_NEAR(age_of(epoch_to_instant(instant_to_epoch(steady_clock::now()))), 0, 2);
  EXPECT_NEAR(age_of(epoch_to_instant(instant_to_epoch(steady_clock::now() - seconds(86401)))), 86401, 2);
  // Even the earliest instant converts to a value above the lowest int64.
  EXPECT_GT(instant_to_epoch(Instant::min()), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace kiv::wrapper
