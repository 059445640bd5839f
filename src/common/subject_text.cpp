/*
 * Trims Unicode white space from UTF-8 text, cuts it to its first line, and caps it to a number of
 * code points with an ellipsis. All of these step through the text by decoding one code point at a
 * time. cap_chars repairs the bytes with lossy_utf8 first, because the decoder assumes valid
 * UTF-8.
 */
#include "common/subject_text.hpp"

#include <cstdint>

#include "common/text.hpp"

namespace kiv {
namespace {

constexpr std::string_view ELLIPSIS = "\u2026";

// Length in bytes of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  // The length is taken from the lead byte's high bits. A continuation byte (0x80..0xBF) would
  // count as 2, which cannot happen in valid text.
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// The code point at `pos` of valid UTF-8 text, and its length.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
  auto lead = static_cast<unsigned char>(text[pos]);
  // The length is cut to the bytes that remain, so a truncated sequence at the end never reads
  // past the view.
  std::size_t len = std::min(sequence_length(lead), text.size() - pos);
  // The mask keeps the lead byte's payload bits (0x1F for 2 bytes, 0x0F for 3, 0x07 for 4). For
  // example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  std::uint32_t cp = len == 1 ? lead : lead & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  return {cp, len};
}

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // This needs end > 0. It walks back over bytes of the form 10xxxxxx to the lead byte, stopping
  // at 0.
  std::size_t pos = end - 1;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

}  // namespace

// The line break itself is excluded, and a '\r' before it is kept.
std::string_view first_line(std::string_view text) {
  auto nl = text.find('\n');
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

std::string_view trim_unicode_end(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = previous_start(text, text.size());
    if (!is_unicode_space(decode_at(text, start).first)) break;
    text = text.substr(0, start);
  }
  return text;
}

std::string_view trim_unicode(std::string_view text) {
  // The end is trimmed first so that text made only of spaces is emptied there, and the front loop
  // then meets an empty view.
  text = trim_unicode_end(text);
  while (!text.empty()) {
    auto [cp, len] = decode_at(text, 0);
    if (!is_unicode_space(cp)) break;
    text.remove_prefix(len);
  }
  return text;
}

std::string cap_chars(std::string_view text, std::size_t max_chars) {
  std::string valid = lossy_utf8(text);
  std::size_t pos = 0, count = 0;
  // Counts code points, not bytes. For example, "héllo" capped at 3 stops at byte 4 (h=1, é=2,
  // l=1) and gives "hél…". A cap of 0 on non-empty text gives only the ellipsis.
  while (pos < valid.size() && count < max_chars) {
    pos += decode_at(valid, pos).second;
    ++count;
  }
  // Text that fits within the cap is returned repaired but without an ellipsis.
  if (pos >= valid.size()) return valid;
  return valid.substr(0, pos) + std::string(ELLIPSIS);
}

}  // namespace kiv
