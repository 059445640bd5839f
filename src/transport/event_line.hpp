#pragma once
// The text formats of the message transport: `<EVENT ...>` lines with their
// escaping, the cutting of long lines into `<EVENT-PART ...>` pieces for a
// stream reader, and the split of a context text into its two slices.
// Everything here except `new_chunk_id` and `emit_event_line` is a pure
// function of its arguments; searches and comparisons are on bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// ---- Escaping ---------------------------------------------------------------

// "&" first, then "<", ">" and the double quote become entities. A line feed
// is left as it is.
std::string event_attr_escape(std::string_view value);
// As event_attr_escape, then every line feed becomes "<br>", so the escaped
// body holds neither a raw "<" nor a line feed.
std::string event_body_escape(std::string_view body);
// The inverse of event_body_escape, "&amp;" decoded last so that literal
// entities and a literal "<br>" come back unchanged. Decode a body once only.
std::string event_body_unescape(std::string_view encoded);

// ---- Event lines ------------------------------------------------------------

// The parts of a timed pulse body "TIMED PULSE (target=..; fired=..): ..",
// as slices of the body.
struct TimedPulse {
  std::string_view target{};
  std::string_view fired{};
  std::string_view message{};
};

// The parts of one `<EVENT ...>...</EVENT>` line, as slices of it; nothing
// is decoded.
struct EventLineParts {
  std::string_view name{};
  std::string_view attrs{};
  std::string_view body{};
};

// The decoded `from` value of the first envelope in the message; absent when
// there is no envelope, no from value, or an empty one.
std::optional<std::string> parse_event_from_attr(std::string_view message);

// The line to print for one message delivered to the perch `self_id`, or
// absent when the message is a notice from another perch that stays unprinted.
// Never holds a raw line break.
std::optional<std::string> assemble_event_line(std::string_view self_id, std::string_view from,
                                               std::string_view body);

std::optional<TimedPulse> parse_timed_pulse(std::string_view body);

// The body is a pulse line ("PULSE_TRIGGER..."), printed bare.
bool body_skips_event_wrap(std::string_view body);

// The body begins with "<EVENT " and ends with "</EVENT>", whatever its type.
bool body_is_typed_event_envelope(std::string_view body);

// A `file_drop` line announcing a drop file of `kind` ("commune" or
// "signoff") at `path` (absolute, forward slashes) sent by `from`.
std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view from);

// Absent unless the line is exactly one `<EVENT ...>...</EVENT>` element.
std::optional<EventLineParts> split_event_line(std::string_view line);

// ---- Chunking for a stream reader -------------------------------------------

// The longest line, in bytes without its line feed, that a stream reader gets.
inline constexpr std::size_t EVENT_LINE_THRESHOLD = 400;

// The line alone, or its `<EVENT-PART ...>` pieces in order when it is an
// event line longer than `max` bytes. Pieces are raw slices of the escaped
// body, cut on UTF-8 character boundaries.
std::vector<std::string> chunk_if_oversized(std::string_view line, std::size_t max);

// Eight lower-case hex digits from the clock, shared by the parts of one line.
std::string new_chunk_id();

// Prints one event line on standard output, each line with its line feed and
// flushed at once: whole for a Dazeza wrapper (`psyche`), else cut by
// chunk_if_oversized for a stream reader. False when standard output could
// not be written (its reader has gone).
bool emit_event_line(std::string_view line, bool psyche);

// ---- Two-slice context texts ------------------------------------------------

struct TwoSlice {
  std::optional<std::string> live{};
  std::optional<std::string> project{};
};

// The body of the first `<tag>...</tag>` element, trimmed of Unicode white
// space; absent when the opener or a closer after it is missing.
std::optional<std::string> extract_tag(const std::string& text, const std::string& tag);

// The `<live-context>` and `<project-context>` slices; a text with neither
// element is taken whole (trimmed) as the live slice.
TwoSlice parse_two_slice(const std::string& payload);

}  // namespace kiv
