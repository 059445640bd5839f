#pragma once
// The wall clock and the local time zone: the current instant and its
// renderings in the program's time formats (base/time renders a given one).
//
// A clock set before 1970 is an environment the program cannot work in; the
// entry point refuses to run a command then (clock_before_epoch), so the
// readings here never fail and give 1970 itself should the clock go back
// while a command runs.

#include <cstdint>
#include <string>

#include "base/time.hpp"

namespace kiv::platform {

// The civil time of a Unix instant in the local zone (TZ is re-read on each
// call, so a zone change made by the process shows at once).
CivilTime local_time(std::int64_t unix_secs);

// A wall-clock reading of the local zone (its fields; the offset is not
// consulted) as an instant. A reading that a daylight-saving change skips
// (Gap) or shows twice (Fold) names no single instant.
struct LocalInstant {
  enum class Kind { Unique, Gap, Fold };
  Kind kind = Kind::Gap;
  std::int64_t unix_secs = 0;  // Unique only
};
LocalInstant local_to_unix(const CivilTime& civil);

// The system clock stands before the Unix epoch.
bool clock_before_epoch();

// Whole seconds since the Unix epoch, the fraction dropped.
std::int64_t unix_now();
std::uint64_t now_epoch_secs();
// Nanoseconds since the Unix epoch.
std::uint64_t unix_now_nanos();

// now in UTC, RFC 3339: 2026-05-21T08:00:00Z.
std::string now_iso_utc();
// The local wall clock with its Pacific label: "2026-01-01 00:00:00 PST".
std::string format_timestamp();
std::string format_timestamp_at(std::int64_t unix_secs);
// Local time with a numeric offset: 2026-01-01T09:30:00+01:00.
std::string now_local_iso8601();
std::string local_iso8601_at(std::int64_t unix_secs);

// A session id for a caller that knows none: "<nanoseconds since the
// epoch>-<pid>".
std::string fallback_session_id();

}  // namespace kiv::platform
