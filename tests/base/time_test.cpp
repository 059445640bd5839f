/*
 * Checks the time helpers: the fixed UTC clock string and iso_utc, reading a date and time from a
 * position in text along with parse_rfc3339, which reads through it, the relative_time labels and
 * their limits at the int64 extremes, and the local timestamp formats. The local formats depend on
 * the process time zone, so a probe prints them, and the last test runs that probe in child
 * processes of this binary, one per TZ value, and compares what each child writes.
 */
#include "base/time.hpp"

#include <gmock/gmock.h>
#include <limits>

#include "platform/clock.hpp"
#include "platform/spawn.hpp"
#include "support/harness.hpp"
#include "support/probes.hpp"

namespace kiv {
namespace {

// Twenty is the fixed width 4+1+2+1+2+1+2+1+2+1+2+1 of YYYY-MM-DDTHH:MM:SSZ, so no fraction of a
// second and no numeric offset may appear.
TEST(TimeTest, NowIsoUtcIsTwentyCharactersEndingInZ) {
  std::string t = platform::now_iso_utc();
  EXPECT_EQ(t.size(), 20u);
  EXPECT_EQ(t.back(), 'Z');
  EXPECT_EQ(t.find('.'), std::string::npos);
  EXPECT_EQ(t.find('+'), std::string::npos);
  EXPECT_THAT(t, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  EXPECT_EQ(iso_utc(1713600000), "2024-04-20T08:00:00Z");
}

TEST(TimeTest, ReadDateAndTimeTakesARealReadingAndMovesPastIt) {
  std::size_t pos = 0;
  // pos stops at 19, just past the seconds, so the offset is left unread and not applied, as the
  // +00:00 from iso8601_of shows; "T " lets either a T or a blank separate the date from the time.
  auto t = read_date_and_time("2024-02-29 23:59:60+01:00", pos, "T ");
  ASSERT_TRUE(t);
  EXPECT_EQ(pos, 19u);
  EXPECT_EQ(iso8601_of(*t), "2024-02-29T23:59:60+00:00");
  // Each fails one rule: 2023 has no Feb 29, month 13, hour 24, minute 60, second 61, a separator
  // outside the set, no seconds, a two-digit year.
  for (std::string_view bad : {"2023-02-29T00:00:00", "2024-13-01T00:00:00", "2024-01-01T24:00:00",
                               "2024-01-01T00:60:00", "2024-01-01T00:00:61", "2024-01-01x00:00:00",
                               "2024-01-01T00:00", "24-01-01T00:00:00"}) {
    pos = 0;
    EXPECT_FALSE(read_date_and_time(bad, pos, "T")) << bad;
  }
  // RFC 3339 reads through it: a blank or a lower-case t between the two, a leap second.
  EXPECT_EQ(parse_rfc3339("1970-01-01t00:01:00Z"), 60);
  // An offset of +00:01 puts this clock one minute ahead of UTC, so its midnight is 60 seconds
  // before the epoch.
  EXPECT_EQ(parse_rfc3339("1970-01-01 00:00:00+00:01"), -60);
  EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:60Z"), 59);
}

TEST(TimeTest, RelativeTimeTable) {
  struct Row {
    std::int64_t now;
    const char* text;
  };
  const Row rows[] = {
      {30, "30s ago"},      {59, "59s ago"},      {60, "1m ago"},        {300, "5m ago"},
      {3599, "59m ago"},    {3600, "1h ago"},     {10800, "3h ago"},     {86399, "23h ago"},
      {86400, "1d ago"},    {172800, "2d ago"},   {604799, "6d ago"},    {604800, "1w ago"},
      {1209600, "2w ago"},  {2591999, "4w ago"},  {2592000, "1mo ago"},  {5184000, "2mo ago"},
      {31535999, "12mo ago"}, {31536000, "1y ago"}, {63072000, "2y ago"},
  };
  // Each label is the floor of the gap in its unit: 2591999 s is 4.28 weeks, so "4w", and 31535999
  // s is 12.16 thirty-day months, so "12mo".
  for (const Row& row : rows) EXPECT_EQ(relative_time(0, row.now), row.text) << row.now;
  // A zero gap and a start later than now both read as "0s ago".
  EXPECT_EQ(relative_time(1000, 1000), "0s ago");
  EXPECT_EQ(relative_time(2000, 1000), "0s ago");
}

TEST(TimeTest, RelativeTimeSaturatesAtTheExtremes) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  // min to max overflows a 64-bit difference; the expected text is the int64 maximum in whole
  // 365-day years, so the gap is held at that maximum.
  EXPECT_EQ(relative_time(lo, hi), std::to_string(hi / 31536000) + "y ago");
  EXPECT_EQ(relative_time(hi, lo), "0s ago");
}

KIV_TEST_PROBE("format-timestamp") {
  std::printf("%s|%s\n", platform::format_timestamp_at(1767225600).c_str(),
              platform::local_iso8601_at(1767225600).c_str());
  return 0;
}

TEST(TimeTest, FormatTimestampLabelFollowsTheLocalOffset) {
  struct Row {
    const char* tz;
    const char* expected;
  };
  // 1767225600 is 2026-01-01T00:00:00Z.
  const Row rows[] = {
      {"PST8PDT", "2025-12-31 16:00:00 PST|2025-12-31T16:00:00-08:00"},
      {"MST7", "2025-12-31 17:00:00 PDT|2025-12-31T17:00:00-07:00"},
      {"UTC0", "2026-01-01 00:00:00 PT|2026-01-01T00:00:00+00:00"},
      {"CET-1", "2026-01-01 01:00:00 PT|2026-01-01T01:00:00+01:00"},
      {"IST-5:30", "2026-01-01 05:30:00 PT|2026-01-01T05:30:00+05:30"},
  };
  for (const Row& row : rows) {
    // Runs this binary again on the probe with TZ set for the child, so each zone reaches only
    // that child; its whole output line, newline included, is compared.
    auto run = spawn_capture_no_inherit(testing::self_executable(),
                                        testing::probe_args("format-timestamp"),
                                        {{"TZ", row.tz}});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->stdout_bytes, std::string(row.expected) + "\n") << row.tz;
  }
}

}  // namespace
}  // namespace kiv
