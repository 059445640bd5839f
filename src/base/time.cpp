/*
 * Converts between Unix seconds and civil dates, formats them in three text forms, parses RFC 3339
 * and renders ages. Parsing goes through read_date_and_time, which reads fixed-width digit fields
 * with digits and separators with expect; both advance the shared position only on success.
 * parse_rfc3339 then reads the fraction and the offset and requires that the whole text is used.
 * Calendar arithmetic in both directions uses the std::chrono civil types.
 */
#include "base/time.hpp"

#include <chrono>
#include <fmt/format.h>
#include <limits>

#include "base/text.hpp"

namespace kiv {

CivilTime utc_civil(std::int64_t unix_secs) {
  using namespace std::chrono;
  // Floor division, so that instants before 1970 fall on the right day.
  std::int64_t days = unix_secs / 86400;
  // Example: -1 gives days 0 and rest -1 by truncation; the adjustment makes rest 86399 and days
  // -1, which is 1969-12-31 23:59:59.
  std::int64_t rest = unix_secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const year_month_day date{sys_days{std::chrono::days{days}}};
  return CivilTime{static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
                   static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(rest / 3600),
                   static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60), 0};
}

std::string iso_utc(std::int64_t unix_secs) {
  const CivilTime t = utc_civil(unix_secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string format_timestamp_of(const CivilTime& t) {
  // Only the two exact Pacific offsets get a specific label; any other offset, zero included,
  // falls back to PT.
  const char* label = t.utc_offset_secs == -28800 ? "PST" : t.utc_offset_secs == -25200 ? "PDT" : "PT";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}", t.year, t.month, t.day, t.hour, t.minute, t.second,
                     label);
}

std::string iso8601_of(const CivilTime& t) {
  // The sign and the magnitude are printed separately, so -5400 becomes -01:30; any seconds below
  // a whole minute are dropped.
  long off = t.utc_offset_secs;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second, sign, off / 3600, (off % 3600) / 60);
}

namespace {

// Reads exactly `n` ASCII digits at `pos`, moving past them.
std::optional<unsigned> digits(std::string_view text, size_t& pos, size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  // The cap 9999 covers a four-digit year; parse_decimal also rejects signs and blanks, so a field
  // must be exactly n digits.
  auto v = parse_decimal(text.substr(pos, n), 9999);
  if (!v) return std::nullopt;
  pos += n;
  return static_cast<unsigned>(*v);
}

bool expect(std::string_view text, size_t& pos, std::string_view one_of) {
  if (pos >= text.size() || one_of.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<CivilTime> read_date_and_time(std::string_view text, std::size_t& pos, std::string_view separators) {
  auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, "-")) return std::nullopt;
  auto month = digits(text, pos, 2);
  if (!month || !expect(text, pos, "-")) return std::nullopt;
  auto day = digits(text, pos, 2);
  if (!day || !expect(text, pos, separators)) return std::nullopt;
  auto hour = digits(text, pos, 2);
  if (!hour || !expect(text, pos, ":")) return std::nullopt;
  auto minute = digits(text, pos, 2);
  if (!minute || !expect(text, pos, ":")) return std::nullopt;
  auto second = digits(text, pos, 2);
  if (!second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(*month),
                                         std::chrono::day(*day)};
  // date.ok() rejects month 13 or February 30; a second of 60 is let through so that parse_rfc3339
  // can accept a leap second.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return CivilTime{static_cast<int>(*year), static_cast<int>(*month), static_cast<int>(*day),
                   static_cast<int>(*hour), static_cast<int>(*minute), static_cast<int>(*second)};
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  size_t pos = 0;
  auto t = read_date_and_time(text, pos, "Tt ");
  if (!t) return std::nullopt;
  // A fraction needs at least one digit and is skipped, not rounded.
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (expect(text, pos, "Zz")) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool west = text[pos++] == '-';
    auto oh = digits(text, pos, 2);
    if (!oh || !expect(text, pos, ":")) return std::nullopt;
    auto om = digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // Example: "+05:30" gives offset 19800, which is subtracted below, so 10:00+05:30 becomes
    // 04:30 UTC.
    offset = (west ? -1 : 1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(t->year),
                                         std::chrono::month(static_cast<unsigned>(t->month)),
                                         std::chrono::day(static_cast<unsigned>(t->day))};
  // A leap second counts as the second before it.
  const int sec = t->second == 60 ? 59 : t->second;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return days * 86400 + t->hour * 3600 + t->minute * 60 + sec - offset;
}

std::string relative_time(std::int64_t then, std::int64_t now) {
  std::int64_t delta = 0;
  // An overflowing subtraction is clamped to the largest age when now is later, else to zero; a
  // then in the future also reads as "0s ago".
  if (__builtin_sub_overflow(now, then, &delta))
    delta = now > then ? std::numeric_limits<std::int64_t>::max() : 0;
  if (delta < 0) delta = 0;
  struct Row {
    std::int64_t below;
    std::int64_t unit;
    const char* suffix;
  };
  // The first row whose bound is above delta divides it by that row's unit. For example, 7200 is
  // not below 3600 but is below 86400, so 7200/3600 gives "2h ago". Months count as 30 days and
  // years as 365.
  static constexpr Row ROWS[] = {
      {60, 1, "s"},           {3600, 60, "m"},          {86400, 3600, "h"},
      {604800, 86400, "d"},   {2592000, 604800, "w"},   {31536000, 2592000, "mo"},
  };
  for (const Row& row : ROWS)
    if (delta < row.below) return fmt::format("{}{} ago", delta / row.unit, row.suffix);
  return fmt::format("{}y ago", delta / 31536000);
}

}  // namespace kiv
