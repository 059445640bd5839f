/*
 * Reads the system clock and renders it through the local-time helpers, clamping any instant
 * before 1970 to the epoch. local_to_unix turns a local reading back into an instant by trying the
 * zone offsets found at five instants around it and keeping those that read back the same.
 */
#include "platform/clock.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <fmt/format.h>

#include "platform/process.hpp"

namespace kiv::platform {
namespace {

std::chrono::system_clock::duration since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 reads as the epoch, so the unsigned casts below never see a negative
  // count.
  return since.count() < 0 ? std::chrono::system_clock::duration::zero() : since;
}

bool same_reading(const CivilTime& a, const CivilTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second;
}

}  // namespace

LocalInstant local_to_unix(const CivilTime& civil) {
  using namespace std::chrono;
  const year_month_day date{year(civil.year), month(static_cast<unsigned>(civil.month)),
                            day(static_cast<unsigned>(civil.day))};
  // The reading taken as UTC; the instants it may stand for lie within a
  // day of it, each at one of the offsets the zone uses around then.
  const std::int64_t as_utc = sys_days(date).time_since_epoch().count() * std::int64_t{86400} +
                              civil.hour * 3600 + civil.minute * 60 + civil.second;
  std::array<std::int64_t, 5> candidates{};
  std::size_t n = 0;
  // E.g. in a zone moving from +01:00 to +02:00 at 02:00, a reading of 02:30 gives instants at
  // offsets 3600 and 7200 that read back as 03:30 and 01:30: none matches, so Gap; at the autumn
  // change both match, so Fold.
  for (std::int64_t probe : {as_utc - 86400, as_utc - 43200, as_utc, as_utc + 43200, as_utc + 86400}) {
    const std::int64_t instant = as_utc - local_time(probe).utc_offset_secs;
    // Probes usually share one offset and so yield the same instant; counting it twice would turn
    // a unique reading into a Fold.
    if (std::find(candidates.begin(), candidates.begin() + n, instant) != candidates.begin() + n) continue;
    if (same_reading(local_time(instant), civil)) candidates[n++] = instant;
  }
  if (n == 0) return {LocalInstant::Kind::Gap, 0};
  if (n > 1) return {LocalInstant::Kind::Fold, 0};
  return {LocalInstant::Kind::Unique, candidates[0]};
}

bool clock_before_epoch() { return std::chrono::system_clock::now().time_since_epoch().count() < 0; }

std::int64_t unix_now() { return std::chrono::duration_cast<std::chrono::seconds>(since_epoch()).count(); }

std::uint64_t now_epoch_secs() { return static_cast<std::uint64_t>(unix_now()); }

std::uint64_t unix_now_nanos() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch()).count());
}

std::string now_iso_utc() { return iso_utc(unix_now()); }

std::string format_timestamp() { return format_timestamp_at(unix_now()); }

std::string format_timestamp_at(std::int64_t unix_secs) { return format_timestamp_of(local_time(unix_secs)); }

std::string now_local_iso8601() { return local_iso8601_at(unix_now()); }

std::string local_iso8601_at(std::int64_t unix_secs) { return iso8601_of(local_time(unix_secs)); }

std::string fallback_session_id() { return fmt::format("{}-{}", unix_now_nanos(), current_pid()); }

}  // namespace kiv::platform
