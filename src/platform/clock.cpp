#include "platform/clock.hpp"

#include <chrono>
#include <fmt/format.h>

#include "platform/process.hpp"

namespace kiv::platform {
namespace {

std::chrono::system_clock::duration since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? std::chrono::system_clock::duration::zero() : since;
}

}  // namespace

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
