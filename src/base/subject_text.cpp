/*
 * Splits text into lines and cuts it to a count of characters rather than bytes. The cutting
 * functions first pass the text through lossy_utf8, so each lead byte they step over starts a
 * complete valid sequence, and sequence_length can tell its length from that byte alone. cap_chars
 * then compares the cut with the whole text to decide whether to add the ellipsis.
 */
#include "base/subject_text.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace kiv {
namespace {

constexpr std::string_view ELLIPSIS = "\u2026";

// Length in bytes of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

}  // namespace

std::string_view first_line(std::string_view text) {
  auto nl = text.find('\n');
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // A final line feed leaves the text empty and ends the loop, so no empty last line is added.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return lines;
}

std::string head_chars(std::string_view text, std::size_t max_chars) {
  std::string valid = lossy_utf8(text);
  std::size_t pos = 0, count = 0;
  while (pos < valid.size() && count < max_chars) {
    pos += sequence_length(static_cast<unsigned char>(valid[pos]));
    ++count;
  }
  valid.resize(std::min(pos, valid.size()));
  return valid;
}

std::string cap_chars(std::string_view text, std::size_t max_chars) {
  const std::string valid = lossy_utf8(text);
  std::string head = head_chars(valid, max_chars);
  // Example: "héllo" with max 3 gives "hél" (4 bytes), which is shorter than the 6-byte whole, so
  // the result is "hél…".
  if (head.size() < valid.size()) head += ELLIPSIS;
  return head;
}

std::string first_text_line(std::string_view text, std::size_t max_chars, std::string_view fallback) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = trim_unicode(text.substr(0, nl));
    if (!line.empty()) return head_chars(line, max_chars);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::string(fallback);
}

}  // namespace kiv
