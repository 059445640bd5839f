#include "platform/clock.hpp"

#include <windows.h>

#include <cstdint>

namespace kiv::platform {
namespace {

std::int64_t seconds_of(const SYSTEMTIME& st) {
  FILETIME ft{};
  ::SystemTimeToFileTime(&st, &ft);
  const std::uint64_t ticks = (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

}  // namespace

// The system's zone, with its daylight-saving rules for the year of the
// instant: the offset is the distance between the local reading and UTC.
CivilTime local_time(std::int64_t unix_secs) {
  const std::uint64_t ticks = static_cast<std::uint64_t>(unix_secs + 11644473600LL) * 10000000ULL;
  const FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  if (unix_secs < 0 || !::FileTimeToSystemTime(&ft, &utc) || !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return utc_civil(unix_secs);
  return CivilTime{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond,
                   static_cast<long>(seconds_of(local) - seconds_of(utc))};
}

}  // namespace kiv::platform
