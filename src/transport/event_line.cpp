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

// Attribute escaping keeps control characters, but a line built here must
// stay one line of text for its reader, whatever a sender id or a pulse time
// holds.
std::string line_attr(std::string_view value) {
  std::string escaped = event_attr_escape(value);
  if (!holds_control_characters(escaped)) return escaped;
  std::string out;
  out.reserve(escaped.size() + 8);
  for (char c : escaped) {
    if (holds_control_characters(std::string_view(&c, 1)))
      out += control_reference(c);
    else
      out.push_back(c);
  }
  return out;
}

std::string msg_line(std::string_view from, std::string_view body) {
  return fmt::format("<EVENT type=\"msg\" from=\"{}\">{}</EVENT>", line_attr(from),
                     event_body_escape(body));
}

std::string alarm_line(const TimedPulse& pulse) {
  return fmt::format("<EVENT type=\"alarm\" target-time=\"{}\" current-time=\"{}\">{}</EVENT>",
                     line_attr(pulse.target), line_attr(pulse.fired),
                     event_body_escape(pulse.message));
}

bool is_utf8_boundary(std::string_view text, size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// The end of the piece that starts at `start` with `budget` bytes, never
// inside a multi-byte character. In valid UTF-8 a boundary lies at most 3
// bytes back; a run of stray continuation bytes (a body that is not UTF-8)
// has none, and is cut at the budget so that no part outgrows the limit.
size_t piece_end(std::string_view body, size_t start, size_t budget) {
  size_t end = std::min(start + budget, body.size());
  if (is_utf8_boundary(body, end)) return end;
  size_t back = end;
  while (back > start && !is_utf8_boundary(body, back)) --back;
  return back > start ? back : end;
}

// Bytes that a part line adds to its piece besides the seq value "i/N" and
// the attributes; the budgets reserve 9 bytes for the seq value.
constexpr size_t PART_OVERHEAD = 46;
constexpr size_t PART_WITH_ATTRS_OVERHEAD = 47;
constexpr size_t SEQ_RESERVE = 9;
constexpr size_t MIN_PIECE = 32;

std::string part_line(size_t i, size_t n, std::string_view id, std::string_view attrs,
                      std::string_view piece) {
  std::string out = fmt::format("<EVENT-PART seq=\"{}/{}\" id=\"{}\"", i, n, id);
  if (!attrs.empty()) {
    out += ' ';
    out.append(attrs);
  }
  out += '>';
  out.append(piece);
  out += "</EVENT-PART>";
  return out;
}


}  // namespace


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

std::optional<std::string> assemble_event_line(std::string_view self_id, std::string_view from,
                                               std::string_view body) {
  const bool from_self = from == self_id;
  if (!from_self && is_informational(body)) return std::nullopt;
  // A pre-formed envelope passes unchanged only while it is one line of
  // text: after a line break (a carriage return included) the reader would
  // take the rest for further event lines of the sender's making (an
  // init_signoff, say), and an escape sequence would drive its terminal.
  if (body_is_typed_event_envelope(body) && !holds_control_characters(body)) return std::string(body);
  if (from_self) {
    if (auto pulse = parse_timed_pulse(body)) return alarm_line(*pulse);
  }
  return msg_line(from, body);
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
                     line_attr(kind), line_attr(path), line_attr(from));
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
  std::vector<std::string> whole{std::string(line)};
  if (line.size() <= max) return whole;
  auto parts = split_event_line(line);
  if (!parts) return whole;

  const size_t reserve_later = PART_OVERHEAD + SEQ_RESERVE;
  const size_t reserve_first = parts->attrs.size() + PART_WITH_ATTRS_OVERHEAD + SEQ_RESERVE;
  const size_t later_budget = max >= reserve_later ? max - reserve_later : 0;
  const size_t first_budget = max >= reserve_first ? max - reserve_first : 0;
  if (first_budget < MIN_PIECE || later_budget < MIN_PIECE) return whole;

  std::vector<std::string_view> pieces;
  const std::string_view body = parts->body;
  for (size_t start = 0, budget = first_budget; start < body.size(); budget = later_budget) {
    size_t end = piece_end(body, start, budget);
    pieces.push_back(body.substr(start, end - start));
    start = end;
  }
  // Padding in the opening tag can make a line long without any body.
  if (pieces.empty()) return whole;

  const std::string id = new_chunk_id();
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i)
    out.push_back(part_line(i + 1, pieces.size(), id, i == 0 ? parts->attrs : "", pieces[i]));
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

std::string event_line_output(std::string_view line, bool psyche) {
  if (psyche) return std::string(line) + '\n';
  std::string out;
  for (const std::string& part : chunk_if_oversized(line, EVENT_LINE_THRESHOLD)) out.append(part).push_back('\n');
  return out;
}

bool emit_event_line(std::string_view line, bool psyche) {
  const std::string out = event_line_output(line, psyche);
  const bool ok = std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
  // Flushed at once: the reader is a pipe and waits for each event.
  return std::fflush(stdout) == 0 && ok;
}



}  // namespace kiv
