#pragma once
// The text formats of the message transport: `<EVENT ...>` lines and the
// cutting of long lines into `<EVENT-PART ...>` pieces for a stream reader.
// Everything here except `new_chunk_id` and `emit_event_line` is a pure
// function of its arguments; searches and comparisons are on bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_escape.hpp"

namespace kiv {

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

// What is printed for one event line: the line whole for a Dazeza wrapper
// (`psyche`), else the lines of chunk_if_oversized for a stream reader, each
// with its line feed.
std::string event_line_output(std::string_view line, bool psyche);

// Prints event_line_output on standard output and flushes it at once. False
// when standard output could not be written (its reader has gone).
bool emit_event_line(std::string_view line, bool psyche);

}  // namespace kiv
