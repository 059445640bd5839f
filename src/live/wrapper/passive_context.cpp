/*
 * Turns the Self's alarm file into a text block for the Dazeza's prompt: compose_passive_context
 * finds and reads the file, render_passive_context keeps the alarms still to come and frames them
 * in PASSIVE_CONTEXT tags, and debug_quoted writes each alarm's message as one escaped,
 * double-quoted literal, so its text can neither spread over several lines nor hide characters.
 */
#include "live/wrapper/passive_context.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/clock.hpp"
#include "platform/path_text.hpp"

namespace kiv::wrapper {
namespace {

// Decodes one UTF-8 sequence at `at` (the text is valid UTF-8); its length.
size_t decode(std::string_view text, size_t at, char32_t& cp) {
  // The lead byte's class gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
  // else four. For example, the bytes C3 A9 give length 2 and cp = (0x03 << 6) | 0x29 = 0xE9.
  const auto b = static_cast<unsigned char>(text[at]);
  size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return length;
}

bool in(char32_t cp, char32_t low, char32_t high) { return cp >= low && cp <= high; }

// Characters that show nothing, or change how the text around them shows:
// controls, format characters, separators other than the blank, private and
// unassigned planes' markers, and the marks that combine with what precedes.
bool shown_escaped(char32_t cp) {
  return cp < 0x20 || in(cp, 0x7F, 0x9F) || cp == 0xAD || in(cp, 0x300, 0x36F) || in(cp, 0x483, 0x489) ||
         in(cp, 0x591, 0x5BD) || in(cp, 0x610, 0x61A) || in(cp, 0x64B, 0x65F) || cp == 0x61C ||
         in(cp, 0x1AB0, 0x1AFF) || in(cp, 0x1DC0, 0x1DFF) || in(cp, 0x180B, 0x180F) || in(cp, 0x2000, 0x200F) ||
         in(cp, 0x2028, 0x202F) || in(cp, 0x205F, 0x206F) || in(cp, 0x20D0, 0x20FF) || cp == 0x3000 ||
         in(cp, 0xFE00, 0xFE0F) || in(cp, 0xFE20, 0xFE2F) || cp == 0xFEFF || in(cp, 0xFFF0, 0xFFFB) ||
         in(cp, 0xFFFE, 0xFFFF) || in(cp, 0xE0000, 0xE0FFF) || in(cp, 0xF0000, 0x10FFFF);
}

}  // namespace

std::string debug_quoted(std::string_view raw) {
  // decode assumes whole UTF-8 sequences, so the raw bytes are first passed through lossy_utf8,
  // which replaces invalid ones.
  const std::string text = lossy_utf8(raw);
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    char32_t cp = 0;
    const size_t length = decode(text, at, cp);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (shown_escaped(cp))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(text, at, length);
    }
    at += length;
  }
  return out + "\"";
}

std::string render_passive_context(const std::vector<PulseEntry>& entries, std::int64_t now, std::string_view file) {
  std::string lines;
  for (const PulseEntry& entry : entries)
    if (entry.epoch > now) lines += fmt::format("  epoch {}: {}\n", entry.epoch, debug_quoted(entry.message));
  if (lines.empty()) return {};
  return fmt::format("\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n{}File path: {}\n[/PASSIVE_CONTEXT]\n", lines,
                     file);
}

std::string compose_passive_context(const AgentId& self_id) {
  auto path = new_alarm::alarm_file(self_id);
  // A missing path or an unreadable file yields an empty block, and nothing is logged.
  if (!path) return {};
  auto entries = new_alarm::read_alarm_file(*path);
  if (!entries) return {};
  return render_passive_context(*entries, platform::unix_now(), platform::utf8_of(*path));
}

}  // namespace kiv::wrapper
