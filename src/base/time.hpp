#pragma once
// The program's renderings of time, as pure functions of an instant: they
// read no clock. The readings of the clock and the local time zone are in
// platform/clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// A date and time of day, with the offset of its zone from UTC.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  // Offset of this civil time from UTC in seconds (east positive).
  long utc_offset_secs = 0;
};

// The instant as civil time in UTC.
CivilTime utc_civil(std::int64_t unix_secs);

// UTC, RFC 3339, whole seconds, "Z": 2026-05-21T08:00:00Z. Texts of this form
// order by time when compared as text.
std::string iso_utc(std::int64_t unix_secs);

// A wall clock with a Pacific label picked by its offset:
// "2026-01-01 00:00:00 PST" (UTC-8), "... PDT" (UTC-7), else "... PT".
std::string format_timestamp_of(const CivilTime& time);

// With a numeric offset: 2026-01-01T09:30:00+01:00.
std::string iso8601_of(const CivilTime& time);

// "YYYY-MM-DD", one of `separators`, then "hh:mm:ss", read at `pos` and
// moved past: a real date, an hour up to 23, a minute up to 59 and a second
// up to 60 (a leap second; a caller that takes none checks for it). The
// offset is left at 0. Absent when the text there is not one.
std::optional<CivilTime> read_date_and_time(std::string_view text, std::size_t& pos, std::string_view separators);

// An RFC 3339 date and time ("2026-01-01T00:00:00Z", a numeric offset in
// place of "Z", an optional fraction) as whole seconds since the Unix epoch,
// the fraction dropped; absent when the text is not one.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// The age of `then` seen from `now`: "5s ago", "3m ago", ... "2y ago".
std::string relative_time(std::int64_t then, std::int64_t now);

}  // namespace kiv
