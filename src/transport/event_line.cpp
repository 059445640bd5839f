#include "transport/event_line.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fmt/format.h>
#include <utility>

#include "base/event_escape.hpp"
#include "base/text.hpp"
#include "transport/hook_output.hpp"

namespace kiv {
namespace {

constexpr std::string_view EVENT_OPEN = "<EVENT ";
constexpr std::string_view EVENT_CLOSE = "</EVENT>";

EventLine alarm_line(const TimedPulse& pulse) {
  return EventLine::event(fmt::format("type=\"alarm\" target-time=\"{}\" current-time=\"{}\"",
                                      line_attr_escape(pulse.target), line_attr_escape(pulse.fired)),
                          pulse.message);
}

bool is_utf8_boundary(std::string_view text, size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// The end of the piece of at most `budget` bytes at the front of `rest`,
// never inside a multi-byte character. In valid UTF-8 a boundary lies at
// most 3 bytes back; a run of stray continuation bytes (a body that is not
// UTF-8) has none, and is cut at the budget so that no part outgrows the
// limit.
size_t piece_end(std::string_view rest, size_t budget) {
  size_t end = std::min(budget, rest.size());
  if (is_utf8_boundary(rest, end)) return end;
  size_t back = end;
  while (back > 0 && !is_utf8_boundary(rest, back)) --back;
  return back > 0 ? back : end;
}

// Bytes that a part line adds to its piece besides the seq value "i/N" and
// the attributes; the budgets reserve 9 bytes for the seq value.
constexpr size_t PART_OVERHEAD = 46;
constexpr size_t PART_WITH_ATTRS_OVERHEAD = 47;
constexpr size_t SEQ_RESERVE = 9;
constexpr size_t MIN_PIECE = 32;

// The body of a line as it is printed, a block at a time: escaped, or as
// it stands.
class PrintedBody {
 public:
  PrintedBody(std::string_view text, bool escaped) : text_(text), escaped_(escaped) {}
  // Appends the next block to `out`; false, appending nothing, once the
  // whole body is out.
  bool next(std::string& out) {
    if (pos_ >= text_.size()) return false;
    if (escaped_) {
      pos_ = event_body_escape_into(out, text_, pos_, PRINT_BLOCK_BYTES);
    } else {
      const size_t n = std::min(PRINT_BLOCK_BYTES, text_.size() - pos_);
      out.append(text_.substr(pos_, n));
      pos_ += n;
    }
    return true;
  }

 private:
  std::string_view text_;
  bool escaped_ = false;
  size_t pos_ = 0;
};

// Hands each piece of the printed body to `piece`, in order: the first
// within `first_budget` bytes, every later one within `later_budget`, cut
// as piece_end cuts. Only the blocks around the current cut are held.
// False as soon as `piece` is.
template <class Piece>
bool for_each_piece(PrintedBody body, size_t first_budget, size_t later_budget, Piece&& piece) {
  std::string held;
  size_t at = 0;  // where the uncut rest of `held` begins
  bool more = true;
  for (size_t budget = first_budget;; budget = later_budget) {
    // One byte past the budget tells whether the cut falls inside a
    // character; the held text is moved down once half of it is cut off.
    while (more && held.size() - at <= budget) {
      if (at > 0 && at >= held.size() / 2) {
        held.erase(0, at);
        at = 0;
      }
      more = body.next(held);
    }
    const std::string_view rest = std::string_view(held).substr(at);
    if (rest.empty()) return true;
    const size_t end = piece_end(rest, budget);
    if (!piece(rest.substr(0, end))) return false;
    at += end;
  }
}

// How a line longer than the limit is cut for a stream reader.
struct Cut {
  std::string attrs;  // of the whole line, carried by part 1
  PrintedBody body;
  size_t first_budget = 0;
  size_t later_budget = 0;
  size_t parts = 0;
};

// The cut of a line longer than `max` for a stream reader; absent when it
// is printed whole: it is no event line, or there is no room for pieces,
// or no body to cut.
std::optional<Cut> plan_cut(const EventLine& line, size_t max) {
  if (!line.longer_than(max)) return std::nullopt;
  const std::string_view body = line.body();
  const bool escaped = line.escaped();
  // An event line is split as its text would be: the opening tag with an
  // empty body gives the name and attributes, the body is the escaped one.
  const std::string shell = escaped ? std::string(line.head()) + std::string(EVENT_CLOSE) : std::string();
  const auto parts = split_event_line(escaped ? std::string_view(shell) : body);
  if (!parts || (escaped && !parts->body.empty())) return std::nullopt;

  const size_t reserve_later = PART_OVERHEAD + SEQ_RESERVE;
  const size_t reserve_first = parts->attrs.size() + PART_WITH_ATTRS_OVERHEAD + SEQ_RESERVE;
  const size_t later_budget = max >= reserve_later ? max - reserve_later : 0;
  const size_t first_budget = max >= reserve_first ? max - reserve_first : 0;
  if (first_budget < MIN_PIECE || later_budget < MIN_PIECE) return std::nullopt;

  Cut cut{std::string(parts->attrs), PrintedBody(escaped ? body : parts->body, escaped), first_budget, later_budget};
  // The number of parts goes into the first of them: the body is cut once
  // to count them, and again to print them.
  for_each_piece(cut.body, first_budget, later_budget, [&](std::string_view) {
    ++cut.parts;
    return true;
  });
  // Padding in the opening tag can make a line long without any body.
  if (cut.parts == 0) return std::nullopt;
  return cut;
}

// Hands each part line of the cut, with its line feed, to `part`.
bool write_parts(const Cut& cut, std::string_view id, const PrintSink& part) {
  const std::string total = std::to_string(cut.parts);
  std::string line;
  size_t seq = 0;
  return for_each_piece(cut.body, cut.first_budget, cut.later_budget, [&](std::string_view piece) {
    ++seq;
    line.assign("<EVENT-PART seq=\"").append(std::to_string(seq)).append("/").append(total);
    line.append("\" id=\"").append(id).append("\"");
    if (seq == 1 && !cut.attrs.empty()) line.append(" ").append(cut.attrs);
    line.append(">").append(piece).append("</EVENT-PART>\n");
    return part(line);
  });
}

// Hands the whole line to `write`, a block at a time.
bool write_whole(const EventLine& line, const PrintSink& write) {
  if (!line.head().empty() && !write(line.head())) return false;
  PrintedBody body(line.body(), line.escaped());
  for (std::string block; body.next(block); block.clear())
    if (!write(block)) return false;
  return !line.escaped() || write(EVENT_CLOSE);
}

}  // namespace

EventLine msg_event_line(std::string_view from, std::string_view body) {
  // Made for every message a listener prints: plainly appended.
  std::string attrs = "type=\"msg\" from=\"";
  attrs.append(line_attr_escape(from)).push_back('"');
  return EventLine::event(std::move(attrs), body);
}

EventLine EventLine::verbatim(std::string_view text) { return EventLine(std::string(), text, false); }

EventLine EventLine::event(std::string attrs, std::string_view body) {
  return EventLine("<EVENT " + attrs + ">", body, true);
}

std::size_t EventLine::size() const {
  if (!escaped_) return body_.size();
  return head_.size() + event_body_escaped_size(body_) + EVENT_CLOSE.size();
}

bool EventLine::longer_than(std::size_t max) const {
  if (head_.size() + body_.size() + (escaped_ ? EVENT_CLOSE.size() : 0) > max) return true;
  return size() > max;
}

std::string EventLine::text() const {
  std::string out;
  out.reserve(size());
  (void)write_whole(*this, [&out](std::string_view bytes) {
    out.append(bytes);
    return true;
  });
  return out;
}


std::optional<std::string> parse_event_from_attr(std::string_view message) {
  size_t envelope = message.find(EVENT_OPEN);
  if (envelope == std::string_view::npos) return std::nullopt;
  constexpr std::string_view FROM = "from=\"";
  size_t from = message.find(FROM, envelope);
  if (from == std::string_view::npos) return std::nullopt;
  size_t start = from + FROM.size();
  size_t end = message.find('"', start);
  if (end == std::string_view::npos || end == start) return std::nullopt;
  return event_attr_unescape(message.substr(start, end - start));
}

std::optional<EventLine> choose_event_line(std::string_view self_id, std::string_view from, std::string_view body) {
  const bool from_self = from == self_id;
  if (!from_self && is_informational(body)) return std::nullopt;
  // A pre-formed envelope passes unchanged only while it is one line of
  // text: after a line break (a carriage return included) the reader would
  // take the rest for further event lines of the sender's making (an
  // init_signoff, say), and an escape sequence would drive its terminal.
  if (body_is_typed_event_envelope(body) && !holds_control_characters(body)) return EventLine::verbatim(body);
  if (from_self) {
    if (auto pulse = parse_timed_pulse(body)) return alarm_line(*pulse);
  }
  return msg_event_line(from, body);
}

std::optional<std::string> assemble_event_line(std::string_view self_id, std::string_view from,
                                               std::string_view body) {
  auto line = choose_event_line(self_id, from, body);
  if (!line) return std::nullopt;
  return line->text();
}

std::optional<TimedPulse> parse_timed_pulse(std::string_view body) {
  constexpr std::string_view PREFIX = "TIMED PULSE (";
  constexpr std::string_view TARGET = "target=";
  constexpr std::string_view FIRED = "fired=";
  if (!body.starts_with(PREFIX)) return std::nullopt;
  std::string_view rest = body.substr(PREFIX.size());
  size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inner = rest.substr(0, close);
  std::string_view after = rest.substr(close + 1);

  TimedPulse pulse;
  pulse.message = after.starts_with(": ") ? after.substr(2) : after;
  if (!inner.starts_with(TARGET)) return std::nullopt;
  inner.remove_prefix(TARGET.size());
  size_t semi = inner.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  pulse.target = inner.substr(0, semi);
  std::string_view fired = trim_start_unicode(inner.substr(semi + 1));
  if (!fired.starts_with(FIRED)) return std::nullopt;
  pulse.fired = fired.substr(FIRED.size());
  return pulse;
}

bool body_skips_event_wrap(std::string_view body) { return body.starts_with("PULSE_TRIGGER"); }

bool body_is_typed_event_envelope(std::string_view body) {
  return body.starts_with(EVENT_OPEN) && body.ends_with(EVENT_CLOSE);
}

std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view from) {
  return fmt::format(R"(<EVENT type="file_drop" kind="{}" path="{}" from="{}"></EVENT>)",
                     line_attr_escape(kind), line_attr_escape(path), line_attr_escape(from));
}

std::optional<EventLineParts> split_event_line(std::string_view line) {
  if (!line.starts_with('<')) return std::nullopt;
  std::string_view rest = line.substr(1);
  size_t gt = rest.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, gt);

  EventLineParts parts;
  size_t blank = header.find(' ');
  if (blank == std::string_view::npos) {
    parts.name = header;
  } else {
    parts.name = header.substr(0, blank);
    parts.attrs = trim_unicode(header.substr(blank + 1));
  }
  if (parts.name != "EVENT") return std::nullopt;
  std::string_view tail = rest.substr(gt + 1);
  if (!tail.ends_with(EVENT_CLOSE)) return std::nullopt;
  parts.body = tail.substr(0, tail.size() - EVENT_CLOSE.size());
  return parts;
}

std::vector<std::string> chunk_if_oversized(std::string_view line, std::size_t max) {
  const EventLine whole = EventLine::verbatim(line);
  auto cut = plan_cut(whole, max);
  if (!cut) return {std::string(line)};
  std::vector<std::string> out;
  out.reserve(cut->parts);
  (void)write_parts(*cut, new_chunk_id(), [&out](std::string_view part) {
    out.emplace_back(part.substr(0, part.size() - 1));  // without its line feed
    return true;
  });
  return out;
}

std::string new_chunk_id() {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::uint64_t seed = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
  std::uint64_t mixed = seed * 0x9E3779B97F4A7C15ULL;
  return fmt::format("{:08x}", static_cast<std::uint32_t>(mixed));
}

bool print_event_line(const EventLine& line, bool psyche, const PrintSink& write) {
  if (psyche) return write_whole(line, write) && write("\n");
  return print_stream_lines(line, std::nullopt, write);
}

bool print_stream_lines(const EventLine& line, std::optional<std::string_view> chunk_id, const PrintSink& write) {
  auto cut = plan_cut(line, EVENT_LINE_THRESHOLD);
  if (!cut) return write_whole(line, write) && write("\n");
  // The id is drawn only for a line that is cut.
  return chunk_id ? write_parts(*cut, *chunk_id, write) : write_parts(*cut, new_chunk_id(), write);
}

bool append_short_line(const EventLine& line, bool psyche, std::string& out) {
  if (psyche ? line.body().size() > PRINT_BLOCK_BYTES : line.longer_than(EVENT_LINE_THRESHOLD)) return false;
  out.append(line.head());
  if (line.escaped()) {
    (void)event_body_escape_into(out, line.body(), 0, line.body().size());
    out.append(EVENT_CLOSE);
  } else {
    out.append(line.body());
  }
  out.push_back('\n');
  return true;
}

bool emit_event_line(const EventLine& line, bool psyche) {
  const bool ok = print_event_line(line, psyche, [](std::string_view bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
  });
  // Flushed at once: the reader is a pipe and waits for each event.
  return std::fflush(stdout) == 0 && ok;
}

bool emit_event_line(std::string_view line, bool psyche) { return emit_event_line(EventLine::verbatim(line), psyche); }

}  // namespace kiv
