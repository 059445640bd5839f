#pragma once
// The precedence marker of a routed context file and the route guard that
// reads it back. The marker line records who wrote the file ("direct": a
// text the user or the Self handed over; "llm": the Dazeza's own rewrite)
// and when; the guard keeps an "llm" write from replacing a "direct" one
// that is younger than the project's route-guard window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

inline constexpr std::string_view SOURCE_DIRECT = "direct";
inline constexpr std::string_view SOURCE_LLM = "llm";

// A "direct" marker dated further ahead of the clock than this comes from a
// wrong clock or a damaged file; honoured, it would hold back every "llm"
// write until that time. It counts as malformed.
inline constexpr std::int64_t MAX_MARKER_LEAD_SECS = 300;

struct PrecedenceMarker {
  std::string source;
  std::string routed_at;
  bool operator==(const PrecedenceMarker&) const = default;
};

// "<!-- qor:source=<source> qor:routed_at=<routed_at> -->\n".
std::string precedence_marker_line(std::string_view source, std::string_view routed_at);

// The body with a fresh marker (now, UTC) at its marker position: right
// after a closed front matter of at most ten lines, else at line 1. A marker
// line already at that position is replaced; one elsewhere stays.
std::string prepend_precedence_marker(std::string_view body, std::string_view source);
std::string prepend_precedence_marker_at(std::string_view body, std::string_view source,
                                         std::string_view routed_at);

// The marker at the text's marker position (only there), or absent.
std::optional<PrecedenceMarker> parse_precedence_marker(std::string_view text);
// One line "<!-- ... -->" whose blank-separated pieces set qor:source= and
// qor:routed_at= (a later piece wins); absent unless both are set.
std::optional<PrecedenceMarker> parse_precedence_marker_line(std::string_view line);

struct RouteGuardDecision {
  bool suppress = false;
  std::string log_line;  // "[ROUTE-GUARD] decision=...", no line feed
};

// Judges an "llm" write of `slice` ("live" or "project") over a file that
// carries `existing`: suppressed while a "direct" marker is younger than the
// window. Reads the clock and the project's window.
RouteGuardDecision evaluate_route_guard(const std::optional<PrecedenceMarker>& existing, std::string_view self_id,
                                        std::string_view slice);
// The same at a given instant (Unix seconds) with a given window.
RouteGuardDecision evaluate_route_guard_at(const std::optional<PrecedenceMarker>& existing,
                                           std::string_view self_id, std::string_view slice, std::int64_t now_secs,
                                           std::int64_t window_secs);

}  // namespace kiv
