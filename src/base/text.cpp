#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace kiv {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when invalid.
size_t utf8_sequence_length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t len;
  unsigned int cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

// The White_Space characters beyond ASCII, in UTF-8.
constexpr std::string_view UNICODE_SPACES[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the white-space character that `text` begins with (or,
// with `at_end`, ends with); 0 when there is none.
size_t space_length(std::string_view text, bool at_end) {
  if (text.empty()) return 0;
  if (is_ascii_space(at_end ? text.back() : text.front())) return 1;
  for (std::string_view space : UNICODE_SPACES)
    if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
  return 0;
}

}  // namespace

namespace {

// The bytes before the first that is not ASCII: most texts the program reads
// are all ASCII, and a run of it needs no decoding.
// Thirty-two bytes, then eight, at a time while no high bit is set in them,
// then byte by byte.
size_t ascii_run(std::string_view bytes) {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u;
  size_t n = 0;
  for (std::uint64_t words[4]; n + sizeof words <= bytes.size(); n += sizeof words) {
    std::memcpy(words, bytes.data() + n, sizeof words);
    if (((words[0] | words[1] | words[2] | words[3]) & HIGH_BITS) != 0) break;
  }
  for (std::uint64_t word; n + sizeof word <= bytes.size(); n += sizeof word) {
    std::memcpy(&word, bytes.data() + n, sizeof word);
    if ((word & HIGH_BITS) != 0) break;
  }
  while (n < bytes.size() && static_cast<unsigned char>(bytes[n]) < 0x80) ++n;
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    bytes.remove_prefix(ascii_run(bytes));
    if (bytes.empty()) break;
    size_t n = utf8_sequence_length(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

namespace {

// U+202A..U+202E and U+2066..U+2069, which reorder the text around them.
bool is_bidi_override(std::string_view text) {
  if (text.size() < 3 || text[0] != '\xE2') return false;
  const auto second = static_cast<unsigned char>(text[1]), third = static_cast<unsigned char>(text[2]);
  return (second == 0x80 && third >= 0xAA && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

}  // namespace

void Utf8Checker::feed(std::string_view bytes) {
  for (char ch : bytes) {
    if (bad_) return;
    const auto c = static_cast<unsigned char>(ch);
    if (need_ > 0) {
      if (c < low_ || c > high_) {
        bad_ = true;
        return;
      }
      low_ = 0x80;
      high_ = 0xBF;
      --need_;
      continue;
    }
    if (c < 0x80) continue;
    // The second byte's range after E0, ED, F0 and F4 shuts out overlong
    // forms, surrogates and code points above U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      need_ = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need_ = 2;
      if (c == 0xE0) low_ = 0xA0;
      if (c == 0xED) high_ = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need_ = 3;
      if (c == 0xF0) low_ = 0x90;
      if (c == 0xF4) high_ = 0x8F;
    } else {
      bad_ = true;
    }
  }
}

namespace {

// The bytes before the first that printable may change: a control
// character, DEL, or the lead byte of a bidirectional override. Eight bytes
// at a time while none is among them.
size_t printable_run(std::string_view text) {
  constexpr std::uint64_t ONES = 0x0101010101010101u, HIGH_BITS = 0x8080808080808080u;
  const auto has_zero_byte = [](std::uint64_t v) { return ((v - ONES) & ~v & HIGH_BITS) != 0; };
  size_t n = 0;
  for (std::uint64_t word; n + sizeof word <= text.size(); n += sizeof word) {
    std::memcpy(&word, text.data() + n, sizeof word);
    // A byte below 0x20, DEL, 0xC2 or 0xE2 in the word: looked at byte by byte.
    const bool below_space = ((word - ONES * 0x20) & ~word & HIGH_BITS) != 0;
    if (below_space || has_zero_byte(word ^ (ONES * 0x7f)) || has_zero_byte(word ^ (ONES * 0xC2)) ||
        has_zero_byte(word ^ (ONES * 0xE2)))
      break;
  }
  // Then by a table of the bytes that stop the run.
  static constexpr auto STOPS = [] {
    std::array<bool, 256> stops{};
    for (int c = 0; c < 0x20; ++c) stops[static_cast<std::size_t>(c)] = true;
    stops[0x7f] = stops[0xC2] = stops[0xE2] = true;
    return stops;
  }();
  while (n < text.size() && !STOPS[static_cast<unsigned char>(text[n])]) ++n;
  return n;
}

}  // namespace

void append_printable(std::string& out, std::string_view text) {
  const size_t clean = printable_run(text);
  out.append(text.data(), clean);
  for (size_t i = clean; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out.push_back('?');
    } else if (c1_control_at(text, i)) {
      out.push_back('?');  // U+009B is a CSI to some terminals
      ++i;
    } else if (is_bidi_override(text.substr(i))) {
      out.push_back('?');
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_printable(out, text);
  return out;
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<unsigned> c1_control_at(std::string_view text, std::size_t i) {
  if (i + 1 >= text.size() || static_cast<unsigned char>(text[i]) != 0xC2) return std::nullopt;
  const auto second = static_cast<unsigned char>(text[i + 1]);
  if (second < 0x80 || second > 0x9f) return std::nullopt;
  return second;  // U+0080..U+009F are C2 80..C2 9F
}

std::size_t utf8_cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::string log_quote(std::string_view text, std::size_t max) {
  if (text.size() <= max) return printable(text);
  std::string out = printable(text.substr(0, utf8_cut(text, max)));
  out += "\u2026 (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const size_t ascii = ascii_run(bytes);
    out.append(bytes.substr(0, ascii));
    bytes.remove_prefix(ascii);
    if (bytes.empty()) break;
    size_t n = utf8_sequence_length(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_start_unicode(std::string_view text) {
  while (size_t n = space_length(text, false)) text.remove_prefix(n);
  return text;
}

std::string_view trim_end_unicode(std::string_view text) {
  while (size_t n = space_length(text, true)) text.remove_suffix(n);
  return text;
}

std::string_view trim_unicode(std::string_view text) { return trim_end_unicode(trim_start_unicode(text)); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  return out;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string to_forward_slash(std::string_view path) {
  std::string out = lossy_utf8(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  if (out.starts_with("//?/")) out.erase(0, 4);
  return out;
}

}  // namespace kiv
