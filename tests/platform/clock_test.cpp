#include "platform/clock.hpp"

#include <gmock/gmock.h>

#include "support/harness.hpp"

namespace kiv::platform {
namespace {

// Central European rules written out, so that no zone file is needed: the
// clocks go forward at 02:00 on the last Sunday of March and back at 03:00
// on the last Sunday of October.
constexpr const char* CET = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(LocalToUnixTest, AReadingMapsToTheOneInstantThatShowsIt) {
  kiv::testing::ScopedEnv tz("TZ", CET);
  struct Case {
    CivilTime reading;
    LocalInstant::Kind kind;
    std::int64_t unix_secs;
  };
  for (const Case& c : {
           Case{{2026, 7, 1, 12, 0, 0, 0}, LocalInstant::Kind::Unique, 1782900000},
           {{2026, 1, 15, 8, 30, 0, 0}, LocalInstant::Kind::Unique, 1768462200},
           {{2026, 3, 29, 1, 59, 59, 0}, LocalInstant::Kind::Unique, 1774745999},
           {{2026, 3, 29, 2, 0, 0, 0}, LocalInstant::Kind::Gap, 0},
           {{2026, 3, 29, 2, 59, 59, 0}, LocalInstant::Kind::Gap, 0},
           {{2026, 3, 29, 3, 0, 0, 0}, LocalInstant::Kind::Unique, 1774746000},
           {{2026, 10, 25, 1, 59, 59, 0}, LocalInstant::Kind::Unique, 1792886399},
           {{2026, 10, 25, 2, 0, 0, 0}, LocalInstant::Kind::Fold, 0},
           {{2026, 10, 25, 2, 59, 59, 0}, LocalInstant::Kind::Fold, 0},
           {{2026, 10, 25, 3, 0, 0, 0}, LocalInstant::Kind::Unique, 1792893600},
       }) {
    const LocalInstant got = local_to_unix(c.reading);
    EXPECT_EQ(got.kind, c.kind) << c.reading.month << "-" << c.reading.day << " " << c.reading.hour;
    if (c.kind == LocalInstant::Kind::Unique) {
      EXPECT_EQ(got.unix_secs, c.unix_secs);
    }
  }
}

TEST(LocalToUnixTest, UtcHasNoGapsOrFolds) {
  kiv::testing::ScopedEnv tz("TZ", "UTC0");
  const LocalInstant got = local_to_unix({1969, 12, 31, 23, 59, 59, 0});
  EXPECT_EQ(got.kind, LocalInstant::Kind::Unique);
  EXPECT_EQ(got.unix_secs, -1);
}

}  // namespace
}  // namespace kiv::platform
