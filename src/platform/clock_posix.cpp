/*
 * Local civil time from localtime_r, with TZ re-read first; where localtime_r fails, the UTC
 * reading is used instead.
 */
#include "platform/clock.hpp"

#include <ctime>

namespace kiv::platform {

CivilTime local_time(std::int64_t unix_secs) {
  ::tzset();
  const std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return utc_civil(unix_secs);
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_gmtoff};
}

}  // namespace kiv::platform
