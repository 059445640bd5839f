#pragma once
// Wall-clock reading and the local time zone.

#include <cstdint>

namespace kiv::platform {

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

// The civil time of a Unix instant in the local zone (TZ is re-read on each
// call, so a zone change made by the process shows at once).
CivilTime local_time(std::int64_t unix_secs);
CivilTime utc_time(std::int64_t unix_secs);

}  // namespace kiv::platform
