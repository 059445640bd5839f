#pragma once
// The text formats of the message transport: `<EVENT ...>` lines and the
// cutting of long lines into `<EVENT-PART ...>` pieces for a stream reader.
// Everything here except `new_chunk_id` and `emit_event_line` is a pure
// function of its arguments; searches and comparisons are on bytes.
//
// A message may be as long as a frame (16 MiB), so a line is printed
// without ever being whole in memory: an `EventLine` holds the text around
// the body and a view of the body, and printing escapes, cuts and writes it
// a piece at a time.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// One line to print, its body not yet escaped: either a text printed as it
// is, or "<EVENT " and attributes, ">", the escaped body and "</EVENT>".
// It holds a view of the body, which must outlive it.
class EventLine {
 public:
  // A line printed as it stands (a pulse, a pre-formed envelope).
  static EventLine verbatim(std::string_view text);
  // `<EVENT attrs>` followed by `body` escaped as an event body and
  // "</EVENT>"; `attrs` are already escaped and hold no ">".
  static EventLine event(std::string attrs, std::string_view body);

  // The byte length of the whole line.
  std::size_t size() const;
  // size() > max, without counting the escaped body when its raw length
  // already tells (escaping never shortens a text).
  bool longer_than(std::size_t max) const;
  // The whole line in memory.
  std::string text() const;

  // What printing reads: the text before the body (empty for a verbatim
  // line), the body, and whether the body is escaped.
  std::string_view head() const { return head_; }
  std::string_view body() const { return body_; }
  bool escaped() const { return escaped_; }

 private:
  EventLine(std::string head, std::string_view body, bool escaped)
      : head_(std::move(head)), body_(body), escaped_(escaped) {}
  std::string head_;  // "<EVENT ...>" of an event line; empty for a verbatim one
  std::string_view body_;
  bool escaped_ = false;
};

// The `msg` line of a message from `from` (empty for an anonymous sender):
// its body escaped, so that whatever the body (a pre-formed envelope, a
// pulse), the line is cut into parts for a stream reader like any other.
EventLine msg_event_line(std::string_view from, std::string_view body);

// The line to print for one message delivered to the perch `self_id`, or
// absent when the message is a notice from another perch that stays
// unprinted. Never holds a raw line break. It views `body`.
std::optional<EventLine> choose_event_line(std::string_view self_id, std::string_view from, std::string_view body);

// choose_event_line as a text.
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

// Receives the printed bytes in order, a piece at a time; false stops the
// printing (the output has failed).
using PrintSink = std::function<bool(std::string_view bytes)>;

// The most bytes of a body escaped or copied at once while printing: the
// pieces handed to a PrintSink are about this long, or one part line.
inline constexpr std::size_t PRINT_BLOCK_BYTES = 16 * 1024;

// What is printed for one event line, handed to `write` in pieces: the line
// whole for a Dazeza wrapper (`psyche`), else the lines of
// chunk_if_oversized for a stream reader; a line feed ends each line. False
// as soon as `write` is.
bool print_event_line(const EventLine& line, bool psyche, const PrintSink& write);

// What print_event_line prints for a stream reader, the parts of a line that
// is cut all under the chunk id `chunk_id` (a fresh one when absent): a line
// printed over several writes is cut the same way each time it is printed
// again.
bool print_stream_lines(const EventLine& line, std::optional<std::string_view> chunk_id, const PrintSink& write);

// What print_event_line prints for a line that goes out whole in one piece
// (a short one; for `psyche`, one whose body is at most PRINT_BLOCK_BYTES),
// appended to `out` with its line feed; false, appending nothing, for any
// other line.
bool append_short_line(const EventLine& line, bool psyche, std::string& out);

// Prints print_event_line on standard output and flushes it at once. False
// when standard output could not be written (its reader has gone).
bool emit_event_line(const EventLine& line, bool psyche);
// The same for a line given as its text.
bool emit_event_line(std::string_view line, bool psyche);

}  // namespace kiv
