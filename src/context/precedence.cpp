/*
 * Writes and reads the precedence marker line of a context file and decides whether an "llm" write
 * must give way to a recent "direct" one. The marker sits right after a closed front matter, or at
 * the start of the file when there is none, and both writing and parsing look only there. The
 * route guard compares the marker's routed_at with the clock against a window and returns the
 * decision along with a log line. The *_at variants take time as parameters, and the plain
 * variants read the clock.
 */
#include "context/precedence.hpp"

#include <fmt/format.h>

#include "base/time.hpp"
#include "platform/clock.hpp"
#include "store/context_file.hpp"

namespace kiv {
namespace {

// These are the six ASCII white-space characters. No other byte separates marker pieces.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The text after its first line (empty when it has a single line).
std::string_view after_first_line(std::string_view text) {
  auto nl = text.find('\n');
  // A text with no line break has no rest, so a marker with nothing after it is dropped as a
  // whole.
  return nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
}

// A fraction of a second in a text that parse_rfc3339 accepted; such texts
// have their seconds at 17..18 and any fraction right after.
bool has_nonzero_fraction(std::string_view rfc3339) {
  // Index 19 is the character after the seconds. For example, ".500" and ".05" count as a
  // fraction, while ".000" or a 'Z' at 19 do not.
  if (rfc3339.size() <= 19 || rfc3339[19] != '.') return false;
  for (std::size_t i = 20; i < rfc3339.size() && rfc3339[i] >= '0' && rfc3339[i] <= '9'; ++i)
    if (rfc3339[i] != '0') return true;
  return false;
}

// A decision that lets the write go ahead, with the given log line.
RouteGuardDecision proceed(std::string line) { return {false, std::move(line)}; }

}  // namespace

std::string precedence_marker_line(std::string_view source, std::string_view routed_at) {
  return fmt::format("<!-- qor:source={} qor:routed_at={} -->\n", source, routed_at);
}

std::string prepend_precedence_marker_at(std::string_view body, std::string_view source,
                                         std::string_view routed_at) {
  // at is 0 when there is no closed front matter, so the marker then goes at the very start.
  const std::size_t at = closed_front_matter_length(body).value_or(0);
  std::string_view tail = body.substr(at);
  // Only a marker at the marker position is replaced. Its whole first line is skipped, so the new
  // marker does not stack on the old one.
  if (tail.starts_with(PRECEDENCE_MARKER_PREFIX)) tail = after_first_line(tail);
  std::string out;
  // The reserve is only a capacity hint for the marker's length and does not limit it.
  out.reserve(body.size() + 80);
  out.append(body.substr(0, at)).append(precedence_marker_line(source, routed_at)).append(tail);
  return out;
}

std::string prepend_precedence_marker(std::string_view body, std::string_view source) {
  return prepend_precedence_marker_at(body, source, platform::now_iso_utc());
}

std::optional<PrecedenceMarker> parse_precedence_marker(std::string_view text) {
  // Parsing starts at the same position that prepend writes to, so a marker-like line anywhere
  // else is not read.
  std::string_view line = text.substr(closed_front_matter_length(text).value_or(0));
  if (!line.starts_with(PRECEDENCE_MARKER_PREFIX)) return std::nullopt;
  // Only the first line is parsed. A trailing '\r' makes the " -->" check fail, so such a marker
  // is absent.
  return parse_precedence_marker_line(line.substr(0, line.find('\n')));
}

std::optional<PrecedenceMarker> parse_precedence_marker_line(std::string_view line) {
  constexpr std::string_view OPEN = "<!-- ";
  constexpr std::string_view CLOSE = " -->";
  if (!line.starts_with(OPEN) || !line.ends_with(CLOSE)) return std::nullopt;
  // "<!-- -->" opens and closes on the same blank: nothing in between.
  std::string_view inner =
      line.size() >= OPEN.size() + CLOSE.size() ? line.substr(OPEN.size(), line.size() - OPEN.size() - CLOSE.size())
                                                : std::string_view{};
  std::optional<std::string> source;
  std::optional<std::string> routed_at;
  std::size_t pos = 0;
  while (pos < inner.size()) {
    while (pos < inner.size() && is_blank(inner[pos])) ++pos;
    std::size_t end = pos;
    while (end < inner.size() && !is_blank(inner[end])) ++end;
    std::string_view piece = inner.substr(pos, end - pos);
    // 11 and 14 are the lengths of "qor:source=" and "qor:routed_at=". Unknown pieces are skipped,
    // and a repeated key is overwritten.
    if (piece.starts_with("qor:source="))
      source = std::string(piece.substr(11));
    else if (piece.starts_with("qor:routed_at="))
      routed_at = std::string(piece.substr(14));
    pos = end;
  }
  if (!source || !routed_at) return std::nullopt;
  return PrecedenceMarker{std::move(*source), std::move(*routed_at)};
}

RouteGuardDecision evaluate_route_guard(const std::optional<PrecedenceMarker>& existing, std::string_view self_id,
                                        std::string_view slice) {
  // The window comes from read_route_guard_window_secs, which is read afresh at each call.
  return evaluate_route_guard_at(existing, self_id, slice, platform::unix_now(), read_route_guard_window_secs());
}

RouteGuardDecision evaluate_route_guard_at(const std::optional<PrecedenceMarker>& existing,
                                           std::string_view self_id, std::string_view slice, std::int64_t now_secs,
                                           std::int64_t window_secs) {
  const std::string at = iso_utc(now_secs);
  // Only an existing "direct" marker can suppress. A file with no marker, or with any other
  // source, always proceeds.
  if (!existing)
    return proceed(fmt::format(
        "[ROUTE-GUARD] decision=PROCEED for {} slice={} (no existing marker; attempt source=llm at={})", self_id,
        slice, at));
  if (existing->source != SOURCE_DIRECT)
    return proceed(fmt::format("[ROUTE-GUARD] decision=PROCEED for {} slice={} (existing source={} routed_at={}; "
                               "attempt source=llm at={})",
                               self_id, slice, existing->source, existing->routed_at, at));
  auto routed = parse_rfc3339(existing->routed_at);
  std::int64_t delta = 0;
  // A routed_at that cannot be parsed, or an age that overflows, counts as malformed and the write
  // proceeds.
  bool malformed = !routed || __builtin_sub_overflow(now_secs, *routed, &delta);
  // The age in whole seconds cut toward zero: a fraction of the marker's
  // second takes one off a positive age and nothing off a negative one.
  if (!malformed && delta > 0 && has_nonzero_fraction(existing->routed_at)) --delta;
  // A marker more than 300 seconds in the future is treated as malformed. One within that lead has
  // a negative age, which is below any positive window, so it suppresses.
  malformed = malformed || delta < -MAX_MARKER_LEAD_SECS;
  if (malformed)
    return proceed(fmt::format(
        "[ROUTE-GUARD] decision=PROCEED for {} slice={} (malformed routed_at={}; attempt source=llm at={})", self_id,
        slice, existing->routed_at, at));
  const auto window = static_cast<std::uint64_t>(window_secs);
  // For example, with a window of 600, an age of 120 suppresses, while an age of exactly 600
  // proceeds and is logged as outside the window.
  if (delta < window_secs)
    return {true, fmt::format("[ROUTE-GUARD] decision=SUPPRESS for {} slice={} (existing source=direct routed_at={}; "
                              "attempt source=llm at={}; window={}s; delta={}s)",
                              self_id, slice, existing->routed_at, at, window, delta)};
  return proceed(fmt::format("[ROUTE-GUARD] decision=PROCEED for {} slice={} (existing source=direct routed_at={}; "
                             "attempt source=llm at={}; window={}s; delta={}s \u2014 outside window)",
                             self_id, slice, existing->routed_at, at, window, delta));
}

}  // namespace kiv
