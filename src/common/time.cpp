/*
 * Reads the system clock as Unix seconds and formats instants as UTC ISO-8601, local ISO-8601 with
 * an offset, a local timestamp with a Pacific label, or a coarse "ago" age. Each now_* helper
 * reads the clock once and passes the result to its *_at counterpart, which takes explicit
 * seconds.
 */
#include "common/time.hpp"

#include <chrono>
#include <fmt/format.h>
#include <limits>

#include "common/output.hpp"
#include "platform/clock.hpp"

namespace kiv {

std::int64_t unix_now_checked() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch ends the program through die instead of producing negative Unix
  // seconds.
  if (since.count() < 0) die("System clock before UNIX epoch");
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::string iso_utc(std::int64_t unix_secs) {
  auto t = platform::utc_time(unix_secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

std::string now_iso_utc() { return iso_utc(unix_now_checked()); }

std::string format_timestamp_at(std::int64_t unix_secs) {
  auto t = platform::local_time(unix_secs);
  // The label depends only on the local offset: -28800 seconds (-8 h) gives "PST", -25200 (-7 h)
  // gives "PDT", and any other offset gives "PT".
  const char* label = t.utc_offset_secs == -28800 ? "PST"
                      : t.utc_offset_secs == -25200 ? "PDT"
                                                    : "PT";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second, label);
}

std::string format_timestamp() { return format_timestamp_at(unix_now_checked()); }

std::string local_iso8601_at(std::int64_t unix_secs) {
  auto t = platform::local_time(unix_secs);
  long off = t.utc_offset_secs;
  // The offset is split into a sign and hours:minutes. For example, -25200 gives "-07:00" and
  // 19800 gives "+05:30"; seconds left over below a minute are dropped.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", t.year, t.month, t.day,
                     t.hour, t.minute, t.second, sign, off / 3600, (off % 3600) / 60);
}

std::string now_local_iso8601() { return local_iso8601_at(unix_now_checked()); }

std::string relative_time(std::int64_t then, std::int64_t now) {
  std::int64_t delta = 0;
  // If now - then overflows, the age saturates to the maximum when now is later and to 0
  // otherwise. A then later than now also becomes 0.
  if (__builtin_sub_overflow(now, then, &delta))
    delta = now > then ? std::numeric_limits<std::int64_t>::max() : 0;
  if (delta < 0) delta = 0;
  struct Row {
    std::int64_t below;
    std::int64_t unit;
    const char* suffix;
  };
  static constexpr Row ROWS[] = {
      {60, 1, "s"},           {3600, 60, "m"},          {86400, 3600, "h"},
      {604800, 86400, "d"},   {2592000, 604800, "w"},   {31536000, 2592000, "mo"},
  };
  // The first row whose bound is above the age picks the unit, and the value is truncated. For
  // example, 59 gives "59s ago", 90 gives "1m ago", and 90000 gives "1d ago". Anything from
  // 31536000 up is counted in years.
  for (const Row& row : ROWS)
    if (delta < row.below) return fmt::format("{}{} ago", delta / row.unit, row.suffix);
  return fmt::format("{}y ago", delta / 31536000);
}

}  // namespace kiv
