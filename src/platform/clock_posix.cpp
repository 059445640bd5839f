#include "platform/clock.hpp"

#include <ctime>

namespace kiv::platform {
namespace {

CivilTime from_tm(const std::tm& tm, long offset) {
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     offset};
}

}  // namespace

CivilTime local_time(std::int64_t unix_secs) {
  ::tzset();
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return utc_time(unix_secs);
  return from_tm(tm, tm.tm_gmtoff);
}

CivilTime utc_time(std::int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return CivilTime{};
  return from_tm(tm, 0);
}

}  // namespace kiv::platform
