#pragma once
// The program's renderings of time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// Seconds since the Unix epoch; stops the program when the clock is before it.
std::int64_t unix_now_checked();

// UTC, RFC 3339, whole seconds, "Z": 2026-05-21T08:00:00Z. Texts of this form
// order by time when compared as text.
std::string now_iso_utc();
std::string iso_utc(std::int64_t unix_secs);

// Local wall clock with a Pacific label picked by the local offset:
// "2026-01-01 00:00:00 PST" (UTC-8), "... PDT" (UTC-7), else "... PT".
std::string format_timestamp();
std::string format_timestamp_at(std::int64_t unix_secs);

// Local time with a numeric offset: 2026-01-01T09:30:00+01:00.
std::string now_local_iso8601();
std::string local_iso8601_at(std::int64_t unix_secs);

// An RFC 3339 date and time ("2026-01-01T00:00:00Z", a numeric offset in
// place of "Z", an optional fraction) as whole seconds since the Unix epoch,
// the fraction dropped; absent when the text is not one.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// The age of `then` seen from `now`: "5s ago", "3m ago", ... "2y ago".
std::string relative_time(std::int64_t then, std::int64_t now);

}  // namespace kiv
